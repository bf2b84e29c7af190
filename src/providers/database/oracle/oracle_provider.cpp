/*
 * Implements the Oracle provider on top of one connection thread at a time. A statement takes
 * statement_mutex_, fetches the current handle and sends a request to the thread, then waits for
 * its reply or its batches. Connecting and disconnecting swap the handle under slot_mutex_ and
 * shut the old thread down outside it. Cancelling goes through the shared registry_ and takes none
 * of these locks. Where locks nest, the order is tx_mutex_, then statement_mutex_, then
 * slot_mutex_; keep to it, or two threads can block each other.
 */
#include "providers/database/oracle/oracle_provider.hpp"

#include "domain/database/result_ceiling.hpp"
#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_settings.hpp"
#include "providers/database/oracle/oracle_values.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/classify.hpp"

namespace qv {

using namespace ora;

namespace {

AppError not_connected() { return app_error_from_code(ErrorCode::CONN_008); }

// Without a query id there is no registration, and the statement cannot be cancelled by id.
std::unique_ptr<QueryRegistration> registration(const std::shared_ptr<CancelRegistry>& registry,
                                                std::optional<std::string_view> query_id) {
  if (!query_id) return nullptr;
  return std::make_unique<QueryRegistration>(registry, std::string(*query_id));
}

// Held by a streamed read while the thread streams; one still armed when dropped (the read was
// abandoned) stops the stream and breaks its statement without waiting.
class StreamGuard {
 public:
  StreamGuard(std::shared_ptr<CancelRegistry> registry, std::shared_ptr<BatchChannel> batches, std::uint64_t number)
      : registry_(std::move(registry)), batches_(std::move(batches)), number_(number) {}
  ~StreamGuard() {
    if (!armed_) return;
    batches_->close_receiver();
    // Copied to locals because the posted task may run after this guard is destroyed, so it must
    // not reach back through the guard.
    auto registry = registry_;
    const std::uint64_t number = number_;
    // If the pool does not accept the task, the break is made on this thread, so the statement is
    // not left running.
    if (!blocking_pool().post([registry, number] { registry->break_statement_number(number); })) {
      registry->break_statement_number(number);
    }
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<CancelRegistry> registry_;
  std::shared_ptr<BatchChannel> batches_;
  std::uint64_t number_;
  bool armed_ = true;
};

}  // namespace

// Opens nothing; the thread starts in connect_with_config. The registry is created once here and
// shared by later connections, so a cancel handle given out earlier still works after a reconnect.
OracleProvider::OracleProvider(const ProviderOptions& options, std::optional<std::filesystem::path> client_lib_dir,
                               std::optional<std::filesystem::path> base_dir,
                               std::optional<std::uint32_t> requested_major, bool allow_legacy_auth)
    : options_(options),
      client_lib_dir_(std::move(client_lib_dir)),
      base_dir_(std::move(base_dir)),
      requested_major_(requested_major),
      allow_legacy_auth_(allow_legacy_auth),
      registry_(std::make_shared<CancelRegistry>()) {}

// The handle is moved out under the lock and released after it, so ending the connection does not
// keep slot_mutex_ held.
OracleProvider::~OracleProvider() {
  std::shared_ptr<ConnHandle> handle;
  {
    std::lock_guard lock(slot_mutex_);
    handle = std::move(handle_);
  }
}

// Starts the new connection before touching the old one. If the new thread cannot connect, the
// exception leaves handle_ as it was and the earlier connection stays in use.
void OracleProvider::connect_with_config(std::string_view url, const ProviderOptions& options) {
  options_ = options;
  OracleTarget target = parse_oracle_connection_string(url);
  ConnectParams params;
  params.user = target.user;
  params.password = target.password;
  params.connect_string = build_oracle_connect_string(target);
  params.client_lib_dir = client_lib_dir_;
  // Without a base folder the network admin folder stays unset.
  if (base_dir_) params.tns_admin_dir = oracle_network_admin_dir(*base_dir_);
  params.requested_major = requested_major_;
  params.allow_legacy_auth = allow_legacy_auth_;
  params.cancel_registry = registry_;
  params.read_only = options.read_only;
  // Overwrites the local copy of the password. This has to come after params.password took its own
  // copy, which goes to the thread.
  std::fill(target.password.begin(), target.password.end(), '\0');
  std::shared_ptr<ConnHandle> fresh = spawn_connection_thread(std::move(params));
  std::shared_ptr<ConnHandle> old;
  {
    std::lock_guard lock(slot_mutex_);
    old = std::move(handle_);
    handle_ = std::move(fresh);
  }
  // The old thread is broken off and waited for (bounded) outside the lock, also while a
  // statement still holds the old handle.
  if (old) old->shut_down(handle_join_bound());
  old.reset();
  {
    std::lock_guard lock(tx_mutex_);
    // A transaction belonged to the old session and ended with it. Without this reset,
    // begin_transaction would refuse on the new connection. The lock is taken after the shutdown,
    // since a transaction call holds it while waiting for the old thread.
    in_transaction_ = false;
  }
  {
    std::lock_guard lock(name_mutex_);
    // The cached name came from the previous connection, which may have been to another database.
    database_name_cache_.reset();
  }
  connection_string_ = std::string(url);
}

// May be called when nothing is connected; the flags and the cache are then simply cleared again.
void OracleProvider::disconnect() {
  std::shared_ptr<ConnHandle> old;
  {
    std::lock_guard lock(slot_mutex_);
    old = std::move(handle_);
  }
  // Comes before tx_mutex_ is taken. A begin, commit or rollback in progress holds that mutex
  // until the thread answers, so shutting down first lets it end, while the reverse order would
  // wait for it without limit.
  if (old) old->shut_down(handle_join_bound());
  old.reset();
  {
    std::lock_guard lock(tx_mutex_);
    in_transaction_ = false;
  }
  {
    std::lock_guard lock(name_mutex_);
    database_name_cache_.reset();
  }
  // The URL can contain the password, so its characters are overwritten before the string is
  // released.
  if (connection_string_) std::fill(connection_string_->begin(), connection_string_->end(), '\0');
  connection_string_.reset();
}

// Tells whether a handle is present, not whether the server still answers; health_check asks that.
bool OracleProvider::is_connected() {
  std::lock_guard lock(slot_mutex_);
  return handle_ != nullptr;
}

// Does not queue behind a running statement. If the connection is busy, the answer comes from the
// handle's poisoned flag; if it is free, a ping goes through the thread, and an AppError counts as
// unhealthy.
bool OracleProvider::health_check() {
  std::unique_lock lock(statement_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // A statement holds the connection: it is alive as far as anyone can tell without waiting.
    std::lock_guard slot(slot_mutex_);
    return handle_ != nullptr && !handle_->poisoned();
  }
  // The handle is copied so that slot_mutex_ is free during the ping, while statement_mutex_ stays
  // held and keeps statements out.
  std::shared_ptr<ConnHandle> handle;
  {
    std::lock_guard slot(slot_mutex_);
    handle = handle_;
  }
  if (!handle) return false;
  try {
    return request_and_wait<bool>(*handle, [](OneShot<bool>::Sender reply) {
      return Request(PingRequest{std::move(reply)});
    });
  } catch (const AppError&) {
    return false;
  }
}

StatementClassification OracleProvider::classify(std::string_view sql) const {
  return classify_statement(sql, ParserDialect::Oracle);
}

bool OracleProvider::has_row_limit(std::string_view sql) const {
  return inspect_read_query(sql, ParserDialect::Oracle).has_row_limit;
}

// An existing limit is reported first, so a text with one is AlreadyLimited even when it is not a
// single read query.
AutoLimitEligibility OracleProvider::auto_limit_eligibility(std::string_view sql) const {
  ReadQueryInspection inspection = inspect_read_query(sql, ParserDialect::Oracle);
  if (inspection.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  return inspection.single_read_query ? AutoLimitEligibility::Eligible : AutoLimitEligibility::NotEligible;
}

// The qualifier is needed: the plain name would find this method and call itself without end.
bool OracleProvider::may_return_many_rows(std::string_view sql) const { return ora::may_return_many_rows(sql); }

// Returns a shared copy, so the handle stays valid for the caller even if disconnect takes it out
// of the slot meanwhile. Throws CONN_008 when there is no connection.
std::shared_ptr<ConnHandle> OracleProvider::require_handle() const {
  std::lock_guard lock(slot_mutex_);
  if (!handle_) throw not_connected();
  return handle_;
}

// Common path of the plain, tracked and paged reads. The registration and the binds are made
// before the lock, so binds that cannot be converted fail without waiting for a running statement.
// Both are moved into the request, which can therefore be built only once.
QueryResult OracleProvider::read(std::optional<std::string_view> query_id, std::string_view sql,
                                 const std::vector<BindValue>& params, const ReadContext& read) {
  auto reg = registration(registry_, query_id);
  std::vector<Bind> binds = oracle_bind_values(params);
  std::lock_guard lock(statement_mutex_);
  std::shared_ptr<ConnHandle> handle = require_handle();
  return request_and_wait<QueryResult>(*handle, [&](OneShot<QueryResult>::Sender reply) {
    // The ceiling and the row maximum go along with the request, so the thread has them while it
    // reads.
    return Request(
        ExecuteReadRequest{std::string(sql), std::move(binds), std::move(reg), std::move(reply), read.ceiling(),
                           read.max_rows});
  });
}

// Follows the same steps as read, but the answer is the count reported by the thread.
std::uint64_t OracleProvider::write(std::optional<std::string_view> query_id, std::string_view sql,
                                    const std::vector<BindValue>& params) {
  auto reg = registration(registry_, query_id);
  std::vector<Bind> binds = oracle_bind_values(params);
  std::lock_guard lock(statement_mutex_);
  std::shared_ptr<ConnHandle> handle = require_handle();
  // The write is always awaited: its real outcome (committed or not) is what the caller hears.
  return request_and_wait<std::uint64_t>(*handle, [&](OneShot<std::uint64_t>::Sender reply) {
    return Request(ExecuteWriteRequest{std::string(sql), std::move(binds), std::move(reg), std::move(reply)});
  });
}

// Returns cells as text and takes no query id, so cancel_running_query cannot name this statement.
TextRows OracleProvider::read_rows(std::string_view sql, const std::vector<BindValue>& params) {
  std::vector<Bind> binds = oracle_bind_values(params);
  std::lock_guard lock(statement_mutex_);
  std::shared_ptr<ConnHandle> handle = require_handle();
  return request_and_wait<TextRows>(*handle, [&](OneShot<TextRows>::Sender reply) {
    return Request(ReadRowsRequest{std::string(sql), std::move(binds), std::move(reply)});
  });
}

QueryResult OracleProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                         const ReadContext& read) {
  // The parameter named read hides the method, so the call needs this->.
  return this->read(std::nullopt, sql, params, read);
}

QueryResult OracleProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                 const std::vector<BindValue>& params, const ReadContext& read) {
  return this->read(query_id, sql, params, read);
}

std::uint64_t OracleProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  return write(std::nullopt, sql, params);
}

std::uint64_t OracleProvider::execute_write_tracked(std::string_view query_id, std::string_view sql,
                                                    const std::vector<BindValue>& params) {
  return write(query_id, sql, params);
}

QueryResult OracleProvider::execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                                         std::uint64_t limit, std::uint64_t offset,
                                                         const ReadContext& read) {
  // The page limit is used twice: in the SQL text and as the row count of the read context. The
  // caller's binds are passed on unchanged.
  return this->read(std::nullopt, oracle_page_sql(sql, limit, offset), params, read.with_rows(limit));
}

QueryResult OracleProvider::execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                                 const std::vector<BindValue>& params,
                                                                 std::uint64_t limit, std::uint64_t offset,
                                                                 const ReadContext& read) {
  return this->read(query_id, oracle_page_sql(sql, limit, offset), params, read.with_rows(limit));
}

void OracleProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                            std::size_t chunk_size, const RowBatchCallback& on_batch,
                                            std::optional<std::string_view> query_id) {
  // The last argument is the only difference from the cursor form, which asks for values as text.
  stream_read(sql, params, chunk_size, on_batch, query_id, false);
}

void OracleProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                                   std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                   std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, true);
}

// Sends one request, then passes batches to on_batch on the calling thread until the channel ends.
// statement_mutex_ is held the whole time, so a slow callback delays other statements on this
// provider. The thread's final answer is read last, and it carries a failure that happened after
// some batches were already delivered.
void OracleProvider::stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                                 const RowBatchCallback& on_batch, std::optional<std::string_view> query_id,
                                 bool as_text) {
  auto reg = registration(registry_, query_id);
  std::vector<Bind> binds = oracle_bind_values(params);
  std::lock_guard lock(statement_mutex_);
  std::shared_ptr<ConnHandle> handle = require_handle();
  // The number names this statement for a later break, with or without a query id.
  const std::uint64_t number = registry_->next_statement_number();
  auto batches = std::make_shared<BatchChannel>(2);
  auto [reply, answer] = OneShot<std::uint64_t>::make();
  handle->check();
  if (!handle->send(Request(StreamReadRequest{std::string(sql), std::move(binds), chunk_size, std::move(reg), number,
                                              as_text, BatchSender(batches), std::move(reply)}))) {
    throw_thread_gone();
  }
  // Created only after the send succeeded, because before that there is no stream to stop. From
  // here on, an exception from receive also ends the statement.
  StreamGuard guard(registry_, batches, number);
  while (auto batch = batches->receive()) {
    try {
      on_batch(std::move(*batch));
    } catch (...) {
      // The consumer takes no more: stop the stream and break its statement (bounded wait).
      guard.disarm();
      // The guard is disarmed first, or it would break the same statement again while the
      // exception unwinds.
      batches->close_receiver();
      struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
      };
      // Shared with the task because the wait below can time out. The task may then still be
      // running after this function has left, and it needs the mutex and the flag to exist.
      auto done = std::make_shared<Done>();
      auto registry = registry_;
      if (blocking_pool().post([registry, number, done] {
            registry->break_statement_number(number);
            std::lock_guard l(done->m);
            done->done = true;
            done->cv.notify_all();
          })) {
        std::unique_lock l(done->m);
        // The predicate covers a task that finished before the wait began as well as a spurious
        // wake-up. When the time runs out, the consumer's exception is rethrown anyway.
        done->cv.wait_for(l, registry_->cancel_wait(), [&] { return done->done; });
      }
      throw;
    }
  }
  // The channel has ended, so there is no stream left for the guard to stop.
  guard.disarm();
  // An error from the thread is thrown by the wait itself; an empty result means the reply was
  // dropped. The number in the answer is not used.
  if (!answer.wait()) throw_reply_dropped();
}

// Does not take statement_mutex_, because the statement to be cancelled is holding it and the
// cancel would wait for the very end it should bring about.
CancelResult OracleProvider::cancel_running_query(std::string_view query_id) {
  return registry_->cancel_query(std::string(query_id));
}

// The handle holds the registry and not the provider, so it does not depend on the connection
// current at the time.
std::shared_ptr<CancelHandle> OracleProvider::cancel_handle() {
  return std::make_shared<OracleCancelHandle>(registry_);
}

// Uses the same lock as the statements, so a commit or rollback waits until a running statement or
// stream has finished.
void OracleProvider::transaction_request(TransactionRequest::Kind kind) {
  std::lock_guard lock(statement_mutex_);
  std::shared_ptr<ConnHandle> handle = require_handle();
  request_and_wait<bool>(*handle, [&](OneShot<bool>::Sender reply) {
    return Request(TransactionRequest{kind, std::move(reply)});
  });
}

// tx_mutex_ is held during the request, so two threads cannot both pass the test and begin. The
// flag is set after the thread has answered; a failed begin throws first and leaves it false.
void OracleProvider::begin_transaction() {
  std::lock_guard lock(tx_mutex_);
  if (in_transaction_) throw make_app_error(ErrorCode::TX_002, "A transaction is already active");
  transaction_request(TransactionRequest::Kind::Begin);
  in_transaction_ = true;
}

void OracleProvider::commit_transaction() {
  std::lock_guard lock(tx_mutex_);
  if (!in_transaction_) throw app_error_from_code(ErrorCode::TX_005);
  transaction_request(TransactionRequest::Kind::Commit);
  // Reached only when the commit succeeded. After a failure the flag stays true, so a rollback is
  // still let through to the thread.
  in_transaction_ = false;
}

void OracleProvider::rollback_transaction() {
  std::lock_guard lock(tx_mutex_);
  if (!in_transaction_) throw app_error_from_code(ErrorCode::TX_005);
  transaction_request(TransactionRequest::Kind::Rollback);
  // As with commit, a failed rollback leaves the transaction marked as active.
  in_transaction_ = false;
}

// Waits while a begin, commit or rollback is in progress, so it reports the state after that call
// and not a half-finished one.
bool OracleProvider::in_transaction() {
  std::lock_guard lock(tx_mutex_);
  return in_transaction_;
}

OracleClientSelection oracle_client_selection(const std::optional<Json>& options) {
  return OracleClientSelection{read_instant_client_dir(options), read_instant_client_major(options),
                               read_allow_legacy_auth(options)};
}

std::unique_ptr<DatabaseProvider> new_oracle_provider(const ProviderOptions& options,
                                                      const OracleClientSelection& selection,
                                                      const std::filesystem::path& base_dir) {
  // Zero stands for "no major chosen". The resolved value is also what the loader later compares
  // with the loaded client, so a defaulted major is checked too.
  const std::uint32_t major = selection.major == 0 ? kDefaultMajor : selection.major;
  // The driver is looked up when the provider is built, so a lookup error appears here and not at
  // connect time.
  std::optional<std::filesystem::path> dir =
      locate_driver_library(base_dir, oracle_driver_spec(major), selection.client_dir);
  std::optional<std::filesystem::path> base;
  // An empty path becomes no value at all, which is what connect_with_config tests.
  if (!base_dir.empty()) base = base_dir;
  return std::make_unique<OracleProvider>(options, std::move(dir), std::move(base), major,
                                          selection.allow_legacy_auth);
}

}  // namespace qv
