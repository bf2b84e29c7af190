#include "support/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include "support/errors/errors.hpp"

namespace qv {

void SqliteDeleter::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void StatementDeleter::operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }

AppError app_error_from_sqlite(int rc, std::string_view message) {
  if (rc == SQLITE_DONE) return app_error_from_code(ErrorCode::RES_001);
  return make_app_error(ErrorCode::SYS_004, std::string(message));
}

namespace {

[[noreturn]] void throw_db(sqlite3* db, int rc) {
  throw app_error_from_sqlite(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_) {
  other.stmt_ = nullptr;
}

#define QV_BIND_CHECK(expr)                  \
  do {                                       \
    int rc_ = (expr);                        \
    if (rc_ != SQLITE_OK) throw_db(db_, rc_); \
  } while (0)

Statement& Statement::bind_null(int index) {
  QV_BIND_CHECK(sqlite3_bind_null(stmt_, index));
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  QV_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, double value) {
  QV_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
  return *this;
}
Statement& Statement::bind(int index, std::string_view text) {
  QV_BIND_CHECK(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  QV_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string Statement::column_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::optional<std::string> Statement::column_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}
std::optional<std::int64_t> Statement::column_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int(col);
}
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

SqliteConnection::SqliteConnection(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // sqlite3_open_v2 allocates a handle even when it fails; the owner releases it either way.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw make_app_error(ErrorCode::SYS_003, "Failed to open database: " + msg);
  }
  sqlite3_extended_result_codes(raw, 0);
}

SqliteConnection::~SqliteConnection() {
  cache_.clear();
}

std::string SqliteConnection::last_error() const { return sqlite3_errmsg(db_.get()); }

void SqliteConnection::exec(std::string_view sql) {
  if (auto err = try_exec(sql)) throw make_app_error(ErrorCode::SYS_004, *err);
}

std::optional<std::string> SqliteConnection::try_exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string msg = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  return msg;
}

Statement SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    throw_db(db_.get(), rc);
  }
  return Statement(db_.get(), st, true);
}

Statement SqliteConnection::cached(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      throw_db(db_.get(), rc);
    }
    it = cache_.emplace(std::move(key), StatementPtr(st)).first;
  }
  return Statement(db_.get(), it->second.get(), false);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_.get()); }
std::int64_t SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

}  // namespace qv
