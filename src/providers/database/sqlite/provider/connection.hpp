#pragma once
// The one SQLite connection of a provider and the lock every use of it takes.
//
// Connection is shared by reference count between the provider and any blocking run still
// using it; the last owner closes it. Its mutex serialises every statement (the connection is
// opened without SQLite's own mutex). InterruptHandle is the one part usable from any thread
// without that mutex: it calls sqlite3_interrupt under its own lock and becomes a no-op once the
// connection is closed.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::sqlite {

class InterruptHandle {
 public:
  explicit InterruptHandle(sqlite3* db) : db_(db) {}
  void interrupt();
  // Called before the connection closes; later interrupts do nothing.
  void detach();

 private:
  std::mutex mutex_;
  sqlite3* db_;
};

struct Connection {
  std::mutex mutex;
  sqlite3* db = nullptr;
  std::shared_ptr<InterruptHandle> interrupt;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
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
  sqlite3* db() const { return connection_->db; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Opens the path (read-write, create, URI names, no library mutex), switches on extended result
// codes, a 5000 ms busy time-out and foreign-key enforcement. Throws CONN_001. read_only opens an
// existing file for reading only.
SqliteHandle open_connection(const std::string& path, bool read_only = false);

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept;
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The connection's current error text.
std::string error_text(sqlite3* db);

}  // namespace qv::sqlite
