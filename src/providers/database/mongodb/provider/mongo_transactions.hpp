#pragma once
// The one open transaction of a MongoDB client handle: a driver client taken from the pool for
// the transaction's whole life and the client session that carries the transaction. While it is
// open, every command of the handle runs in it (MongoClient::run_command_checked).
//
// Thread-safety: every member takes the slot's mutex. A command inside the transaction holds it
// for its whole round trip, so commit, rollback and the transaction's other commands wait for it;
// without a transaction the mutex is released before anything is sent.
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "providers/database/mongodb/command/bson_doc.hpp"

struct _mongoc_client_pool_t;

namespace qv::mongo {

class TransactionSlot {
 public:
  TransactionSlot();
  TransactionSlot(const TransactionSlot&) = delete;
  TransactionSlot& operator=(const TransactionSlot&) = delete;
  // Aborts an open transaction, ignoring the outcome.
  ~TransactionSlot();

  // Starts a session on a client of the pool and a transaction in it, with the driver's
  // defaults. TX_002 "A transaction is already active", "Failed to start session: {error}" or
  // "Failed to start transaction: {error}"; the slot stays empty after a failure.
  void begin(const std::shared_ptr<_mongoc_client_pool_t>& pool);
  // Takes the session out and commits: TX_005 without an open transaction, TX_003 "Failed to
  // commit transaction: {error}". The slot is empty afterwards whatever the outcome.
  void commit();
  // As commit with an abort: TX_005, TX_004 "Failed to rollback transaction: {error}".
  void rollback();
  // Aborts and discards an open transaction, ignoring the outcome.
  void abort_quietly() noexcept;
  bool open() const;

  // The checked reply of the command run inside the open transaction; none, with nothing sent,
  // when no transaction is open.
  std::optional<BsonDoc> run_if_open(std::string_view database, const BsonDoc& command);

 private:
  struct Session;
  // Ends the transaction (commit or abort) and discards the session; the caller holds mutex_.
  void finish(bool commit);

  mutable std::mutex mutex_;
  std::unique_ptr<Session> session_;
};

}  // namespace qv::mongo
