#pragma once
// A small RAII layer over the SQLite C API: one connection, prepared statements, a statement
// cache. Errors are thrown as AppError SYS_004 with SQLite's own text ("no row" as RES_001).
// Not thread-safe by itself: the owner serialises use (AppDatabase holds it behind a mutex).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

class AppError;

struct SqliteDeleter {
  void operator()(sqlite3* db) const noexcept;
};
using SqlitePtr = std::unique_ptr<sqlite3, SqliteDeleter>;

struct StatementDeleter {
  void operator()(sqlite3_stmt* st) const noexcept;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The converter every store user shares: "no row" is RES_001, every other error SYS_004.
AppError app_error_from_sqlite(int rc, std::string_view message);

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;

  // Positional binds, 1-based (?1, ?2, ...).
  Statement& bind_null(int index);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind_blob(int index, const void* data, std::size_t size);

  // Steps once: true when a row is available.
  bool step();
  // Steps to the end, for statements that return no rows.
  void run();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::int64_t> column_opt_int(int col) const;
  std::string column_name(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

class SqliteConnection {
 public:
  // Opens with the given sqlite3_open_v2 flags; throws AppError SYS_003 "Failed to open database: ...".
  SqliteConnection(const std::string& path, int flags);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_.get(); }
  std::string last_error() const;

  // Runs a batch of statements; throws SYS_004.
  void exec(std::string_view sql);
  // Runs a batch; returns the error text instead of throwing.
  std::optional<std::string> try_exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement kept across calls; reset and unbound when the returned handle goes.
  Statement cached(std::string_view sql);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

 private:
  SqlitePtr db_;
  std::unordered_map<std::string, StatementPtr> cache_;
};

}  // namespace qv
