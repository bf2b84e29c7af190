/*
 * Wraps SQLite handles in owning objects and turns its result codes into exceptions or returned
 * values. A connection hands out Statement objects: those from prepare and try_prepare finalize
 * their handle, while those from cached reset a handle that stays in the connection's map. Errors
 * leave by two routes, as an AppError built from the handle's current message or as a code or text
 * the caller inspects. SQLite also keeps raw pointers to objects made here (the busy wait, the
 * connection as authorizer data), so the order of registering, replacing and freeing them matters.
 */
#include "support/sqlite/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"

namespace qv {

static_assert(sqlite_open::kReadOnly == SQLITE_OPEN_READONLY && sqlite_open::kReadWrite == SQLITE_OPEN_READWRITE);
static_assert(sqlite_open::kCreate == SQLITE_OPEN_CREATE && sqlite_open::kUri == SQLITE_OPEN_URI);
static_assert(sqlite_open::kNoMutex == SQLITE_OPEN_NOMUTEX && sqlite_open::kFullMutex == SQLITE_OPEN_FULLMUTEX);
// SqliteResult in the header compares with the bare numbers 0, 100, 101 and 9; this ties them to
// SQLite's names, so a mismatch stops the build.
static_assert(SQLITE_OK == 0 && SQLITE_ROW == 100 && SQLITE_DONE == 101 && SQLITE_INTERRUPT == 9);

// sqlite3_close_v2 accepts a handle that still has unfinalized statements and puts off the real
// close until the last is gone; sqlite3_close would answer SQLITE_BUSY and leave the handle open.
void SqliteDeleter::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
void StatementDeleter::operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }

std::string sqlite_error_text(int rc) { return sqlite3_errstr(rc); }

// For SQLITE_DONE the message is not used.
AppError app_error_from_sqlite(int rc, std::string_view message) {
  if (rc == SQLITE_DONE) return app_error_from_code(ErrorCode::RES_001);
  return make_app_error(ErrorCode::SYS_004, std::string(message));
}

bool sqlite_names_equal(std::string_view a, std::string_view b) {
  return ascii_iequals(a, b);
}

namespace {

// The handle's message describes its most recent call, so this must run straight after the
// failure, before another call on the same handle replaces the text. Without a handle, the general
// text for the code is used.
[[noreturn]] void throw_db(sqlite3* db, int rc) {
  throw app_error_from_sqlite(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

}  // namespace

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}

Statement::~Statement() { release(); }

// A borrowed handle belongs to the connection's cache: it is reset, which ends its run and the
// locks that run held, and unbound, so the next user does not inherit old values. A null stmt_
// marks an object that was moved from or already released, and makes a second call do nothing.
void Statement::release() noexcept {
  if (stmt_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  stmt_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_) {
  // Without this, both destructors would release the same statement.
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Moving an object onto itself would otherwise release the statement and then keep a null
  // handle.
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    owned_ = other.owned_;
    other.stmt_ = nullptr;
  }
  return *this;
}

// Evaluates the bind call once and throws on any code but SQLITE_OK. It reads db_, so it works
// only inside Statement's members.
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
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point into a
// temporary. The length is passed, so no terminating zero is needed. A default-constructed view
// has a null data pointer and binds NULL, while a view of "" binds an empty text.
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
// A null pointer binds NULL here, whereas try_bind_borrowed_blob binds an empty blob for a null
// pointer of size 0.
Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  QV_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT));
  return *this;
}

// Every code other than row and done becomes an exception, a busy database and an interrupt
// included.
bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_db(db_, rc);
}

// Rows, if there are any, are stepped over and dropped. The statement is left at its end, and
// needs reset() before new values can be bound.
void Statement::run() {
  while (step()) {
  }
}

// sqlite3_reset repeats the code of a failed last step, which the step has already reported, so
// its answer is ignored. Clearing the bindings turns parameters not bound again into NULL instead
// of last run's values, and lets go of borrowed pointers.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// A successful step answers 100 or 101, so ok() is false even then; test row() and done().
SqliteResult Statement::try_step() { return SqliteResult{sqlite3_step(stmt_)}; }
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
SqliteResult Statement::try_bind_null(int index) { return SqliteResult{sqlite3_bind_null(stmt_, index)}; }
SqliteResult Statement::try_bind_int64(int index, std::int64_t value) {
  return SqliteResult{sqlite3_bind_int64(stmt_, index, value)};
}
SqliteResult Statement::try_bind_double(int index, double value) {
  return SqliteResult{sqlite3_bind_double(stmt_, index, value)};
}
SqliteResult Statement::try_bind_borrowed_text(int index, std::string_view text) {
  return SqliteResult{sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8)};
}
SqliteResult Statement::try_bind_borrowed_blob(int index, const void* data, std::size_t size) {
  // A null pointer binds NULL: an empty blob is given one of its own.
  static const char kEmpty = 0;
  // SQLITE_STATIC keeps the address beyond this call, which is why kEmpty has static storage.
  return SqliteResult{sqlite3_bind_blob64(stmt_, index, data != nullptr ? data : &kEmpty, size, SQLITE_STATIC)};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
// Ask for the type before reading the value: once a column_ call has converted the value, SQLite
// leaves the reported type undefined.
SqliteType Statement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return SqliteType::Integer;
    case SQLITE_FLOAT: return SqliteType::Float;
    case SQLITE_TEXT: return SqliteType::Text;
    case SQLITE_BLOB: return SqliteType::Blob;
    default: return SqliteType::Null;
  }
}
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
// NULL reads as 0 and a text as its leading number, so '12ab' gives 12. Use column_opt_int where
// NULL and 0 must differ.
std::int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
// NULL comes out as an empty string; column_opt_text tells the two apart. The length is the byte
// count, so zero bytes inside the text are kept.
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
// SQLite answers null when it runs out of memory or the index is out of range.
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
// The pointer first, then the length: reading the length first could convert the value after it.
std::string_view Statement::column_text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
// SQLite gives a null pointer for a zero-length blob as well as for NULL, so both end as an empty
// view; column_type tells them apart.
std::string_view Statement::column_blob_view(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}
std::optional<std::string> Statement::column_decltype(int col) const {
  const char* declared = sqlite3_column_decltype(stmt_, col);
  if (declared == nullptr) return std::nullopt;
  return std::string(declared);
}
// The names are copied because SQLite's own strings end with the statement. The three functions
// exist only in a SQLite built with SQLITE_ENABLE_COLUMN_METADATA.
std::optional<SqliteColumnOrigin> Statement::column_origin(int col) const {
  const char* database = sqlite3_column_database_name(stmt_, col);
  const char* table = sqlite3_column_table_name(stmt_, col);
  const char* column = sqlite3_column_origin_name(stmt_, col);
  if (database == nullptr || table == nullptr || column == nullptr) return std::nullopt;
  return SqliteColumnOrigin{database, table, column};
}
bool Statement::is_read_only() const { return sqlite3_stmt_readonly(stmt_) != 0; }
// SQLite answers 1 for EXPLAIN and 2 for EXPLAIN QUERY PLAN, hence the test against zero.
bool Statement::is_explain() const { return sqlite3_stmt_isexplain(stmt_) != 0; }
std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(stmt_);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// The lock is held through sqlite3_interrupt, so detach waits for a call in progress and the
// handle cannot be closed under it.
void SqliteInterrupt::interrupt() {
  std::lock_guard lock(mutex_);
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

void SqliteInterrupt::detach() {
  std::lock_guard lock(mutex_);
  db_ = nullptr;
}

namespace {

SqlitePtr open_handle(const std::string& path, int flags, std::string& error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // sqlite3_open_v2 allocates a handle even when it fails; the owner releases it either way.
  SqlitePtr db(raw);
  if (rc != SQLITE_OK) {
    // The message lives in the handle, so it is copied before the reset below closes it. raw is
    // null when SQLite could not allocate a handle at all.
    error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    db.reset();
  }
  return db;
}

}  // namespace

// interrupt_ is built from db_, which already holds the handle because it is declared first.
SqliteConnection::SqliteConnection(SqlitePtr db)
    : db_(std::move(db)), interrupt_(std::make_shared<SqliteInterrupt>(db_.get())) {}

SqliteConnection::SqliteConnection(const std::string& path, int flags) {
  std::string error;
  db_ = open_handle(path, flags, error);
  if (!db_) throw make_app_error(ErrorCode::SYS_003, "Failed to open database: " + error);
  interrupt_ = std::make_shared<SqliteInterrupt>(db_.get());
  // Keeps to primary codes: a stale WAL snapshot is then reported as 5 (SQLITE_BUSY), not 517
  // (SQLITE_BUSY_SNAPSHOT).
  sqlite3_extended_result_codes(db_.get(), 0);
}

std::unique_ptr<SqliteConnection> SqliteConnection::try_open(const std::string& path, int flags, std::string& error) {
  SqlitePtr db = open_handle(path, flags, error);
  if (!db) return nullptr;
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(std::move(db)));
}

// Statements from cached() must be gone before this runs, since they would otherwise reset a
// statement finalized here. Those from prepare own their handle, and sqlite3_close_v2 waits for
// them.
SqliteConnection::~SqliteConnection() {
  // No interrupt may reach the handle once closing begins.
  if (interrupt_) interrupt_->detach();
  cache_.clear();
}

std::string SqliteConnection::last_error() const {
  const char* text = sqlite3_errmsg(db_.get());
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

int SqliteConnection::error_offset() const { return sqlite3_error_offset(db_.get()); }

void SqliteConnection::exec(std::string_view sql) {
  if (auto err = try_exec(sql)) throw make_app_error(ErrorCode::SYS_004, *err);
}

// The copy supplies the terminating zero sqlite3_exec needs. Execution stops at the first failing
// statement, and what earlier ones did stays unless the batch opened a transaction that is rolled
// back.
std::optional<std::string> SqliteConnection::try_exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return std::nullopt;
  std::string msg = err ? err : sqlite3_errstr(rc);
  // SQLite allocated the message, so it must free it, after the copy above.
  sqlite3_free(err);
  return msg;
}

// Only the first statement of the text is compiled and the rest is ignored; try_prepare tells
// where it ended.
Statement SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    throw_db(db_.get(), rc);
  }
  return Statement(db_.get(), st, true);
}

SqliteConnection::Prepared SqliteConnection::try_prepare(std::string_view sql) {
  Prepared out;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  out.result.code = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (!out.result.ok()) {
    sqlite3_finalize(st);
    return out;
  }
  // tail points just past the first statement: "SELECT 1; SELECT 2" gives 9, and a caller goes on
  // from there.
  out.used = tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size();
  if (st != nullptr) out.statement.emplace(db_.get(), st, true);
  return out;
}

// The key is the exact text, so a differing blank makes a second entry, and entries stay until the
// connection goes: pass texts with parameters, not with values written in. Two live handles for
// one text would share one sqlite3_stmt, so let the first go before asking again.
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
std::int64_t SqliteConnection::total_changes() const { return sqlite3_total_changes64(db_.get()); }
std::int64_t SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
// Autocommit is off from BEGIN until COMMIT or ROLLBACK. Asking SQLite also covers errors after
// which it rolls back by itself.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

SqliteResult SqliteConnection::set_busy_timeout(int milliseconds) {
  const SqliteResult r{sqlite3_busy_timeout(db_.get(), milliseconds)};
  // The call above has replaced the busy handler, so SQLite no longer points at the BusyWait and
  // it can be freed.
  busy_wait_.reset();
  return r;
}

// What a writer changes of the database's files: each one's inode, size and modification time
// (zeros when it is not there). Only stat: a descriptor of the file opened and closed here would
// drop the locks SQLite holds on it.
struct SqliteConnection::BusyWait {
  std::chrono::milliseconds limit{0};
  // Empty for a database without a file; the snapshots then always match and the limit is a plain
  // timeout.
  std::vector<std::string> files;
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::array<std::int64_t, 4>> seen;

  // One entry per file in the order of files, so two snapshots compare with a plain !=.
  std::vector<std::array<std::int64_t, 4>> now() const {
    std::vector<std::array<std::int64_t, 4>> out;
    for (const std::string& f : files) {
      struct stat st {};
      if (::stat(f.c_str(), &st) != 0) {
        out.push_back({0, 0, 0, 0});
      } else {
        // A write may leave the size unchanged, so the time is taken to the nanosecond; the inode
        // shows a file that was deleted and made again.
        out.push_back({static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)});
      }
    }
    return out;
  }
};

// SQLite's busy handler: count is the number of earlier calls for the same lock, 1 means try again
// and 0 lets the statement fail as busy.
int SqliteConnection::wait_while_written(void* data, int count) {
  auto& wait = *static_cast<BusyWait*>(data);
  const auto at = std::chrono::steady_clock::now();
  auto seen = wait.now();
  // Count 0 starts a new wait and discards the snapshot of the last one. With a limit of 5000 ms,
  // a wait begun at 0 ends at 5000; a write seen at 3000 moves the end to 8000.
  if (count == 0 || seen != wait.seen) {
    wait.seen = std::move(seen);
    wait.deadline = at + wait.limit;
  } else if (at >= wait.deadline) {
    return 0;
  }
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25};
  constexpr int kLast = static_cast<int>(std::size(kDelays)) - 1;
  // Count 0 sleeps 1 ms, count 3 sleeps 10 ms, and from count 6 on it is 25 ms.
  sqlite3_sleep(kDelays[std::min(count, kLast)]);
  return 1;
}

SqliteResult SqliteConnection::set_busy_timeout_while_written(int milliseconds) {
  auto wait = std::make_unique<BusyWait>();
  wait->limit = std::chrono::milliseconds(milliseconds);
  // Only the main database is watched; writes to an attached one do not extend the wait.
  if (const char* file = sqlite3_db_filename(db_.get(), "main"); file != nullptr && *file != '\0') {
    for (const char* suffix : {"", "-journal", "-wal"}) wait->files.push_back(std::string(file) + suffix);
  }
  const SqliteResult r{sqlite3_busy_handler(db_.get(), &SqliteConnection::wait_while_written, wait.get())};
  if (r.code == SQLITE_OK) {
    // Moving the pointer leaves the object where it is, so the address given to SQLite stays
    // valid. An earlier BusyWait is freed here, after its handler was replaced.
    busy_wait_ = std::move(wait);
  } else {
    // The handler is removed before both wait objects are freed.
    sqlite3_busy_handler(db_.get(), nullptr, nullptr);
    busy_wait_.reset();
  }
  return r;
}

void SqliteConnection::set_extended_result_codes(bool on) { sqlite3_extended_result_codes(db_.get(), on ? 1 : 0); }

std::optional<SqliteConnection::TableColumnMetadata> SqliteConnection::table_column_metadata(
    const std::string& database, const std::string& table, const std::string& column) const {
  int not_null = 0;
  int primary_key = 0;
  int autoincrement = 0;
  if (sqlite3_table_column_metadata(db_.get(), database.c_str(), table.c_str(), column.c_str(), nullptr, nullptr,
                                    &not_null, &primary_key, &autoincrement) != SQLITE_OK) {
    return std::nullopt;
  }
  return TableColumnMetadata{not_null != 0, primary_key != 0, autoincrement != 0};
}

std::optional<std::string> SqliteConnection::filename(const char* schema) const {
  const char* file = sqlite3_db_filename(db_.get(), schema);
  if (file == nullptr) return std::nullopt;
  return std::string(file);
}

void SqliteConnection::set_progress_handler(int instructions, ProgressHandler handler, void* data) {
  if (handler == nullptr) {
    sqlite3_progress_handler(db_.get(), 0, nullptr, nullptr);
  } else {
    sqlite3_progress_handler(db_.get(), instructions, handler, data);
  }
}

// The fields are set before registering because authorize reads them. SQLite keeps this as data,
// which holds because a connection cannot be copied or moved.
void SqliteConnection::set_authorizer(Authorizer authorizer, void* data) {
  authorizer_ = authorizer;
  authorizer_data_ = data;
  if (authorizer == nullptr) {
    sqlite3_set_authorizer(db_.get(), nullptr, nullptr);
  } else {
    sqlite3_set_authorizer(db_.get(), &SqliteConnection::authorize, this);
  }
}

int SqliteConnection::authorize(void* self, int action, const char* arg1, const char* arg2, const char*,
                                const char*) {
  auto* connection = static_cast<SqliteConnection*>(self);
  AuthorizerAction kind = AuthorizerAction::Other;
  switch (action) {
    case SQLITE_ATTACH: kind = AuthorizerAction::Attach; break;
    case SQLITE_DETACH: kind = AuthorizerAction::Detach; break;
    case SQLITE_TRANSACTION: kind = AuthorizerAction::Transaction; break;
    case SQLITE_SAVEPOINT: kind = AuthorizerAction::Savepoint; break;
    case SQLITE_PRAGMA: kind = AuthorizerAction::Pragma; break;
    default: break;
  }
  // SQLITE_DENY makes the whole prepare fail.
  return connection->authorizer_(connection->authorizer_data_, kind, arg1, arg2) ? SQLITE_OK : SQLITE_DENY;
}

std::unique_ptr<SqliteOnlineBackup> SqliteOnlineBackup::try_start(SqliteConnection& destination,
                                                              const char* destination_schema,
                                                              SqliteConnection& source, const char* source_schema,
                                                              std::string& error) {
  sqlite3_backup* b = sqlite3_backup_init(destination.db_.get(), destination_schema, source.db_.get(), source_schema);
  if (b == nullptr) {
    // SQLite records a failed start on the destination, even when the source is the cause.
    error = sqlite3_errmsg(destination.db_.get());
    return nullptr;
  }
  return std::unique_ptr<SqliteOnlineBackup>(new SqliteOnlineBackup(b));
}

// Finishing before step has answered done rolls back what was written to the destination.
SqliteOnlineBackup::~SqliteOnlineBackup() { sqlite3_backup_finish(static_cast<sqlite3_backup*>(handle_)); }

// A negative count copies all remaining pages.
SqliteResult SqliteOnlineBackup::step(int pages) {
  return SqliteResult{sqlite3_backup_step(static_cast<sqlite3_backup*>(handle_), pages)};
}

}  // namespace qv
