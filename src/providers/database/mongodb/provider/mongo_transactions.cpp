/*
 * Keeps one driver session with its transaction from begin until commit, rollback or a quiet
 * abort. begin builds the Session aside and stores it in session_ only once the transaction has
 * started, so session_ is non-null exactly while a transaction is open. run_if_open attaches that
 * session to a command, and finish empties the slot for both endings. The public members lock
 * mutex_ before they touch session_, and finish relies on its caller's lock.
 */
#include "providers/database/mongodb/provider/mongo_transactions.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {

struct TransactionSlot::Session {
  Session(std::shared_ptr<mongoc_client_pool_t> from, mongoc_client_t* borrowed)
      : pool(std::move(from)), client(borrowed) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Destroying a session aborts a transaction still in progress.
    if (session != nullptr) mongoc_client_session_destroy(session);
    // The session belongs to this client, so it is destroyed before the client goes back, where
    // another thread may pop it at once.
    mongoc_client_pool_push(pool.get(), client);
  }

  // Shared ownership keeps the pool alive until the destructor has pushed the client back.
  std::shared_ptr<mongoc_client_pool_t> pool;
  mongoc_client_t* client;
  mongoc_client_session_t* session = nullptr;
};

// Defined here, like the destructor, because unique_ptr needs the complete Session type, which the
// header only declares.
TransactionSlot::TransactionSlot() = default;

TransactionSlot::~TransactionSlot() { abort_quietly(); }

void TransactionSlot::begin(const std::shared_ptr<mongoc_client_pool_t>& pool) {
  std::lock_guard lock(mutex_);
  if (session_) throw make_app_error(ErrorCode::TX_002, "A transaction is already active");
  // From here the local Session owns the client: a throw below returns it to the pool and leaves
  // session_ null.
  auto started = std::make_unique<Session>(pool, mongoc_client_pool_pop(pool.get()));
  bson_error_t error;
  started->session = mongoc_client_start_session(started->client, nullptr, &error);
  if (started->session == nullptr) {
    throw make_app_error(ErrorCode::TX_002, "Failed to start session: " + driver_error_text(error));
  }
  if (!mongoc_client_session_start_transaction(started->session, nullptr, &error)) {
    throw make_app_error(ErrorCode::TX_002, "Failed to start transaction: " + driver_error_text(error));
  }
  session_ = std::move(started);
}

void TransactionSlot::finish(bool commit) {
  // Moving the session out first empties the slot before the outcome is known, so begin works
  // again even after a failed commit.
  std::unique_ptr<Session> ending = std::move(session_);
  if (!ending) throw app_error_from_code(ErrorCode::TX_005);
  bson_error_t error;
  if (commit) {
    bson_t reply;
    const bool ok = mongoc_client_session_commit_transaction(ending->session, &reply, &error);
    // The driver initialises reply on failure too, so it is destroyed before ok is tested and the
    // throw cannot skip it.
    bson_destroy(&reply);
    if (!ok) {
      throw make_app_error(ErrorCode::TX_003, "Failed to commit transaction: " + driver_error_text(error));
    }
  } else if (!mongoc_client_session_abort_transaction(ending->session, &error)) {
    throw make_app_error(ErrorCode::TX_004, "Failed to rollback transaction: " + driver_error_text(error));
  }
}

void TransactionSlot::commit() {
  std::lock_guard lock(mutex_);
  finish(true);
}

void TransactionSlot::rollback() {
  std::lock_guard lock(mutex_);
  finish(false);
}

void TransactionSlot::abort_quietly() noexcept {
  std::lock_guard lock(mutex_);
  if (!session_) return;
  bson_error_t error;
  mongoc_client_session_abort_transaction(session_->session, &error);
  session_.reset();
}

bool TransactionSlot::open() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

std::optional<BsonDoc> TransactionSlot::run_if_open(std::string_view database, const BsonDoc& command) {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  BsonDoc opts;
  bson_error_t error;
  // Puts the session's id into the command options; without it the server would run the command
  // outside the transaction.
  if (!mongoc_client_session_append(session_->session, opts.get_mut(), &error)) {
    throw command_failure_error(error);
  }
  return run_command_on(session_->client, database, command, &opts);
}

}  // namespace qv::mongo
