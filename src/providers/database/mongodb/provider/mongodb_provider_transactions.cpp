// The MongoDB provider's explicit transaction: one client session whose transaction every
// command of the provider joins until commit or rollback. A fork has a slot of its own.
#include "providers/database/mongodb/provider/mongodb_provider.hpp"

#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "providers/database/mongodb/provider/mongo_transactions.hpp"
#include "support/errors/errors.hpp"

namespace qv {

void MongoDbProvider::begin_transaction() {
  // Replica sets and mongos routers run multi-document transactions; hello told which this is.
  if (!supports_transactions_) {
    throw make_app_error(ErrorCode::RES_003,
                         "Transactions require a MongoDB replica set or sharded cluster. Standalone instances do "
                         "not support transactions.");
  }
  if (!client_) throw make_app_error(ErrorCode::CONN_008, "Not connected to database");
  client_->transaction_slot().begin(client_->pool());
}

void MongoDbProvider::commit_transaction() {
  if (!client_) throw app_error_from_code(ErrorCode::TX_005);
  client_->transaction_slot().commit();
}

void MongoDbProvider::rollback_transaction() {
  if (!client_) throw app_error_from_code(ErrorCode::TX_005);
  client_->transaction_slot().rollback();
}

bool MongoDbProvider::in_transaction() { return client_ && client_->transaction_slot().open(); }

void MongoDbProvider::end_transaction_quietly() noexcept {
  if (client_) client_->transaction_slot().abort_quietly();
}

}  // namespace qv
