/*
 * Opens a pool of driver clients and lends them out for commands. A command first goes to the
 * handle's transaction slot; when no transaction is open there, it runs on a client borrowed from
 * the pool. Outside the slot, command documents end in `run_command_on`, which checks the reply
 * and turns failures into AppErrors. A cursor keeps one client for its whole life, while hello
 * normally runs on a separate client with bounded waits. Each borrowed client must go back to the
 * pool exactly once, on error paths too.
 */
#include "providers/database/mongodb/provider/mongo_client.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <mutex>

#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "domain/database/statement_start.hpp"
#include "providers/database/mongodb/provider/mongo_transactions.hpp"
#include "support/text/redact.hpp"

namespace qv::mongo {

namespace {

// The driver must be initialised once before any other use. `call_once` also makes a second thread
// wait until the first has finished, so concurrent `open` calls are fine.
void init_driver() {
  static std::once_flag once;
  std::call_once(once, [] { mongoc_init(); });
}

struct UriDeleter {
  void operator()(mongoc_uri_t* uri) const noexcept { mongoc_uri_destroy(uri); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// Borrows a driver client; the wait for one does not count as the start of the calling thread's
// statement (ConnectionWait).
mongoc_client_t* pop_client(mongoc_client_pool_t* pool) {
  ConnectionWait wait;
  // Waits while all clients of the pool are out, so a thread that already holds one can block
  // itself by asking for another.
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  // Nothing owns the client yet, and a `PooledClient` whose constructor throws never runs its
  // destructor, so the client is handed back here by hand.
  try {
    wait.connected();
  } catch (...) {
    mongoc_client_pool_push(pool, client);
    throw;
  }
  return client;
}

// A driver client borrowed from the pool for one round trip.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(pop_client(pool)) {}
  // A copy would push the same client back twice.
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// I/O failures and server selection failures mean the server is out of reach.
bool is_lost_connection(const bson_error_t& error) {
  return error.domain == MONGOC_ERROR_STREAM || error.domain == MONGOC_ERROR_SERVER_SELECTION;
}

}  // namespace

std::optional<AppError> lost_connection_error(const bson_error_t& error) {
  if (!is_lost_connection(error)) return std::nullopt;
  return make_app_error(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
}

// Driver messages go through the redactor before they reach an error that callers may show.
std::string driver_error_text(const bson_error_t& error) { return redact_secrets(error.message); }

AppError command_failure_error(const bson_error_t& error) {
  if (auto lost = lost_connection_error(error)) return *lost;
  return make_app_error(ErrorCode::QUERY_001, "MongoDB command failed: " + driver_error_text(error));
}

std::shared_ptr<MongoClient> MongoClient::open(const MongoClientSettings& settings) {
  init_driver();
  bson_error_t error;
  UriPtr uri(mongoc_uri_new_with_error(settings.uri.c_str(), &error));
  if (!uri) {
    throw make_app_error(ErrorCode::CONN_001, "Failed to parse MongoDB connection string: " +
                                                  redact_secrets(error.message, {settings.uri}));
  }
  // The connection's own limits replace what the connection string says.
  const auto timeout = static_cast<std::int32_t>(settings.connect_timeout.count());
  // With the default of 10000 ms, both connecting and the search for a usable server give up after
  // ten seconds.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, timeout);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE,
                                 static_cast<std::int32_t>(settings.max_pool_size));
  auto client = std::make_shared<MongoClient>(Private{});
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri.get(), &error);
  // The deleter travels with the shared pointer, so the pool is destroyed when the last handle
  // sharing it, siblings included, lets go.
  if (pool != nullptr) client->pool_.reset(pool, [](mongoc_client_pool_t* p) { mongoc_client_pool_destroy(p); });
  client->slot_ = std::make_shared<TransactionSlot>();
  if (!client->pool_) {
    throw make_app_error(ErrorCode::CONN_001, "Failed to create MongoDB client: " +
                                                  redact_secrets(error.message, {settings.uri}));
  }
  // Version 2 makes server errors arrive in the domain MONGOC_ERROR_SERVER, which `run_command_on`
  // tests for. It has to be set before the first client is taken from the pool.
  mongoc_client_pool_set_error_api(client->pool_.get(), MONGOC_ERROR_API_VERSION_2);
  // Null when the connection string names no database; the default then stays empty.
  if (const char* database = mongoc_uri_get_database(uri.get())) {
    client->default_database_ = database;
  }
  // Without it a login the server never answers waits the driver's five minutes.
  const std::int32_t socket_timeout = mongoc_uri_get_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, 0);
  // The pool works from its own copy of the URI, so this bound affects the handshake only and long
  // queries keep their socket limit. With a time-out of 10000, an unset value becomes 10000, 3000
  // stays 3000 and 60000 becomes 10000.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_SOCKETTIMEOUTMS,
                                 socket_timeout > 0 ? std::min(socket_timeout, timeout) : timeout);
  // `release` hands the URI over, so that `uri` does not destroy it on return.
  client->handshake_uri_.reset(uri.release(), [](mongoc_uri_t* u) { mongoc_uri_destroy(u); });
  return client;
}

BsonDoc MongoClient::run_command_checked(std::string_view database, const BsonDoc& command) {
  // The slot answers none when no transaction is open, and only then does the command go to the
  // pool.
  if (std::optional<BsonDoc> reply = slot_->run_if_open(database, command)) return std::move(*reply);
  return run_command_outside_transaction(database, command);
}

BsonDoc MongoClient::run_command_outside_transaction(std::string_view database, const BsonDoc& command) {
  PooledClient client(pool_.get());
  return run_command_on(client.get(), database, command, nullptr);
}

// If `work` throws, the client is still returned during unwinding. The pointer is on loan and must
// not be kept after `work` ends.
void MongoClient::with_driver_client(const std::function<void(_mongoc_client_t*)>& work) {
  PooledClient client(pool_.get());
  work(client.get());
}

// `handshake_uri_` is not passed on, so `run_hello` on a sibling goes through the shared pool
// instead of a client of its own.
std::shared_ptr<MongoClient> MongoClient::sibling() const {
  auto out = std::make_shared<MongoClient>(Private{});
  out->pool_ = pool_;
  out->default_database_ = default_database_;
  out->slot_ = std::make_shared<TransactionSlot>();
  return out;
}

BsonDoc run_command_on(_mongoc_client_t* driver, std::string_view database, const BsonDoc& command,
                       const BsonDoc* opts) {
  const std::string name(database);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_command_with_opts(driver, name.c_str(), command.get(), nullptr,
                                                  opts != nullptr ? opts->get() : nullptr, &reply, &error);
  // The reply is copied and freed before any check, since the checks below may throw.
  BsonDoc doc = BsonDoc::adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) {
    // A reply from the server that says ok 0 comes back as a driver error with the reply kept.
    if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN) {
      // The server's own reply gets the first say, as it tells more than the driver's error. If
      // the check lets it pass, the driver's error is thrown below.
      check_command_reply(doc);
    }
    throw command_failure_error(error);
  }
  check_command_reply(doc);
  return doc;
}

// Each lookup starts again from the top of the document, so the order of the fields does not
// matter. A standalone server, with neither field, gives false.
bool hello_supports_transactions(const BsonDoc& hello) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, hello.get(), "setName") && BSON_ITER_HOLDS_UTF8(&iter)) {
    return true;
  }
  if (bson_iter_init_find(&iter, hello.get(), "msg") && BSON_ITER_HOLDS_UTF8(&iter)) {
    return std::string_view(bson_iter_utf8(&iter, nullptr)) == "isdbgrid";
  }
  return false;
}

BsonDoc run_hello(MongoClient& client) {
  bson_t* command = BCON_NEW("hello", BCON_INT32(1));
  const BsonDoc hello = BsonDoc::adopt(command);
  try {
    if (!client.handshake_uri_) return client.run_command_checked("admin", hello);
    bson_error_t error;
    // Declared outside the pool, so the handshake neither waits for nor occupies a pooled client;
    // the deleter closes its connection on every way out.
    std::unique_ptr<mongoc_client_t, void (*)(mongoc_client_t*)> driver(
        mongoc_client_new_from_uri_with_error(client.handshake_uri_.get(), &error),
        [](mongoc_client_t* c) { mongoc_client_destroy(c); });
    if (!driver) throw make_app_error(ErrorCode::CONN_001, "Failed to create MongoDB client: " + driver_error_text(error));
    // A client made directly from a URI does not take over the pool's error setting.
    mongoc_client_set_error_api(driver.get(), MONGOC_ERROR_API_VERSION_2);
    return run_command_on(driver.get(), "admin", hello, nullptr);
  } catch (const AppError& e) {
    // Every AppError from the handshake gets the code CONN_001, even a CONN_011; its message is
    // kept after the prefix.
    throw make_app_error(ErrorCode::CONN_001, "Failed to establish connection: " + e.message());
  }
}

MongoClient::CursorSession::CursorSession(mongoc_client_pool_t* pool, TransactionSlot* slot)
    : pool_(pool), slot_(slot) {
  // In a transaction no client is borrowed, so `client_` stays null and the destructor has nothing
  // to return.
  if (slot_ == nullptr) client_ = pop_client(pool);
}

MongoClient::CursorSession::~CursorSession() {
  // The session goes back to the driver's session pool before its client goes back to the pool.
  if (session_ != nullptr) mongoc_client_session_destroy(session_);
  if (client_ != nullptr) mongoc_client_pool_push(pool_, client_);
}

BsonDoc MongoClient::CursorSession::run_command_checked(std::string_view database,
                                                        const BsonDoc& command) {
  if (slot_ != nullptr) {
    if (std::optional<BsonDoc> reply = slot_->run_if_open(database, command)) return std::move(*reply);
    // The transaction has ended since the cursor was opened. Its cursor belonged to that session,
    // so the command is refused rather than sent outside it.
    throw app_error_from_code(ErrorCode::TX_005);
  }
  if (session_ == nullptr) return run_command_on(client_, database, command, nullptr);
  BsonDoc opts = BsonDoc::adopt(bson_new());
  bson_error_t error;
  // The session is named in the options of each command; without it a getMore would not run in the
  // session that opened the cursor.
  if (!mongoc_client_session_append(session_, opts.get_mut(), &error)) throw command_failure_error(error);
  return run_command_on(client_, database, command, &opts);
}

std::unique_ptr<MongoClient::CursorSession> MongoClient::start_cursor_session() {
  // Inside an open transaction the cursor's commands run in the transaction's session, on the
  // client the transaction holds.
  if (slot_->open()) return std::unique_ptr<CursorSession>(new CursorSession(pool_.get(), slot_.get()));
  std::unique_ptr<CursorSession> out(new CursorSession(pool_.get(), nullptr));
  bson_error_t error;
  out->session_ = mongoc_client_start_session(out->client_, nullptr, &error);
  // A server without sessions (no logicalSessionTimeoutMinutes in its hello): the cursor's
  // commands run on the borrowed client alone, which keeps them on one connection.
  if (out->session_ == nullptr && error.domain == MONGOC_ERROR_CLIENT &&
      error.code == MONGOC_ERROR_CLIENT_SESSION_FAILURE) {
    return out;
  }
  // On this throw `out` is destroyed and gives its client back to the pool.
  if (out->session_ == nullptr) {
    throw make_app_error(ErrorCode::QUERY_001,
                         "Failed to start MongoDB session: " + redact_secrets(error.message));
  }
  return out;
}

std::optional<BsonDoc> MongoClient::run_command_if_idle(std::string_view database, const BsonDoc& command) {
  // An open transaction already has its client, so the pool need not have an idle one.
  if (slot_->open()) return run_command_checked(database, command);
  // Unlike `pop_client`, this returns null at once instead of waiting.
  mongoc_client_t* client = mongoc_client_pool_try_pop(pool_.get());
  if (client == nullptr) return std::nullopt;
  try {
    BsonDoc reply = run_command_on(client, database, command, nullptr);
    mongoc_client_pool_push(pool_.get(), client);
    return reply;
  } catch (...) {
    // The client goes back before the error travels on; otherwise each failed command would shrink
    // the pool by one.
    mongoc_client_pool_push(pool_.get(), client);
    throw;
  }
}

}  // namespace qv::mongo
