#pragma once
// The application store: one SQLite connection behind a mutex, shared by every repository.
// Take the lock for one statement or one transaction (with_connection / transaction).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "repositories/store/migrations.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {

class AppDatabase {
 public:
  explicit AppDatabase(std::unique_ptr<SqliteConnection> connection) : connection_(std::move(connection)) {}

  template <typename F>
  auto with_connection(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*connection_);
  }

  // Runs f inside "BEGIN DEFERRED" ... "COMMIT" under the lock; rolls back when f throws.
  // Begin and commit failures are TX_002 / TX_003 with the store's text.
  template <typename F>
  auto transaction(F&& f, const char* begin = "BEGIN DEFERRED") {
    std::lock_guard lock(mutex_);
    begin_transaction(begin);
    try {
      if constexpr (std::is_void_v<decltype(f(*connection_))>) {
        f(*connection_);
        commit_transaction();
      } else {
        auto result = f(*connection_);
        commit_transaction();
        return result;
      }
    } catch (...) {
      rollback_quietly();
      throw;
    }
  }

 private:
  void begin_transaction(const char* begin);
  void commit_transaction();
  void rollback_quietly();

  std::mutex mutex_;
  std::unique_ptr<SqliteConnection> connection_;
};

// Opens (creating when missing) the store at path, secures it and applies pending migrations,
// writing progress lines to out. Throws AppError SYS_001 / SYS_003.
std::shared_ptr<AppDatabase> open_app_database(const std::filesystem::path& path, std::ostream& out);

// Applies every pending migration of the list; exposed for tests.
void run_migrations(SqliteConnection& connection, std::span<const Migration> list, std::ostream& out);

}  // namespace qv
