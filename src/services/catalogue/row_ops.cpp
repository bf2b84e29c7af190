/*
 * Builds and runs the paged reads, inserts, updates and deletes of table rows in the connection's
 * SQL dialect. A command resolves its connection and database, takes column names in the table's
 * own spelling, builds a statement with placeholders, turns shown texts back into the values they
 * stand for, and runs it. On engines with relational keys, updates and deletes must name a whole
 * key of the table, and where transactions exist they run in one of their own, rolled back when
 * more than one row changed. Parameters are kept in the order of their placeholders in the SQL. A
 * cell edit on such engines ends in the same update path as a row edit.
 */
#include "services/catalogue/row_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <tuple>

#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/database/bytes_cell.hpp"
#include "domain/database/database_provider.hpp"
#include "providers/database/common/statement_builders.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "services/catalogue/catalogue_calls.hpp"
#include "services/queries/query_json.hpp"
#include "services/queries/query_service.hpp"
#include "services/database/transaction_watch.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// Null is not taken as an empty list: anything but an array is refused, and the items are read one
// by one in their order.
template <typename R>
std::vector<R> read_record_list(const Json& value) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<R> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(strict::read_value<R>(item));
  return out;
}

// The separator goes in once out holds text, so a leading empty part gets none after it; the SQL
// fragments joined here have text of their own.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// An empty name means that no database was given; it becomes nullopt so that the table name is
// built without a qualifier rather than with an empty one.
std::optional<std::string_view> container_of(std::string_view database) {
  if (database.empty()) return std::nullopt;
  return database;
}

// The match is exact, so "like" in small letters is refused. The operator is later put into the
// SQL as it stands, neither quoted nor bound, so page_condition relies on this test having been
// made first.
bool is_filter_operator(std::string_view op) {
  static constexpr std::array<std::string_view, 12> kOperators{
      "=", "!=", ">", "<", ">=", "<=", "LIKE", "NOT LIKE", "IN", "NOT IN", "IS NULL", "IS NOT NULL"};
  return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end();
}

// The condition of one filter, binding its values; none when the filter is dropped.
std::optional<std::string> page_condition(SqlDialect dialect, const FilterCondition& filter,
                                          std::vector<QueryParamInput>& params) {
  // The column is quoted for the dialect, while the operator is used as given. The two null tests
  // return here because they need no value and bind none.
  const std::string column = quote_identifier(dialect, filter.column);
  if (filter.op == "IS NULL" || filter.op == "IS NOT NULL") return column + " " + filter.op;
  // In SQL a comparison with NULL is not true for any row, so a filter without a value is left out
  // instead of emptying the page. Nothing has been bound at this point, which keeps the
  // placeholder numbers unbroken.
  if (!filter.value || filter.value->is_null()) return std::nullopt;
  const Json& value = *filter.value;
  // The value is pushed first, so size() - 1 is its zero-based index. The list is shared by the
  // page's filters: if the first filter bound two values, the next one's value gets index 2.
  auto bind = [&](Json v) {
    params.push_back(QueryParamInput{filter.column, std::move(v)});
    return placeholder_sql(dialect, params.size() - 1);
  };
  if (filter.op == "IN" || filter.op == "NOT IN") {
    std::vector<Json> items = in_list_values(value);
    // An empty list would give "IN ()", which many engines reject as a syntax error; the filter is
    // dropped, for NOT IN as well.
    if (items.empty()) return std::nullopt;
    std::vector<std::string> placeholders;
    placeholders.reserve(items.size());
    for (Json& item : items) placeholders.push_back(bind(std::move(item)));
    return column + " " + filter.op + " (" + join(placeholders, ", ") + ")";
  }
  if (filter.op == "LIKE" || filter.op == "NOT LIKE") {
    Json pattern = value;
    // A text without a percent sign becomes a contains search: "abc" is bound as "%abc%". One that
    // has a percent sign is the caller's own pattern, so "abc%" stays a prefix search. Values that
    // are not texts are bound unchanged.
    if (value.is_string() && value.get_ref<const std::string&>().find('%') == std::string::npos) {
      pattern = "%" + value.get<std::string>() + "%";
    }
    return like_condition_sql(dialect, column, filter.op == "NOT LIKE", bind(std::move(pattern)));
  }
  // What is left are the six comparisons, each with a single bound value.
  return column + " " + filter.op + " " + bind(value);
}

std::string key_names(const std::vector<std::string>& columns) { return join(columns, ", "); }

std::vector<std::string> entry_columns(const RowEntries& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// Compares two column lists as sets of names with their counts: the copies are sorted, so (b, a)
// equals (a, b), but (a, a) does not equal (a). Letter case matters here, which is why the callers
// bring key names into the table's spelling beforehand.
bool same_columns(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// The database name the provider's catalogue reads expect for the table.
std::string catalogue_database(DatabaseProvider& provider, SqlDialect dialect, std::string_view database) {
  // For PostgreSQL the session's own database is used whatever name came in, as a session there
  // reads the catalogue of the one it is connected to. Elsewhere an empty name falls back to the
  // current database, except for SQLite, where it is passed on empty.
  if (dialect == SqlDialect::PostgreSql || (database.empty() && dialect != SqlDialect::Sqlite)) {
    return provider.current_database().value_or("");
  }
  return std::string(database);
}

// Collects the column lists of the primary and unique indexes from the structure's JSON. Entries
// of an unexpected shape are passed over, so they reduce the keys on offer instead of failing the
// edit.
std::vector<std::vector<std::string>> unique_indexes(const TableStructure& structure) {
  std::vector<std::vector<std::string>> out;
  const Json& data = structure.data;
  if (!data.is_object() || !data.contains("indexes") || !data["indexes"].is_array()) return out;
  for (const Json& index : data["indexes"]) {
    if (!index.is_object()) continue;
    // A flag that is missing or not a boolean counts as false.
    auto flag = [&index](const char* key) { return index.contains(key) && index[key].is_boolean() && index[key].get<bool>(); };
    if (!flag("isUnique") && !flag("isPrimary")) continue;
    // A partial index is unique only among the rows it covers.
    if (index.contains("condition") && !index["condition"].is_null()) continue;
    if (!index.contains("columns") || !index["columns"].is_array() || index["columns"].empty()) continue;
    std::vector<std::string> columns;
    bool plain = true;
    for (const Json& c : index["columns"]) {
      // An entry that is no plain column name rules out the whole index. Keeping only the rest
      // would claim too much: an index over (a, some expression) says nothing of whether a alone
      // is unique.
      if (!c.is_string()) {
        plain = false;
        break;
      }
      columns.push_back(c.get<std::string>());
    }
    if (plain) out.push_back(std::move(columns));
  }
  return out;
}

// The statement's affected-row count; null where the server reported none.
Json affected_rows(const QueryResult& result) {
  const std::optional<std::uint64_t> count = affected_count(result);
  return count ? Json(*count) : Json(nullptr);
}

// A SQL Server "schema.table" as the row commands name it; a bracketed name is one table name.
std::pair<std::string, std::string> mssql_schema_table(const std::string& table) {
  // "dbo.orders" gives the schema dbo and the table orders, split at the first dot; "[a.b]" stays
  // whole, with an empty schema.
  if (const std::size_t dot = table.find('.'); dot != std::string::npos && table.find('[') == std::string::npos) {
    return {table.substr(0, dot), table.substr(dot + 1)};
  }
  return {"", table};
}

// The table's column names: the registry's descriptors (cached, or read afresh with `fresh`),
// else the engine's column listing; none when neither knows the table (the statement then
// reports what the engine says).
std::optional<std::vector<std::string>> known_table_columns(AppServices& services, const std::string& connection_id,
                                                            SqlDialect dialect, const std::string& database,
                                                            const std::string& table, bool fresh) {
  std::vector<std::string> names;
  ColumnRegistry& registry = *services.column_registry;
  registry.ensure_registry_entry(connection_id, services.pool);
  TableMetadata metadata = registry.descriptors_for_table(connection_id, database, table, nullptr, fresh);
  for (const auto& entry : *metadata.descriptors) names.push_back(entry.first);
  // An empty descriptor list does not prove that the table has no columns, so the engine is asked
  // directly next.
  if (!names.empty()) return names;
  // An AppError in this listing only means that the columns are unknown, and callers then go on
  // without their check. Errors of the registry calls above are outside the try and reach the
  // caller.
  try {
    ProviderHandle provider = services.pool->get_provider(connection_id);
    ProviderGuard guard = provider->lock();
    const std::string db = catalogue_database(*guard, dialect, database);
    std::string schema;
    std::string name = table;
    if (dialect == SqlDialect::PostgreSql) std::tie(schema, name) = split_schema_table(table);
    if (dialect == SqlDialect::SqlServer) std::tie(schema, name) = mssql_schema_table(table);
    for (TableColumnInfo& column : guard->table_columns(db, schema, name)) names.push_back(std::move(column.name));
  } catch (const AppError&) {
    return std::nullopt;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// VALID_002 for a filter or sort key on a column the table does not have: SQLite would read
// such a quoted name as a text literal and answer rows the filter does not select.
void check_page_columns(AppServices& services, const std::string& connection_id, SqlDialect dialect,
                        const std::string& database, const std::string& table, const PageRequest& request) {
  // A plain page names no columns, so it costs no catalogue lookup here.
  if (request.filters.empty() && request.sorts.empty()) return;
  std::optional<std::vector<std::string>> columns =
      known_table_columns(services, connection_id, dialect, database, table, false);
  // Unknown columns are no ground for a refusal; the statement goes ahead and the engine judges
  // the names.
  if (!columns) return;
  // SQLite and MySQL match column names without regard to ASCII letter case.
  const bool fold = dialect == SqlDialect::Sqlite || dialect == SqlDialect::MySql;
  auto exists = [&](const std::string& name) {
    return std::any_of(columns->begin(), columns->end(), [&](const std::string& c) {
      return fold ? ascii_iequals(c, name) : c == name;
    });
  };
  auto all_exist = [&] {
    return std::all_of(request.filters.begin(), request.filters.end(),
                       [&](const FilterCondition& f) { return exists(f.column); }) &&
           std::all_of(request.sorts.begin(), request.sorts.end(),
                       [&](const SortCondition& sort) { return exists(sort.column); });
  };
  // A column added since the descriptors were cached is looked for afresh before refusing.
  if (!all_exist()) {
    // The helper lambdas hold columns by reference, so the loops below test against this fresh
    // list.
    columns = known_table_columns(services, connection_id, dialect, database, table, true);
    if (!columns) return;
  }
  // When all names exist, these loops pass without effect. Otherwise they name the first one
  // missing, filters before sort keys.
  for (const FilterCondition& f : request.filters) {
    if (!exists(f.column)) {
      throw make_app_error(ErrorCode::VALID_002,
                           fmt::format("Filter column '{}' does not exist in table {}", f.column, table));
    }
  }
  for (const SortCondition& sort : request.sorts) {
    if (!exists(sort.column)) {
      throw make_app_error(ErrorCode::VALID_002,
                           fmt::format("Sort column '{}' does not exist in table {}", sort.column, table));
    }
  }
}

// MySQL, SQL Server and SQLite match column names without regard to ASCII letter case: a name
// given in other letters is taken in the table's own spelling, under which its type is known.
void use_table_spelling(AppServices& services, const std::string& connection_id, SqlDialect dialect,
                        const std::string& database, const std::string& table, const std::vector<std::string*>& names) {
  // In the other dialects the names stay exactly as given, because letter case may tell two
  // columns apart there.
  if (dialect != SqlDialect::MySql && dialect != SqlDialect::SqlServer && dialect != SqlDialect::Sqlite) return;
  if (names.empty()) return;
  std::optional<std::vector<std::string>> columns =
      known_table_columns(services, connection_id, dialect, database, table, false);
  if (!columns) return;
  // An exact match wins over one that differs in case, even when the latter comes first: with the
  // columns "Id" and "id", the name "id" finds the second. Without an exact match the first folded
  // one is taken; null means that there is neither.
  auto spelled = [&](const std::string& name) -> const std::string* {
    const std::string* folded = nullptr;
    for (const std::string& c : *columns) {
      if (c == name) return &c;
      if (folded == nullptr && ascii_iequals(c, name)) folded = &c;
    }
    return folded;
  };
  // A column added since the descriptors were cached is looked for afresh.
  if (std::any_of(names.begin(), names.end(), [&](const std::string* n) { return spelled(*n) == nullptr; })) {
    columns = known_table_columns(services, connection_id, dialect, database, table, true);
    if (!columns) return;
  }
  // The names are overwritten in place, in the caller's own entries or filters. One that is still
  // not found is left as it was, for the engine to report.
  for (std::string* name : names) {
    if (const std::string* own = spelled(*name)) *name = *own;
  }
}

// The pointers lead into the lists passed in, which must not grow, shrink or move until the names
// have been used.
std::vector<std::string*> entry_names(std::initializer_list<RowEntries*> lists) {
  std::vector<std::string*> out;
  for (RowEntries* entries : lists) {
    for (auto& entry : *entries) out.push_back(&entry.first);
  }
  return out;
}

// Whether a SQLite declared type gives its column BLOB affinity by naming a blob type (BLOB,
// LONGBLOB, BLOB(16)); SQLite's affinity rules look for INT, CHAR, CLOB and TEXT first.
bool declares_blob(std::string_view declared) {
  const std::string upper = ascii_upper(declared);
  auto has = [&](std::string_view part) { return upper.find(part) != std::string::npos; };
  // These parts are tested before BLOB because they decide the affinity first: a type declared as
  // "TEXTBLOB" contains BLOB but has text affinity, so the answer is false.
  if (has("INT") || has("CHAR") || has("CLOB") || has("TEXT")) return false;
  return has("BLOB");
}

// The declared types of a SQLite table's columns; none when the engine cannot list them (the
// statement then reports what the engine says of the table).
std::optional<std::vector<TableColumnInfo>> sqlite_columns(AppServices& services, const std::string& connection_id,
                                                           const std::string& database, const std::string& table) {
  // Only an AppError turns into "no columns"; the provider stays locked for the one listing and is
  // released on return.
  try {
    ProviderHandle provider = services.pool->get_provider(connection_id);
    ProviderGuard guard = provider->lock();
    return guard->table_columns(database, "", table);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Finds a column by name without regard to ASCII letter case and takes the first match. The
// pointer leads into columns, so it is valid only while that vector lives unchanged; null means no
// such column.
const TableColumnInfo* find_column(const std::vector<TableColumnInfo>& columns, std::string_view name) {
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const TableColumnInfo& c) { return ascii_iequals(c.name, name); });
  return it == columns.end() ? nullptr : &*it;
}

// SQLite shows a blob cell in Base64: a canonical Base64 text for a column declared as a blob type
// binds as the bytes it stands for. Other texts there stay texts (such a column may hold texts),
// as do texts for columns of other or of no declared type.
// The infinity a REAL cell is shown as ("Infinity", "-Infinity"), or none.
std::optional<double> shown_infinity(const std::string& text) {
  // Only these two spellings count; "inf" or "infinity" stays an ordinary text.
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// Also: an infinity as it is shown, for a column of a numeric affinity, binds as the REAL it was
// (the word would stay a text there).
void bind_blob_texts(const std::vector<TableColumnInfo>& columns, std::vector<QueryParamInput>& params) {
  for (QueryParamInput& p : params) {
    // Only a text can be the shown form of something else; numbers, booleans and nulls are bound
    // as they came.
    if (!p.value.is_string()) continue;
    const TableColumnInfo* column = find_column(columns, p.name);
    if (column == nullptr) continue;
    if (auto inf = shown_infinity(p.value.get_ref<const std::string&>())) {
      // In a column declared REAL, "Infinity" becomes the number. In one of text or blob affinity
      // the word may be the stored text itself, so it is left alone.
      const SqliteAffinity affinity = sqlite_affinity(column->type);
      if (affinity != SqliteAffinity::Text && affinity != SqliteAffinity::Blob) p.value = *inf;
      // This also skips the Base64 test, which the word could pass, being eight letters of that
      // alphabet. In a blob column it therefore stays a text.
      continue;
    }
    if (!declares_blob(column->type)) continue;
    // "YWJj" in a BLOB column binds as the three bytes of abc, while "not base64!" does not decode
    // and stays a text.
    if (std::optional<std::string> bytes = base64_decode_canonical(p.value.get_ref<const std::string&>())) {
      p.value = bytes_cell(*bytes);
    }
  }
}

// A SQL Server date-time text as it is shown (nine fraction digits, in 100 ns units for time,
// datetime2 and datetimeoffset; datetime's 1/300 s ticks written out) in the form the server reads
// back as the same value: at most seven digits, three for datetime.
std::string mssql_datetime_text(std::string text, std::string_view type) {
  // Works on the text alone: it finds the fraction after the first dot, shortens it to what the
  // type can read, and carries over whatever follows. A text without a dot needs no change.
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return text;
  // end stops at the first character that is no digit, so an offset behind the fraction is kept:
  // in "12:00:00.123456700 +02:00" it points at the space.
  std::size_t end = dot + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::size_t digits = end - dot - 1;
  if (type == "datetime") {
    // Only nine digits are the shown form of a datetime; a fraction of another length was not
    // written by the display and is left as it is.
    if (digits != 9) return text;
    // Ticks are n/300 s: .003333333 is the tick .003 names; the largest, .996666667, rounds to .997.
    std::string ms = text.substr(dot + 1, 3);
    // dot + 4 is the fourth fraction digit, which decides the rounding to three. For .006666667
    // the digits 006 are followed by a 6 and become 007; for .003333333 the next digit is 3, so
    // 003 stays.
    if (text[dot + 4] >= '5') {
      int v = std::stoi(ms) + 1;
      // Rounding past .999 would have to carry into the seconds, so such a text is returned
      // unchanged. The shown ticks end at .996666667 and do not get this far.
      if (v > 999) return text;
      ms = fmt::format("{:03}", v);
    }
    return text.substr(0, dot + 1) + ms + text.substr(end);
  }
  // dot + 8 is the eighth fraction digit. In ".123456700" only zeros follow the seventh, so it is
  // cut to ".1234567". In ".123456789" cutting would change the value, so the whole text goes to
  // the server, which then decides.
  if (digits <= 7 || text.find_first_not_of('0', dot + 8) < end) return text;
  return text.substr(0, dot + 8) + text.substr(end);
}

// SQL Server shows binary cells in Base64 and date-times with nine fraction digits: those texts for
// a column of such a type go back as the bytes and the instant they were read from.
void bind_mssql_shown_texts(const std::vector<TableColumnInfo>& columns, std::vector<QueryParamInput>& params) {
  for (QueryParamInput& p : params) {
    if (!p.value.is_string()) continue;
    const TableColumnInfo* column = find_column(columns, p.name);
    if (column == nullptr) continue;
    const std::string type = ascii_lower(column->type);
    // A reference into p.value itself: the branches below may assign to p.value only from a copy,
    // which the decoded bytes and the by-value parameter of mssql_datetime_text both are.
    const std::string& text = p.value.get_ref<const std::string&>();
    if (type == "binary" || type == "varbinary" || type == "image") {
      // A text that is not canonical Base64 is bound as the text it is.
      if (std::optional<std::string> bytes = base64_decode_canonical(text)) p.value = bytes_cell(*bytes);
    } else if (type == "time" || type == "datetime2" || type == "datetimeoffset" || type == "datetime") {
      p.value = mssql_datetime_text(text, type);
    }
  }
}

// Loads the column types and rewrites the values in place. Parameter names serve as the column
// names by which the types are found. The SQL is untouched: the count and order of the
// placeholders stay the same. Dialects other than SQLite and SQL Server are left alone.
void bind_blob_texts(AppServices& services, const std::string& connection_id, SqlDialect dialect,
                     const std::string& database, const std::string& table, std::vector<QueryParamInput>& params) {
  if (dialect != SqlDialect::Sqlite && dialect != SqlDialect::SqlServer) return;
  // Without a text among the parameters there is nothing to convert, and the catalogue read is
  // saved.
  if (std::none_of(params.begin(), params.end(), [](const QueryParamInput& p) { return p.value.is_string(); })) return;
  if (dialect == SqlDialect::Sqlite) {
    // If the columns cannot be listed, the parameters stay as they came.
    if (auto columns = sqlite_columns(services, connection_id, database, table)) bind_blob_texts(*columns, params);
    return;
  }
  const auto [schema, name] = mssql_schema_table(table);
  try {
    ProviderHandle provider = services.pool->get_provider(connection_id);
    ProviderGuard guard = provider->lock();
    bind_mssql_shown_texts(guard->table_columns(database, schema, name), params);
  } catch (const AppError&) {
    // the statement reports what the engine says of the table
  }
}

// The values a SQLite cell shown as this text may hold: the text, the blob its Base64 stands for,
// the integer its digits write.
std::vector<Json> shown_as(const std::string& text) {
  // The text itself is the first candidate; the others are added only where the text has that
  // form, and one text may have several. A plain word that fits none yields just itself.
  std::vector<Json> out{Json(text)};
  if (auto inf = shown_infinity(text)) out.emplace_back(*inf);
  if (std::optional<std::string> bytes = base64_decode_canonical(text)) out.push_back(bytes_cell(*bytes));
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must write back to the very same text: "42" adds the integer 42, but "042" and "-0"
  // do not, as they would come back as "42" and "0". Digits beyond 64 bits give an error code and
  // add nothing.
  if (ec == std::errc() && end == text.data() + text.size() && std::to_string(n) == text) out.emplace_back(n);
  return out;
}

// A SQLite update in which a text keeps the cell when it is the cell's own shown form: a blob, an
// integer, an infinity and a text all show as texts in a column of any type (SQLite stores any
// class in any column), so a row written back as it was read changes none of them.
RowStatement sqlite_update_statement(std::string_view database, std::string_view table, const RowEntries& data,
                                     const RowEntries& key, const std::vector<TableColumnInfo>& columns) {
  // Called for its checks, which throw on empty data or an empty key; its SQL and its parameters
  // are both replaced at the end.
  RowStatement out = build_update_statement(SqlDialect::Sqlite, database, table, data, key);
  std::vector<std::string> assignments;
  std::vector<QueryParamInput> params;
  for (const auto& [name, value] : data) {
    const std::string column = quote_identifier(SqlDialect::Sqlite, name);
    const TableColumnInfo* info = find_column(columns, name);
    // True when the table's listing knows the column; only then are the shown forms of its cell
    // tried.
    const bool mixed = info != nullptr;
    // A list of one, since bind_blob_texts works on lists. It holds the value to store if the cell
    // turns out to differ, already converted for the column's declared type.
    std::vector<QueryParamInput> written{QueryParamInput{name, value}};
    bind_blob_texts(columns, written);
    // A text of bytes that are not UTF-8 is shown in their Base64: written back unchanged, it
    // keeps the cell.
    std::optional<std::string> text_bytes;
    if (value.is_string()) {
      text_bytes = base64_decode_canonical(value.get_ref<const std::string&>());
      // Bytes that are valid UTF-8 would have been shown as the text they spell, not in Base64, so
      // they are ruled out as this kind of cell.
      if (text_bytes && is_valid_utf8(*text_bytes)) text_bytes.reset();
    }
    // A number, boolean or null is no shown form of another value and is assigned plainly, as is a
    // text for an unlisted column, unless it may stand for bytes that are not UTF-8.
    if ((!mixed || !value.is_string()) && !text_bytes) {
      assignments.push_back(column + " = ?");
      params.push_back(std::move(written.front()));
      continue;
    }
    std::vector<Json> candidates = mixed ? shown_as(value.get<std::string>()) : std::vector<Json>{};
    if (text_bytes) candidates.push_back(text_bytes_cell(*text_bytes));
    std::vector<std::string> same;
    for (Json& candidate : candidates) {
      // SQLite's IS answers true or false even when the cell is NULL, where = would answer NULL. A
      // fragment and its parameter are added together, so the question marks and the values stay
      // in step.
      same.push_back(column + " IS ?");
      params.push_back(QueryParamInput{name, std::move(candidate)});
    }
    // Writing the text "42" to column c gives: c = CASE WHEN c IS ? OR c IS ? THEN c ELSE ? END,
    // with the text "42", the integer 42 and then the value to store. A cell that already holds
    // either of the first two keeps its own value and class; any other takes the third.
    assignments.push_back(column + " = CASE WHEN " + join(same, " OR ") + " THEN " + column + " ELSE ? END");
    // The ELSE value goes in after the candidates because plain question marks take their values
    // from left to right.
    params.push_back(std::move(written.front()));
  }
  // The key values are converted in the same way, but kept apart until the SET list is complete,
  // as WHERE comes after it in the text.
  std::vector<QueryParamInput> key_params;
  for (const auto& [name, value] : key) key_params.push_back(QueryParamInput{name, value});
  bind_blob_texts(columns, key_params);
  std::vector<std::string> conditions;
  // The key is compared with =, so a null key value would match no row here.
  for (const auto& [name, value] : key) conditions.push_back(quote_identifier(SqlDialect::Sqlite, name) + " = ?");
  out.sql = "UPDATE " + qualified_table_name(SqlDialect::Sqlite, container_of(database), table) + " SET " +
            join(assignments, ", ") + " WHERE " + join(conditions, " AND ");
  // Appended last, after the SET parameters, matching the place of WHERE in the statement.
  for (QueryParamInput& p : key_params) params.push_back(std::move(p));
  out.params = std::move(params);
  return out;
}

}  // namespace

std::vector<FilterCondition> read_filter_conditions(const Json& value) {
  return read_record_list<FilterCondition>(value);
}

std::vector<SortCondition> read_sort_conditions(const Json& value) { return read_record_list<SortCondition>(value); }

// Turns a JSON object into name and value pairs in the object's iteration order. Anything else,
// null included, gives an empty list, which the edit commands then refuse as missing data or a
// missing key.
RowEntries row_map_entries(const Json& object) {
  RowEntries out;
  if (!object.is_object()) return out;
  out.reserve(object.size());
  for (const auto& [key, value] : object.items()) out.emplace_back(key, value);
  return out;
}

// A value that is not an object gives no parameters rather than an error.
std::vector<QueryParamInput> params_from_object(const Json& object) {
  std::vector<QueryParamInput> out;
  for (auto& [name, value] : row_map_entries(object)) out.push_back(QueryParamInput{std::move(name), std::move(value)});
  return out;
}

// Writes one "column = placeholder" text per parameter. offset is the number of parameters that
// stand before these in the statement: with offset 2, the first placeholder here gets index 2.
std::vector<std::string> column_placeholder_list(const std::vector<QueryParamInput>& params, SqlDialect dialect,
                                                 std::size_t offset) {
  std::vector<std::string> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    out.push_back(fmt::format("{} = {}", quote_identifier(dialect, params[i].name), placeholder_sql(dialect, offset + i)));
  }
  return out;
}

// Makes the same kind of fragments from entries, and serves both a SET list and, with a later
// start, a WHERE list. Null values get an ordinary placeholder too, which is fine for an
// assignment but selects no row in a condition.
std::vector<std::string> assignment_list(SqlDialect dialect, const RowEntries& entries, std::size_t start) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out.push_back(quote_identifier(dialect, entries[i].first) + " = " + placeholder_sql(dialect, start + i));
  }
  return out;
}

// ---- paging ----

RowStatement build_page_statement(DatabaseType type, std::string_view database, std::string_view table,
                                  const PageRequest& request) {
  // Pages count from 1. The request is checked in full before any SQL is put together; a missing
  // page or size is allowed and gets its default further down.
  if (request.page && *request.page < 1) {
    throw make_app_error(ErrorCode::VALID_002, fmt::format("page must be 1 or more, got {}", *request.page));
  }
  // Zero is allowed and gives an empty page.
  if (request.page_size && *request.page_size < 0) {
    throw make_app_error(ErrorCode::VALID_002,
                         fmt::format("pageSize must not be negative, got {}", *request.page_size));
  }
  // Every operator is checked, even that of a filter which page_condition would drop for want of a
  // value.
  for (const FilterCondition& f : request.filters) {
    if (!is_filter_operator(f.op)) {
      throw make_app_error(ErrorCode::VALID_002, fmt::format("Unsupported filter operator: {}", f.op));
    }
  }
  for (const SortCondition& s : request.sorts) {
    // The direction also goes into the SQL as it was given, so only these two words pass, in any
    // letter case; "DESC NULLS LAST" is refused.
    if (!ascii_iequals(s.direction, "ASC") && !ascii_iequals(s.direction, "DESC")) {
      throw make_app_error(ErrorCode::VALID_002, fmt::format("Invalid sort direction: {}", s.direction));
    }
  }
  const EngineInfo& engine = engine_for(type);
  const SqlDialect dialect = engine.sql_dialect;
  const std::int64_t limit = request.page_size.value_or(100);
  // Page 3 with a size of 50 gives (3 - 1) * 50 = 100 rows to skip; without a page number the
  // offset is 0. The page is widened to 64 bits before the arithmetic.
  const std::int64_t offset = request.page ? (static_cast<std::int64_t>(*request.page) - 1) * limit : 0;

  RowStatement out;
  std::vector<std::string> conditions;
  for (const FilterCondition& f : request.filters) {
    // A dropped filter has bound nothing, so out.params holds exactly the values whose
    // placeholders stand in the conditions.
    if (auto condition = page_condition(dialect, f, out.params)) conditions.push_back(std::move(*condition));
  }
  std::vector<std::string> keys;
  keys.reserve(request.sorts.size());
  for (const SortCondition& s : request.sorts) keys.push_back(quote_identifier(dialect, s.column) + " " + s.direction);

  const bool top_or_fetch = engine.paging == PageSyntax::TopOrOffsetFetch;
  // FETCH NEXT 0 ROWS is refused there; TOP (0) gives the empty page.
  out.sql = top_or_fetch && limit == 0 ? "SELECT TOP (0) * FROM " : "SELECT * FROM ";
  out.sql += qualified_table_name(dialect, container_of(database), table);
  if (!conditions.empty()) out.sql += " WHERE " + join(conditions, " AND ");
  if (!keys.empty()) {
    // This syntax takes OFFSET and FETCH only after an ORDER BY. The constant sort key satisfies
    // that without choosing an order, so the rows of such pages come in no fixed order. The empty
    // page needs neither clause.
    out.sql += " ORDER BY " + join(keys, ", ");
  } else if (top_or_fetch && limit != 0) {
    out.sql += " ORDER BY (SELECT NULL)";
  }
  if (top_or_fetch) {
    // Left out when the limit is 0, since TOP (0) is already in the statement and the two cannot
    // stand in one query.
    if (limit != 0) out.sql += fmt::format(" OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  } else if (engine.paging == PageSyntax::OffsetFetch) {
    // Here the clause stands without an ORDER BY, so none is added when the request has no sort
    // keys.
    out.sql += fmt::format(" OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  } else {
    out.sql += fmt::format(" LIMIT {} OFFSET {}", limit, offset);
  }
  return out;
}

// ---- row edits ----

RowStatement build_insert_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const RowEntries& data) {
  // Without columns the statement would have an empty column list and an empty VALUES list.
  if (data.empty()) throw make_app_error(ErrorCode::VALID_001, "No data provided for insertion");
  RowStatement out;
  std::vector<std::string> columns;
  std::vector<std::string> placeholders;
  // One index drives all three lists, so column, placeholder and parameter number i belong
  // together.
  for (std::size_t i = 0; i < data.size(); ++i) {
    columns.push_back(quote_identifier(dialect, data[i].first));
    placeholders.push_back(placeholder_sql(dialect, i));
    out.params.push_back(QueryParamInput{data[i].first, data[i].second});
  }
  out.sql = "INSERT INTO " + qualified_table_name(dialect, container_of(database), table) + " (" +
            join(columns, ", ") + ") VALUES (" + join(placeholders, ", ") + ")";
  return out;
}

// Builds the general form of the update, which the engines other than SQLite run. It does not
// check that the key is one of the table's; that is left to check_row_key.
RowStatement build_update_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const RowEntries& data, const RowEntries& key) {
  if (data.empty()) throw make_app_error(ErrorCode::VALID_001, "No data provided for update");
  // Without key columns no condition would be left to limit the update to a row.
  if (key.empty()) throw make_app_error(ErrorCode::VALID_001, "No primary key provided for update");
  RowStatement out;
  // SET uses the placeholders from 0 and WHERE goes on at data.size(): with two data columns and
  // one key column, the indexes are 0 and 1, then 2.
  out.sql = "UPDATE " + qualified_table_name(dialect, container_of(database), table) + " SET " +
            join(assignment_list(dialect, data, 0), ", ") + " WHERE " +
            join(assignment_list(dialect, key, data.size()), " AND ");
  // Data before key, the order in which the placeholders were numbered above.
  for (const auto& [column, value] : data) out.params.push_back(QueryParamInput{column, value});
  for (const auto& [column, value] : key) out.params.push_back(QueryParamInput{column, value});
  return out;
}

RowStatement build_delete_statement(SqlDialect dialect, std::string_view database, std::string_view table,
                                    const RowEntries& key) {
  // A deletion without a key would have no condition to pick its row, so it is refused before any
  // text is built.
  if (key.empty()) throw make_app_error(ErrorCode::VALID_001, "No primary key provided for deletion");
  RowStatement out;
  // Filled before the SQL, because the conditions are written from this same list, numbered from
  // 0.
  for (const auto& [column, value] : key) out.params.push_back(QueryParamInput{column, value});
  out.sql = fmt::format("DELETE FROM {} WHERE {}", qualified_table_name(dialect, container_of(database), table),
                        join(column_placeholder_list(out.params, dialect, 0), " AND "));
  return out;
}

// The columns must be exactly the primary key or exactly one unique key, in any order. With the
// primary key (a, b), neither (a) nor (a, b, c) is accepted: a part may match several rows, and a
// longer list is not looked into. No columns are no key.
bool is_table_key(const TableKeys& keys, const std::vector<std::string>& columns) {
  if (columns.empty()) return false;
  if (!keys.primary.empty() && same_columns(keys.primary, columns)) return true;
  return std::any_of(keys.unique.begin(), keys.unique.end(),
                     [&](const std::vector<std::string>& u) { return same_columns(u, columns); });
}

// Prefers a primary key of one column, then the first unique key of one column. A primary key of
// two columns does not end the search, so a table with the key (a, b) and a unique index on c
// gives c. Unique keys are found only if they were loaded.
std::optional<std::string> single_column_key(const TableKeys& keys) {
  if (keys.primary.size() == 1) return keys.primary.front();
  for (const auto& u : keys.unique) {
    if (u.size() == 1) return u.front();
  }
  return std::nullopt;
}

// Throws unless the entries name a whole key with no null in it. The unique keys must have been
// loaded by then if the primary key does not match, or an edit by a unique key would be refused.
void check_row_key(const TableKeys& keys, std::string_view table, const RowEntries& key) {
  if (keys.primary.empty() && keys.unique.empty()) {
    throw make_app_error(ErrorCode::VALID_001,
                         fmt::format("Table {} has no primary key or unique key; its rows cannot be addressed "
                                     "one at a time",
                                     table));
  }
  const std::vector<std::string> columns = entry_columns(key);
  if (!is_table_key(keys, columns)) {
    // front() is valid here: with an empty primary key, the first check has made sure that there
    // is a unique one.
    const std::string expected = keys.primary.empty() ? key_names(keys.unique.front()) : key_names(keys.primary);
    throw make_app_error(ErrorCode::VALID_001,
                         fmt::format("The key columns ({}) are not a key of table {} (its key: {})",
                                     key_names(columns), table, expected));
  }
  // A condition "column = NULL" selects nothing, and many engines let a unique index hold several
  // nulls, so a null cannot point to one row.
  for (const auto& [column, value] : key) {
    if (value.is_null()) {
      throw make_app_error(ErrorCode::VALID_001,
                           fmt::format("Key column {} is null; a null key does not identify a row", column));
    }
  }
}

bool has_relational_keys(DatabaseType type) { return engine_for(type).relational_keys; }

// Reads the table's keys under the provider's lock. The unique keys need a second catalogue read,
// the table's structure, so callers ask without them first and come back only when the primary key
// does not serve.
TableKeys load_table_keys(const AppServices& services, const std::string& connection_id, SqlDialect dialect,
                          std::string_view database, std::string_view table, bool with_unique) {
  ProviderHandle provider = services.pool->get_provider(connection_id);
  TableKeys keys;
  try {
    // The guard belongs to the try block, so the provider is unlocked again before a catch below
    // probes the connection.
    ProviderGuard guard = provider->lock();
    const std::string db = catalogue_database(*guard, dialect, database);
    MetadataAnswer<std::string> primary = guard->primary_key_columns(db, table);
    if (primary.form == MetadataForm::NotFound) {
      throw make_app_error(ErrorCode::RES_001, fmt::format("Table not found: {}", table));
    }
    // Any other form of answer leaves the primary key empty, which means the table has none to
    // offer.
    if (primary.form == MetadataForm::List) keys.primary = std::move(primary.items);
    if (with_unique) keys.unique = unique_indexes(guard->table_structure(db, table));
  } catch (const AppError& error) {
    // A missing table says nothing about the state of the connection, so this error goes on
    // without a probe; other errors pass through the liveness rule.
    if (error.is(ErrorCode::RES_001)) throw;
    throw probe_after_failure(*services.pool, connection_id, error);
  }
  return keys;
}

// ---- runs ----

ExecuteOptions row_statement_options(const RowStatement& statement, std::optional<QueryTableContext> context,
                                     std::optional<std::string> tab_id) {
  ExecuteOptions options;
  // The parameters are copied here, so changes made to the statement's values after this call do
  // not reach the run.
  options.params = statement.params;
  options.table_context = std::move(context);
  options.tab_id = std::move(tab_id);
  // These statements are built by the program from an edit or a page request, and stay out of the
  // query history.
  options.save_to_history = false;
  return options;
}

QueryResult run_row_statement(AppServices& services, const std::string& connection_id, const RowStatement& statement,
                              const ExecuteOptions& options) {
  return services.queries->run_guarded_statement(connection_id, statement.sql, options);
}

// Runs one change in a transaction of its own and keeps it only if at most one row was affected.
// In order: take the connection's key lock, begin, claim the session under a fresh owner id, run
// the statement as that session, commit or roll back, release the session. The key lock is taken
// before the provider's lock and is held until the function returns.
QueryResult run_single_row_statement(AppServices& services, const std::string& connection_id,
                                     const RowStatement& statement, const ExecuteOptions& options) {
  ConnectionPool& pool = *services.pool;
  ColumnRegistry& registry = *services.column_registry;
  ProviderHandle provider = pool.get_provider(connection_id);
  bool transactions = false;
  {
    // The provider's lock is held in short blocks like this one and let go before the statement
    // runs.
    ProviderGuard guard = provider->lock();
    transactions = guard->supports_transactions();
  }
  // Nothing to roll back with: the count is the engine's answer.
  if (!transactions) return run_row_statement(services, connection_id, statement, options);
  // Holding the connection's key lock keeps every other statement and session begin out until
  // the change is committed or rolled back.
  auto key_lock = pool.key_locks().get_key_lock(connection_id);
  std::lock_guard connection_lock(*key_lock);
  {
    ProviderGuard guard = provider->lock();
    // A transaction that is already open belongs to someone else: committing or rolling back here
    // would also decide over their earlier changes, so the edit is refused instead.
    if (guard->in_transaction()) throw app_error_from_code(ErrorCode::TX_001);
    run_watching_transaction(*guard, registry, connection_id, [&] { guard->begin_transaction(); });
  }
  // The statement below runs under this same id, which marks it as part of the transaction just
  // begun; the fresh uuid keeps it apart from other sessions.
  const std::string owner = "rows-" + new_uuid_v4();
  pool.set_session_connection(connection_id, owner);
  // Ends the transaction and gives any AppError back instead of throwing it, so that the session
  // is released on the failing path too. If no transaction is open any more, there is nothing to
  // end.
  auto end = [&](SessionProviderAction action) {
    std::optional<AppError> error;
    try {
      ProviderHandle current = pool.get_provider(connection_id);
      ProviderGuard guard = current->lock();
      if (guard->in_transaction()) run_session_provider_call(*guard, registry, connection_id, action);
    } catch (const AppError& e) {
      error = e;
    }
    // A commit that failed may leave the transaction open, so a rollback is tried. Its own failure
    // is swallowed because the commit's error is the one to report.
    if (error && action == SessionProviderAction::Commit) {
      try {
        ProviderHandle current = pool.get_provider(connection_id);
        ProviderGuard guard = current->lock();
        if (guard->in_transaction()) {
          run_session_provider_call(*guard, registry, connection_id, SessionProviderAction::Rollback);
        }
      } catch (const AppError&) {
      }
    }
    // Cleared only while it still carries this call's id, so that another owner's claim is not
    // wiped out.
    if (pool.session_connection(connection_id) == owner) pool.clear_session_connection(connection_id);
    return error;
  };
  ExecuteOptions inside = options;
  inside.session_id = owner;
  QueryResult result;
  try {
    result = services.queries->run_guarded_statement(connection_id, statement.sql, inside);
  } catch (const AppError&) {
    // The error that the rollback may return is ignored; the caller gets the statement's own
    // error.
    end(SessionProviderAction::Rollback);
    throw;
  }
  // A missing count is treated as 0, and so committed. A key that matched no row is committed as
  // well, and the caller sees the count of 0.
  const std::uint64_t affected = affected_count(result).value_or(0);
  if (affected > 1) {
    const SteadyTime started = std::chrono::steady_clock::now();
    // If the rollback fails, its error is thrown instead, since the message below would claim that
    // the change was undone.
    if (auto error = end(SessionProviderAction::Rollback)) throw *error;
    const AppError refused = make_app_error(
        ErrorCode::QUERY_004, fmt::format("The key matched {} rows, not one; the change was rolled back", affected));
    // The statement's own entry reports its rows; this one says they were not kept.
    log_catalogue_call(services, connection_id, CatalogueLog{"ROLLBACK", std::nullopt, options.tab_id, false, nullptr},
                       started, &refused);
    throw refused;
  }
  // A failed commit replaces the result, so no row count is returned for a change that may not
  // have been kept.
  if (auto error = end(SessionProviderAction::Commit)) throw *error;
  return result;
}

// The database an edit's table belongs to: the command's, else the session's current database
// as the server reports it (SQLite names its schemas itself), so that the column types of a
// table named without its database are known.
std::string edit_database(AppServices& services, const std::string& connection_id, SqlDialect dialect,
                          const std::string& database) {
  // A name that was given is used as it is and costs no call to the provider.
  if (!database.empty() || dialect == SqlDialect::Sqlite) return database;
  ProviderHandle provider = services.pool->get_provider(connection_id);
  ProviderGuard guard = provider->lock();
  return guard->current_database().value_or("");
}

// ---- commands ----


QueryResult rows_list(AppServices& services, const std::string& requested_id, const std::string& database,
                      const std::string& table, const PageRequest& request, std::optional<std::string> tab_id) {
  // The kind is looked up by the requested id, the one in the connection store; the id used from
  // here on may be that of a leased connection.
  const DatabaseType type = connection_database_type(services, requested_id);
  // Must live until the command ends: it owns the lease, if there is one, and connection_id below
  // is a reference into it.
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  const std::string& connection_id = on.id;
  const SqlDialect dialect = engine_for(type).sql_dialect;
  // A copy, because the filter names are rewritten in place below and the request is const.
  PageRequest spelled = request;
  check_page_columns(services, connection_id, dialect, database, table, spelled);
  std::vector<std::string*> names;
  // Only filters are respelled: they bind values whose type is found through the column's name,
  // while sort keys bind none.
  for (FilterCondition& f : spelled.filters) names.push_back(&f.column);
  use_table_spelling(services, connection_id, dialect, database, table, names);
  RowStatement statement = build_page_statement(type, database, table, spelled);
  // Has to come before the options are made, as those take a copy of the parameters.
  bind_blob_texts(services, connection_id, engine_for(type).sql_dialect, database, table, statement.params);
  // The key columns are looked up in the database the page reads: the session's own when none is named.
  ExecuteOptions options = row_statement_options(
      statement, make_table_context(edit_database(services, connection_id, dialect, database), table), std::move(tab_id));
  // The page is only written out: its rows may come as text.
  options.rows_as_text = true;
  return run_row_statement(services, connection_id, statement, options);
}

Json rows_insert(AppServices& services, const std::string& requested_id, const std::string& named,
                 const std::string& table, const Json& data) {
  const SqlDialect dialect = engine_for(connection_database_type(services, requested_id)).sql_dialect;
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, named);
  const std::string& connection_id = on.id;
  // From here on the resolved name is used, so that spelling, column types and the table context
  // all refer to the same database.
  const std::string database = edit_database(services, connection_id, dialect, named);
  RowEntries entries = row_map_entries(data);
  // Tested here as well as in the builder, to refuse empty data before the catalogue is read for
  // the spelling.
  if (entries.empty()) throw make_app_error(ErrorCode::VALID_001, "No data provided for insertion");
  // Done before building, since the names go quoted into the SQL as well as into the parameters.
  use_table_spelling(services, connection_id, dialect, database, table, entry_names({&entries}));
  RowStatement statement = build_insert_statement(dialect, database, table, entries);
  bind_blob_texts(services, connection_id, dialect, database, table, statement.params);
  ExecuteOptions options = row_statement_options(statement, make_table_context(database, table), std::nullopt);
  QueryResult result = run_row_statement(services, connection_id, statement, options);
  Json out = Json::object();
  // Null, not 0, when the server reported no count.
  out["rowsAffected"] = affected_rows(result);
  out["insertId"] = nullptr;
  return out;
}

namespace {

// The update of rows_update, also the change of one cell.
Json update_rows(AppServices& services, const std::string& connection_id, SqlDialect dialect, bool relational,
                 const std::string& database, const std::string& table, RowEntries key_entries,
                 RowEntries data_entries) {
  // Both checks come before the first catalogue read; values that were not JSON objects have also
  // become empty lists and end here.
  if (data_entries.empty()) throw make_app_error(ErrorCode::VALID_001, "No data provided for update");
  if (key_entries.empty()) throw make_app_error(ErrorCode::VALID_001, "No primary key provided for update");
  // Comes before the key check, which compares names by exact case: a key sent as "ID" for the
  // column "id" is accepted only once it has been respelled.
  use_table_spelling(services, connection_id, dialect, database, table, entry_names({&data_entries, &key_entries}));
  RowStatement statement = build_update_statement(dialect, database, table, data_entries, key_entries);
  if (dialect == SqlDialect::Sqlite) {
    // If the columns cannot be listed, the general statement built above is run with its values as
    // they came.
    if (auto columns = sqlite_columns(services, connection_id, database, table)) {
      statement = sqlite_update_statement(database, table, data_entries, key_entries, *columns);
    }
  } else {
    bind_blob_texts(services, connection_id, dialect, database, table, statement.params);
  }
  // Without relational keys there is nothing to hold the key entries against: the statement runs
  // once, outside a transaction of its own, and the number of rows it changed is only reported.
  if (!relational) {
    ExecuteOptions options = row_statement_options(statement, make_table_context(database, table), std::nullopt);
    return affected_rows(run_row_statement(services, connection_id, statement, options));
  }
  TableKeys keys = load_table_keys(services, connection_id, dialect, database, table, false);
  // The usual edit names the primary key and is done after one read. Only another set of columns
  // makes the unique keys worth loading.
  if (!is_table_key(keys, entry_columns(key_entries))) {
    keys = load_table_keys(services, connection_id, dialect, database, table, true);
  }
  // Nothing has been written so far, so a key refused here leaves the table untouched.
  check_row_key(keys, table, key_entries);
  ExecuteOptions options = row_statement_options(statement, make_table_context(database, table), std::nullopt);
  return affected_rows(run_single_row_statement(services, connection_id, statement, options));
}

}  // namespace

Json rows_update(AppServices& services, const std::string& requested_id, const std::string& database,
                 const std::string& table, const Json& key, const Json& data) {
  const DatabaseType type = connection_database_type(services, requested_id);
  const SqlDialect dialect = engine_for(type).sql_dialect;
  // Kept to the end of the command, as it holds the lease on which on.id depends.
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, database);
  return update_rows(services, on.id, dialect, has_relational_keys(type),
                     edit_database(services, on.id, dialect, database), table, row_map_entries(key),
                     row_map_entries(data));
}

Json rows_delete(AppServices& services, const std::string& requested_id, const std::string& named,
                 const std::string& table, const Json& key) {
  const DatabaseType type = connection_database_type(services, requested_id);
  const NamedDatabase on = NamedDatabase::for_reads(services, requested_id, named);
  const std::string& connection_id = on.id;
  const SqlDialect dialect = engine_for(type).sql_dialect;
  // Resolved for the same reason as in an insert: a table named without its database still gets
  // its column types looked up.
  const std::string database = edit_database(services, connection_id, dialect, named);
  RowEntries key_entries = row_map_entries(key);
  if (key_entries.empty()) throw make_app_error(ErrorCode::VALID_001, "No primary key provided for deletion");
  use_table_spelling(services, connection_id, dialect, database, table, entry_names({&key_entries}));
  // Built after the respelling, so the quoted names in WHERE are the table's own.
  RowStatement statement = build_delete_statement(dialect, database, table, key_entries);
  // Key values may be shown forms too: for a binary key column of SQL Server, the Base64 text has
  // to be compared as bytes or the row is not found.
  bind_blob_texts(services, connection_id, dialect, database, table, statement.params);
  ExecuteOptions options = row_statement_options(statement, make_table_context(database, table), std::nullopt);
  // Engines without relational keys skip both the key check and the one-row limit.
  if (!has_relational_keys(type)) return affected_rows(run_row_statement(services, connection_id, statement, options));
  // The same two steps as in update_rows: the primary key first, the unique keys only if it does
  // not match.
  TableKeys keys = load_table_keys(services, connection_id, dialect, database, table, false);
  if (!is_table_key(keys, entry_columns(key_entries))) {
    keys = load_table_keys(services, connection_id, dialect, database, table, true);
  }
  check_row_key(keys, table, key_entries);
  return affected_rows(run_single_row_statement(services, connection_id, statement, options));
}

// Turns a cell change into a row update with a key of one column. The dialect comes from the open
// provider rather than from the stored connection, and the work stays on the given connection,
// without a lease.
Json rows_update_cell(AppServices& services, const std::string& connection_id, const std::string& table,
                      const Json& row_id, const std::string& column, const Json& value) {
  ProviderHandle provider = services.pool->get_provider(connection_id);
  ParserDialect parser = ParserDialect::None;
  StatementWithParams own;
  {
    ProviderGuard guard = provider->lock();
    parser = guard->parser_dialect();
    // Engines without SQL keys build their own form of the change (ClickHouse refuses).
    if (parser == ParserDialect::None || parser == ParserDialect::ClickHouse) {
      // The provider builds the statement under its lock; it is run further down, when the lock
      // has been let go.
      own = guard->update_cell_statement(table, row_id, column, value);
    }
  }
  if (parser == ParserDialect::ClickHouse) {
    throw make_app_error(ErrorCode::RES_003,
                         "ClickHouse has no unique single-cell key; edit rows through the full-row change path");
  }
  if (parser == ParserDialect::None) {
    // No keys are looked up on this path: the statement, with its condition, is the provider's
    // own.
    RowStatement statement{std::move(own.sql), std::move(own.params)};
    return affected_rows(
        run_row_statement(services, connection_id, statement, row_statement_options(statement, std::nullopt, std::nullopt)));
  }
  const SqlDialect dialect = sql_dialect_from_parser(parser);
  // MySQL and generic names may carry their database before a dot.
  std::string database;
  std::string name = table;
  // "shop.orders" becomes the database shop and the table orders, split at the first dot. In the
  // other dialects the part before a dot is a schema, so the name is passed on whole.
  if ((dialect == SqlDialect::MySql || dialect == SqlDialect::Generic) && table.find('.') != std::string::npos) {
    database = table.substr(0, table.find('.'));
    name = table.substr(table.find('.') + 1);
  }
  // Without a database in the name, the table is one of the session's current database: its
  // column types are read there, as for rows_update naming it.
  database = edit_database(services, connection_id, dialect, database);
  // row_id is a single value, so the key has to be a single column. The primary key is tried
  // first, and the unique keys are read only when it does not have exactly one column.
  TableKeys keys = load_table_keys(services, connection_id, dialect, database, name, false);
  std::optional<std::string> key_column = single_column_key(keys);
  if (!key_column) {
    keys = load_table_keys(services, connection_id, dialect, database, name, true);
    key_column = single_column_key(keys);
  }
  if (!key_column) {
    throw make_app_error(ErrorCode::VALID_001,
                         fmt::format("Table {} has no single-column primary key or unique key; edit the row "
                                     "through rows_update with its whole key",
                                     table));
  }
  // update_rows would refuse a null key too, but only after further catalogue reads.
  if (row_id.is_null()) {
    throw make_app_error(ErrorCode::VALID_001,
                         fmt::format("Key column {} is null; a null key does not identify a row", *key_column));
  }
  // The cell goes back as rows_update writes it: the same binding of its shown form.
  return update_rows(services, connection_id, dialect, true, database, name, RowEntries{{*key_column, row_id}},
                     RowEntries{{column, value}});
}

}  // namespace qv
