/*
 * Holds the catalogue queries for a SQL Server table and turns their result sets into a
 * RelationalStructure or a CREATE TABLE statement. Queries and readers are tied together by
 * position: result sets are taken by their place in the batch and cells by their place in the
 * select list, so a change to one needs the same change in the other. Cells pass through set_text,
 * set_int and set_bit, which accept NULLs and short rows, and both outputs share mssql_render_type
 * for the column types.
 */
#include "providers/database/mssql/ms_structure.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "providers/database/mssql/ms_values.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"

namespace qv::ms {

// kind has to be a string literal, because it is joined to its neighbours at compile time. The
// text ends without a semicolon so that a user can add either a separator or an ORDER BY.
#define QV_KEY_COLUMNS(kind)                                                                                     \
  "SELECT kcu.COLUMN_NAME FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE " \
  "kcu ON tc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND tc.TABLE_SCHEMA = kcu.TABLE_SCHEMA WHERE "                 \
  "tc.CONSTRAINT_TYPE = '" kind "' AND tc.TABLE_NAME = @P2 AND tc.TABLE_SCHEMA = @P1"

// mssql_relational_structure reads the results by index: 0 to 2 are primary, foreign and unique
// key columns, 3 indexed columns, 4 columns, 5 indexes, 6 foreign keys, 7 triggers and 8 check
// constraints. The ORDER BY clauses matter too, since rows are appended in the order they arrive.
const std::string_view kStructureBatch =
    QV_KEY_COLUMNS("PRIMARY KEY") ";\n" QV_KEY_COLUMNS("FOREIGN KEY") ";\n" QV_KEY_COLUMNS("UNIQUE") ";\n"
    "SELECT col.name FROM sys.indexes i JOIN sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = "
    "ic.index_id JOIN sys.columns col ON ic.object_id = col.object_id AND ic.column_id = col.column_id JOIN "
    "sys.objects o ON i.object_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 "
    "AND s.name = @P1;\n"
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.ORDINAL_POSITION, "
    "c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE, c.COLLATION_NAME FROM "
    "INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_NAME = @P2 AND c.TABLE_SCHEMA = @P1 ORDER BY c.ORDINAL_POSITION;\n"
    "SELECT i.name, i.is_unique, i.is_primary_key, i.type_desc, col.name, ic.key_ordinal FROM sys.indexes i JOIN "
    "sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = ic.index_id JOIN sys.columns col ON "
    "ic.object_id = col.object_id AND ic.column_id = col.column_id JOIN sys.objects o ON i.object_id = o.object_id "
    "JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1 AND i.name IS NOT NULL "
    "ORDER BY i.name, ic.key_ordinal;\n"
    "SELECT fk.name, cpa.name AS src_col, rt.name AS ref_table, cref.name AS ref_col, "
    "fk.delete_referential_action_desc, fk.update_referential_action_desc, fkc.constraint_column_id, "
    "SCHEMA_NAME(rt.schema_id) AS ref_schema FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON "
    "fk.object_id = fkc.constraint_object_id JOIN sys.objects pt ON fk.parent_object_id = pt.object_id JOIN "
    "sys.schemas s ON pt.schema_id = s.schema_id JOIN sys.columns cpa ON fkc.parent_object_id = cpa.object_id AND "
    "fkc.parent_column_id = cpa.column_id JOIN sys.objects rt ON fk.referenced_object_id = rt.object_id JOIN "
    "sys.columns cref ON fkc.referenced_object_id = cref.object_id AND fkc.referenced_column_id = cref.column_id "
    "WHERE pt.name = @P2 AND s.name = @P1 ORDER BY fk.name, fkc.constraint_column_id;\n"
    "SELECT tr.name, tr.is_disabled, OBJECT_DEFINITION(tr.object_id) FROM sys.triggers tr JOIN sys.objects o ON "
    "tr.parent_id = o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = "
    "@P1;\n"
    "SELECT cc.name, cc.definition FROM sys.check_constraints cc JOIN sys.objects o ON cc.parent_object_id = "
    "o.object_id JOIN sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1;";

// The index_id filter keeps each row from being counted once per index: 100 rows with two further
// nonclustered indexes would otherwise sum to 300. SUM adds up the partitions and gives NULL when
// no table matches.
const std::string_view kRowCountQuery =
    "SELECT SUM(p.row_count) FROM sys.dm_db_partition_stats p JOIN sys.objects o ON p.object_id = o.object_id JOIN "
    "sys.schemas s ON o.schema_id = s.schema_id WHERE o.name = @P2 AND s.name = @P1 AND p.index_id IN (0, 1)";

// The select list matches the first eight columns of the column query in kStructureBatch, so
// mssql_create_table uses the same cell positions 0 to 7.
const std::string_view kDdlColumnsQuery =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT, c.ORDINAL_POSITION, "
    "c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE FROM INFORMATION_SCHEMA.COLUMNS c WHERE "
    "c.TABLE_NAME = @P2 AND c.TABLE_SCHEMA = @P1 ORDER BY c.ORDINAL_POSITION";

// The order is needed because mssql_create_table writes the key columns in the order it is given.
const std::string_view kDdlPrimaryKeyQuery = QV_KEY_COLUMNS("PRIMARY KEY") " ORDER BY kcu.ORDINAL_POSITION";

#undef QV_KEY_COLUMNS

namespace {

std::string quote(std::string_view name) { return quote_identifier(SqlDialect::SqlServer, name); }

std::optional<std::int32_t> int32_of(std::optional<std::int64_t> v) {
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

// Collects column 0 of the rows. Duplicates collapse, as when one column belongs to several
// indexes.
std::unordered_set<std::string> name_set(const TdsResultSet& set) {
  std::unordered_set<std::string> names;
  for (const auto& row : set.rows) names.insert(set_text(set, row, 0));
  return names;
}
}  // namespace

// Only character and binary types take a length: for NVARCHAR, 50 gives NVARCHAR(50), -1 gives
// NVARCHAR(MAX), and zero or no length gives the bare name. DECIMAL with precision 18 and no scale
// gives DECIMAL(18). For INT a reported precision of 10 is ignored, as INT(10) is not valid T-SQL.
std::string mssql_render_type(std::string_view type, std::optional<std::int32_t> length,
                              std::optional<std::int32_t> precision, std::optional<std::int32_t> scale) {
  std::string name = ascii_upper(type);
  static const std::vector<std::string> sized{"CHAR", "NCHAR", "BINARY", "VARCHAR", "NVARCHAR", "VARBINARY"};
  if (std::find(sized.begin(), sized.end(), name) != sized.end()) {
    if (length && *length == -1) return name + "(MAX)";
    if (length && *length > 0) return fmt::format("{}({})", name, *length);
    return name;
  }
  if (name == "DECIMAL" || name == "NUMERIC") {
    if (precision && scale) return fmt::format("{}({},{})", name, *precision, *scale);
    if (precision) return fmt::format("{}({})", name, *precision);
  }
  return name;
}

// Empty text, which set_text returns for NULL, also means NO ACTION. CASCADE needs no change and
// passes through.
std::string mssql_fk_action(std::string_view action) {
  if (action.empty() || action == "NO_ACTION") return "NO ACTION";
  if (action == "SET_NULL") return "SET NULL";
  if (action == "SET_DEFAULT") return "SET DEFAULT";
  return std::string(action);
}

// Values that are not strings are written as JSON, so the number 42 becomes "42". An index past
// the row or the column list reads as empty, just like NULL; callers that must tell NULL from
// empty text check the cell themselves.
std::string set_text(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i) {
  if (i >= row.size() || i >= set.columns.size() || !row[i]) return {};
  Json v = mssql_cell(set.columns[i].type, set.columns[i], row[i]);
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<std::int64_t> set_int(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i) {
  if (i >= row.size() || i >= set.columns.size() || !row[i]) return std::nullopt;
  Json v = mssql_cell(set.columns[i].type, set.columns[i], row[i]);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Text counts only when all of it is a number that fits 64 bits: "12" gives 12, while "12a", "
  // 12" and an overflowing value give nothing.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size()) return out;
  }
  return std::nullopt;
}

// NULL and cells that are not integers read as false.
bool set_bit(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i) {
  auto v = set_int(set, row, i);
  return v && *v != 0;
}

// A key over two columns arrives as two rows of the same name and becomes one entry with two
// columns and two referenced columns. Both lists grow together, so position n in one pairs with
// position n in the other. Table, schema and actions are taken from the first row of each name.
std::vector<StructureForeignKey> mssql_group_foreign_keys(const TdsResultSet& set) {
  std::vector<StructureForeignKey> out;
  std::map<std::string, std::size_t> at;
  for (const auto& row : set.rows) {
    std::string name = set_text(set, row, 0);
    if (name.empty()) continue;
    // out.size() is the index the new entry will have; for a known name emplace changes nothing
    // and returns the earlier index. Indexes stay valid when the vector grows, where pointers to
    // its elements would not.
    auto [it, fresh] = at.emplace(name, out.size());
    if (fresh) {
      StructureForeignKey fk;
      fk.name = name;
      fk.referenced_table = set_text(set, row, 2);
      fk.on_delete = mssql_fk_action(set_text(set, row, 4));
      fk.on_update = mssql_fk_action(set_text(set, row, 5));
      std::string ref_schema = set_text(set, row, 7);
      if (!ref_schema.empty()) fk.referenced_schema = ref_schema;
      out.push_back(std::move(fk));
    }
    out[it->second].columns.push_back(set_text(set, row, 1));
    out[it->second].referenced_columns.push_back(set_text(set, row, 3));
  }
  return out;
}

RelationalStructure mssql_relational_structure(const std::vector<TdsResultSet>& sets, const std::string& schema,
                                               std::optional<std::int64_t> row_count) {
  // Checked before any access, because the sets below are taken by fixed index.
  if (sets.size() != 9) {
    throw make_app_error(ErrorCode::QUERY_001,
                         fmt::format("table structure: expected {} result sets, got {}", 9, sets.size()));
  }
  auto primary = name_set(sets[0]), foreign = name_set(sets[1]), unique = name_set(sets[2]), indexed = name_set(sets[3]);
  RelationalStructure s;
  const TdsResultSet& cols = sets[4];
  for (const auto& row : cols.rows) {
    StructureColumn c;
    c.name = set_text(cols, row, 0);
    c.data_type = mssql_render_type(set_text(cols, row, 1), int32_of(set_int(cols, row, 5)),
                                    int32_of(set_int(cols, row, 6)), int32_of(set_int(cols, row, 7)));
    c.nullable = set_text(cols, row, 2) == "YES";
    // set_text gives empty text for NULL as well, so the cell is tested first: a column without a
    // default keeps default_value unset.
    if (row.size() > 3 && row[3]) c.default_value = set_text(cols, row, 3);
    if (row.size() > 8 && row[8]) c.collation = set_text(cols, row, 8);
    c.ordinal_position = int32_of(set_int(cols, row, 4)).value_or(0);
    // The four flags come from name lookups in the first sets, so the names must match exactly,
    // including case. is_unique reflects UNIQUE constraints, while is_indexed covers the columns
    // of any index.
    c.is_primary_key = primary.count(c.name) > 0;
    c.is_foreign_key = foreign.count(c.name) > 0;
    c.is_unique = unique.count(c.name) > 0;
    c.is_indexed = indexed.count(c.name) > 0;
    s.columns.push_back(std::move(c));
  }
  const TdsResultSet& idx = sets[5];
  std::map<std::string, std::size_t> at;
  for (const auto& row : idx.rows) {
    std::string name = set_text(idx, row, 0);
    if (name.empty()) continue;
    // Rows of one index are grouped as in mssql_group_foreign_keys: the first row sets the
    // properties and every row adds its column.
    auto [it, fresh] = at.emplace(name, s.indexes.size());
    if (fresh) {
      StructureIndex i;
      i.name = name;
      i.is_unique = set_bit(idx, row, 1);
      i.is_primary = set_bit(idx, row, 2);
      i.index_type = set_text(idx, row, 3);
      s.indexes.push_back(std::move(i));
    }
    std::string column = set_text(idx, row, 4);
    if (!column.empty()) s.indexes[it->second].columns.push_back(std::move(column));
  }
  s.foreign_keys = mssql_group_foreign_keys(sets[6]);
  for (const auto& row : sets[7].rows) {
    StructureTrigger t;
    t.name = set_text(sets[7], row, 0);
    // The cell holds is_disabled, hence the negation; a NULL there reads as enabled.
    t.enabled = !set_bit(sets[7], row, 1);
    t.definition = set_text(sets[7], row, 2);
    s.triggers.push_back(std::move(t));
  }
  for (const auto& row : sets[8].rows) {
    CheckConstraint c;
    c.name = set_text(sets[8], row, 0);
    c.expression = set_text(sets[8], row, 1);
    s.check_constraints.push_back(std::move(c));
  }
  TableProperties props;
  props.owner = schema;
  // Passed on as given, so an unknown count stays unset and does not turn into 0.
  props.row_count = row_count;
  s.table_properties = props;
  s.is_editable = true;
  return s;
}

// Writes one line per column in row order, then the primary key if there is one. Identifiers go
// through quote, but types and defaults are inserted as the catalogue gives them.
std::string mssql_create_table(const std::string& schema, const std::string& table, const TdsResultSet& columns,
                               const std::vector<std::string>& key_columns) {
  std::vector<std::string> lines;
  for (const auto& row : columns.rows) {
    std::string line = "    " + quote(set_text(columns, row, 0)) + " " +
                       mssql_render_type(set_text(columns, row, 1), int32_of(set_int(columns, row, 5)),
                                         int32_of(set_int(columns, row, 6)), int32_of(set_int(columns, row, 7)));
    // SQL Server stores defaults as expressions with their parentheses, so ((0)) becomes DEFAULT
    // ((0)) and needs no quoting here.
    if (row.size() > 3 && row[3]) line += " DEFAULT " + set_text(columns, row, 3);
    line += set_text(columns, row, 2) == "YES" ? " NULL" : " NOT NULL";
    lines.push_back(std::move(line));
  }
  if (!key_columns.empty()) {
    std::string keys;
    for (const auto& k : key_columns) keys += (keys.empty() ? "" : ", ") + quote(k);
    // The key goes into the same list as the columns, so the join below also puts the comma before
    // it.
    lines.push_back("    PRIMARY KEY (" + keys + ")");
  }
  std::string body;
  for (const auto& l : lines) body += (body.empty() ? "" : ",\n") + l;
  return "CREATE TABLE " + quote(schema) + "." + quote(table) + " (\n" + body + "\n);";
}

}  // namespace qv::ms
