// Connect, disconnect, ping, transactions and the provider's facts.
#include "support/errors/errors.hpp"
#include "providers/database/sqlite/provider/cancel_gate.hpp"
#include "providers/database/sqlite/provider/connection.hpp"
#include "providers/database/sqlite/provider/provider.hpp"

namespace qv {

using sqlite::ConnectionGuard;
using sqlite::SqliteHandle;

// The gate is made once and kept across reconnects: connect_with_config hands it a new interrupt
// and disconnect resets it, but neither replaces the object.
SqliteProvider::SqliteProvider(ProviderOptions options)
    : config_(std::move(options)), cancel_gate_(std::make_shared<sqlite::CancelGate>()) {}

SqliteProvider::~SqliteProvider() = default;

std::unique_ptr<DatabaseProvider> new_sqlite_provider(const ProviderOptions& options) {
  return std::make_unique<SqliteProvider>(options);
}

const SqliteHandle& SqliteProvider::require_handle() const {
  if (!handle_) throw app_error_from_code(ErrorCode::CONN_008);
  return *handle_;
}

void SqliteProvider::connect_with_config(std::string_view target, const ProviderOptions& options) {
  config_ = options;
  constexpr std::string_view kPrefix = "sqlite://";
  std::string path(target.substr(0, kPrefix.size()) == kPrefix ? target.substr(kPrefix.size()) : target);
  // Opened into a local first, so when the open throws, handle_ and file_path_ still describe the
  // previous connection.
  SqliteHandle opened = sqlite::open_connection(path, options.read_only);
  // Must come before the move below, which takes the connection out of `opened`.
  cancel_gate_->set_interrupt(opened.connection->interrupt);
  // Statements still running on a previous connection keep it alive until they finish.
  handle_ = std::make_unique<SqliteHandle>(std::move(opened));
  file_path_ = std::move(path);
}

void SqliteProvider::disconnect() {
  // The gate lets go of the connection before the handle that owns it is dropped.
  cancel_gate_->reset();
  handle_.reset();
  file_path_.reset();
}

bool SqliteProvider::is_connected() { return handle_ != nullptr; }

bool SqliteProvider::ping() {
  if (!handle_) return false;
  // Declared before `prepared`, so the statement is destroyed while the connection is still
  // locked.
  ConnectionGuard guard(*handle_);
  SqliteConnection::Prepared prepared = guard.db().try_prepare("SELECT 1");
  return prepared.statement && prepared.statement->try_step().row();
}

const ProviderOptions& SqliteProvider::connection_config() const { return config_; }

void SqliteProvider::run_transaction_statement(const char* sql, ErrorCode code,
                                               std::string_view context) {
  const SqliteHandle& handle = require_handle();
  ConnectionGuard guard(handle);
  // try_exec hands back the driver's text on failure and nothing on success; the caller's code
  // tells which of the three steps failed.
  if (auto error = guard.db().try_exec(sql)) throw make_app_error(code, std::string(context) + ": " + *error);
}

void SqliteProvider::begin_transaction() {
  run_transaction_statement("BEGIN TRANSACTION", ErrorCode::TX_002, "Failed to begin transaction");
}

void SqliteProvider::commit_transaction() {
  run_transaction_statement("COMMIT", ErrorCode::TX_003, "Failed to commit transaction");
}

void SqliteProvider::rollback_transaction() {
  run_transaction_statement("ROLLBACK", ErrorCode::TX_004, "Failed to rollback transaction");
}

bool SqliteProvider::in_transaction() {
  // Reads the flag without the connection lock, so the answer does not wait for a running
  // statement.
  return handle_ != nullptr && handle_->in_transaction_flag->load();
}

std::string SqliteProvider::display_name() const { return "SQLite"; }
bool SqliteProvider::supports_transactions() const { return !read_fork_; }
bool SqliteProvider::supports_transactional_ddl() const { return true; }
bool SqliteProvider::supports_streaming() const { return true; }
bool SqliteProvider::streams_with_producer_context() const { return true; }
bool SqliteProvider::runs_import_statements_cancellable() const { return true; }

std::unique_ptr<DatabaseProvider> SqliteProvider::fork_shared() {
  // Outside a transaction there is nothing to read beside, and a fork does not fork again.
  if (read_fork_ || !handle_ || !file_path_ || !in_transaction()) return nullptr;
  const std::string& path = *file_path_;
  // A second open of an in-memory database, or of the empty path's temporary one, would show a
  // different, empty database instead of this one's tables.
  if (path.empty() || path == ":memory:" || path.find("mode=memory") != std::string::npos ||
      path.rfind("file::memory:", 0) == 0) {
    return nullptr;
  }
  // The fork's constructor gives it a cancel gate of its own, so interrupting its reads leaves the
  // statement in the open transaction running.
  auto fork = std::make_unique<SqliteProvider>(config_);
  SqliteHandle opened = sqlite::open_connection(path, true);
  fork->cancel_gate_->set_interrupt(opened.connection->interrupt);
  fork->handle_ = std::make_unique<SqliteHandle>(std::move(opened));
  fork->file_path_ = path;
  // Turns supports_transactions off for the fork.
  fork->read_fork_ = true;
  return fork;
}

void SqliteProvider::set_cancel_wait_limit(std::chrono::nanoseconds limit) {
  // This is the gate's own mutex, not the connection lock, so the limit can change while a
  // statement runs.
  std::lock_guard lock(cancel_gate_->limit_mutex);
  cancel_gate_->cancel_wait_limit = limit;
}

}  // namespace qv
