#pragma once
// The MongoDB driver client: a libmongoc client pool opened from a connection string, the
// hello that decides whether transactions are available, and the one routine that runs a raw
// command document and turns driver failures and failing replies into AppErrors.
//
// Thread-safety: a MongoClient may be used from several threads at once; each command borrows a
// driver client from the pool for its round trip. Each handle (open, fork) has its own
// transaction slot; the pool is shared by all handles made from one open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/database/mongodb/command/bson_doc.hpp"
#include "support/errors/errors.hpp"

struct _mongoc_client_pool_t;
struct _mongoc_client_t;
struct _bson_error_t;
struct _mongoc_client_session_t;
struct _mongoc_uri_t;

namespace qv::mongo {

class TransactionSlot;

struct MongoClientSettings {
  std::string uri;  // "mongodb://..." or "mongodb+srv://..."
  std::chrono::milliseconds connect_timeout{10000};
  std::uint32_t max_pool_size = 10;
};

class MongoClient {
 public:
  // Parses the connection string and builds the pool; nothing is sent yet. CONN_001
  // "Failed to parse MongoDB connection string: ..." or "Failed to create MongoDB client: ...",
  // the text passed through the redactor.
  static std::shared_ptr<MongoClient> open(const MongoClientSettings& settings);

  struct Private {};
  explicit MongoClient(Private) {}

  // The database the connection string names, or empty.
  const std::string& default_database() const { return default_database_; }

  // Runs the command on the database and checks the reply (see check_command_reply): CONN_011
  // for a lost server, QUERY_001 "MongoDB command failed: ..." for other driver failures. Inside
  // this handle's open transaction the command runs in the transaction's session.
  BsonDoc run_command_checked(std::string_view database, const BsonDoc& command);
  // As run_command_checked, never inside the transaction (catalogue reads and changes).
  BsonDoc run_command_outside_transaction(std::string_view database, const BsonDoc& command);
  // Runs `work` with a driver client borrowed from the pool, outside any transaction.
  void with_driver_client(const std::function<void(_mongoc_client_t*)>& work);

  // A handle on the same pool with its own, empty transaction slot.
  std::shared_ptr<MongoClient> sibling() const;
  TransactionSlot& transaction_slot() const { return *slot_; }
  const std::shared_ptr<_mongoc_client_pool_t>& pool() const { return pool_; }

  // One cursor's commands (the find or aggregate that opens it, its getMore and killCursors) in the
  // open transaction, else in a session of their own, on one driver client taken from the pool and given back when the
  // session ends. Used by one thread at a time; the MongoClient must outlive it.
  class CursorSession {
   public:
    CursorSession(const CursorSession&) = delete;
    CursorSession& operator=(const CursorSession&) = delete;
    ~CursorSession();
    // As MongoClient::run_command_checked, inside the session.
    BsonDoc run_command_checked(std::string_view database, const BsonDoc& command);

   private:
    friend class MongoClient;
    // With `slot` (an open transaction) every command runs in the transaction instead.
    CursorSession(_mongoc_client_pool_t* pool, TransactionSlot* slot);
    _mongoc_client_pool_t* pool_;
    TransactionSlot* slot_;
    _mongoc_client_t* client_ = nullptr;
    _mongoc_client_session_t* session_ = nullptr;
  };
  // QUERY_001 "Failed to start MongoDB session: ..." when the driver cannot start one.
  std::unique_ptr<CursorSession> start_cursor_session();
  // As run_command_checked on a driver client idle in the pool; none, with nothing sent, while
  // every client is in use, so that a caller holding one (a CursorSession) never waits for a
  // second.
  std::optional<BsonDoc> run_command_if_idle(std::string_view database, const BsonDoc& command);

 private:
  std::shared_ptr<_mongoc_client_pool_t> pool_;
  std::string default_database_;
  // The pool's connection string with every socket wait bounded by the connect time-out: the
  // handshake (hello and the login that precedes it) runs on a client of its own made from it.
  std::shared_ptr<_mongoc_uri_t> handshake_uri_;
  friend BsonDoc run_hello(MongoClient& client);
  // Declared after the pool: an open transaction gives its driver client back before the pool
  // can go.
  std::shared_ptr<TransactionSlot> slot_;
};

// One command round trip on a driver client with the reply checked as run_command_checked does;
// `opts` (may be null) carries the session of a transaction or a cursor.
BsonDoc run_command_on(_mongoc_client_t* client, std::string_view database, const BsonDoc& command,
                       const BsonDoc* opts);

// CONN_011 "Connection lost - the database server is unreachable" for I/O and server-selection
// failures; none for every other driver error.
std::optional<AppError> lost_connection_error(const _bson_error_t& error);
// lost_connection_error, else QUERY_001 "MongoDB command failed: {error}".
AppError command_failure_error(const _bson_error_t& error);
// The driver's message, secrets redacted.
std::string driver_error_text(const _bson_error_t& error);

// True when the hello reply names a replica set ("setName" a string) or a mongos router
// ("msg" "isdbgrid"): both run multi-document transactions.
bool hello_supports_transactions(const BsonDoc& hello);

// Runs hello on "admin" on a client of its own whose every wait (connecting, the login, the
// reply) is bounded by the connect time-out; CONN_001 "Failed to establish connection: ..." when
// it fails.
BsonDoc run_hello(MongoClient& client);

}  // namespace qv::mongo
