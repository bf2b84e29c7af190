// Catalogue operations of the PostgreSQL provider: databases, listings, structure, DDL,
// column metadata and the database switch.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/postgres/pg_bind.hpp"
#include "providers/database/postgres/pg_column_details.hpp"
#include "providers/database/postgres/pg_errors.hpp"
#include "providers/database/postgres/pg_sql.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "providers/database/postgres/provider_internals.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"
#include "support/time.hpp"

namespace qv {

using pg::PgError;
using pg::PgLease;
using pg::PgParams;
using pg::PgResult;

namespace {

// Each value is bound as text in the order given, and that order must match the statement's $1, $2
// and so on. The catalogue statements do not agree on one order: the structure reads take schema
// then name, while table_size and table_properties take name then schema, so check the statement
// before reordering a call.
PgParams text_params(std::initializer_list<std::string_view> values) {
  PgParams p;
  for (std::string_view v : values) p.add(pg::oid::kText, std::string(v));
  return p;
}

// Reads one row's fields by column name; a missing column, NULL or unreadable value is absent.
struct RowView {
  // Held by reference, so a RowView must not outlive the result it reads. The field readers return
  // copies, which is why a temporary such as RowView{r, 0}.text(...) can be used directly.
  const PgResult& r;
  int row;

  // The base of the other readers. A column that the statement does not return reads the same as
  // NULL, so a misspelt column name raises no error and shows up as the caller's default.
  std::optional<std::string> text(const char* column) const {
    int c = r.column_index(column);
    if (c < 0 || r.is_null(row, c)) return std::nullopt;
    return std::string(r.text(row, c));
  }
  // Takes both the short and the long spelling of a boolean. Other text is absent rather than
  // false, so the value_or at the call decides; is_nullable, for instance, falls back to true.
  std::optional<bool> boolean(const char* column) const {
    auto t = text(column);
    if (!t) return std::nullopt;
    if (*t == "t" || *t == "true") return true;
    if (*t == "f" || *t == "false") return false;
    return std::nullopt;
  }
  std::optional<std::int64_t> integer(const char* column) const {
    auto t = text(column);
    if (!t) return std::nullopt;
    try {
      std::size_t used = 0;
      long long v = std::stoll(*t, &used);
      // stoll stops at the first character that is not a digit and still succeeds, so the whole
      // text must have been used: "12.5" gives 12 with 2 of 4 characters read and counts as
      // absent.
      if (used != t->size()) return std::nullopt;
      return v;
    } catch (...) {
      // stoll throws for text without a leading number and for values beyond 64 bits; both are
      // reported as absent.
      return std::nullopt;
    }
  }
  // The value is parsed as a text array, whatever the column's declared type. NULL elements are
  // left out, so the result can be shorter than the array, and an absent or unparsable array gives
  // an empty list.
  std::vector<std::string> list(const char* column) const {
    std::vector<std::string> out;
    auto t = text(column);
    if (!t) return out;
    static const pg::ColumnMeta kMeta = pg::make_column_meta("", 1009, "TEXT[]");
    auto parsed = pg::array_value_to_json(kMeta, *t);
    if (!parsed) return out;
    for (const Json& e : *parsed) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }
};


// Shared by the two single-row reads of database_info, which have no PgError to wrap when the
// statement succeeds but the row count is not one.
AppError no_row_error(ErrorCode code, std::string_view prefix) {
  return make_app_error(code, std::string(prefix) +
                                  "no rows returned by a query that expected to return at least one row");
}

}  // namespace

// ---- databases ----

std::vector<std::string> PostgresProvider::list_databases() {
  PgResult r;
  try {
    r = run_on_pool(pg::kListDatabasesSql, {});
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_001, "Failed to get databases: ", e);
  }
  std::vector<std::string> out;
  for (int i = 0; i < r.rows(); ++i) {
    // A NULL name fails the whole listing instead of being skipped, so the caller does not get a
    // list that is silently short.
    if (r.is_null(i, 0)) {
      throw make_app_error(ErrorCode::SCHEMA_003, "Failed to get database name: unexpected null value");
    }
    out.emplace_back(r.text(i, 0));
  }
  return out;
}

// Two reads make up the answer. Size and encoding can be read from the pool's database by name,
// but pg_tables shows the tables of the connected database alone, so the count may need a
// connection of its own.
DatabaseInfo PostgresProvider::database_info(std::string_view database) {
  PgResult r;
  try {
    r = run_on_pool(pg::kDatabaseInfoSql, text_params({database}));
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_002, "Failed to get database info: ", e);
  }
  // A database that does not exist gives no row and ends here as SCHEMA_002, before a connection
  // to it is tried.
  if (r.rows() != 1) throw no_row_error(ErrorCode::SCHEMA_002, "Failed to get database info: ");
  RowView row{r, 0};
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = row.integer("size").value_or(0);
  info.charset = row.text("encoding").value_or("UTF8");
  // The tables (as the listing names them) outside the system schemas, read in that database.
  std::string count_sql = "SELECT count(*) AS count FROM pg_catalog.pg_tables WHERE schemaname NOT IN (";
  // The last character tells whether a comma is due. With schemas a and b, the text ends in "("
  // first, giving ('a', and then in a quote, giving ('a', 'b'. The closing bracket follows after
  // the loop.
  for (const std::string& schema : pg::system_schemas(shared_->flavour)) {
    count_sql += (count_sql.back() == '(' ? "'" : ", '") + schema + "'";
  }
  count_sql += ")";
  try {
    std::unique_ptr<pg::PgConnection> other =
        other_database_connection(database, ErrorCode::SCHEMA_002, "Failed to get database info: ");
    // A null `other` means the pool already works on this database. Errors in opening the other
    // connection arrive as AppError with the code and prefix passed above, so they go past the
    // PgError handler below without being wrapped twice.
    PgResult counted = other ? other->execute_unnamed(count_sql, {}) : run_on_pool(count_sql, {});
    if (counted.rows() != 1) throw no_row_error(ErrorCode::SCHEMA_002, "Failed to get database info: ");
    info.table_count = RowView{counted, 0}.integer("count").value_or(0);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_002, "Failed to get database info: ", e);
  }
  return info;
}

// PostgreSQL refuses CREATE DATABASE inside a transaction block, so the statement goes as a single
// command on a pooled connection and not on the connection of an open transaction. The text is
// built before the lease is taken, so no connection is held while that is done.
void PostgresProvider::create_database(std::string_view name, const CreateDatabaseOptions& options) {
  std::string sql = pg::create_database_sql(name, options);
  auto pool = require_pool();
  try {
    PgLease lease = pool->acquire();
    lease->command(sql);
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::SCHEMA_005, "Failed to create database: ", e);
  }
}

void PostgresProvider::drop_database(std::string_view name) {
  auto pool = require_pool();
  try {
    PgLease lease = pool->acquire();
    // Identifiers cannot be bound as parameters, hence the quoting. IF EXISTS makes dropping an
    // absent database succeed; PostgreSQL still refuses while other sessions are connected to it,
    // which surfaces as QUERY_001.
    lease->command("DROP DATABASE IF EXISTS " + quote_identifier(SqlDialect::PostgreSql, name));
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::QUERY_001, "Failed to drop database: ", e);
  }
}

void PostgresProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  auto pool = require_pool();
  try {
    PgLease lease = pool->acquire();
    // PostgreSQL does not rename the database a session is connected to, so renaming the one the
    // pool works on comes back as a server error under QUERY_001.
    lease->command("ALTER DATABASE " + quote_identifier(SqlDialect::PostgreSql, old_name) + " RENAME TO " +
                   quote_identifier(SqlDialect::PostgreSql, new_name));
  } catch (const PgError& e) {
    throw pg::wire_error(ErrorCode::QUERY_001, "Failed to rename database: ", e);
  }
}

// The checks and the building of the new pool come first and change no state; the swap at the end
// is the part that takes effect.
void PostgresProvider::switch_database(std::string_view database) {
  // libpq takes connection values as C strings, which end at the first NUL: a name of "a", NUL,
  // "b" would be read as "a" and could open a different database from the one asked for.
  if (database.find('\0') != std::string_view::npos) {
    throw make_app_error(ErrorCode::VALID_001, "Database name must not contain a NUL character");
  }
  if (!connection_url_) throw make_app_error(ErrorCode::CONN_008, "No connection string available");
  // The open transaction lives on the current database; switching under it would split them.
  if (in_transaction()) {
    throw make_app_error(ErrorCode::TX_001,
                         "A transaction is open on this connection; commit or roll it back before "
                         "switching databases");
  }
  std::shared_ptr<pg::PgPool> fresh;
  try {
    // The stored URL is reused with only the database replaced, so host, credentials and options
    // stay those of the original connection. A failure is rethrown as SCHEMA_004 with the database
    // named, and the old pool is still in use.
    fresh = create_pool(*connection_url_, std::string(database));
  } catch (const AppError& e) {
    throw make_app_error(ErrorCode::SCHEMA_004,
                         fmt::format("Failed to switch to database '{}': {}", database, e.message()));
  }
  // The new pool is in place before the old one closes, so a failed switch changes nothing.
  std::shared_ptr<pg::PgPool> old = shared_->pool();
  // The pool sits in the state shared with the forks and the cancel handle, so they move to the
  // new database too. The old pool pointer was read before this call; after it, shared_->pool()
  // would return the new one and the close below would hit the wrong pool.
  shared_->set_pool(fresh);
  database_override_ = std::string(database);
  if (old) old->close();
}

std::optional<std::string> PostgresProvider::current_database() {
  PgResult r;
  try {
    // A PostgreSQL session works on the database it connected to, which its connection knows.
    if (shared_->flavour == pg::Flavour::PostgreSql) return require_pool()->acquire()->database();
    r = run_on_pool("SELECT current_database()", {});
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Failed to get current database: ", e);
  }
  if (r.rows() != 1 || r.is_null(0, 0)) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to extract database name: unexpected null value");
  }
  return std::string(r.text(0, 0));
}

// ---- listings ----

std::vector<TableInfo> PostgresProvider::rows_to_table_infos(const PgResult& r) const {
  // Columns are read by position: name, schema, type, signature. A listing statement must keep
  // that order, since a swapped column would be stored in the wrong field without an error. A NULL
  // name is fatal, whereas a NULL schema becomes "public", a NULL type "TABLE", and a NULL
  // signature stays absent.
  std::vector<TableInfo> out;
  for (int i = 0; i < r.rows(); ++i) {
    if (r.is_null(i, 0)) {
      throw make_app_error(ErrorCode::SCHEMA_007, "Failed to get table name: unexpected null value");
    }
    TableInfo t;
    t.name = std::string(r.text(i, 0));
    t.schema = r.is_null(i, 1) ? std::string("public") : std::string(r.text(i, 1));
    t.type = r.is_null(i, 2) ? std::string("TABLE") : std::string(r.text(i, 2));
    if (!r.is_null(i, 3)) t.signature = std::string(r.text(i, 3));
    // The dereference relies on the schema having been set just above, with "public" standing in
    // for NULL.
    t.is_system = pg::is_system_schema(shared_->flavour, *t.schema);
    out.push_back(std::move(t));
  }
  return out;
}

// A database other than the pool's is listed through a connection of its own to it: each
// database has its own catalogue.
std::vector<TableInfo> PostgresProvider::list_tables(std::string_view database, bool include_system) {
  require_pool();
  std::unique_ptr<pg::PgConnection> other =
      other_database_connection(database, ErrorCode::SCHEMA_006, "Failed to get tables: ");
  PgResult r;
  try {
    const std::string sql = pg::table_listing_sql(include_system, shared_->flavour);
    // The connection is opened for this one listing and closed when `other` goes out of scope, so
    // there is no later call that could reuse a prepared statement on it; the pool's own database
    // goes through run_on_pool.
    r = other ? other->execute_unnamed(sql, {}) : run_on_pool(sql, {});
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_006, "Failed to get tables: ", e);
  }
  return rows_to_table_infos(r);
}

std::vector<TableInfo> PostgresProvider::list_tables_tracked(std::string_view query_id, std::string_view database,
                                                             bool include_system) {
  // Unlike list_tables, this holds the lease itself, because the tracker has to know which
  // connection runs the statement in order to cancel it.
  auto pool = require_pool();
  std::unique_ptr<pg::PgConnection> other =
      other_database_connection(database, ErrorCode::SCHEMA_006, "Failed to get tables: ");
  PgLease lease;
  if (!other) {
    try {
      lease = pool->acquire();
    } catch (const PgError& e) {
      throw pg::wire_error(ErrorCode::CONN_001, "Failed to acquire connection for tracked listing: ", e);
    }
  }
  // Exactly one of the two is set at this point: either the separate connection exists or the
  // lease was taken above.
  pg::PgConnection& conn = other ? *other : *lease;
  // Declared after `other` and `lease`, so it is destroyed before them: the tracking ends while
  // the connection is still held, before it is closed or handed to another user of the pool.
  Tracker tracker(*shared_, query_id, conn);
  PgResult r;
  try {
    const std::string sql = pg::table_listing_sql(include_system, shared_->flavour);
    r = other ? other->execute_unnamed(sql, {}) : conn.execute(sql, {});
  } catch (const PgError& e) {
    // SQLSTATE 57014 means query_canceled, which PostgreSQL also raises when a statement timeout
    // expires. Only together with the tracker's flag is it reported as the user's cancel
    // (QUERY_002); a timeout falls through to SCHEMA_006.
    if (e.sqlstate == "57014" && tracker.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
    throw pg::refined_error(ErrorCode::SCHEMA_006, "Failed to get tables: ", e);
  }
  return rows_to_table_infos(r);
}

std::optional<std::int64_t> PostgresProvider::table_size(std::string_view schema, std::string_view table) {
  std::string s = schema.empty() ? "public" : std::string(schema);
  PgResult r;
  try {
    r = run_on_pool(pg::table_size_sql(shared_->flavour), text_params({table, s}));
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_008, "Failed to get table info: ", e);
  }
  // Absent covers both a table that was not found and a size that came back NULL; a table of size
  // 0 gives 0.
  if (r.rows() == 0) return std::nullopt;
  return RowView{r, 0}.integer("size");
}

std::optional<std::int64_t> PostgresProvider::estimated_row_count(std::string_view schema,
                                                                  std::string_view table) {
  std::string s = schema.empty() ? "public" : std::string(schema);
  PgResult r;
  try {
    r = run_on_pool(pg::kEstimatedCountSql, text_params({table, s}));
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Failed to get estimated count: ", e);
  }
  if (r.rows() == 0) return std::nullopt;
  // PostgreSQL stores -1 as the row estimate of a table that has not yet been vacuumed or
  // analysed. The clamp turns that into 0, and NULL becomes 0 as well, so an absent result means
  // that no row matched the table.
  return std::max<std::int64_t>(0, RowView{r, 0}.integer("estimated_count").value_or(0));
}

std::optional<TableProperties> PostgresProvider::table_properties(std::string_view, std::string_view table) {
  // `table` may carry its schema in front. The parameters are then bound name first, the reverse
  // of table_structure's order.
  auto [schema, name] = split_schema_table(table);
  PgResult r;
  try {
    r = run_on_pool(pg::table_properties_sql(shared_->flavour), text_params({name, schema}));
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Failed to get table properties: ", e);
  }
  if (r.rows() == 0) return std::nullopt;
  RowView row{r, 0};
  TableProperties p;
  p.owner = row.text("owner");
  p.tablespace = row.text("tablespace");
  p.comment = row.text("comment");
  // The count stays absent when it cannot be read, and a negative estimate is shown as 0, in line
  // with estimated_row_count.
  if (auto n = row.integer("row_count")) p.row_count = std::max<std::int64_t>(0, *n);
  p.data_size = row.integer("data_size");
  return p;
}

// ---- structure and DDL ----

namespace {

// Turns the rows of the structure-columns statement into column records, for table_structure and,
// as JSON, for structure_columns. Fields are looked up by name, so columns a flavour's statement
// lacks fall back to the defaults here.
std::vector<StructureColumn> read_structure_columns(const PgResult& r) {
  std::vector<StructureColumn> columns;
  for (int i = 0; i < r.rows(); ++i) {
    RowView row{r, i};
    StructureColumn c;
    // PostgreSQL keeps a generation expression in the same catalogue as ordinary defaults, so
    // column_default can hold either. This flag decides which field it fills, and the two are
    // never both set; otherwise a generated column would appear to have a default that can be
    // overwritten.
    c.is_generated = row.boolean("is_generated").value_or(false);
    if (c.is_generated) {
      c.generation_expression = row.text("column_default");
      auto kind = row.text("generated_kind").value_or("");
      if (kind == "v") c.generated_kind = "VIRTUAL";
      if (kind == "s") c.generated_kind = "STORED";
    } else {
      c.default_value = row.text("column_default");
    }
    std::string identity = row.text("identity").value_or("");
    // The catalogue marks GENERATED ALWAYS with "a" and BY DEFAULT with "d". An empty or absent
    // value means the column is not an identity column.
    c.is_identity = identity == "a" || identity == "d";
    if (c.is_identity) {
      c.identity_generation = identity == "a" ? "ALWAYS" : "BY DEFAULT";
      auto start = row.integer("seq_start"), inc = row.integer("seq_increment"), mn = row.integer("seq_min"),
           mx = row.integer("seq_max"), cache = row.integer("seq_cache");
      auto cycle = row.boolean("seq_cycle");
      auto type = row.text("seq_data_type");
      // The options text needs all seven sequence facts. If one is missing, the options are left
      // absent and the column is still marked as an identity with its ALWAYS or BY DEFAULT mode.
      if (start && inc && mn && mx && cache && cycle && type) {
        c.identity_options = pg::identity_options_text(pg::SequenceFacts{*start, *inc, *mn, *mx, *cache, *cycle, *type});
      }
    }
    c.name = row.text("column_name").value_or("");
    c.data_type = row.text("full_type").value_or("");
    c.nullable = row.boolean("is_nullable").value_or(true);
    c.is_primary_key = row.boolean("is_primary_key").value_or(false);
    c.is_unique = row.boolean("is_unique").value_or(false);
    c.is_indexed = row.boolean("is_indexed").value_or(false);
    c.is_foreign_key = row.boolean("is_foreign_key").value_or(false);
    c.comment = row.text("column_comment");
    c.collation = row.text("collation_name");
    c.ordinal_position = static_cast<std::int32_t>(static_cast<std::int16_t>(row.integer("ordinal_position").value_or(0)));
    columns.push_back(std::move(c));
  }
  return columns;
}

}  // namespace

Json PostgresProvider::structure_columns(const PgResult& r) const {
  Json columns = Json::array();
  for (const StructureColumn& c : read_structure_columns(r)) columns.push_back(to_json(c));
  return columns;
}

// Collects the parts of a relation one statement at a time, skipping those a flavour does not
// offer, and hands them to make_table_structure. A failing statement ends the whole read; a part
// that is skipped stays an empty list.
TableStructure PostgresProvider::table_structure(std::string_view database, std::string_view table) {
  auto pool = require_pool();
  auto [schema, name] = split_schema_table(table);
  const pg::Flavour flavour = shared_->flavour;
  PgParams params = text_params({schema, name});
  // The fetches run one after another on one pooled connection, so a structure read never
  // holds more than one connection of the pool.
  PgLease lease;
  // The connection is taken on the first call, inside the try, so a failure to get one is reported
  // with that fetch's message. Later calls reuse it. Each statement run through here is given the
  // same two parameters, schema as $1 and name as $2.
  auto fetch = [&](const std::string& sql, std::string_view message) -> PgResult {
    try {
      if (!lease) lease = pool->acquire();
      return lease->execute(sql, params);
    } catch (const PgError& e) {
      throw pg::refined_error(ErrorCode::QUERY_001, message, e);
    }
  };
  RelationalStructure rs;
  rs.columns = read_structure_columns(fetch(pg::structure_columns_sql(flavour), "Failed to fetch structure columns: "));
  // Redshift has no indexes in the PostgreSQL sense, so its list stays empty.
  if (flavour != pg::Flavour::Redshift) {
    PgResult r = fetch(pg::kStructureIndexesSql, "Failed to fetch structure indexes: ");
    for (int i = 0; i < r.rows(); ++i) {
      RowView row{r, i};
      StructureIndex ix;
      ix.name = row.text("index_name").value_or("");
      ix.columns = row.list("column_names");
      ix.is_unique = row.boolean("is_unique").value_or(false);
      ix.is_primary = row.boolean("is_primary").value_or(false);
      ix.index_type = row.text("index_type").value_or("btree");
      ix.condition = row.text("condition");
      // Clamped because the stored estimate can be -1, meaning not yet known; an unreadable value
      // leaves the cardinality absent.
      if (auto card = row.integer("cardinality")) ix.cardinality = std::max<std::int64_t>(0, *card);
      ix.definition = row.text("index_def");
      ix.plainly_inlineable = row.boolean("plainly_inlineable").value_or(true);
      rs.indexes.push_back(std::move(ix));
    }
  }
  {
    // Read for all three flavours, with the statement chosen by flavour. NO ACTION is the SQL
    // default for both rules, so it stands in where the catalogue gives none.
    PgResult r = fetch(pg::structure_foreign_keys_sql(flavour), "Failed to fetch foreign keys: ");
    for (int i = 0; i < r.rows(); ++i) {
      RowView row{r, i};
      StructureForeignKey fk;
      fk.name = row.text("constraint_name").value_or("");
      fk.columns = row.list("columns");
      fk.referenced_table = row.text("referenced_table").value_or("");
      fk.referenced_columns = row.list("referenced_columns");
      fk.on_delete = row.text("on_delete").value_or("NO ACTION");
      fk.on_update = row.text("on_update").value_or("NO ACTION");
      fk.definition = row.text("definition");
      fk.referenced_schema = row.text("referenced_schema");
      rs.foreign_keys.push_back(std::move(fk));
    }
  }
  // Triggers are read on PostgreSQL itself only; for CockroachDB and Redshift the list is left
  // empty.
  if (flavour == pg::Flavour::PostgreSql) {
    PgResult r = fetch(pg::kStructureTriggersSql, "Failed to fetch triggers: ");
    for (int i = 0; i < r.rows(); ++i) {
      RowView row{r, i};
      rs.triggers.push_back(StructureTrigger{row.text("trigger_name").value_or(""), row.text("event").value_or(""),
                                             row.text("timing").value_or(""), row.text("definition").value_or(""),
                                             row.boolean("enabled").value_or(true)});
    }
  }
  // Redshift does not support CHECK constraints, so the statement is not sent there.
  if (flavour != pg::Flavour::Redshift) {
    PgResult r = fetch(pg::kStructureChecksSql, "Failed to fetch check constraints: ");
    for (int i = 0; i < r.rows(); ++i) {
      RowView row{r, i};
      rs.check_constraints.push_back(CheckConstraint{row.text("constraint_name").value_or(""),
                                                     row.text("expression").value_or(""), row.list("columns")});
    }
  }
  PgResult kind = fetch(pg::kRelationKindSql, "Failed to fetch relation kind: ");
  // Must come before table_properties, which takes a connection from the pool for itself. With the
  // lease still held, a pool limited to one connection would be waiting for the connection kept
  // here. The fetched `kind` stays readable, because a libpq result does not depend on its
  // connection.
  lease.release();
  rs.table_properties = table_properties(database, table);
  // No row, or a NULL kind, is treated as an ordinary table.
  std::string relkind = kind.rows() > 0 ? RowView{kind, 0}.text("relkind").value_or("r") : "r";
  // "r" is an ordinary table and "p" a partitioned one. Other kinds, such as views (v),
  // materialized views (m) and foreign tables (f), are not offered for editing.
  rs.is_editable = relkind == "r" || relkind == "p";
  return make_table_structure(rs);
}

std::string PostgresProvider::table_ddl(std::string_view database, std::string_view table) {
  auto pool = require_pool();
  // The structure read has returned its connection by the time it ends, so the reads below again
  // use one connection at a time. They are separate statements without a common transaction, so a
  // change made to the table in between can show in one part and not in another.
  TableStructure structure = table_structure(database, table);
  auto [schema, name] = split_schema_table(table);
  PgParams params = text_params({schema, name});
  PgResult kind;
  try {
    kind = run_on_pool(pg::kRelationKindSql, params);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Failed to fetch relation kind: ", e);
  }
  // Starts as an ordinary table without a view definition and is replaced when the catalogue
  // returns a row; the DDL generator gets both values.
  std::string relkind = "r";
  std::optional<std::string> view_def;
  if (kind.rows() > 0) {
    relkind = RowView{kind, 0}.text("relkind").value_or("r");
    view_def = RowView{kind, 0}.text("view_def");
  }
  // Stays absent when the table has no primary key. The constraint's name and definition are read
  // separately here because the generator takes them next to the structure's column flags.
  std::optional<pg::PrimaryKeyConstraint> pk;
  try {
    PgResult r = run_on_pool(pg::kPrimaryKeyConstraintSql, params);
    if (r.rows() > 0) {
      pk = pg::PrimaryKeyConstraint{RowView{r, 0}.text("constraint_name").value_or(""),
                                    RowView{r, 0}.text("definition").value_or("")};
    }
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::QUERY_001, "Failed to fetch primary key constraint: ", e);
  }
  if (structure.kind != TableStructureKind::Relational) {
    throw make_app_error(ErrorCode::RES_003, "DDL generation only supported for relational tables");
  }
  return pg::generate_postgres_ddl(schema, name, relkind, view_def, pk, structure.data);
}

// CockroachDB is asked with a SHOW CREATE statement, the other flavours through a catalogue query
// with bound parameters. Both paths fill `definitions`, and the shared end of the method reports
// an empty list as not found or joins the texts.
std::string PostgresProvider::routine_ddl(std::string_view, std::string_view routine_name,
                                          std::string_view routine_type,
                                          std::optional<std::string_view> signature) {
  auto pool = require_pool();
  auto [schema, name] = pg::split_routine_name(routine_name);
  std::vector<std::string> definitions;
  if (shared_->flavour == pg::Flavour::CockroachDb) {
    // Anything other than "procedure", in any letter case, is looked up as a function.
    const bool procedure = ascii_iequals(routine_type, "procedure");
    std::optional<std::string> args;
    try {
      if (signature) {
        // Only an argument list the catalogue returns for this routine goes into the statement.
        PgResult sigs = run_on_pool(pg::kRoutineSignaturesSql,
                                    text_params({name, schema, procedure ? "p" : "f"}));
        // The comparison is exact, spacing included: a signature "int,text" does not match a
        // catalogue entry "int, text" and ends in the not-found error below. That error is an
        // AppError, so the PgError handler does not rewrap it.
        for (int i = 0; i < sigs.rows(); ++i) {
          if (!sigs.is_null(i, 0) && sigs.text(i, 0) == *signature) args = std::string(sigs.text(i, 0));
        }
        if (!args) {
          throw make_app_error(ErrorCode::QUERY_001, fmt::format("Routine overload '{}({})' not found in "
                                                                 "schema '{}'", name, *signature, schema));
        }
      }
      // Taken after the signature lookup, whose pooled connection is back by now, so the two steps
      // do not hold two connections together.
      PgLease lease = pool->acquire();
      PgResult r = lease->execute_unnamed(
          pg::crdb_show_create_sql(procedure ? "PROCEDURE" : "FUNCTION", schema, name, args), {});
      for (int i = 0; i < r.rows(); ++i) {
        RowView row{r, i};
        auto text = row.text("create_statement");
        // When no column called create_statement has a value, the second column of the row is
        // used; if that is missing or NULL too, the read fails rather than returning an incomplete
        // set of definitions.
        if (!text && r.columns() > 1 && !r.is_null(i, 1)) text = std::string(r.text(i, 1));
        if (!text) {
          throw make_app_error(ErrorCode::QUERY_001, "Failed to read routine definition: unexpected null value");
        }
        definitions.push_back(*text);
      }
    } catch (const PgError& e) {
      throw pg::refined_error(ErrorCode::QUERY_001, "Failed to get routine DDL: ", e);
    }
  } else {
    // The number of parameters has to match the statement: routine_definition_sql is told whether
    // a signature is given, and the signature is then bound as $3. Without one, the lookup goes by
    // name and schema, which overloads can share.
    PgParams params = signature ? text_params({name, schema, *signature}) : text_params({name, schema});
    PgResult r;
    try {
      r = run_on_pool(pg::routine_definition_sql(signature.has_value()), params);
    } catch (const PgError& e) {
      throw pg::wire_error(ErrorCode::QUERY_001, "Failed to get routine DDL: ", e);
    }
    // A NULL definition is kept as an empty text, so the routine still counts as found.
    for (int i = 0; i < r.rows(); ++i) definitions.push_back(RowView{r, i}.text("definition").value_or(""));
  }
  if (definitions.empty()) {
    throw make_app_error(ErrorCode::QUERY_001, fmt::format("Routine '{}' not found in schema '{}'", name, schema));
  }
  std::string out;
  // Several overloads are separated by a blank line: texts A and B become A, an empty line, B. A
  // single definition is returned unchanged.
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += definitions[i];
  }
  return out;
}

// ---- columns and schema objects ----

std::vector<bool> PostgresProvider::result_columns_where(std::string_view sql, std::string_view condition) {
  // An empty vector means "not known" and is different from a vector of false values, which says
  // that no column matched.
  if (shared_->flavour != pg::Flavour::PostgreSql) return {};
  try {
    Source src = acquire_source();
    src.acquire();
    // The statement is described to learn which table OID and column number each result column
    // comes from. The lookup further down uses the same connection.
    const auto origins = src.conn().result_origins(sql);
    std::string tables;
    for (const auto& [table, column] : origins) {
      // An expression such as a + 1 has table 0, and system columns have negative numbers. Both
      // are left out of the lookup but keep their position in the result, where they stay false.
      if (table == 0 || column <= 0) continue;
      if (!tables.empty()) tables += ',';
      tables += std::to_string(table);
    }
    std::vector<bool> out(origins.size(), false);
    if (tables.empty()) return out;
    PgParams p;
    // Type 0 leaves the parameter's type to the server, which takes it from the $1::oid[] cast.
    // Origins (16384, 1), (0, 0) and (16384, 2) give "{16384,16384}"; the repeated OID makes no
    // difference to ANY.
    p.add(0, "{" + tables + "}");
    // `condition` is inserted as SQL text, not bound, so it has to be a fixed text from the code,
    // as it is in the two callers below.
    const PgResult found = src.conn().catalogue(
        "SELECT attrelid::int8, attnum::int4 FROM pg_catalog.pg_attribute WHERE attrelid = ANY($1::oid[]) AND " +
            std::string(condition),
        p);
    for (int r = 0; r < found.rows(); ++r) {
      const auto table = static_cast<std::uint32_t>(std::stoull(std::string(found.text(r, 0))));
      const int column = std::stoi(std::string(found.text(r, 1)));
      // The loop does not stop at the first match, since one table column can appear several
      // times: for SELECT id, id both positions are marked.
      for (std::size_t i = 0; i < origins.size(); ++i) {
        if (origins[i].first == table && origins[i].second == column) out[i] = true;
      }
    }
    return out;
  } catch (const PgError&) {
    // A statement the server cannot describe is no error for the callers; they get the "not known"
    // answer.
    return {};
  }
}

std::vector<bool> PostgresProvider::generated_result_columns(std::string_view sql) {
  // PostgreSQL leaves attgenerated empty for ordinary columns, so any other value marks a
  // generated one.
  return result_columns_where(sql, "attgenerated <> ''");
}

bool PostgresProvider::reads_identity_always_column(std::string_view sql) {
  const std::vector<bool> identity = result_columns_where(sql, "attidentity = 'a'");
  // An empty answer also ends in false, so false means either that no such column is read or that
  // it could not be determined.
  return std::find(identity.begin(), identity.end(), true) != identity.end();
}

std::vector<TableColumnInfo> PostgresProvider::table_columns(std::string_view database, std::string_view schema,
                                                             std::string_view table) {
  std::string s = schema.empty() ? std::string("public") : std::string(schema);
  std::string t(table);
  // The table name is split only when no schema is passed. With schema "s" and table "a.b", the
  // name stays "a.b", so a dot inside a table name is kept.
  if (schema.empty()) std::tie(s, t) = split_schema_table(table);
  PgResult r;
  try {
    r = run_on_pool(pg::table_columns_sql(shared_->flavour), text_params({database, t, s}));
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_010, "Failed to fetch columns: ", e);
  }
  std::vector<TableColumnInfo> out;
  for (int i = 0; i < r.rows(); ++i) {
    RowView row{r, i};
    auto name = row.text("column_name");
    auto type = row.text("full_type");
    // A column without a name or type fails the listing; the remaining fields have defaults or may
    // stay absent.
    if (!name || !type) throw make_app_error(ErrorCode::SYS_003, "unexpected null value in column listing");
    TableColumnInfo c;
    c.name = *name;
    c.type = *type;
    c.base_type = row.text("base_type");
    c.nullable = row.boolean("is_nullable").value_or(true);
    c.default_value = row.text("column_default");
    c.is_primary_key = row.boolean("is_primary_key").value_or(false);
    c.is_unique = row.boolean("is_unique").value_or(false);
    out.push_back(std::move(c));
  }
  return out;
}

// Reads tables, columns, constraints and foreign keys in four statements for the whole database
// and joins them in memory by schema and name, so the number of round trips does not grow with the
// number of tables.
std::vector<Json> PostgresProvider::list_tables_detailed(std::string_view database) {
  PgParams db = text_params({database});
  PgResult tables, columns, constraints, fks;
  try {
    tables = run_on_pool(pg::kDetailedTablesSql, db);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_009, "Failed to fetch tables: ", e);
  }
  try {
    columns = run_on_pool(pg::kDetailedColumnsSql, db);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch Postgres columns: ", e);
  }
  try {
    constraints = run_on_pool(pg::kDetailedConstraintsSql, db);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch Postgres constraints: ", e);
  }
  // Names are joined at a NUL, the one character no name may hold: "p"."q.x" and "p.q"."x" stay
  // two tables.
  auto key2 = [](const std::string& a, const std::string& b) { return a + '\0' + b; };
  // Three names are joined by applying key2 twice, which gives schema, table and column or
  // constraint, each separated by a NUL.
  auto key3 = [&](const std::string& a, const std::string& b, const std::string& c) { return key2(key2(a, b), c); };
  std::unordered_set<std::string> pk_cols, fk_cols, unique_cols;
  // Columns per unique or primary-key constraint: a column is unique on its own only when its
  // constraint has no other column.
  std::unordered_map<std::string, std::vector<std::string>> unique_constraints;
  for (int i = 0; i < constraints.rows(); ++i) {
    RowView row{constraints, i};
    auto type = row.text("constraint_type");
    if (!type) continue;
    std::string k = key3(row.text("table_schema").value_or(""), row.text("table_name").value_or(""),
                         row.text("column_name").value_or(""));
    if (*type == "PRIMARY KEY") pk_cols.insert(k);
    if (*type == "FOREIGN KEY") fk_cols.insert(k);
    if (*type == "PRIMARY KEY" || *type == "UNIQUE") {
      // Keyed by schema and table as well as by constraint name, because PostgreSQL lets two
      // tables carry a constraint of the same name; by name alone their columns would be counted
      // together.
      unique_constraints[key3(row.text("table_schema").value_or(""), row.text("table_name").value_or(""),
                              row.text("constraint_name").value_or(""))]
          .push_back(k);
    }
  }
  for (auto& [constraint, cols] : unique_constraints) {
    // A primary key on (a, b) collects two entries, so neither column is marked unique, whereas
    // UNIQUE (email) collects one and marks email.
    if (cols.size() == 1) unique_cols.insert(cols.front());
  }
  std::unordered_map<std::string, Json> columns_by_table;
  for (int i = 0; i < columns.rows(); ++i) {
    RowView row{columns, i};
    std::string schema = row.text("table_schema").value_or("public");
    auto table = row.text("table_name");
    auto column = row.text("column_name");
    auto type = row.text("full_type");
    if (!table || !column || !type) throw make_app_error(ErrorCode::SYS_003, "unexpected null value in column listing");
    std::string k = key3(schema, *table, *column);
    Json c = Json::object();
    c["name"] = *column;
    c["type"] = *type;
    c["nullable"] = row.boolean("is_nullable").value_or(true);
    c["isPrimaryKey"] = pk_cols.count(k) != 0;
    c["isForeignKey"] = fk_cols.count(k) != 0;
    c["isUnique"] = unique_cols.count(k) != 0;
    if (auto d = row.text("column_default")) c["defaultValue"] = *d;
    if (auto cm = row.text("column_comment")) c["comment"] = *cm;
    if (auto pos = row.integer("ordinal_position")) c["position"] = static_cast<std::int32_t>(*pos);
    auto& list = columns_by_table[key2(schema, *table)];
    // The map creates a null value on the first access for a table; it is made an array before the
    // first column goes in. Columns keep the order in which the statement returns them.
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(c));
  }
  try {
    fks = run_on_pool(pg::kDetailedForeignKeysSql, db);
  } catch (const PgError& e) {
    throw pg::refined_error(ErrorCode::SCHEMA_010, "Failed to batch-fetch Postgres foreign keys: ", e);
  }
  std::unordered_map<std::string, Json> fks_by_table;
  for (int i = 0; i < fks.rows(); ++i) {
    RowView row{fks, i};
    // A NULL schema becomes "public" here, for the columns and for the tables alike; the three
    // must agree, or a table would not find its lists.
    std::string k = key2(row.text("table_schema").value_or("public"), row.text("table_name").value_or(""));
    Json fk = Json::object();
    fk["columns"] = row.list("columns");
    fk["referencedTable"] = row.text("referenced_table").value_or("");
    fk["referencedColumns"] = row.list("referenced_columns");
    fk["name"] = row.text("constraint_name").value_or("");
    auto& list = fks_by_table[k];
    if (list.is_null()) list = Json::array();
    list.push_back(std::move(fk));
  }
  std::vector<Json> out;
  for (int i = 0; i < tables.rows(); ++i) {
    RowView row{tables, i};
    auto name = row.text("table_name");
    auto kind = row.text("table_type");
    if (!name || !kind) throw make_app_error(ErrorCode::SYS_003, "unexpected null value in table listing");
    auto schema = row.text("table_schema");
    std::string k = key2(schema.value_or("public"), *name);
    Json t = Json::object();
    t["name"] = *name;
    if (schema) t["schema"] = *schema;
    // Matches any type containing VIEW, so "VIEW" and "MATERIALIZED VIEW" both become "view",
    // while "BASE TABLE" becomes "table". The search is case-sensitive.
    t["type"] = kind->find("VIEW") != std::string::npos ? "view" : "table";
    auto cit = columns_by_table.find(k);
    // The list is moved out of the map, which relies on each schema and name pair coming up once
    // in the table listing. A table without entries gets an empty array, so the key is present on
    // every table object.
    t["columns"] = cit != columns_by_table.end() ? std::move(cit->second) : Json::array();
    auto fit = fks_by_table.find(k);
    t["foreignKeys"] = fit != fks_by_table.end() ? std::move(fit->second) : Json::array();
    if (auto c = row.text("table_comment")) t["comment"] = *c;
    out.push_back(std::move(t));
  }
  return out;
}

SchemaObjects PostgresProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  // Tables are the one required part: an error here leaves the method, while the three lists below
  // can fail without affecting the rest.
  objects.tables = list_tables_detailed(database);
  PgParams db = text_params({database});
  // Each optional list is left out on its own failure.
  auto read = [&](bool& listed, const char* sql, auto&& make) {
    // The flag passed as `listed` tells an empty list from one that could not be read: it is set
    // to true only after all rows were converted, and rows gathered before a failure are dropped.
    std::vector<Json> out;
    try {
      PgResult r = run_on_pool(sql, db);
      for (int i = 0; i < r.rows(); ++i) out.push_back(make(RowView{r, i}));
      listed = true;
    } catch (const std::exception&) {
      out.clear();
      listed = false;
    }
    return out;
  };
  objects.views = read(objects.has_views, pg::kSchemaViewsSql, [](const RowView& row) {
    Json v = Json::object();
    v["name"] = row.text("view_name").value_or("");
    if (auto s = row.text("schema_name")) v["schema"] = *s;
    v["type"] = "view";
    // Views get empty columns and foreignKeys arrays so that they have the same shape as the table
    // objects.
    v["columns"] = Json::array();
    v["foreignKeys"] = Json::array();
    return v;
  });
  objects.functions = read(objects.has_functions, pg::kSchemaFunctionsSql, [](const RowView& row) {
    Json f = Json::object();
    f["name"] = row.text("function_name").value_or("");
    if (auto s = row.text("schema_name")) f["schema"] = *s;
    if (auto rt = row.text("return_type")) f["returnType"] = *rt;
    return f;
  });
  objects.procedures = read(objects.has_procedures, pg::kSchemaProceduresSql, [](const RowView& row) {
    Json p = Json::object();
    p["name"] = row.text("procedure_name").value_or("");
    if (auto s = row.text("schema_name")) p["schema"] = *s;
    return p;
  });
  return objects;
}

// ---- column metadata for the registry ----

MetadataAnswer<std::string> PostgresProvider::primary_key_columns(std::string_view database,
                                                                 std::string_view table) {
  auto [schema, name] = split_schema_table(table);
  PgResult r;
  try {
    Source src = acquire_source();
    src.acquire();
    r = src.conn().execute(pg::primary_key_columns_sql(shared_->flavour), text_params({database, name, schema}));
  } catch (const PgError& e) {
    // 42501 is insufficient_privilege. A role that may not read the catalogue gets "unavailable"
    // instead of an error, which keeps it apart from a table that was not found.
    if (e.sqlstate == "42501") return MetadataAnswer<std::string>::unavailable();
    throw pg::refined_error(ErrorCode::QUERY_001,
                            fmt::format("primary-key lookup failed for table {}: ", table), e);
  }
  if (r.rows() == 0) return MetadataAnswer<std::string>::not_found();
  std::vector<std::string> names;
  bool hidden = false;
  for (int i = 0; i < r.rows(); ++i) {
    RowView row{r, i};
    auto n = row.text("name");
    // A row with a NULL name adds no key column but still counts as an answer, so a result of only
    // such rows ends as an empty list and not as not_found.
    if (!n) continue;
    hidden = hidden || row.boolean("hidden").value_or(false);
    names.push_back(*n);
  }
  // One hidden column empties the whole list: for a key of a hidden "region" and a visible "id",
  // returning just "id" would present part of the key as if it identified a row.
  if (hidden) names.clear();
  return MetadataAnswer<std::string>::list(std::move(names));
}

// Reads the columns first, then in a second statement the labels of the enum types found among
// them, and builds one descriptor per column from both.
MetadataAnswer<TableColumnDescriptor> PostgresProvider::load_column_descriptors(std::string_view database,
                                                                               std::string_view table) {
  auto [schema, name] = split_schema_table(table);
  PgResult r;
  try {
    Source src = acquire_source();
    src.acquire();
    r = src.conn().execute(pg::column_descriptors_sql(shared_->flavour), text_params({database, name, schema}));
  } catch (const PgError& e) {
    if (e.sqlstate == "42501") return MetadataAnswer<TableColumnDescriptor>::unavailable();
    throw pg::refined_error(ErrorCode::QUERY_001,
                            fmt::format("column descriptor load failed for table {}: ", table), e);
  }
  if (r.rows() == 0) return MetadataAnswer<TableColumnDescriptor>::not_found();
  std::vector<std::uint32_t> enum_oids;
  for (int i = 0; i < r.rows(); ++i) {
    RowView row{r, i};
    if (row.text("type_type").value_or("") == "e") {
      enum_oids.push_back(static_cast<std::uint32_t>(row.integer("oid").value_or(0)));
    }
  }
  std::unordered_map<std::uint32_t, std::vector<std::string>> labels;
  // Skipped when no column has an enum type. Type OIDs 16400 and 16410 are sent as the array text
  // "{16400,16410}".
  if (!enum_oids.empty()) {
    std::string list = "{";
    for (std::size_t i = 0; i < enum_oids.size(); ++i) list += (i ? "," : "") + std::to_string(enum_oids[i]);
    list += "}";
    PgParams p;
    p.add(pg::oid::kOidArray, list);
    try {
      Source src = acquire_source();
      src.acquire();
      PgResult lr = src.conn().execute(pg::kEnumLabelsSql, p);
      for (int i = 0; i < lr.rows(); ++i) {
        RowView row{lr, i};
        labels[static_cast<std::uint32_t>(row.integer("enumtypid").value_or(0))].push_back(
            row.text("enumlabel").value_or(""));
      }
    } catch (const std::exception&) {
      // Labels are an extra: if they cannot be read, the columns are still returned, with
      // enum_values left empty. Labels gathered before the failure are dropped, so no enum shows a
      // partial set.
      labels.clear();
    }
  }
  std::vector<TableColumnDescriptor> out;
  for (int i = 0; i < r.rows(); ++i) {
    RowView row{r, i};
    auto type_oid = static_cast<std::uint32_t>(row.integer("oid").value_or(0));
    std::string raw_name = row.text("type_name").value_or("");
    std::string typtype = row.text("type_type").value_or("b");
    // The letters are PostgreSQL's pg_type.typtype codes. A letter not listed here stays Base, and
    // its editability then depends on whether the type OID is well known.
    TypeStructure structure = TypeStructure::Base;
    if (typtype == "e") structure = TypeStructure::Enum;
    if (typtype == "d") structure = TypeStructure::Domain;
    if (typtype == "c") structure = TypeStructure::Composite;
    if (typtype == "r") structure = TypeStructure::Range;
    if (typtype == "p") structure = TypeStructure::Pseudo;
    std::uint32_t base_oid = 0;
    if (structure == TypeStructure::Domain) base_oid = static_cast<std::uint32_t>(row.integer("base_oid").value_or(0));
    // A domain is judged by the type beneath it: for a domain with OID 16500 over int4 (OID 23),
    // the lookup uses 23, so the column gets the integer kind. Without a base OID the domain's own
    // is tried.
    std::uint32_t lookup = structure == TypeStructure::Domain && base_oid != 0 ? base_oid : type_oid;
    auto kind = pg::well_known_kind(lookup);
    bool nullable = row.boolean("nullable").value_or(true);

    TableColumnDescriptor d;
    d.descriptor.name = row.text("name").value_or("");
    // The name comes from the catalogue if there is one, then from the built-in list, and last
    // from the OID itself, as in "oid_16500", so the type is not left blank.
    if (!raw_name.empty()) {
      d.descriptor.type = raw_name;
    } else if (auto wk = pg::well_known_name(type_oid)) {
      d.descriptor.type = std::string(*wk);
    } else {
      d.descriptor.type = "oid_" + std::to_string(type_oid);
    }
    // Types without a known kind are handled as strings; the switch below limits how they may be
    // edited.
    d.descriptor.kind = ColumnType{false, kind.value_or(PrimitiveKind::String)};
    switch (structure) {
      case TypeStructure::Base:
        // An unknown plain type is read-only, while a domain over an unknown type is degraded.
        // Enums are native even though their OIDs are assigned per database and cannot be in a
        // built-in list.
        d.descriptor.editability = pg::well_known_kind(type_oid) ? Editability::Native : Editability::Readonly;
        break;
      case TypeStructure::Enum: d.descriptor.editability = Editability::Native; break;
      case TypeStructure::Domain:
        d.descriptor.editability = kind ? Editability::Native : Editability::Degraded;
        break;
      case TypeStructure::Composite:
      case TypeStructure::Range: d.descriptor.editability = Editability::Degraded; break;
      case TypeStructure::Pseudo: d.descriptor.editability = Editability::Readonly; break;
    }
    d.descriptor.nullable = nullable;
    auto details = std::make_shared<PostgresColumnDetails>();
    details->type_structure = structure;
    details->nullable = nullable;
    details->type_oid = type_oid;
    details->base_oid = base_oid;
    if (structure == TypeStructure::Domain) details->base_type_name = row.text("base_name").value_or("");
    details->native_type_name = raw_name;
    if (structure == TypeStructure::Enum) {
      // A missing entry means the labels were not loaded or the type has none; enum_values then
      // keeps its initial state.
      auto it = labels.find(type_oid);
      if (it != labels.end()) details->enum_values = it->second;
    }
    d.details = std::move(details);
    out.push_back(std::move(d));
  }
  return MetadataAnswer<TableColumnDescriptor>::list(std::move(out));
}

// ---- texts ----

DatabaseInfoQueries PostgresProvider::overview_queries() const {
  // The flavour is not consulted here: CockroachDB and Redshift get the PostgreSQL dialect's
  // statements as well, and the same holds for columns_query and normalize_columns below.
  return database_info_queries(SqlDialect::PostgreSql);
}

DescribeStatement PostgresProvider::describe_table_statement(std::string_view database,
                                                             std::string_view table) const {
  return DescribeStatement{fmt::format("SHOW FULL COLUMNS, INDEXES, FOREIGN KEYS FROM `{}`.`{}`", database, table),
                           fmt::format("-- TABLE INFO: {}", table)};
}

std::optional<std::string> PostgresProvider::columns_query(std::string_view schema, std::string_view table) const {
  return columns_query_sql(SqlDialect::PostgreSql, schema, table);
}

std::vector<ColumnDescriptor> PostgresProvider::normalize_columns(const std::vector<ResultRow>& rows) const {
  return normalize_column_info(SqlDialect::PostgreSql, rows);
}

}  // namespace qv
