// The catalogue of the MySQL provider: databases, tables, columns, keys, structure and DDL,
// read from information_schema and SHOW statements with every value bound.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/mysql/my_bind.hpp"
#include "providers/database/mysql/my_errors.hpp"
#include "providers/database/mysql/my_values.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "providers/database/mysql/provider_internals.hpp"
#include "domain/database/table_structure.hpp"
#include "runtime/blocking_pool.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"

namespace qv {

using my::MyConnection;
using my::MyError;
using my::MyLease;

// Adds no data of its own to the catalogue rows; it gives the provider's member functions a nested
// type to return. The explicit constructor takes over the rows by move, so wrapping a large result
// copies no cells.
struct MySqlProvider::TextRows : my::CatalogueRows {
  TextRows() = default;
  explicit TextRows(my::CatalogueRows rows) : my::CatalogueRows(std::move(rows)) {}
};

namespace {

AppError not_connected() { return make_app_error(ErrorCode::CONN_008, "Not connected to database"); }

// Identifiers cannot be bound to a `?` in MySQL, so a database, table or routine name that is
// spliced into a statement in this file goes through here first.
std::string quote(std::string_view name) { return quote_identifier(SqlDialect::MySql, name); }

// Brings each kind of cell to text, so the catalogue code deals with one form whatever type the
// server sent. NULL becomes nullopt and stays distinct from an empty string. A negative time of 1
// hour, 2 minutes and 3 seconds gives "-01:02:03"; the widths are minimums, so an hour count of
// 120 is written in full.
std::optional<std::string> cell_text(const my::Cell& c) {
  switch (c.kind) {
    case my::Cell::Kind::Null: return std::nullopt;
    case my::Cell::Kind::Int: return std::to_string(c.i);
    case my::Cell::Kind::UInt: return std::to_string(c.u);
    case my::Cell::Kind::Double: return fmt::format("{}", c.d);
    case my::Cell::Kind::Text: return my::lossy_utf8(c.bytes);
    case my::Cell::Kind::Temporal:
      if (c.is_time) return fmt::format("{}{:02}:{:02}:{:02}", c.negative ? "-" : "", c.hour, c.minute, c.second);
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  return std::nullopt;
}

// Binds each value as text, in the order given, so the list must follow the order of the `?` marks
// in the statement.
my::MyParams text_params(const std::vector<std::string>& values) {
  my::MyParams out;
  for (const auto& v : values) {
    my::MyParam p;
    p.kind = my::MyParam::Kind::Text;
    p.text = v;
    out.push_back(std::move(p));
  }
  return out;
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Taken from the same clock reading as the seconds above. The remainder is the fraction of the
  // second: 1700000000123 ms leaves 123, written as ".123".
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

// Runs one statement and copies its rows out as text, so the result stays valid after the
// connection goes back to the pool. A MyError passes straight through and the rows gathered so far
// are dropped; callers add their own message.
my::CatalogueRows catalogue_rows(MyConnection& conn, std::string_view sql, const std::vector<std::string>& params) {
  my::CatalogueRows out;
  auto on_row = [&](const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) {
    // Column names are taken once, with the first row. A result without rows therefore has no
    // names either, so callers check size() before they look up a column of row 0.
    if (out.names.empty()) {
      for (const auto& c : cols) out.names.push_back(c.name);
    }
    std::vector<std::optional<std::string>> row;
    row.reserve(cells.size());
    for (const auto& c : cells) row.push_back(cell_text(c));
    out.rows.push_back(std::move(row));
  };
  conn.catalogue(sql, params.empty() ? my::MyParams{} : text_params(params), on_row);
  return out;
}

// Holds a connection for just this one statement. It takes the pool and not the provider, so a
// background task can call it without touching provider state that may change or vanish meanwhile.
my::CatalogueRows pool_rows(const std::shared_ptr<my::MyPool>& pool, std::string_view sql,
                            const std::vector<std::string>& params) {
  MyLease lease = pool->acquire();
  return catalogue_rows(*lease, sql, params);
}

// Runs the tasks at once on the blocking pool and waits until all have succeeded or one has
// failed; the first failure is rethrown at once and the other tasks finish on their own, so
// everything they touch must be owned by the task itself.
void run_until_first_failure(std::vector<std::function<void()>> tasks) {
  // Shared between the waiting thread and the jobs. The shared_ptr keeps it alive for jobs that
  // are still running after the waiter has left with an error. The mutex guards both left and
  // error.
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  // Set to the full count before the first job is posted. Counting up while posting would let a
  // quick first job bring the number back to zero and end the wait too early.
  state->left = tasks.size();
  for (auto& task : tasks) {
    // Catches everything the task throws, so no exception escapes into the pool's thread, and
    // counts the task as finished whether it succeeded or failed.
    std::function<void()> job = [state, task = std::move(task)] {
      std::exception_ptr error;
      try {
        task();
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(state->mutex);
      // Only the first failure is kept; later ones are dropped, since the waiter may already have
      // rethrown.
      if (error && !state->error) state->error = error;
      --state->left;
      state->done.notify_all();
    };
    // If the pool does not take the job, it runs right here on the calling thread. Without that,
    // left would never reach zero and the wait below would not end.
    if (!blocking_pool().post(job)) job();
  }
  std::unique_lock lock(state->mutex);
  // The condition is tested under the lock before sleeping, so jobs that finished before this
  // point are not missed. With no tasks at all, left is 0 and the wait returns at once.
  state->done.wait(lock, [&] { return state->left == 0 || state->error; });
  if (state->error) std::rethrow_exception(state->error);
}

// Shared by table_properties and by the background task in table_structure, which is why it works
// on a pool and not on the provider. No matching row gives nullopt; a failed read throws.
std::optional<TableProperties> properties_on(const std::shared_ptr<my::MyPool>& pool, std::string_view database,
                                             std::string_view table) {
  my::CatalogueRows r;
  try {
    MyLease lease = pool->acquire();
    r = catalogue_rows(*lease,
                       "SELECT ENGINE, TABLE_COLLATION, TABLE_COMMENT,\nCAST(TABLE_ROWS AS SIGNED) AS TABLE_ROWS,\n"
                       "CAST(DATA_LENGTH AS SIGNED) AS DATA_LENGTH\nFROM information_schema.TABLES\n"
                       "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?",
                       {std::string(database), std::string(table)});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to fetch table properties: ", e);
  }
  if (r.size() == 0) return std::nullopt;
  TableProperties p;
  p.engine = r.opt(0, "ENGINE");
  // The server reports a table without a comment as an empty string, so an empty text is treated
  // as no comment.
  if (auto c = r.opt(0, "TABLE_COMMENT"); c && !c->empty()) p.comment = *c;
  p.collation = r.opt(0, "TABLE_COLLATION");
  // For InnoDB this is the engine's estimate, not a count. Views have NULL for both figures, and
  // the query casts them to signed to suit the signed fields.
  p.row_count = r.integer(0, "TABLE_ROWS");
  p.data_size = r.integer(0, "DATA_LENGTH");
  return p;
}

}  // namespace

// ---- statement helpers ----

MySqlProvider::TextRows MySqlProvider::fetch_rows_on(MyConnection& conn, std::string_view sql,
                                                     const std::vector<std::string>& params) {
  return TextRows(catalogue_rows(conn, sql, params));
}

// Takes a new lease on each call, so two calls in a row may run in different sessions. Nothing
// tied to a session, such as a variable, a temporary table or an open transaction, carries over
// from one to the next.
MySqlProvider::TextRows MySqlProvider::fetch_rows(std::string_view sql, const std::vector<std::string>& params) {
  auto pool = require_pool();
  MyLease lease = pool->acquire();
  return fetch_rows_on(*lease, sql, params);
}

// Reads on the pinned connection when it is free, and otherwise on a pooled one. In this file the
// primary key lookup and the column descriptors go this way; the other catalogue reads use the
// pool directly.
MySqlProvider::TextRows MySqlProvider::metadata_rows(std::string_view sql, const std::vector<std::string>& params) {
  // A busy slot is a statement of the open transaction running without the provider's lock: the
  // caller is other work, which reads from a pooled connection. Data definitions commit at once
  // on this engine, so the pool sees the transaction's tables as they are.
  std::unique_lock lock(pinned_->mutex, std::try_to_lock);
  // The order of the two tests matters: pinned_->conn may be looked at only once the lock is held.
  if (lock.owns_lock() && pinned_->conn) {
    try {
      return fetch_rows_on(*pinned_->conn, sql, params);
    } catch (...) {
      // An ordinary SQL error leaves the connection pinned, so the transaction can go on. Only an
      // unusable connection is dropped, and broken then records that it was lost, which an empty
      // conn alone would not tell. The caller gets the original error either way.
      if (pinned_->conn->unusable()) {
        pinned_->conn.reset();
        pinned_->broken = true;
      }
      throw;
    }
  }
  // The lock was won but nothing is pinned. It is given up before the pool is used, so that nobody
  // who needs the pinned slot waits for this read.
  if (lock.owns_lock()) lock.unlock();
  auto pool = pool_handle().pool;
  // Reported as a MyError, so the callers' existing catch blocks handle a missing pool like any
  // other failed read and put their own label on it.
  if (!pool) throw MyError(my::MyErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
  MyLease lease = pool->acquire();
  return fetch_rows_on(*lease, sql, params);
}

// A given schema is returned without asking the server. An empty one is replaced by the current
// database of a pooled session, and having none is an error, because the catalogue queries that
// follow filter on an exact name.
std::string MySqlProvider::schema_or_current(std::string_view schema) {
  if (!schema.empty()) return std::string(schema);
  std::optional<std::string> current = current_database();
  if (!current) throw make_app_error(ErrorCode::QUERY_001, "Failed to get current database: no database selected");
  return *current;
}

// ---- databases ----

std::vector<std::string> MySqlProvider::list_databases() {
  // Checked outside the try block, so that a failure here is not answered by the
  // information_schema fallback.
  require_pool();
  TextRows r;
  try {
    r = fetch_rows("SHOW DATABASES", {});
  } catch (const MyError& e) {
    // The first failure is only logged. The caller sees an error only if the second way fails too,
    // and then it is the second one.
    std::fprintf(stderr, "SHOW DATABASES failed: %s, trying information_schema\n", e.text().c_str());
    try {
      r = fetch_rows("SELECT SCHEMA_NAME as `Database` FROM information_schema.SCHEMATA ORDER BY SCHEMA_NAME", {});
    } catch (const MyError& e2) {
      throw my::refined_error(ErrorCode::SCHEMA_001, "Failed to get databases from information_schema: ", e2);
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Read by position, which holds for both statements; a NULL name is skipped.
    if (auto name = r.at(i, 0)) out.push_back(*name);
  }
  return out;
}

// Meant for display, so a MyError from the server does not reach the caller: without a pool, on a
// failed read or for an unknown database the result has the name and zero figures. A zero
// table_count is therefore no proof that the database is empty.
DatabaseInfo MySqlProvider::database_info(std::string_view database) {
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = 0;
  info.table_count = 0;
  if (!pool_handle().pool) return info;
  // The real figures when the catalogue answers; the zero figures otherwise.
  try {
    // The LEFT JOIN keeps a schema that has no tables. COUNT(t.TABLE_NAME) skips the NULL of that
    // unmatched row and gives 0, where COUNT(*) would give 1, and COALESCE turns the NULL sum into
    // 0. Two tables of 16384 + 0 and 16384 + 16384 bytes give size 49152 and table_count 2.
    TextRows r = fetch_rows(
        "SELECT CAST(COALESCE(SUM(t.DATA_LENGTH + t.INDEX_LENGTH), 0) AS SIGNED) AS size, "
        "CAST(COUNT(t.TABLE_NAME) AS SIGNED) AS table_count, s.DEFAULT_CHARACTER_SET_NAME AS charset, "
        "s.DEFAULT_COLLATION_NAME AS collation FROM information_schema.SCHEMATA s "
        "LEFT JOIN information_schema.TABLES t ON t.TABLE_SCHEMA = s.SCHEMA_NAME "
        "WHERE s.SCHEMA_NAME = ? GROUP BY s.DEFAULT_CHARACTER_SET_NAME, s.DEFAULT_COLLATION_NAME",
        {std::string(database)});
    if (r.size() == 1) {
      info.size = r.integer(0, "size").value_or(0);
      info.table_count = r.integer(0, "table_count").value_or(0);
      info.charset = r.opt(0, "charset");
      info.collation = r.opt(0, "collation");
    }
  } catch (const MyError&) {
  }
  return info;
}

// With IF NOT EXISTS, a database that is already there counts as success and keeps its own charset
// and collation; the options given here are not applied to it.
void MySqlProvider::create_database(std::string_view name, const CreateDatabaseOptions& options) {
  auto pool = require_pool();
  std::optional<std::string> charset, collation;
  if (auto it = options.find("charset"); it != options.end()) charset = it->second;
  if (auto it = options.find("collation"); it != options.end()) collation = it->second;
  // A charset given alone takes its own default collation.
  if (!charset && !collation) {
    // These defaults apply only when neither option is given. A collation given alone is sent
    // without a charset, and the server takes the charset that the collation belongs to.
    charset = "utf8mb4";
    collation = "utf8mb4_unicode_ci";
  }
  // Both values go into the statement as bare words, neither bound nor quoted, so each one present
  // must pass the token check before the SQL text is built.
  for (const auto* v : {&charset, &collation}) {
    if (*v && !my::is_charset_token(**v)) {
      throw make_app_error(ErrorCode::VALID_001, fmt::format("Invalid charset/collation value: '{}'", **v));
    }
  }
  std::string sql = "CREATE DATABASE IF NOT EXISTS " + quote(name);
  if (charset) sql += " CHARACTER SET " + *charset;
  if (collation) sql += " COLLATE " + *collation;
  try {
    MyLease lease = pool->acquire();
    lease->command(sql);
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::SCHEMA_005, "Failed to create database: ", e);
  }
}

// A database that does not exist counts as dropped, because of IF EXISTS.
void MySqlProvider::drop_database(std::string_view name) {
  auto pool = require_pool();
  try {
    MyLease lease = pool->acquire();
    lease->command("DROP DATABASE IF EXISTS " + quote(name));
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, "Failed to drop database: ", e);
  }
}

// MySQL has no statement to rename a database, so this creates the new one, moves the tables one
// by one and drops the old one. The checks come first, so a refusal changes nothing. The moves are
// not one transaction: after a failure part way, the tables already moved stay in the new database
// and the rest in the old.
void MySqlProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  require_pool();
  const std::string old_db(old_name), new_db(new_name);
  TextRows info;
  try {
    info = fetch_rows(
        "SELECT DEFAULT_CHARACTER_SET_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?",
        {old_db});
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, fmt::format("Failed to get database info for '{}': ", old_db), e);
  }
  if (info.size() == 0) throw make_app_error(ErrorCode::QUERY_001, fmt::format("Database '{}' not found", old_db));
  const std::string charset = info.text(0, "DEFAULT_CHARACTER_SET_NAME");
  const std::string collation = info.text(0, "DEFAULT_COLLATION_NAME");
  // what names the object in the message that refuses the rename; failure is the plural used when
  // the counting query itself fails.
  struct Count {
    const char* sql;
    const char* what;
    const char* failure;
  };
  static constexpr Count kCounts[] = {
      {"SELECT COUNT(*) FROM information_schema.views WHERE table_schema = ?", "view", "views"},
      {"SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = ?", "routine", "routines"},
      {"SELECT COUNT(*) FROM information_schema.events WHERE event_schema = ?", "event", "events"},
      {"SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = ?", "trigger", "triggers"},
  };
  std::vector<std::string> parts;
  // All four kinds are counted before the refusal, so the message lists everything that stands in
  // the way. A count that cannot be read stops the rename, as it cannot be taken for zero.
  for (const Count& c : kCounts) {
    TextRows r;
    try {
      r = fetch_rows(c.sql, {old_db});
    } catch (const MyError& e) {
      throw my::wire_error(ErrorCode::QUERY_001, fmt::format("Cannot verify {} for rename safety: ", c.failure), e);
    }
    // Cells arrive as text, so the count is parsed back to a number. Two views and one trigger end
    // up as "2 view(s), 1 trigger(s)".
    long long n = r.size() ? std::strtoll(r.at(0, 0).value_or("0").c_str(), nullptr, 10) : 0;
    if (n > 0) parts.push_back(fmt::format("{} {}(s)", n, c.what));
  }
  if (!parts.empty()) {
    std::string joined = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) joined += ", " + parts[i];
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("Cannot rename database '{}': contains {}. These objects cannot be moved with "
                                     "RENAME TABLE. Please migrate manually.",
                                     old_db, joined));
  }
  // These come from the server's catalogue, yet they are spliced in as bare words like the options
  // of create_database, so they pass the same check. It stands before the CREATE, so a refused
  // value leaves nothing behind.
  for (const std::string* v : {&charset, &collation}) {
    if (!my::is_charset_token(*v)) {
      throw make_app_error(ErrorCode::VALID_001, fmt::format("Invalid charset/collation value: '{}'", *v));
    }
  }
  auto pool = require_pool();
  try {
    MyLease lease = pool->acquire();
    // There is no IF NOT EXISTS here on purpose of the result: an existing target makes the
    // statement fail, so tables are never mixed into a database that was already there.
    lease->command("CREATE DATABASE " + quote(new_db) + " CHARACTER SET " + charset + " COLLATE " + collation);
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::SCHEMA_005, fmt::format("Failed to create database '{}': ", new_db), e);
  }
  // Called once for the list to move and again to see what is left. failure must hold exactly one
  // placeholder, for the old name; fmt::runtime is needed because the format string is not known
  // at compile time.
  auto list_tables_of = [&](const char* failure) {
    TextRows r;
    try {
      r = fetch_rows("SHOW FULL TABLES FROM " + quote(old_db), {});
    } catch (const MyError& e) {
      throw my::wire_error(ErrorCode::QUERY_001, fmt::format(fmt::runtime(failure), old_db), e);
    }
    std::vector<std::string> names;
    // A NULL name is kept as an empty string and not skipped, so it still counts as something left
    // in the old database and prevents the drop.
    for (std::size_t i = 0; i < r.size(); ++i) names.push_back(r.at(i, 0).value_or(""));
    return names;
  };
  for (const std::string& table : list_tables_of("Failed to list tables in '{}': ")) {
    try {
      // Each table takes its own lease and its own statement. Both names carry their database, so
      // the session's current database plays no part.
      MyLease lease = pool->acquire();
      lease->command("RENAME TABLE " + quote(old_db) + "." + quote(table) + " TO " + quote(new_db) + "." + quote(table));
    } catch (const MyError& e) {
      throw my::wire_error(ErrorCode::QUERY_001,
                           fmt::format("Failed to move table '{}' from '{}' to '{}': ", table, old_db, new_db), e);
    }
  }
  // The old database goes only when it is found empty now: anything created meanwhile, or any
  // table that could not be moved, keeps it.
  std::vector<std::string> left = list_tables_of("Failed to list tables in '{}': ");
  if (!left.empty()) {
    std::string names = left[0];
    // At most ten names are shown. With 12 tables left the message has ten names and ", ..."; with
    // exactly 10 it has them all and no dots. The count in the message is the full number in both
    // cases.
    for (std::size_t i = 1; i < left.size() && i < 10; ++i) names += ", " + left[i];
    if (left.size() > 10) names += ", ...";
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("Database '{}' was not dropped: {} table(s) are still in it ({}); the moved "
                                     "tables are in '{}'",
                                     old_db, left.size(), names, new_db));
  }
  try {
    MyLease lease = pool->acquire();
    lease->command("DROP DATABASE IF EXISTS " + quote(old_db));
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, fmt::format("Failed to drop old database '{}': ", old_db), e);
  }
}

// A USE statement would change only the one pooled session that ran it. The provider therefore
// disconnects and connects again with a URL that names the new database.
void MySqlProvider::switch_database(std::string_view database) {
  if (!connection_string_) throw not_connected();
  const std::string url = *connection_string_;
  if (url.rfind('@') == std::string::npos && url.find("://") == std::string::npos) {
    throw make_app_error(ErrorCode::CONN_001, "Cannot parse connection string for database switch");
  }
  const std::string next = my::url_with_database(url, database);
  // The new URL and a copy of the options are ready before disconnect() runs, so an error in
  // building them leaves the present connection as it is, and the reconnect does not depend on
  // what disconnect() clears.
  ProviderOptions options = options_;
  disconnect();
  // The old connection has been given up by now. If this call throws, the error goes to the caller
  // and nothing here reconnects to the former database.
  connect_with_config(next, options);
}

std::optional<std::string> MySqlProvider::current_database() {
  auto pool = require_pool();
  try {
    // A pooled session's database, as its connection last learnt it.
    MyLease lease = pool->acquire();
    return lease->current_database();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get current database: ", e);
  }
}

// ---- tables ----

std::vector<TableInfo> MySqlProvider::list_tables_on(MyConnection& conn, std::string_view database) {
  // Works on a connection the caller already holds, so the plain and the tracked listing share
  // this code and differ only in how they get and give back the connection.
  TextRows r;
  try {
    // Without a name, the statement lists the session's current database.
    r = fetch_rows_on(conn, database.empty() ? "SHOW FULL TABLES" : "SHOW FULL TABLES FROM " + quote(database), {});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_006, "Failed to get tables: ", e);
  }
  std::vector<TableInfo> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    auto name = r.at(i, 0);
    if (!name) continue;
    TableInfo t;
    t.name = *name;
    // The server's type text is reduced to two values: "BASE TABLE" becomes TABLE, while "VIEW"
    // and "SYSTEM VIEW" both become VIEW.
    t.type = r.at(i, 1).value_or("").find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
    out.push_back(std::move(t));
  }
  // Routines are looked up only for a named database, since the query filters on that name. They
  // are an extra: if the read fails, the tables and views found so far are still returned.
  if (!database.empty()) {
    try {
      TextRows routines = fetch_rows_on(
          conn, "SELECT routine_name, routine_type FROM information_schema.routines WHERE routine_schema = ?",
          {std::string(database)});
      for (std::size_t i = 0; i < routines.size(); ++i) {
        auto name = routines.at(i, 0);
        auto type = routines.at(i, 1);
        if (!name || !type) continue;
        TableInfo t;
        t.name = *name;
        // Gives FUNCTION or PROCEDURE in the same field that holds TABLE or VIEW. A caller that
        // wants only relations has to filter on it, as list_tables_detailed does.
        t.type = ascii_upper(*type);
        out.push_back(std::move(t));
      }
    } catch (const MyError&) {
    }
  }
  return out;
}

std::vector<TableInfo> MySqlProvider::list_tables(std::string_view database, bool) {
  auto pool = require_pool();
  MyLease lease;
  // Kept apart from the listing, so a failure to get a connection is reported as CONN_001 and a
  // failed listing as SCHEMA_006.
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::CONN_001, "Failed to acquire connection: ", e);
  }
  return list_tables_on(*lease, database);
}

// The same listing as list_tables, but under a query id through which it can be cancelled. The
// order matters: register the id, get a connection, capture its server id, look for an early
// cancel, and only then send the statement.
std::vector<TableInfo> MySqlProvider::list_tables_tracked(std::string_view query_id, std::string_view database,
                                                          bool) {
  auto pool = require_pool();
  const std::string id(query_id);
  my::Registration registration(*registry_, id);
  MyLease lease;
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::CONN_001, "Failed to acquire connection: ", e);
  }
  my::TrackedConnection tracked(std::move(lease), registry_.get(), id);
  try {
    // Done before the listing, so the server's id for this connection is known while the statement
    // runs. Without it the call gives up and does not run untracked.
    tracked.capture();
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e);
  }
  // Picks up a cancel that was recorded for this id before there was a statement to stop. The
  // listing is then not sent at all.
  if (registry_->take_pre_cancel(id)) {
    tracked.conn().mark_unusable();
    throw make_app_error(ErrorCode::QUERY_002, "Query cancelled before execution");
  }
  std::vector<TableInfo> out;
  try {
    out = list_tables_on(tracked.conn(), database);
  } catch (...) {
    // The tracked connection is released on the failing path as well as on the normal one, and the
    // error then goes on unchanged.
    tracked.release();
    throw;
  }
  tracked.release();
  return out;
}

// Data plus index bytes as the catalogue has them: 16384 of data and 32768 of index give 49152.
// The result is nullopt for a table with no row and for a NULL sum, as with a view, so "unknown"
// is not confused with 0.
std::optional<std::int64_t> MySqlProvider::table_size(std::string_view schema, std::string_view table) {
  require_pool();
  // Resolved before the query and outside its try block, so a missing current database keeps its
  // own message.
  const std::string db = schema_or_current(schema);
  TextRows r;
  try {
    r = fetch_rows(
        "SELECT CAST(DATA_LENGTH + INDEX_LENGTH AS SIGNED) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? AND "
        "TABLE_NAME = ?",
        {db, std::string(table)});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_008, "Failed to get table info: ", e);
  }
  if (r.size() == 0 || !r.at(0, 0)) return std::nullopt;
  return std::strtoll(r.at(0, 0)->c_str(), nullptr, 10);
}

// Reads the stored statistic and does not count, so it is quick on large tables, but for InnoDB
// the number can be well off. Use it for display and not where an exact count matters. A view
// gives nullopt.
std::optional<std::int64_t> MySqlProvider::estimated_row_count(std::string_view schema, std::string_view table) {
  require_pool();
  const std::string db = schema_or_current(schema);
  TextRows r;
  try {
    r = fetch_rows(
        "SELECT CAST(TABLE_ROWS AS SIGNED) as estimated_count FROM information_schema.TABLES WHERE TABLE_SCHEMA = ? "
        "AND TABLE_NAME = ?",
        {db, std::string(table)});
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to get estimated count: ", e);
  }
  if (r.size() == 0 || !r.at(0, 0)) return std::nullopt;
  return std::strtoll(r.at(0, 0)->c_str(), nullptr, 10);
}

// The middle parameter is ignored, as MySQL has no schema level below the database. An unknown
// table gives an empty list and no error, unlike load_column_descriptors.
std::vector<TableColumnInfo> MySqlProvider::table_columns(std::string_view database, std::string_view,
                                                          std::string_view table) {
  require_pool();
  const std::vector<std::string> params{std::string(database), std::string(table)};
  TextRows cols, fks;
  try {
    cols = fetch_rows(
        "SELECT\nCOLUMN_NAME AS column_name,\nCOLUMN_TYPE AS column_type,\nIS_NULLABLE AS is_nullable,\n"
        "COLUMN_DEFAULT AS column_default,\nCOLUMN_COMMENT AS column_comment,\nCOLUMN_KEY AS column_key,\n"
        "ORDINAL_POSITION AS ordinal_position\nFROM information_schema.COLUMNS\n"
        "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\nORDER BY ORDINAL_POSITION",
        params);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to fetch MySQL columns: ", e);
  }
  try {
    // KEY_COLUMN_USAGE also lists primary and unique keys; only foreign keys have a referenced
    // table, hence the IS NOT NULL. DISTINCT is there because one column can take part in several
    // foreign keys.
    fks = fetch_rows(
        "SELECT DISTINCT COLUMN_NAME\nFROM information_schema.KEY_COLUMN_USAGE\nWHERE TABLE_SCHEMA = ?\n"
        "AND TABLE_NAME = ?\nAND REFERENCED_TABLE_NAME IS NOT NULL",
        params);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to fetch MySQL foreign keys: ", e);
  }
  std::set<std::string> fk_names;
  for (std::size_t i = 0; i < fks.size(); ++i) {
    if (auto name = fks.opt(i, "COLUMN_NAME")) fk_names.insert(*name);
  }
  std::vector<TableColumnInfo> out;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    out.push_back(my::table_column_from_row(cols, i, fk_names));
  }
  return out;
}

// Reads the columns and keys of the whole database in three queries and joins them by table name
// in memory, so the number of round trips does not grow with the number of tables.
std::vector<Json> MySqlProvider::list_tables_detailed(std::string_view database) {
  std::vector<TableInfo> entries = list_tables(database, false);
  const std::vector<std::string> db{std::string(database)};
  TextRows cols, fk_cols, fks;
  try {
    cols = fetch_rows(
        "SELECT TABLE_NAME AS table_name, COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type, "
        "IS_NULLABLE AS is_nullable, COLUMN_DEFAULT AS column_default, COLUMN_COMMENT AS column_comment, "
        "COLUMN_KEY AS column_key, ORDINAL_POSITION AS ordinal_position FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME, ORDINAL_POSITION",
        db);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL columns: ", e);
  }
  try {
    fk_cols = fetch_rows(
        "SELECT DISTINCT TABLE_NAME AS table_name, COLUMN_NAME AS column_name FROM information_schema.KEY_COLUMN_USAGE "
        "WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL",
        db);
    fks = fetch_rows(
        "SELECT TABLE_NAME AS table_name, CONSTRAINT_NAME AS constraint_name, COLUMN_NAME AS column_name, "
        "REFERENCED_TABLE_NAME AS referenced_table, REFERENCED_COLUMN_NAME AS referenced_column, "
        "ORDINAL_POSITION AS ordinal_position FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? "
        "AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, CONSTRAINT_NAME, ORDINAL_POSITION",
        db);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch MySQL foreign keys: ", e);
  }
  // Keyed by table and column together, since names repeat across tables: user_id may be a foreign
  // key in orders and a plain column in visits.
  std::set<std::pair<std::string, std::string>> fk_set;
  for (std::size_t i = 0; i < fk_cols.size(); ++i) {
    auto t = fk_cols.opt(i, "table_name");
    auto c = fk_cols.opt(i, "column_name");
    if (t && c) fk_set.emplace(*t, *c);
  }
  std::unordered_map<std::string, Json> columns_by_table;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    std::string table = cols.text(i, "table_name");
    auto name = cols.opt(i, "column_name");
    // No foreign key names are passed in here; the flag is set on the next line from the set for
    // the whole database.
    TableColumnInfo column = my::table_column_from_row(cols, i, {});
    column.is_foreign_key = fk_set.count({table, name.value_or("")}) != 0;
    Json c = my::column_schema_json(column);
    auto& list = columns_by_table[table];
    // operator[] creates a null value for a table seen for the first time, which has to become an
    // array before anything is appended.
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(c));
  }
  // The query gives one row per key column, and this map folds them into one object per
  // constraint. A key (a, b) that refers to (x, y) comes as two rows and ends as columns [a, b]
  // and referencedColumns [x, y]. The pairs line up because the rows are ordered by
  // ORDINAL_POSITION.
  std::map<std::pair<std::string, std::string>, Json> constraints;
  for (std::size_t i = 0; i < fks.size(); ++i) {
    auto key = std::make_pair(fks.text(i, "table_name"), fks.text(i, "constraint_name"));
    Json& fk = constraints[key];
    if (fk.is_null()) fk = Json{{"name", key.second}, {"columns", Json::array()}, {"referencedTable", ""},
                                {"referencedColumns", Json::array()}};
    fk["columns"].push_back(fks.text(i, "column_name"));
    fk["referencedColumns"].push_back(fks.text(i, "referenced_column"));
    fk["referencedTable"] = fks.text(i, "referenced_table");
  }
  std::unordered_map<std::string, Json> fks_by_table;
  for (auto& [key, fk] : constraints) {
    auto& list = fks_by_table[key.first];
    if (list.is_null()) list = Json::array();
    // Moved out, as constraints is not read again. The map is sorted by table and then by
    // constraint name, so each table's keys come out in name order.
    list.push_back(std::move(fk));
  }
  std::vector<Json> out;
  for (const TableInfo& e : entries) {
    // Drops the functions and procedures that list_tables adds to its result.
    if (e.type != "TABLE" && e.type != "VIEW") continue;
    Json t = Json::object();
    t["name"] = e.name;
    t["type"] = e.type == "VIEW" ? "view" : "table";
    auto cit = columns_by_table.find(e.name);
    // Moving is fine because tables and views share one set of names in a database, so each entry
    // is taken once. A name without rows gets an empty array and not null.
    t["columns"] = cit != columns_by_table.end() ? std::move(cit->second) : Json::array();
    auto fit = fks_by_table.find(e.name);
    t["foreignKeys"] = fit != fks_by_table.end() ? std::move(fit->second) : Json::array();
    out.push_back(std::move(t));
  }
  return out;
}

SchemaObjects MySqlProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  // Only the tables are filled in, views among them; the other fields of the result keep their
  // defaults.
  objects.tables = list_tables_detailed(database);
  (void)rfc3339_now;
  return objects;
}

// ---- columns and keys ----

namespace {

// "{label} failed for {database}.{table}: {error}"; unavailable for a refused privilege.
AppError schema_load_error(std::string_view label, std::string_view database, std::string_view table,
                           const MyError& e) {
  return my::map_connection_lost(
      e, make_app_error(ErrorCode::QUERY_001, fmt::format("{} failed for {}.{}: {}", label, database, table, e.text())));
}

// The number is compared only when the error came from the server. The two metadata readers below
// turn such a refusal into an "unavailable" answer; any other error is thrown.
bool access_refused(const MyError& e) { return e.is_server() && (e.number() == 1044 || e.number() == 1142); }

// information_schema leaves out what the account may not see, so an empty result cannot tell a
// missing table from a hidden one. The message names both.
AppError no_relation(std::string_view label, std::string_view database, std::string_view table) {
  return make_app_error(ErrorCode::RES_001, fmt::format("{}: no visible relation {}.{} (absent or not granted)", label,
                                                        database, table));
}

}  // namespace

// Has three outcomes: a list, which may be empty when the table has no primary key; "unavailable"
// when the privilege is refused; and an exception for a relation that is not visible or a failed
// read.
MetadataAnswer<std::string> MySqlProvider::primary_key_columns(std::string_view database, std::string_view table) {
  static constexpr std::string_view kLabel = "primary-key lookup";
  TextRows r;
  try {
    // Starting from TABLES with LEFT JOINs is what separates the cases: a visible table without a
    // primary key still gives one row with a NULL column_name, while no rows at all means no
    // visible table. SEQ_IN_INDEX puts the columns in key order, which can differ from their order
    // in the table.
    r = metadata_rows(
        "SELECT s.COLUMN_NAME AS column_name,\nc.EXTRA AS column_extra\nFROM information_schema.TABLES t\n"
        "LEFT JOIN information_schema.STATISTICS s\nON s.TABLE_SCHEMA = t.TABLE_SCHEMA\n"
        "AND s.TABLE_NAME = t.TABLE_NAME\nAND s.INDEX_NAME = 'PRIMARY'\nLEFT JOIN information_schema.COLUMNS c\n"
        "ON c.TABLE_SCHEMA = s.TABLE_SCHEMA\nAND c.TABLE_NAME = s.TABLE_NAME\nAND c.COLUMN_NAME = s.COLUMN_NAME\n"
        "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?\nORDER BY s.SEQ_IN_INDEX",
        {std::string(database), std::string(table)});
  } catch (const MyError& e) {
    if (access_refused(e)) return MetadataAnswer<std::string>::unavailable();
    throw schema_load_error(kLabel, database, table, e);
  }
  if (r.size() == 0) throw no_relation(kLabel, database, table);
  return MetadataAnswer<std::string>::list(my::primary_key_from_rows(r));
}

MetadataAnswer<TableColumnDescriptor> MySqlProvider::load_column_descriptors(std::string_view database,
                                                                             std::string_view table) {
  static constexpr std::string_view kLabel = "column descriptor load";
  TextRows r;
  try {
    r = metadata_rows(
        "SELECT\ncolumn_name,\ndata_type,\ncolumn_type,\nis_nullable,\ncharacter_maximum_length,\nnumeric_precision,\n"
        "numeric_scale,\ncharacter_set_name,\ncollation_name\nFROM information_schema.columns\n"
        "WHERE table_schema = ? AND table_name = ?\nORDER BY ordinal_position",
        {std::string(database), std::string(table)});
  } catch (const MyError& e) {
    if (access_refused(e)) return MetadataAnswer<TableColumnDescriptor>::unavailable();
    throw schema_load_error(kLabel, database, table, e);
  }
  // A table has at least one column, so an empty result means the relation is not visible.
  if (r.size() == 0) throw no_relation(kLabel, database, table);
  std::vector<TableColumnDescriptor> out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    // Upper case for the type lookups, lower case for the text searches below, so neither depends
    // on how the server writes the names.
    const std::string data_type = ascii_upper(r.text(i, "data_type"));
    const std::string column_type = ascii_lower(r.text(i, "column_type"));
    auto details = std::make_shared<my::MysqlTypeDetails>();
    details->data_type = my::classify_data_type(data_type);
    details->is_unsigned = column_type.find("unsigned") != std::string::npos;
    // The range tests here and below rely on the order of the MysqlDataType enumerators:
    // everything from Binary to LongBlob counts as binary, and everything up to BigInt has a
    // display width. A new or moved enumerator must respect both ranges.
    const auto t = static_cast<int>(details->data_type);
    details->binary = t >= static_cast<int>(my::MysqlDataType::Binary) && t <= static_cast<int>(my::MysqlDataType::LongBlob);
    // Reads the first number in the brackets of the full type. For "varchar(255)" the bracket is
    // at 7, the digits run from 8 to 10 and n is 255. An "enum('a','b')" has no digit there and
    // sets nothing.
    if (auto open = column_type.find('('); open != std::string::npos) {
      std::size_t k = open + 1;
      while (k < column_type.size() && std::isspace(static_cast<unsigned char>(column_type[k]))) ++k;
      std::size_t start = k;
      while (k < column_type.size() && std::isdigit(static_cast<unsigned char>(column_type[k]))) ++k;
      // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow
      // strtoull. The next test then refuses ten-digit numbers that are still too large, such as
      // 4294967296, before the narrowing cast.
      if (k > start && k - start <= 10) {
        unsigned long long n = std::strtoull(column_type.substr(start, k - start).c_str(), nullptr, 10);
        if (n <= 0xFFFFFFFFull) {
          if (t <= static_cast<int>(my::MysqlDataType::BigInt)) {
            details->display_width = static_cast<std::uint32_t>(n);
          } else {
            details->length = static_cast<std::uint32_t>(n);
          }
        }
      }
    }
    // Pairs each target field with its catalogue column. A NULL or a value outside 0 to 255 leaves
    // the field untouched, so the cast to 8 bits never cuts a number short.
    for (auto [field, name] : {std::pair{&details->precision, "numeric_precision"}, std::pair{&details->scale, "numeric_scale"}}) {
      if (auto n = r.integer(i, name); n && *n >= 0 && *n <= 255) *field = static_cast<std::uint8_t>(*n);
    }
    details->character_set = r.opt(i, "character_set_name");
    details->collation = r.opt(i, "collation_name");
    TableColumnDescriptor d;
    d.descriptor.name = r.text(i, "column_name");
    // A type missing from the table is still described, under its lower-case server name, but as a
    // string and read-only. Only types found there can be edited.
    auto row = my::type_table_row(data_type);
    d.descriptor.type = row ? std::string(row->text) : ascii_lower(data_type);
    d.descriptor.kind = ColumnType{false, row ? row->kind : PrimitiveKind::String};
    d.descriptor.editability = row ? Editability::Native : Editability::Readonly;
    d.descriptor.nullable = r.text(i, "is_nullable") == "YES";
    d.details = std::move(details);
    out.push_back(std::move(d));
  }
  return MetadataAnswer<TableColumnDescriptor>::list(std::move(out));
}

// ---- structure and DDL ----

TableStructure MySqlProvider::table_structure(std::string_view database, std::string_view table) {
  auto pool = require_pool();
  // Copied to the heap and shared, because the arguments are only views. After a failure this
  // function returns while some tasks still run, and by then the caller's strings may be gone.
  const auto params = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{std::string(database), std::string(table)});
  // Eight reads at once, each on its own pooled connection (never the pinned one). The results
  // live with the tasks: after a failure the others finish on their own.
  struct Results {
    my::StructureRows rows;
    bool mysql8 = false;
    std::optional<TableProperties> properties;
  };
  auto out = std::make_shared<Results>();
  // Captures the pool and the parameters by value, so each task that copies it keeps both alive.
  // The SQL and message arguments are string literals and need no owner.
  auto read = [pool, params](my::CatalogueRows& into, const char* sql, std::string_view message) {
    try {
      into = pool_rows(pool, sql, *params);
    } catch (const MyError& e) {
      throw my::refined_error(ErrorCode::QUERY_001, message, e);
    }
  };
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([read, out] {
    // The join compares the table name as well as the constraint name, because each primary key in
    // MySQL is named PRIMARY and would otherwise match those of other tables in the schema.
    read(out->rows.constraints,
         "SELECT kcu.COLUMN_NAME, tc.CONSTRAINT_TYPE, kcu.CONSTRAINT_NAME\nFROM information_schema.KEY_COLUMN_USAGE kcu\n"
         "JOIN information_schema.TABLE_CONSTRAINTS tc\nON kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
         "AND kcu.TABLE_SCHEMA = tc.TABLE_SCHEMA\nAND kcu.TABLE_NAME = tc.TABLE_NAME\n"
         "WHERE kcu.TABLE_SCHEMA = ? AND kcu.TABLE_NAME = ?",
         "Failed to fetch constraint metadata: ");
  });
  tasks.emplace_back([read, out] {
    read(out->rows.columns,
         "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT,\nCOLUMN_COMMENT, COLLATION_NAME, "
         "CHARACTER_SET_NAME, EXTRA,\nORDINAL_POSITION\nFROM information_schema.COLUMNS\n"
         "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\nORDER BY ORDINAL_POSITION",
         "Failed to fetch columns: ");
  });
  tasks.emplace_back([read, out] {
    read(out->rows.indexes,
         "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, INDEX_TYPE,\nSEQ_IN_INDEX, CARDINALITY\n"
         "FROM information_schema.STATISTICS\nWHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
         "ORDER BY INDEX_NAME, SEQ_IN_INDEX",
         "Failed to fetch indexes: ");
  });
  tasks.emplace_back([read, out] {
    // The join adds the delete and update rules, which KEY_COLUMN_USAGE does not have. A key over
    // two columns gives two rows, kept together and in order by the ORDER BY.
    read(out->rows.foreign_keys,
         "SELECT kcu.CONSTRAINT_NAME,\nkcu.COLUMN_NAME,\nkcu.REFERENCED_TABLE_NAME,\nkcu.REFERENCED_COLUMN_NAME,\n"
         "kcu.ORDINAL_POSITION,\nrc.DELETE_RULE,\nrc.UPDATE_RULE\nFROM information_schema.KEY_COLUMN_USAGE kcu\n"
         "JOIN information_schema.REFERENTIAL_CONSTRAINTS rc\nON kcu.CONSTRAINT_NAME = rc.CONSTRAINT_NAME\n"
         "AND kcu.CONSTRAINT_SCHEMA = rc.CONSTRAINT_SCHEMA\nWHERE kcu.TABLE_SCHEMA = ?\nAND kcu.TABLE_NAME = ?\n"
         "AND kcu.REFERENCED_TABLE_NAME IS NOT NULL\nORDER BY kcu.CONSTRAINT_NAME, kcu.ORDINAL_POSITION",
         "Failed to fetch foreign keys: ");
  });
  tasks.emplace_back([read, out] {
    read(out->rows.triggers,
         "SELECT TRIGGER_NAME, EVENT_MANIPULATION, ACTION_TIMING,\nACTION_STATEMENT\nFROM information_schema.TRIGGERS\n"
         "WHERE EVENT_OBJECT_SCHEMA = ? AND EVENT_OBJECT_TABLE = ?",
         "Failed to fetch triggers: ");
  });
  tasks.emplace_back([pool, params, out] {
    // MariaDB names check constraints per table (CONSTRAINT_1 on every table) and lists the
    // table in CHECK_CONSTRAINTS; MySQL 8 names them per schema and has no such column. A
    // server without the view has no checks.
    try {
      out->rows.checks = pool_rows(pool,
                                   "SELECT CONSTRAINT_NAME, CHECK_CLAUSE\nFROM information_schema.CHECK_CONSTRAINTS\n"
                                   "WHERE CONSTRAINT_SCHEMA = ?\nAND TABLE_NAME = ?",
                                   *params);
      // An answer without error is final even when it is empty; the second query runs only if the
      // first one failed.
      return;
    } catch (const MyError&) {
    }
    try {
      out->rows.checks = pool_rows(
          pool,
          "SELECT cc.CONSTRAINT_NAME, cc.CHECK_CLAUSE\nFROM information_schema.CHECK_CONSTRAINTS cc\n"
          "JOIN information_schema.TABLE_CONSTRAINTS tc\nON cc.CONSTRAINT_NAME = tc.CONSTRAINT_NAME\n"
          "AND cc.CONSTRAINT_SCHEMA = tc.CONSTRAINT_SCHEMA\nWHERE tc.TABLE_SCHEMA = ?\nAND tc.TABLE_NAME = ?\n"
          "AND tc.CONSTRAINT_TYPE = 'CHECK'",
          *params);
    } catch (const MyError&) {
      // When both queries fail, the structure is still delivered, just without checks; a MyError
      // in this task never reaches run_until_first_failure.
      out->rows.checks = {};
    }
  });
  tasks.emplace_back([pool, out] {
    try {
      my::CatalogueRows v = pool_rows(pool, "SELECT VERSION()", {});
      out->mysql8 = v.size() > 0 && v.at(0, 0) && my::is_mysql8_or_later(*v.at(0, 0));
    } catch (const MyError&) {
      // An unreadable version counts as an older server and does not fail the whole structure.
      out->mysql8 = false;
    }
  });
  // The two views passed on point into params, which this task owns a share of, so they stay valid
  // however long it runs.
  tasks.emplace_back([pool, params, out] { out->properties = properties_on(pool, (*params)[0], (*params)[1]); });
  run_until_first_failure(std::move(tasks));
  // Reached only when no task has thrown. The merge gets the raw rows together with the version
  // flag and may take over the properties, as nothing else reads them afterwards.
  return make_table_structure(my::merge_table_structure(out->rows, out->mysql8, std::move(out->properties)));
}

std::optional<TableProperties> MySqlProvider::table_properties(std::string_view database, std::string_view table) {
  return properties_on(require_pool(), database, table);
}

std::string MySqlProvider::table_ddl(std::string_view database, std::string_view table) {
  auto pool = require_pool();
  // SHOW CREATE takes no bound names, so the target is built from quoted parts. Without a database
  // the name is looked up in the current database of whichever pooled session runs it.
  const std::string target = database.empty() ? quote(table) : quote(database) + "." + quote(table);
  const std::string failure = fmt::format("Failed to get DDL for table {}.{}: ", database, table);
  my::CatalogueRows r;
  try {
    r = pool_rows(pool, "SHOW CREATE TABLE " + target, {});
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, failure, e);
  }
  if (r.size() != 1) {
    throw make_app_error(ErrorCode::QUERY_001, failure + fmt::format("expected one row, got {}", r.size()));
  }
  // Column 0 is the name and column 1 the statement text. Reading by position works for views too,
  // where the column is called "Create View" and not "Create Table".
  auto ddl = r.at(0, 1);
  if (!ddl) throw make_app_error(ErrorCode::QUERY_001, "Failed to extract DDL from result: no text at index 1");
  return *ddl;
}

std::string MySqlProvider::routine_ddl(std::string_view database, std::string_view name,
                                       std::string_view routine_type, std::optional<std::string_view>) {
  auto pool = require_pool();
  // Only "function", in any letter case, selects FUNCTION; any other text, an empty one included,
  // is treated as a procedure.
  const std::string kind = ascii_lower(std::string(routine_type)) == "function" ? "FUNCTION" : "PROCEDURE";
  const std::string target = database.empty() ? quote(name) : quote(database) + "." + quote(name);
  const std::string failure = fmt::format("Failed to get DDL for {} {}.{}: ", kind, database, name);
  my::CatalogueRows r;
  try {
    r = pool_rows(pool, "SHOW CREATE " + kind + " " + target, {});
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::QUERY_001, failure, e);
  }
  if (r.size() != 1) {
    throw make_app_error(ErrorCode::QUERY_001, failure + fmt::format("expected one row, got {}", r.size()));
  }
  // For routines the statement text is at index 2, as sql_mode stands between it and the name. The
  // server sends NULL here when the account may not read the body, and that becomes the error
  // below.
  auto ddl = r.at(0, 2);
  if (!ddl) throw make_app_error(ErrorCode::QUERY_001, "Failed to extract routine DDL from result: no text at index 2");
  return *ddl;
}

// This and the other short methods below run nothing on a connection. They pass the MySQL dialect
// to shared code or build text, so they also work while disconnected.
DatabaseInfoQueries MySqlProvider::overview_queries() const { return database_info_queries(SqlDialect::MySql); }

// Returns the statement for the caller to run, with both names quoted. The second text is an SQL
// comment line that names the table as it was given: "-- TABLE INFO: orders" for orders.
DescribeStatement MySqlProvider::describe_table_statement(std::string_view database, std::string_view table) const {
  return DescribeStatement{"SHOW FULL COLUMNS FROM " + quote(database) + "." + quote(table),
                           fmt::format("-- TABLE INFO: {}", table)};
}

std::optional<std::string> MySqlProvider::columns_query(std::string_view schema, std::string_view table) const {
  return columns_query_sql(SqlDialect::MySql, schema, table);
}

std::vector<ColumnDescriptor> MySqlProvider::normalize_columns(const std::vector<ResultRow>& rows) const {
  return normalize_column_info(SqlDialect::MySql, rows);
}

}  // namespace qv
