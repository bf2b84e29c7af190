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

bool is_lookup_pragma(const char* name) {
  static constexpr const char* kLookups[] = {
      "table_info", "table_xinfo", "index_list", "index_info", "index_xinfo", "foreign_key_list",
      "foreign_key_check", "integrity_check", "quick_check", "table_list", "function_list",
      "pragma_list", "module_list", "collation_list", "database_list", "compile_options"};
  if (name == nullptr) return false;
  for (const char* lookup : kLookups) {
    if (sqlite_names_equal(name, lookup)) return true;
  }
  return false;
}

bool read_only_connection_authorizer(void*, SqliteConnection::AuthorizerAction action, const char* arg1,
                                     const char* arg2) {
  return !(action == SqliteConnection::AuthorizerAction::Pragma && arg2 != nullptr && !is_lookup_pragma(arg1));
}

SqliteHandle open_connection(const std::string& path, bool read_only) {
  constexpr std::string_view kFailed = "Failed to connect to SQLite: ";
  if (path.find('\0') != std::string::npos) {
    throw make_app_error(ErrorCode::CONN_001, std::string(kFailed) + "path contains an interior NUL byte");
  }
  std::string reason;
  const int access = read_only ? sqlite_open::kReadOnly : sqlite_open::kReadWrite | sqlite_open::kCreate;
  std::unique_ptr<SqliteConnection> db =
      SqliteConnection::try_open(path, access | sqlite_open::kUri | sqlite_open::kNoMutex, reason);
  if (!db) throw make_app_error(ErrorCode::CONN_001, std::string(kFailed) + reason);
  db->set_extended_result_codes(true);
  db->set_busy_timeout(5000);
  // Foreign keys are enforced so that edits cannot leave dangling references.
  if (auto error = db->try_exec("PRAGMA foreign_keys = ON")) {
    throw make_app_error(ErrorCode::CONN_001, std::string(kFailed) + *error);
  }
  auto connection = std::make_shared<Connection>();
  if (read_only) db->set_authorizer(read_only_connection_authorizer, nullptr);
  connection->interrupt = db->interrupter();
  connection->read_only = read_only;
  SqliteHandle handle;
  handle.in_transaction_flag = std::make_shared<std::atomic<bool>>(db->in_transaction());
  connection->db = std::move(db);
  handle.connection = std::move(connection);
  return handle;
}

}  // namespace qv::sqlite
