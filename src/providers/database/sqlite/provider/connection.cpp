#include "providers/database/sqlite/provider/connection.hpp"

#include "support/errors/errors.hpp"

namespace qv::sqlite {

ConnectionGuard::ConnectionGuard(const SqliteHandle& handle)
    : connection_(handle.connection), flag_(handle.in_transaction_flag) {
  connection_->mutex.lock();
}

ConnectionGuard::~ConnectionGuard() {
  flag_->store(connection_->db->in_transaction());
  connection_->mutex.unlock();
}

SqliteHandle open_connection(const std::string& path) {
  constexpr std::string_view kFailed = "Failed to connect to SQLite: ";
  if (path.find('\0') != std::string::npos) {
    throw make_app_error(ErrorCode::CONN_001, std::string(kFailed) + "path contains an interior NUL byte");
  }
  std::string reason;
  std::unique_ptr<SqliteConnection> db = SqliteConnection::try_open(
      path, sqlite_open::kReadWrite | sqlite_open::kCreate | sqlite_open::kUri | sqlite_open::kNoMutex, reason);
  if (!db) throw make_app_error(ErrorCode::CONN_001, std::string(kFailed) + reason);
  db->set_extended_result_codes(true);
  db->set_busy_timeout(5000);
  // Foreign keys are enforced so that edits cannot leave dangling references.
  if (auto error = db->try_exec("PRAGMA foreign_keys = ON")) {
    throw make_app_error(ErrorCode::CONN_001, std::string(kFailed) + *error);
  }
  auto connection = std::make_shared<Connection>();
  connection->interrupt = db->interrupter();
  SqliteHandle handle;
  handle.in_transaction_flag = std::make_shared<std::atomic<bool>>(db->in_transaction());
  connection->db = std::move(db);
  handle.connection = std::move(connection);
  return handle;
}

}  // namespace qv::sqlite
