/*
 * Opens a SQLite connection and governs its locking, interruption and closing. SQLite's own mutex
 * is switched off, so each use must go through a ConnectionGuard, which also refreshes the shared
 * transaction flag on release. Interrupts bypass that lock and are cut off before the connection
 * closes.
 */
#include "providers/database/sqlite/provider/connection.hpp"

#include <sqlite3.h>

#include "support/errors/errors.hpp"

namespace qv::sqlite {

void InterruptHandle::interrupt() {
  // Held across the call, so detach, and with it the close, waits for an interrupt in progress.
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

void InterruptHandle::detach() {
  std::lock_guard lock(mutex_);
  db_ = nullptr;
}

// Detaching must come first, or an interrupt could reach a closed handle. Either member may be
// null after a failed open.
Connection::~Connection() {
  if (interrupt) interrupt->detach();
  if (db != nullptr) sqlite3_close_v2(db);
}

ConnectionGuard::ConnectionGuard(const SqliteHandle& handle)
    : connection_(handle.connection), flag_(handle.in_transaction_flag) {
  connection_->mutex.lock();
}

ConnectionGuard::~ConnectionGuard() {
  // Read before unlocking, while no other run can change it; autocommit 0 means a transaction is
  // open.
  flag_->store(sqlite3_get_autocommit(connection_->db) == 0);
  connection_->mutex.unlock();
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

std::string error_text(sqlite3* db) {
  const char* text = sqlite3_errmsg(db);
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

SqliteHandle open_connection(const std::string& path, bool read_only) {
  // c_str() would end at the NUL and silently open a shorter path.
  if (path.find('\0') != std::string::npos) {
    throw make_app_error(ErrorCode::CONN_001,
                         "Failed to connect to SQLite: path contains an interior NUL byte");
  }
  auto connection = std::make_shared<Connection>();
  sqlite3* db = nullptr;
  const int mode = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(path.c_str(), &db, mode | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 hands out a handle even when it fails; the Connection closes it.
  connection->db = db;
  if (rc != SQLITE_OK) {
    std::string reason = db != nullptr ? error_text(db) : std::string(sqlite3_errstr(rc));
    throw make_app_error(ErrorCode::CONN_001, "Failed to connect to SQLite: " + reason);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Foreign keys are enforced so that edits cannot leave dangling references.
  char* message = nullptr;
  if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before sqlite3_free releases the text.
    std::string reason = message != nullptr ? message : error_text(db);
    sqlite3_free(message);
    throw make_app_error(ErrorCode::CONN_001, "Failed to connect to SQLite: " + reason);
  }
  connection->interrupt = std::make_shared<InterruptHandle>(db);
  SqliteHandle handle;
  handle.in_transaction_flag = std::make_shared<std::atomic<bool>>(sqlite3_get_autocommit(db) == 0);
  handle.connection = std::move(connection);
  return handle;
}

}  // namespace qv::sqlite
