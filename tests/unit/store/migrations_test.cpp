#include "repositories/store/migrations.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "repositories/store/app_database.hpp"

namespace qv {
namespace {

// sqlite3_close refuses to close while prepared statements are still open, so each statement made
// on the handle has to be finalized first, as query() does.
struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Each call gets its own empty database that lives as long as the handle. Foreign key enforcement
// is normally off on a new SQLite connection, so tests that need it switch it on themselves.
Db open_memory() {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open(":memory:", &raw);
  Db db(raw);  // sqlite3_open hands out a handle even on failure
  EXPECT_EQ(rc, SQLITE_OK);
  return db;
}

// Runs a batch; returns the error text, or nothing on success.
std::optional<std::string> try_exec(sqlite3* db, std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  // Statements run one after another and stop at the first error. Those before it stay in effect
  // unless the batch opened a transaction itself. err is null on success, so the early return has
  // nothing to free.
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
  std::string msg = err ? err : "unknown error";
  sqlite3_free(err);
  return msg;
}

// ASSERT_FALSE returns from this helper only, so the calling test continues after a recorded
// failure. The streamed *err is evaluated just when the assertion fails, that is, when it holds a
// value.
void exec(sqlite3* db, std::string_view sql) {
  auto err = try_exec(db, sql);
  ASSERT_FALSE(err) << *err << "\nin: " << sql;
}

using Row = std::vector<std::optional<std::string>>;

// Reads each cell as text, whatever its storage class: integer 1 comes back as "1" and SQL NULL as
// an empty optional. Callers that care about the stored type ask for typeof() in the SQL. Only the
// first statement in sql is prepared, and a failed prepare records a test failure and yields no
// rows.
std::vector<Row> query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::vector<Row> rows;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << sql;
    return rows;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* text = sqlite3_column_text(st, i);
      row.push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

// No rows, a NULL cell and a query that failed to prepare give the same marker, so a comparison
// with an expected value fails instead of dereferencing nothing.
std::string scalar(sqlite3* db, const std::string& sql) {
  auto rows = query(db, sql);
  if (rows.empty() || rows[0].empty() || !rows[0][0]) return "<null>";
  return *rows[0][0];
}

// Applies the migrations with versions in [from, to] in list order.
void apply(sqlite3* db, std::uint32_t from = 1, std::uint32_t to = 1000) {
  // Both ends are inclusive, and numbers missing from the list are simply passed over: apply(d, 1,
  // 22) followed by apply(d, 27) covers everything. The default upper end of 1000 lies above the
  // last version. Nothing records what ran, so callers must not overlap ranges that contain
  // batches which can't be repeated.
  for (const auto& m : migrations()) {
    if (m.version < from || m.version > to) continue;
    auto err = try_exec(db, m.sql);
    ASSERT_FALSE(err) << "migration " << m.version << " (" << m.name << "): " << *err;
  }
}

// Enforcement is switched on before the migrations, so table rebuilds run under the conditions
// where dropping a parent could cascade, and the tests that follow see live constraints.
Db migrated_store() {
  Db db = open_memory();
  exec(db.get(), "PRAGMA foreign_keys = ON");
  apply(db.get());
  return db;
}

// Everything that describes the schema: each object's kind, name, table and SQL text.
std::set<std::string> schema_snapshot(sqlite3* db) {
  // A set makes the comparison independent of creation order, which changes when a table is
  // dropped and rebuilt. COALESCE covers the indexes SQLite makes itself for PRIMARY KEY and
  // UNIQUE, whose sql is NULL, so the fourth dereference below is valid.
  std::set<std::string> out;
  for (const auto& r : query(db, "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master")) {
    out.insert(*r[0] + "|" + *r[1] + "|" + *r[2] + "|" + *r[3]);
  }
  return out;
}

TEST(MigrationsListTest, VersionsAndNames) {
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {1, "initial_schema"},
      {2, "fix_history_connection_id"},
      {3, "execution_log"},
      {4, "cleanup_and_error_tracking"},
      {5, "table_filter_states"},
      {6, "add_query_language"},
      {7, "fix_order_indexes"},
      {8, "allow_duplicate_connection_names"},
      {9, "recover_connections_data"},
      {10, "remove_connection_state"},
      {11, "drop_execution_log"},
      {12, "assistant"},
      {13, "backup_history"},
      {14, "add_connection_tags"},
      {15, "connection_tags_table"},
      {16, "encrypt_credentials"},
      {17, "user_settings"},
      {18, "add_cascade_fk"},
      {19, "add_read_only"},
      {20, "assistant_content_blocks"},
      {21, "assistant_connection_scope"},
      {22, "assistant_database_scope"},
      {27, "mcp_server"},
      {28, "history_origin"},
      {29, "history_origin_approval"},
      {30, "backup_history_partial_status"},
  };
  auto list = migrations();
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, expected[i].first);
    EXPECT_EQ(list[i].name, expected[i].second);
    EXPECT_FALSE(list[i].sql.empty());
    if (i > 0) {
      // Strictly rising versions rule out duplicates as well. apply() walks in list order, and the
      // runner goes by the highest recorded version, so an entry with too low a number could be
      // left unapplied on existing stores.
      EXPECT_LT(list[i - 1].version, list[i].version);
    }
  }
  // The list holds 1 to 22 and 27 to 30, which makes 26 entries; the numbers between are held free
  // and must not be taken by a new migration.
  for (std::uint32_t reserved = 23; reserved <= 26; ++reserved) {
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const Migration& m) { return m.version == reserved; }))
        << reserved;
  }
}

TEST(MigrationsListTest, SingleStatementAltersAreQuotedExactly) {
  const std::map<std::uint32_t, std::string> exact = {
      {6, "ALTER TABLE saved_queries ADD COLUMN query_language TEXT NOT NULL DEFAULT 'sql'"},
      {14, "ALTER TABLE connections ADD COLUMN tags TEXT"},
      {19, "ALTER TABLE connections ADD COLUMN read_only INTEGER NOT NULL DEFAULT 0"},
      {20, "ALTER TABLE ai_messages ADD COLUMN content_blocks TEXT"},
      {21, "ALTER TABLE ai_conversations ADD COLUMN connection_id TEXT"},
      {22, "ALTER TABLE ai_conversations ADD COLUMN database TEXT"},
  };
  for (const auto& m : migrations()) {
    auto it = exact.find(m.version);
    // Versions without an entry are skipped. The check below asks only that the text is contained,
    // so surrounding whitespace or a closing semicolon doesn't matter. The wording does matter,
    // because the column's type, NOT NULL and default come from it, and TablesAndColumnsInOrder
    // expects the same values.
    if (it == exact.end()) continue;
    EXPECT_NE(m.sql.find(it->second), std::string_view::npos) << m.version;
  }
}

struct Column {
  std::string name;
  std::string type;
  // False for most of the TEXT primary keys: SQLite reports NOT NULL only where it is declared,
  // and otherwise lets such a key hold NULL. table_filter_states.id declares it.
  bool not_null;
  // The default as SQL text, not as a value: the string sql appears as 'sql' with its quotes, an
  // empty string as two quotes, and no default as an empty optional.
  std::optional<std::string> default_value;
  // Position within the primary key counted from 1, or 0 for a column outside it.
  int pk;
};

struct TableShape {
  std::string table;
  // Compared by position, so order counts. Columns added by ALTER TABLE land at the end, which is
  // why tags and read_only follow updated_at in connections.
  std::vector<Column> columns;
};

// The schema after the last migration. The function-local static is built on first use and lives
// to the end of the program, so the returned reference stays valid while tests iterate over it.
const std::vector<TableShape>& final_tables() {
  static const std::vector<TableShape> tables = {
      {"connection_groups",
       {{"id", "TEXT", false, {}, 1},
        {"name", "TEXT", true, {}, 0},
        {"description", "TEXT", false, {}, 0},
        {"color", "TEXT", false, {}, 0},
        {"icon", "TEXT", false, {}, 0},
        {"expanded", "INTEGER", true, "0", 0},
        {"parent_id", "TEXT", false, {}, 0},
        {"order_index", "INTEGER", true, "0", 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0}}},
      {"connections",
       {{"id", "TEXT", false, {}, 1},
        {"name", "TEXT", true, {}, 0},
        {"database_type", "TEXT", true, {}, 0},
        {"config", "TEXT", true, {}, 0},
        {"group_id", "TEXT", false, {}, 0},
        {"color", "TEXT", false, {}, 0},
        {"icon", "TEXT", false, {}, 0},
        {"favorite", "INTEGER", true, "0", 0},
        {"last_connected", "TEXT", false, {}, 0},
        {"notes", "TEXT", false, {}, 0},
        {"status", "TEXT", true, "'inactive'", 0},
        {"order_index", "INTEGER", true, "0", 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0},
        {"tags", "TEXT", false, {}, 0},
        {"read_only", "INTEGER", true, "0", 0}}},
      {"query_folders",
       {{"id", "TEXT", false, {}, 1},
        {"name", "TEXT", true, {}, 0},
        {"parent_id", "TEXT", false, {}, 0},
        {"connection_id", "TEXT", false, {}, 0},
        {"position", "INTEGER", false, "0", 0},
        {"expanded", "INTEGER", false, "0", 0},
        {"description", "TEXT", false, {}, 0},
        {"color", "TEXT", false, {}, 0},
        {"icon", "TEXT", false, {}, 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0}}},
      {"saved_queries",
       {{"id", "TEXT", false, {}, 1},
        {"name", "TEXT", true, {}, 0},
        {"database", "TEXT", false, {}, 0},
        {"query", "TEXT", true, {}, 0},
        {"description", "TEXT", false, {}, 0},
        {"folder_id", "TEXT", false, {}, 0},
        {"position", "INTEGER", false, {}, 0},
        {"tags", "TEXT", false, {}, 0},
        {"last_executed_at", "TEXT", false, {}, 0},
        {"execution_count", "INTEGER", false, {}, 0},
        {"average_execution_time", "INTEGER", false, {}, 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0},
        {"query_language", "TEXT", true, "'sql'", 0}}},
      {"history",
       {{"id", "INTEGER", false, {}, 1},
        {"connection_id", "TEXT", true, {}, 0},
        {"sql", "TEXT", true, {}, 0},
        {"status", "TEXT", true, {}, 0},
        {"duration_ms", "INTEGER", true, {}, 0},
        {"error_message", "TEXT", false, {}, 0},
        {"rows_affected", "INTEGER", false, {}, 0},
        {"executed_at", "TEXT", true, {}, 0},
        {"origin_channel", "TEXT", false, {}, 0},
        {"origin_client", "TEXT", false, {}, 0},
        {"origin_tool", "TEXT", false, {}, 0},
        {"origin_approval", "TEXT", false, {}, 0}}},
      {"table_filter_states",
       {{"id", "TEXT", true, {}, 1},
        {"connection_id", "TEXT", true, {}, 0},
        {"database_name", "TEXT", true, {}, 0},
        {"table_name", "TEXT", true, {}, 0},
        {"filters", "TEXT", true, {}, 0},
        {"show_filters", "BOOLEAN", true, "0", 0},
        {"created_at", "TIMESTAMP", true, "CURRENT_TIMESTAMP", 0},
        {"updated_at", "TIMESTAMP", true, "CURRENT_TIMESTAMP", 0}}},
      {"ai_provider_configs",
       {{"id", "TEXT", false, {}, 1},
        {"provider_type", "TEXT", true, {}, 0},
        {"display_name", "TEXT", true, "''", 0},
        {"api_key", "TEXT", true, "''", 0},
        {"base_url", "TEXT", true, "''", 0},
        {"default_model", "TEXT", true, "''", 0},
        {"custom_headers", "TEXT", true, "'{}'", 0},
        {"models", "TEXT", true, "'[]'", 0},
        {"is_connected", "INTEGER", true, "0", 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0}}},
      {"ai_conversations",
       {{"id", "TEXT", false, {}, 1},
        {"provider_type", "TEXT", true, {}, 0},
        {"model", "TEXT", true, {}, 0},
        {"title", "TEXT", true, "''", 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0},
        {"connection_id", "TEXT", false, {}, 0},
        {"database", "TEXT", false, {}, 0}}},
      {"ai_messages",
       {{"id", "TEXT", false, {}, 1},
        {"conversation_id", "TEXT", true, {}, 0},
        {"role", "TEXT", true, {}, 0},
        {"content", "TEXT", true, {}, 0},
        {"created_at", "TEXT", true, {}, 0},
        {"content_blocks", "TEXT", false, {}, 0}}},
      {"backup_history",
       {{"id", "TEXT", false, {}, 1},
        {"connection_id", "TEXT", true, {}, 0},
        {"connection_name", "TEXT", true, {}, 0},
        {"database_type", "TEXT", true, {}, 0},
        {"operation", "TEXT", true, {}, 0},
        {"file_path", "TEXT", true, {}, 0},
        {"file_size", "INTEGER", false, {}, 0},
        {"duration_ms", "INTEGER", true, "0", 0},
        {"status", "TEXT", true, {}, 0},
        {"error_message", "TEXT", false, {}, 0},
        {"created_at", "TEXT", true, "datetime('now')", 0}}},
      {"connection_tags",
       {{"id", "TEXT", false, {}, 1},
        {"label", "TEXT", true, {}, 0},
        {"color", "TEXT", true, {}, 0},
        {"created_at", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, {}, 0}}},
      {"encryption_meta",
       {{"key", "TEXT", false, {}, 1},
        {"value", "TEXT", true, {}, 0},
        {"created_at", "TEXT", true, "datetime('now')", 0},
        {"updated_at", "TEXT", true, "datetime('now')", 0}}},
      {"user_settings",
       {{"key", "TEXT", false, {}, 1},
        {"value", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, "datetime('now')", 0}}},
      {"app_secrets",
       {{"key", "TEXT", false, {}, 1},
        {"value", "TEXT", true, {}, 0},
        {"updated_at", "TEXT", true, "datetime('now')", 0}}},
  };
  return tables;
}

TEST(MigrationsSchemaTest, TablesAndColumnsInOrder) {
  Db db = migrated_store();
  std::set<std::string> expected_names;
  for (const auto& t : final_tables()) expected_names.insert(t.table);
  std::set<std::string> names;
  // sqlite_sequence, which SQLite adds for the AUTOINCREMENT column of history, is filtered out.
  // schema_migrations isn't expected either, since apply() doesn't go through the runner.
  for (const auto& r : query(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    names.insert(*r[0]);
  }
  EXPECT_EQ(names, expected_names);  // no execution_log, connections_temp or *_new leftovers

  for (const auto& t : final_tables()) {
    SCOPED_TRACE(t.table);
    auto rows = query(db.get(), "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + t.table + "')");
    ASSERT_EQ(rows.size(), t.columns.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& c = t.columns[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(*rows[i][0], c.name);
      EXPECT_EQ(*rows[i][1], c.type);
      EXPECT_EQ(*rows[i][2], c.not_null ? "1" : "0");
      // Compares optionals, so a missing default must be missing on both sides; dereferencing as
      // on the other lines would be invalid for a NULL.
      EXPECT_EQ(rows[i][3], c.default_value);
      EXPECT_EQ(*rows[i][4], std::to_string(c.pk));
    }
  }
  EXPECT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history' AND sql LIKE '%AUTOINCREMENT%'"),
            "1");
}

TEST(MigrationsSchemaTest, IndexesAndTriggers) {
  Db db = migrated_store();
  struct IndexShape {
    std::string name, table;
    bool unique;
    std::vector<std::pair<std::string, bool>> columns;  // name, descending
  };
  const std::vector<IndexShape> expected = {
      {"idx_connection_groups_parent_id", "connection_groups", false, {{"parent_id", false}}},
      {"idx_connections_group_id", "connections", false, {{"group_id", false}}},
      {"idx_connections_database_type", "connections", false, {{"database_type", false}}},
      {"idx_connections_favorite", "connections", false, {{"favorite", false}}},
      {"idx_query_folders_parent_id", "query_folders", false, {{"parent_id", false}}},
      {"idx_query_folders_connection_id", "query_folders", false, {{"connection_id", false}}},
      {"idx_saved_queries_folder_id", "saved_queries", false, {{"folder_id", false}}},
      {"idx_saved_queries_position", "saved_queries", false, {{"position", false}}},
      {"idx_history_connection_id", "history", false, {{"connection_id", false}}},
      {"idx_history_executed_at", "history", false, {{"executed_at", false}}},
      {"idx_history_status", "history", false, {{"status", false}}},
      {"idx_table_filter_states_unique",
       "table_filter_states",
       true,
       {{"connection_id", false}, {"database_name", false}, {"table_name", false}}},
      {"idx_table_filter_states_connection", "table_filter_states", false, {{"connection_id", false}}},
      {"idx_ai_conversations_updated_at", "ai_conversations", false, {{"updated_at", true}}},
      {"idx_ai_messages_conversation_id", "ai_messages", false, {{"conversation_id", false}, {"created_at", false}}},
      {"idx_backup_history_connection", "backup_history", false, {{"connection_id", false}}},
      {"idx_backup_history_created", "backup_history", false, {{"created_at", true}}},
  };
  std::set<std::string> names;
  // Leaves out the automatic indexes behind PRIMARY KEY and UNIQUE, such as the one for
  // connections.name, which have no SQL text.
  for (const auto& r : query(db.get(), "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    names.insert(*r[0]);
  }
  std::set<std::string> expected_names;
  for (const auto& i : expected) expected_names.insert(i.name);
  EXPECT_EQ(names, expected_names);

  for (const auto& i : expected) {
    SCOPED_TRACE(i.name);
    EXPECT_EQ(scalar(db.get(), "SELECT tbl_name FROM sqlite_master WHERE name = '" + i.name + "'"), i.table);
    EXPECT_EQ(scalar(db.get(), "SELECT \"unique\" FROM pragma_index_list('" + i.table + "') WHERE name = '" + i.name + "'"),
              i.unique ? "1" : "0");
    // index_xinfo is used because it reports desc, which index_info doesn't. It also lists the
    // rowid stored after the key columns; key = 1 filters that out, so
    // idx_ai_messages_conversation_id yields two rows and not three.
    auto cols = query(db.get(), "SELECT name, desc FROM pragma_index_xinfo('" + i.name + "') WHERE key = 1 ORDER BY seqno");
    ASSERT_EQ(cols.size(), i.columns.size());
    for (std::size_t k = 0; k < cols.size(); ++k) {
      EXPECT_EQ(*cols[k][0], i.columns[k].first);
      EXPECT_EQ(*cols[k][1], i.columns[k].second ? "1" : "0");
    }
  }

  auto triggers = query(db.get(), "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  // The count guards the indexing below and also catches a trigger lost in a rebuild, since
  // dropping a table drops its triggers with it.
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(*triggers[0][0], "cleanup_old_history");
  EXPECT_EQ(*triggers[0][1], "history");
  EXPECT_EQ(*triggers[1][0], "update_table_filter_states_timestamp");
  EXPECT_EQ(*triggers[1][1], "table_filter_states");
}

TEST(MigrationsSchemaTest, ForeignKeys) {
  Db db = migrated_store();
  // table -> {from column, parent table, parent column, on delete}
  const std::map<std::string, std::set<std::string>> expected = {
      {"connection_groups", {"parent_id>connection_groups.id:CASCADE"}},
      {"connections", {"group_id>connection_groups.id:SET NULL"}},
      {"query_folders", {"parent_id>query_folders.id:CASCADE", "connection_id>connections.id:CASCADE"}},
      {"saved_queries", {"folder_id>query_folders.id:SET NULL"}},
      {"history", {"connection_id>connections.id:CASCADE"}},
      {"table_filter_states", {"connection_id>connections.id:CASCADE"}},
      {"backup_history", {"connection_id>connections.id:CASCADE"}},
      {"ai_messages", {"conversation_id>ai_conversations.id:CASCADE"}},
      {"ai_provider_configs", {}},
      {"ai_conversations", {}},
      {"connection_tags", {}},
      {"encryption_meta", {}},
      {"user_settings", {}},
      {"app_secrets", {}},
  };
  for (const auto& [table, fks] : expected) {
    std::set<std::string> got;
    for (const auto& r : query(db.get(), "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')")) {
      got.insert(*r[0] + ">" + *r[1] + "." + *r[2] + ":" + *r[3]);
    }
    EXPECT_EQ(got, fks) << table;
  }
}

TEST(MigrationsSchemaTest, SeededRows) {
  Db db = migrated_store();
  // The comparisons inside SELECT yield 1 or 0. Each underscore in the LIKE pattern matches
  // exactly one character, so only 19-character text such as 2024-01-31 08:15:00 passes; a T
  // separator or a time zone suffix doesn't. Ordering by rowid checks the insertion order of the
  // tags.
  auto tags = query(db.get(), "SELECT id, label, color, created_at = updated_at, created_at LIKE '____-__-__ __:__:__' "
                              "FROM connection_tags ORDER BY rowid");
  const std::vector<std::vector<std::string>> expected_tags = {
      {"tag-local", "Local", "#6b7280"},
      {"tag-development", "Development", "#3b82f6"},
      {"tag-staging", "Staging", "#f59e0b"},
      {"tag-production", "Production", "#ef4444"},
      {"tag-test", "Test", "#8b5cf6"},
  };
  ASSERT_EQ(tags.size(), expected_tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(*tags[i][0], expected_tags[i][0]);
    EXPECT_EQ(*tags[i][1], expected_tags[i][1]);
    EXPECT_EQ(*tags[i][2], expected_tags[i][2]);
    EXPECT_EQ(*tags[i][3], "1");
    EXPECT_EQ(*tags[i][4], "1");
  }

  const std::map<std::string, std::string> expected_settings = {
      {"pool.lease_duration_ms", "3600000"},
      {"pool.ping_timeout_secs", "10"},
      {"pool.heartbeat_interval_secs", "30"},
      {"session.cleanup_interval_secs", "600"},
      {"session.inactivity_threshold_secs", "1800"},
      {"reconnect.max_attempts", "5"},
      {"reconnect.initial_delay_ms", "1000"},
      {"reconnect.max_delay_ms", "30000"},
      {"reconnect.backoff_multiplier", "2.0"},
      {"logging.level", "info"},
      {"logging.show_elapsed_time", "true"},
      {"logging.show_file", "false"},
      {"logging.show_line_number", "true"},
      {"mcp.enabled", "false"},
      {"mcp.port", "5225"},
  };
  std::map<std::string, std::string> settings;
  for (const auto& r : query(db.get(), "SELECT key, value, typeof(value), updated_at LIKE '____-__-__ __:__:__' FROM user_settings")) {
    settings[*r[0]] = *r[1];
    EXPECT_EQ(*r[2], "text") << *r[0];
    EXPECT_EQ(*r[3], "1") << *r[0];
  }
  EXPECT_EQ(settings, expected_settings);
  EXPECT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM encryption_meta"), "0");
  EXPECT_EQ(scalar(db.get(), "SELECT COUNT(*) FROM app_secrets"), "0");
}

TEST(MigrationsSchemaTest, ConstraintsRefuseBadRows) {
  Db db = migrated_store();
  sqlite3* d = db.get();
  exec(d, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
          "VALUES ('c1', 'Main', 'postgresql', '{}', 't', 't')");
  // The insert leaves these four columns out, so the joined text shows their defaults in the order
  // status, favorite, read_only, order_index.
  EXPECT_EQ(scalar(d, "SELECT status || '/' || favorite || '/' || read_only || '/' || order_index FROM connections"),
            "inactive/0/0/0");
  struct Case {
    const char* what;
    const char* sql;
    const char* error_part;
  };
  const Case cases[] = {
      {"duplicate connection name",
       "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
       "VALUES ('c2', 'Main', 'mysql', '{}', 't', 't')",
       "UNIQUE constraint failed: connections.name"},
      {"unknown backup operation",
       "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
       "VALUES ('b1', 'c1', 'Main', 'postgresql', 'copy', '/f', 'success')",
       "CHECK constraint failed"},
      {"unknown backup status",
       "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
       "VALUES ('b2', 'c1', 'Main', 'postgresql', 'backup', '/f', 'running')",
       "CHECK constraint failed"},
      {"backup of a missing connection",
       "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
       "VALUES ('b3', 'nope', 'X', 'postgresql', 'backup', '/f', 'success')",
       "FOREIGN KEY constraint failed"},
      {"second filter state for one table",
       "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) "
       "VALUES ('f1', 'c1', 'db', 't', '[]'), ('f2', 'c1', 'db', 't', '[]')",
       "UNIQUE constraint failed"},
  };
  // Each insert is valid apart from the one fault named in what, so the expected constraint is the
  // one that refuses it. SQLite undoes a failing statement as a whole: the filter state case
  // inserts f1 and f2 together, and f1 goes when f2 collides. The store therefore still holds just
  // c1 for the next case.
  for (const auto& c : cases) {
    auto err = try_exec(d, c.sql);
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err->find(c.error_part), std::string::npos) << c.what << ": " << *err;
  }
  for (const char* ok : {"backup", "restore"}) {
    for (const char* status : {"success", "failed", "cancelled"}) {
      // Two operations times three statuses give six accepted rows, with ids such as backupsuccess
      // that can't collide. duration_ms and created_at are omitted so that the query below sees
      // their defaults.
      exec(d, std::string("INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, "
                          "file_path, status) VALUES ('") +
                  ok + status + "', 'c1', 'Main', 'postgresql', '" + ok + "', '/f', '" + status + "')");
    }
  }
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM backup_history WHERE duration_ms = 0 AND created_at LIKE '____-__-__ __:__:__'"),
            "6");
}

TEST(MigrationsSchemaTest, CascadesAndSetNull) {
  Db db = migrated_store();
  sqlite3* d = db.get();
  // The rows form chains: g1 holds g2, which holds c1; c1 owns qf1, which holds qf2, which holds
  // sq1. qf2 names no connection, so it can go only through its parent folder. The history row is
  // dated now, or cleanup_old_history would remove it on insert and the later zero count would
  // prove nothing. c2 belongs to none of this and must remain.
  exec(d, R"sql(
    INSERT INTO connection_groups (id, name, created_at, updated_at) VALUES ('g1', 'Top', 't', 't');
    INSERT INTO connection_groups (id, name, parent_id, created_at, updated_at) VALUES ('g2', 'Child', 'g1', 't', 't');
    INSERT INTO connections (id, name, database_type, config, group_id, created_at, updated_at)
      VALUES ('c1', 'One', 'sqlite', '{}', 'g2', 't', 't'), ('c2', 'Two', 'sqlite', '{}', NULL, 't', 't');
    INSERT INTO query_folders (id, name, connection_id, created_at, updated_at) VALUES ('qf1', 'F', 'c1', 't', 't');
    INSERT INTO query_folders (id, name, parent_id, created_at, updated_at) VALUES ('qf2', 'Sub', 'qf1', 't', 't');
    INSERT INTO saved_queries (id, name, query, folder_id, created_at, updated_at) VALUES ('sq1', 'Q', 'SELECT 1', 'qf2', 't', 't');
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES ('c1', 'SELECT 1', 'success', 1, datetime('now'));
    INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) VALUES ('f1', 'c1', 'main', 't', '[]');
    INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status)
      VALUES ('b1', 'c1', 'One', 'sqlite', 'backup', '/f', 'success');
    INSERT INTO ai_conversations (id, provider_type, model, created_at, updated_at) VALUES ('a1', 'openai', 'm', 't', 't');
    INSERT INTO ai_messages (id, conversation_id, role, content, created_at) VALUES ('m1', 'a1', 'user', 'hi', 't');
  )sql");

  // Deleting a group removes its child groups and leaves their connections without a group.
  exec(d, "DELETE FROM connection_groups WHERE id = 'g1'");
  // Removing g1 cascades to g2, and removing g2 in turn sets c1.group_id to NULL, so two different
  // actions follow from one DELETE.
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM connection_groups"), "0");
  EXPECT_EQ(scalar(d, "SELECT group_id IS NULL FROM connections WHERE id = 'c1'"), "1");

  // Deleting a connection removes its folders (and their children), history, filter states and
  // backups; saved queries of removed folders lose their folder.
  exec(d, "DELETE FROM connections WHERE id = 'c1'");
  for (const char* table : {"query_folders", "history", "table_filter_states", "backup_history"}) {
    EXPECT_EQ(scalar(d, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_EQ(scalar(d, "SELECT folder_id IS NULL FROM saved_queries WHERE id = 'sq1'"), "1");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM connections"), "1");

  exec(d, "DELETE FROM ai_conversations WHERE id = 'a1'");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM ai_messages"), "0");
}

TEST(MigrationsSchemaTest, Triggers) {
  Db db = migrated_store();
  sqlite3* d = db.get();
  exec(d, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
          "VALUES ('c1', 'One', 'sqlite', '{}', 't', 't')");
  // Rows older than 30 days survive until the next insert, which removes all of them.
  exec(d, R"sql(
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) VALUES ('c1', 'new', 'success', 1, datetime('now', '-29 days'));
  )sql");
  // The trigger acts on each insert, so with it in place the two old rows would vanish as soon as
  // they were written. Dropping it gets them into the table.
  exec(d, "DROP TRIGGER cleanup_old_history");
  exec(d, R"sql(
    INSERT INTO history (connection_id, sql, status, duration_ms, executed_at)
      VALUES ('c1', 'old1', 'success', 1, datetime('now', '-31 days')), ('c1', 'old2', 'success', 1, '2001-01-01 00:00:00');
  )sql");
  // Put the trigger back exactly as the migrations wrote it.
  for (const auto& m : migrations()) {
    // substr runs from CREATE TRIGGER to the end of the batch, so any SQL placed after that
    // statement in migration 10 would run again here too. If the text weren't found, substr would
    // throw out_of_range.
    if (m.version == 10) exec(d, m.sql.substr(m.sql.find("CREATE TRIGGER")));
  }
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM history"), "3");
  exec(d, "INSERT INTO history (connection_id, sql, status, duration_ms, executed_at) "
          "VALUES ('c1', 'now', 'success', 1, datetime('now'))");
  // The insert of now sweeps out old1 and old2 together. The row from 29 days ago is inside the
  // 30-day window and stays.
  EXPECT_EQ(scalar(d, "SELECT group_concat(sql, ',') FROM (SELECT sql FROM history ORDER BY id)"), "new,now");

  exec(d, "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, updated_at) "
          "VALUES ('f1', 'c1', 'main', 't', '[]', '2000-01-01 00:00:00')");
  exec(d, "UPDATE table_filter_states SET show_filters = 1 WHERE id = 'f1'");
  EXPECT_NE(scalar(d, "SELECT updated_at FROM table_filter_states"), "2000-01-01 00:00:00");
  EXPECT_EQ(scalar(d, "SELECT updated_at >= datetime('now', '-1 minute') FROM table_filter_states"), "1");
  // An explicit updated_at wins: the trigger may stamp the row only when the statement left that
  // column unchanged, as the update before did, otherwise 2010 would be overwritten with the
  // present time.
  exec(d, "UPDATE table_filter_states SET filters = '[1]', updated_at = '2010-05-05 05:05:05' WHERE id = 'f1'");
  EXPECT_EQ(scalar(d, "SELECT updated_at FROM table_filter_states"), "2010-05-05 05:05:05");
}

TEST(MigrationsDataTest, HistoryRowsSurviveTheRetyping) {
  Db db = open_memory();
  sqlite3* d = db.get();
  exec(d, "PRAGMA foreign_keys = ON");
  apply(d, 1, 1);
  // The dates in 2099 keep both rows clear of the 30-day cleanup. The id 42 looks like a number
  // and 3f2a doesn't, which matters in a column with INTEGER affinity: SQLite would store the
  // first as an integer and the second as text.
  exec(d, R"sql(
    INSERT INTO connections (id, name, database_type, config, created_at, updated_at)
      VALUES ('3f2a', 'A', 'sqlite', '{}', 't', 't'), ('42', 'B', 'sqlite', '{}', 't', 't');
    INSERT INTO history (id, connection_id, sql, status, duration_ms, error_message, rows_affected, executed_at)
      VALUES (7, '3f2a', 'SELECT 1', 'success', 5, NULL, 1, '2099-01-01 00:00:00'),
             (9, '42', 'SELECT 2', 'error', 6, 'boom', NULL, '2099-01-02 00:00:00');
  )sql");
  apply(d, 2);
  auto rows = query(d, "SELECT connection_id, typeof(connection_id), sql, status, duration_ms, error_message, "
                       "rows_affected, executed_at FROM history ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0][0], "3f2a");
  EXPECT_EQ(*rows[1][0], "42");
  // query() returns 42 as text for either storage class, so only typeof shows that the value is
  // really stored as text.
  EXPECT_EQ(*rows[1][1], "text");
  EXPECT_EQ(*rows[1][5], "boom");
  EXPECT_EQ(rows[0][6], "1");
  EXPECT_EQ(*rows[1][7], "2099-01-02 00:00:00");
  exec(d, "DELETE FROM connections WHERE id = '42'");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM history"), "1");
}

TEST(MigrationsDataTest, OrderIndexFix) {
  Db db = open_memory();
  sqlite3* d = db.get();
  exec(d, "PRAGMA foreign_keys = ON");
  apply(d, 1, 6);
  exec(d, R"sql(
    INSERT INTO connection_groups (id, name, order_index, created_at, updated_at)
      VALUES ('gb', 'B', 0, '2024-01-01', 't'), ('ga', 'A', 0, '2024-01-01', 't'), ('gk', 'Kept', 7, '2023-01-01', 't');
    INSERT INTO connection_groups (id, name, parent_id, order_index, created_at, updated_at)
      VALUES ('gc', 'Child', 'ga', 0, '2020-01-01', 't');
    INSERT INTO connections (id, name, database_type, config, order_index, created_at, updated_at) VALUES
      ('c', 'c', 'sqlite', '{}', 0, '2024-01-01', 't'),
      ('a', 'a', 'sqlite', '{}', 0, '2024-01-01', 't'),
      ('b', 'b', 'sqlite', '{}', 0, '2024-01-01', 't'),
      ('early', 'early', 'sqlite', '{}', 55, '2000-01-01', 't');
    INSERT INTO connections (id, name, database_type, config, group_id, order_index, created_at, updated_at) VALUES
      ('g1', 'g1', 'sqlite', '{}', 'ga', 0, '2024-01-01', 't');
  )sql");
  // Each zero becomes 100 times the row's rank among its siblings, ranked by created_at and, in
  // this data, then by id. Connections without a group rank early, a, b, c: early already has 55
  // and isn't renumbered to 100, and the others get 200, 300 and 400. g1 is alone in group ga and
  // gets 100.
  apply(d, 7, 7);
  // 'early' keeps its own value but still counts for the others of its group.
  EXPECT_EQ(scalar(d, "SELECT group_concat(id || '=' || order_index, ',') FROM (SELECT * FROM connections ORDER BY id)"),
            "a=200,b=300,c=400,early=55,g1=100");
  // The same rule per parent: gk from 2023 ranks first and keeps 7, so ga gets 200 and gb 300. gc
  // is older than all of them but sits under ga, so it comes first among its own siblings with
  // 100.
  EXPECT_EQ(scalar(d, "SELECT group_concat(id || '=' || order_index, ',') FROM (SELECT * FROM connection_groups ORDER BY id)"),
            "ga=200,gb=300,gc=100,gk=7");
}

TEST(MigrationsDataTest, OrderIndexFixOfOneGroupCreatedTogether) {
  Db db = open_memory();
  sqlite3* d = db.get();
  apply(d, 1, 6);
  exec(d, "INSERT INTO connections (id, name, database_type, config, order_index, created_at, updated_at) VALUES "
          "('b', 'b', 's', '{}', 0, 'x', 't'), ('c', 'c', 's', '{}', 0, 'x', 't'), ('a', 'a', 's', '{}', 0, 'x', 't')");
  // The three rows share created_at, so the tie is broken by id (equal to the name here) and not
  // by insertion order. Numbered as inserted, b, c, a, they would read 300,100,200 in the check
  // below.
  apply(d, 7, 7);
  EXPECT_EQ(scalar(d, "SELECT group_concat(order_index, ',') FROM (SELECT * FROM connections ORDER BY id)"), "100,200,300");
}

TEST(MigrationsDataTest, McpExposedFlagAndSettingSeeds) {
  Db db = open_memory();
  sqlite3* d = db.get();
  exec(d, "PRAGMA foreign_keys = ON");
  apply(d, 1, 22);
  // Four states of config: key absent, key set to true, key present but null, and text that isn't
  // JSON. Port 6000 is stored before migration 27 seeds mcp.port, so that seed meets an existing
  // row.
  exec(d, R"sql(
    INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES
      ('plain', 'p', 'postgresql', '{"host":"h"}', 't', 't'),
      ('shown', 's', 'postgresql', '{"host":"h","mcpExposed":true}', 't', 't'),
      ('nulled', 'n', 'postgresql', '{"mcpExposed":null}', 't', 't'),
      ('broken', 'b', 'postgresql', 'not json {', 't', 't');
    INSERT INTO user_settings (key, value) VALUES ('mcp.port', '6000');
    UPDATE user_settings SET value = 'debug' WHERE key = 'logging.level';
  )sql");
  apply(d, 27);
  const std::map<std::string, std::string> expected = {
      {"plain", R"({"host":"h","mcpExposed":false})"},
      {"shown", R"({"host":"h","mcpExposed":true})"},
      {"nulled", R"({"mcpExposed":null})"},
      {"broken", "not json {"},
  };
  // Only the absent key is filled in, with false. A null counts as present, and the broken text
  // must come through unchanged without failing the batch, though SQLite's JSON functions raise an
  // error on malformed input.
  for (const auto& [id, config] : expected) {
    EXPECT_EQ(scalar(d, "SELECT config FROM connections WHERE id = '" + id + "'"), config) << id;
  }
  EXPECT_EQ(scalar(d, "SELECT value FROM user_settings WHERE key = 'mcp.port'"), "6000");
  EXPECT_EQ(scalar(d, "SELECT value FROM user_settings WHERE key = 'mcp.enabled'"), "false");
  // A second run of the seeding migrations keeps what the user stored.
  for (const auto& m : migrations()) {
    if (m.version == 17 || m.version == 27) exec(d, m.sql);
  }
  EXPECT_EQ(scalar(d, "SELECT value FROM user_settings WHERE key = 'logging.level'"), "debug");
  EXPECT_EQ(scalar(d, "SELECT value FROM user_settings WHERE key = 'mcp.port'"), "6000");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM user_settings"), "15");
}

TEST(MigrationsDataTest, CascadeRebuildKeepsRowsAndDropsOrphans) {
  Db db = open_memory();
  sqlite3* d = db.get();
  exec(d, "PRAGMA foreign_keys = ON");
  // Before version 18 these two tables accept rows for a connection that doesn't exist, even with
  // enforcement on, which is how f2 and b2 get in.
  apply(d, 1, 17);
  exec(d, R"sql(
    INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES ('c1', 'One', 'sqlite', '{}', 't', 't');
    INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters, show_filters, created_at, updated_at)
      VALUES ('f1', 'c1', 'main', 't', '[1]', 1, '2020-01-01 00:00:00', '2020-01-02 00:00:00'),
             ('f2', 'gone', 'main', 't', '[]', 0, '2020-01-01 00:00:00', '2020-01-01 00:00:00');
    INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, file_size, duration_ms, status, error_message, created_at)
      VALUES ('b1', 'c1', 'One', 'sqlite', 'restore', '/f', 10, 20, 'failed', 'e', '2020-01-01 00:00:00'),
             ('b2', 'gone', 'Gone', 'sqlite', 'backup', '/g', NULL, 0, 'success', NULL, '2020-01-01 00:00:00');
  )sql");
  apply(d, 18, 18);
  // Joins the columns of the kept row: f1, c1, main, t, [1], 1 and the two dates. Had f2 survived,
  // a comma and its text would follow. The differing dates show that updated_at was copied and not
  // restamped.
  EXPECT_EQ(scalar(d, "SELECT group_concat(id || connection_id || database_name || table_name || filters || show_filters || "
                      "created_at || updated_at) FROM table_filter_states"),
            "f1c1maint[1]12020-01-01 00:00:002020-01-02 00:00:00");
  // One expression checks that each column landed in its place: 1020 is file_size 10 followed by
  // duration_ms 20. b1 has a value in each column because a NULL operand makes the whole || chain
  // NULL.
  EXPECT_EQ(scalar(d, "SELECT group_concat(id || connection_id || connection_name || database_type || operation || file_path || "
                      "file_size || duration_ms || status || error_message || created_at) FROM backup_history"),
            "b1c1Onesqliterestore/f1020failede2020-01-01 00:00:00");
  // Enforcement must be on once the batch is done, or later deletes on this connection would stop
  // cascading.
  EXPECT_EQ(scalar(d, "PRAGMA foreign_keys"), "1");
}

// Batches made only of CREATE ... IF NOT EXISTS, DROP ... IF EXISTS, insert-or-ignore seeds and
// data fixes may run again from their start after an interrupted run; on a finished store they
// must succeed and leave the schema and the seeds as they were. (Batches with ALTER TABLE are not
// repeatable by nature; the runner's transaction guards them.)
TEST(MigrationsRerunTest, RepeatableBatchesRunAgainOnTheFinishedStore) {
  Db db = migrated_store();
  sqlite3* d = db.get();
  exec(d, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
          "VALUES ('c1', 'One', 'sqlite', '{\"mcpExposed\":true}', 't', 't')");
  exec(d, "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) "
          "VALUES ('f1', 'c1', 'main', 't', '[]')");
  exec(d, "INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
          "VALUES ('b1', 'c1', 'One', 'sqlite', 'backup', '/f', 'success')");
  const auto before = schema_snapshot(d);
  std::vector<std::uint32_t> rerun;
  for (const auto& m : migrations()) {
    // 18 and 30 are exempt from the ALTER TABLE filter: they rebuild whole tables by way of
    // scratch copies and can start over.
    if (m.sql.find("ALTER TABLE") != std::string_view::npos && m.version != 18 && m.version != 30) continue;
    rerun.push_back(m.version);
    auto err = try_exec(d, m.sql);
    EXPECT_FALSE(err) << "migration " << m.version << ": " << *err;
  }
  // Pins which batches count as repeatable: 15 of the 26. A new migration without ALTER TABLE has
  // to be added here, and one that gains it drops out.
  EXPECT_EQ(rerun, (std::vector<std::uint32_t>{1, 3, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 18, 27, 30}));
  // Holds only after the whole loop, because 18 rebuilds backup_history in its earlier form and 30
  // then brings it to the final one.
  EXPECT_EQ(schema_snapshot(d), before);
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM connection_tags"), "5");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM user_settings"), "15");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM table_filter_states"), "1");
  EXPECT_EQ(scalar(d, "SELECT COUNT(*) FROM backup_history"), "1");
  EXPECT_EQ(scalar(d, "SELECT config FROM connections"), "{\"mcpExposed\":true}");
}

TEST(MigrationsRerunTest, CascadeRebuildRunsAgainAfterLeftoverScratchTables) {
  Db db = migrated_store();
  sqlite3* d = db.get();
  exec(d, "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
          "VALUES ('c1', 'One', 'sqlite', '{}', 't', 't')");
  exec(d, "INSERT INTO table_filter_states (id, connection_id, database_name, table_name, filters) "
          "VALUES ('f1', 'c1', 'main', 't', '[]')");
  // The scratch tables made below have the wrong columns. The batch must remove them before it
  // copies, since a target with the single column x can't take the rows. The snapshot is taken
  // before they exist, so the comparison also demands that they are gone afterwards.
  const auto before = schema_snapshot(d);
  // An earlier run stopped after creating the scratch tables.
  exec(d, "CREATE TABLE table_filter_states_new (x INTEGER); INSERT INTO table_filter_states_new VALUES (1);"
          "CREATE TABLE backup_history_new (y TEXT)");
  // The later rebuild of backup_history (30) follows, as it does on a store being migrated.
  for (const auto& m : migrations()) {
    if (m.version == 18 || m.version == 30) exec(d, m.sql);
  }
  EXPECT_EQ(schema_snapshot(d), before);
  EXPECT_EQ(scalar(d, "SELECT id FROM table_filter_states"), "f1");
}

// The store's own runner applies the same list: a new in-memory store ends at version 30.
TEST(MigrationsRunnerTest, NewStoreThroughTheRunner) {
  std::ostringstream out;
  auto db = open_app_database(":memory:", out);
  std::vector<std::string> versions;
  db->with_connection([&](SqliteConnection& c) {
    auto st = c.prepare("SELECT version FROM schema_migrations ORDER BY version");
    while (st.step()) versions.push_back(std::to_string(st.column_int(0)));
    // The setting belongs to the connection and not to the database, so it is read on the store's
    // own connection, after the migrations have run.
    auto fk = c.prepare("PRAGMA foreign_keys");
    // Returns from the lambda only; the checks after with_connection still run.
    ASSERT_TRUE(fk.step());
    EXPECT_EQ(fk.column_int(0), 1);
  });
  ASSERT_EQ(versions.size(), 26u);
  EXPECT_EQ(versions.front(), "1");
  EXPECT_EQ(versions.back(), "30");
  EXPECT_NE(out.str().find("\u2713 Migration applied successfully: backup_history_partial_status\n"), std::string::npos);
}

}  // namespace
}  // namespace qv
