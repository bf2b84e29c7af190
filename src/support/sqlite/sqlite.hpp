#pragma once
// The one RAII layer over the SQLite C API: the only code that owns a sqlite3* or a
// sqlite3_stmt*, and the only code of the back end that includes sqlite3.h.
//
// Two ways of use. The store calls the throwing operations: errors are AppError SYS_004 with
// SQLite's own text ("no row" as RES_001). The SQLite provider words its own errors and calls the
// try_ operations, which answer SQLite's result code and leave the text in last_error().
//
// Not thread-safe by itself: the owner serialises every use of a connection and its statements
// (AppDatabase and the SQLite provider hold theirs behind a mutex). The one exception is
// SqliteInterrupt, usable from any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Open flags: SQLite's SQLITE_OPEN_* values (the .cpp checks them against sqlite3.h).
namespace sqlite_open {
inline constexpr int kReadOnly = 0x00000001;
inline constexpr int kReadWrite = 0x00000002;
inline constexpr int kCreate = 0x00000004;
inline constexpr int kUri = 0x00000040;
inline constexpr int kNoMutex = 0x00008000;
inline constexpr int kFullMutex = 0x00010000;
}  // namespace sqlite_open

// A SQLite result code, primary or extended.
struct SqliteResult {
  int code = 0;
  bool ok() const { return code == 0; }
  bool row() const { return code == 100; }
  bool done() const { return code == 101; }
  // The primary code is SQLITE_INTERRUPT.
  bool interrupted() const { return (code & 0xff) == 9; }
};

enum class SqliteType { Integer, Float, Text, Blob, Null };

// SQLite's own text for a result code.
std::string sqlite_error_text(int rc);

// The converter every store user shares: "no row" is RES_001, every other error SYS_004.
AppError app_error_from_sqlite(int rc, std::string_view message);

// Names compared as SQLite compares identifiers: ASCII letters fold case, nothing else does.
bool sqlite_names_equal(std::string_view a, std::string_view b);

// Where a result column comes from when it is a table column: its database ("main", an attached
// name), its table and its column as the table declares them.
struct SqliteColumnOrigin {
  std::string database;
  std::string table;
  std::string column;
};

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool owned);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Positional binds, 1-based (?1, ?2, ...); the values are copied.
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

  // ---- the same without throwing: SQLite's code (the text in the connection's last_error) ----
  SqliteResult try_step();
  int parameter_count() const;
  SqliteResult try_bind_null(int index);
  SqliteResult try_bind_int64(int index, std::int64_t value);
  SqliteResult try_bind_double(int index, double value);
  // Binds that do not copy: the bytes must stay alive and unchanged until the statement is reset
  // or gone. A null data pointer binds NULL, as in SQLite.
  SqliteResult try_bind_borrowed_text(int index, std::string_view text);
  SqliteResult try_bind_borrowed_blob(int index, const void* data, std::size_t size);

  // ---- the current row and the columns ----
  int column_count() const;
  SqliteType column_type(int col) const;
  bool is_null(int col) const;
  std::int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  // The text or the bytes of a column without a copy; valid until the next step or reset.
  std::string_view column_text_view(int col) const;
  std::string_view column_blob_view(int col) const;
  std::optional<std::string> column_opt_text(int col) const;
  std::optional<std::int64_t> column_opt_int(int col) const;
  std::string column_name(int col) const;
  // The declared type of a result column that is a table column; none for expressions.
  std::optional<std::string> column_decltype(int col) const;
  // The table column a result column reads; none for expressions and sub-query results.
  std::optional<SqliteColumnOrigin> column_origin(int col) const;
  // The statement makes no direct change to the database files (for an EXPLAIN form: the
  // statement it describes makes none).
  bool is_read_only() const;
  // The statement is an EXPLAIN or EXPLAIN QUERY PLAN form.
  bool is_explain() const;
  // The text the statement was prepared from; empty when SQLite keeps none.
  std::string_view sql() const;

 private:
  void release() noexcept;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
};

class SqliteConnection;

// sqlite3_interrupt for one connection, callable from any thread. Once the connection is
// closed, interrupt() does nothing.
class SqliteInterrupt {
 public:
  explicit SqliteInterrupt(sqlite3* db) : db_(db) {}
  void interrupt();

 private:
  friend class SqliteConnection;
  void detach();

  std::mutex mutex_;
  sqlite3* db_;
};

class SqliteConnection {
 public:
  // Opens with the given flags (sqlite_open::*); throws AppError SYS_003 "Failed to open database: ...".
  SqliteConnection(const std::string& path, int flags);
  // Opens without throwing: the connection, or none with SQLite's reason in `error`.
  static std::unique_ptr<SqliteConnection> try_open(const std::string& path, int flags, std::string& error);
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // SQLite's text for the last failure ("unknown error" when it has none).
  std::string last_error() const;
  // The byte offset in the statement text of the last prepare failure, or -1.
  int error_offset() const;

  // Runs a batch of statements; throws SYS_004.
  void exec(std::string_view sql);
  // Runs a batch; returns the error text instead of throwing.
  std::optional<std::string> try_exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement kept across calls; reset and unbound when the returned handle goes.
  Statement cached(std::string_view sql);

  struct Prepared {
    SqliteResult result;
    std::optional<Statement> statement;  // none on failure and for a text of blanks and comments
    std::size_t used = 0;                // the bytes of the text read for this statement
  };
  // Prepares the first statement of the text without throwing.
  Prepared try_prepare(std::string_view sql);

  std::int64_t changes() const;
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

  SqliteResult set_busy_timeout(int milliseconds);
  // A lock held elsewhere is waited for like set_busy_timeout, but the wait starts over each time
  // the database file or its journal is seen written meanwhile: a process that goes on committing
  // is waited out, a lock held `milliseconds` with no write is not. set_busy_timeout ends it.
  SqliteResult set_busy_timeout_while_written(int milliseconds);
  void set_extended_result_codes(bool on);
  struct TableColumnMetadata {
    bool not_null = false;
    bool primary_key = false;
    bool autoincrement = false;
  };
  // What the schema declares of a table column; none when the database, table or column is not
  // there (or the metadata cannot be read).
  std::optional<TableColumnMetadata> table_column_metadata(const std::string& database, const std::string& table,
                                                           const std::string& column) const;

  // The file of a database of the connection ("main", an attached name); empty for in-memory
  // and temporary ones, none when there is no such database.
  std::optional<std::string> filename(const char* schema) const;

  // Called about every `instructions` virtual-machine steps while a statement runs; a non-zero
  // answer interrupts it. A null handler removes it.
  using ProgressHandler = int (*)(void* data);
  void set_progress_handler(int instructions, ProgressHandler handler, void* data);

  enum class AuthorizerAction { Attach, Detach, Transaction, Savepoint, Pragma, Other };
  // Asked while a statement is prepared, once per action (for Pragma: arg1 the name, arg2 the
  // argument or null); false refuses the statement. A null authorizer removes it. The data must
  // outlive its use.
  using Authorizer = bool (*)(void* data, AuthorizerAction action, const char* arg1, const char* arg2);
  void set_authorizer(Authorizer authorizer, void* data);

  // The interrupt of this connection, shared with any thread that may need to stop a statement.
  std::shared_ptr<SqliteInterrupt> interrupter() const { return interrupt_; }

 private:
  friend class SqliteOnlineBackup;
  explicit SqliteConnection(SqlitePtr db);
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*, const char*);
  struct BusyWait;
  static int wait_while_written(void* wait, int count);

  // Before the handle, so that it outlives it.
  std::unique_ptr<BusyWait> busy_wait_;
  SqlitePtr db_;
  std::unordered_map<std::string, StatementPtr> cache_;
  std::shared_ptr<SqliteInterrupt> interrupt_;
  Authorizer authorizer_ = nullptr;
  void* authorizer_data_ = nullptr;
};

// SQLite's online backup from a schema of one connection into a schema of another. Both
// connections must outlive it; the backup is finished (released) when it goes.
class SqliteOnlineBackup {
 public:
  // None, with the destination's error text in `error`, when the backup cannot start.
  static std::unique_ptr<SqliteOnlineBackup> try_start(SqliteConnection& destination, const char* destination_schema,
                                                       SqliteConnection& source, const char* source_schema,
                                                       std::string& error);
  ~SqliteOnlineBackup();
  SqliteOnlineBackup(const SqliteOnlineBackup&) = delete;
  SqliteOnlineBackup& operator=(const SqliteOnlineBackup&) = delete;

  // Copies up to `pages` pages: ok (more to copy), done, or busy/locked/another code.
  SqliteResult step(int pages);
  static bool busy_or_locked(SqliteResult r) { return (r.code & 0xff) == 5 || (r.code & 0xff) == 6; }

 private:
  explicit SqliteOnlineBackup(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace qv
