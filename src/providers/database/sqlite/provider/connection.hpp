#pragma once
// The one SQLite connection of a provider and the lock every use of it takes.
//
// Connection is shared by reference count between the provider and any blocking run still
// using it; the last owner closes it. Its mutex serialises every statement (the connection is
// opened without SQLite's own mutex). The interrupt is the one part usable from any thread
// without that mutex; it becomes a no-op once the connection is closed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "support/sqlite/sqlite.hpp"

namespace qv::sqlite {

struct Connection {
  std::mutex mutex;
  std::unique_ptr<SqliteConnection> db;
  std::shared_ptr<SqliteInterrupt> interrupt;
  // Opened read-only (the connection is marked read-only): statements that write are refused
  // before they run and PRAGMAs cannot change the connection's settings.
  bool read_only = false;
};

// The open connection with the shared in-transaction flag.
struct SqliteHandle {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<std::atomic<bool>> in_transaction_flag;
};

// The held connection lock; releasing it stores "not autocommit" into the flag.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(const SqliteHandle& handle);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  SqliteConnection& db() const { return *connection_->db; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Opens the path (read-write, create, URI names, no library mutex), switches on extended result
// codes, a 5000 ms busy time-out and foreign-key enforcement. Throws CONN_001. With read_only the
// file is opened read-only and never created, and the connection keeps read_only_authorizer.
SqliteHandle open_connection(const std::string& path, bool read_only = false);

// The authorizer of a read-only connection: a PRAGMA that sets a value is refused unless it is
// one of the lookups that take an argument (table_info and the like).
bool read_only_connection_authorizer(void* data, SqliteConnection::AuthorizerAction action, const char* arg1,
                                     const char* arg2);
bool is_lookup_pragma(const char* name);

}  // namespace qv::sqlite
