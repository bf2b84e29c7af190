// The merge of a table's catalogue rows into its structure, and the readers of those rows.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_map>

#include "providers/database/mysql/provider_internals.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"

namespace qv::my {

namespace {

// An unsigned decimal with an optional leading "+", as a 32-bit value.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Rows grouped by the text of one column, the groups in the order their names first occur.
std::vector<std::pair<std::string, std::vector<std::size_t>>> group_rows(const CatalogueRows& rows,
                                                                         std::string_view column) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::unordered_map<std::string, std::size_t> where;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string name = rows.text(i, column);
    auto [it, fresh] = where.emplace(name, groups.size());
    if (fresh) groups.emplace_back(std::move(name), std::vector<std::size_t>{});
    groups[it->second].second.push_back(i);
  }
  return groups;
}

}  // namespace

int CatalogueRows::index(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (ascii_iequals(names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

std::optional<std::string> CatalogueRows::opt(std::size_t row, std::string_view name) const {
  int i = index(name);
  if (i < 0 || static_cast<std::size_t>(i) >= rows[row].size()) return std::nullopt;
  return rows[row][static_cast<std::size_t>(i)];
}

std::optional<std::string> CatalogueRows::at(std::size_t row, std::size_t col) const {
  if (col >= rows[row].size()) return std::nullopt;
  return rows[row][col];
}

std::optional<std::int64_t> CatalogueRows::integer(std::size_t row, std::string_view name) const {
  auto v = opt(row, name);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 10);
  if (errno != 0 || end != v->c_str() + v->size()) return std::nullopt;
  return n;
}

bool is_mysql8_or_later(std::string_view version) {
  if (ascii_lower(version).find("mariadb") != std::string::npos) return false;
  const std::size_t end = version.find_first_of(".-");
  auto major = parse_u32(version.substr(0, end));
  return major && *major >= 8;
}

bool extra_has_auto_increment(std::string_view extra) {
  std::size_t i = 0;
  while (i < extra.size()) {
    while (i < extra.size() && std::isspace(static_cast<unsigned char>(extra[i]))) ++i;
    std::size_t start = i;
    while (i < extra.size() && !std::isspace(static_cast<unsigned char>(extra[i]))) ++i;
    if (i > start && ascii_iequals(extra.substr(start, i - start), "auto_increment")) return true;
  }
  return false;
}

RelationalStructure merge_table_structure(const StructureRows& in, bool mysql8,
                                          std::optional<TableProperties> properties) {
  std::set<std::string> pk, unique, fk_cols, indexed;
  for (std::size_t i = 0; i < in.constraints.size(); ++i) {
    const std::string type = in.constraints.text(i, "CONSTRAINT_TYPE");
    std::string col = in.constraints.text(i, "COLUMN_NAME");
    if (type == "PRIMARY KEY") pk.insert(std::move(col));
    else if (type == "UNIQUE") unique.insert(std::move(col));
    else if (type == "FOREIGN KEY") fk_cols.insert(std::move(col));
  }
  for (std::size_t i = 0; i < in.indexes.size(); ++i) {
    std::string col = in.indexes.text(i, "COLUMN_NAME");
    if (!col.empty()) indexed.insert(std::move(col));
  }

  RelationalStructure rs;
  const CatalogueRows& columns = in.columns;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    StructureColumn c;
    c.name = columns.text(i, "COLUMN_NAME");
    c.data_type = columns.text(i, "COLUMN_TYPE");
    c.nullable = columns.text(i, "IS_NULLABLE") == "YES";
    c.default_value = columns.opt(i, "COLUMN_DEFAULT");
    if (auto v = columns.opt(i, "COLUMN_COMMENT"); v && !v->empty()) c.comment = *v;
    c.collation = columns.opt(i, "COLLATION_NAME");
    c.charset = columns.opt(i, "CHARACTER_SET_NAME");
    if (auto v = columns.opt(i, "EXTRA"); v && !v->empty()) c.extra = *v;
    auto position = parse_u32(columns.text(i, "ORDINAL_POSITION"));
    c.ordinal_position = position && *position <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())
                             ? static_cast<std::int32_t>(*position)
                             : 0;
    c.is_primary_key = pk.count(c.name) != 0;
    c.is_unique = unique.count(c.name) != 0;
    c.is_indexed = indexed.count(c.name) != 0;
    c.is_foreign_key = fk_cols.count(c.name) != 0;
    c.auto_increment = c.extra && extra_has_auto_increment(*c.extra);
    if (c.extra) {
      // "VIRTUAL GENERATED" or "STORED GENERATED"; an expression default says "DEFAULT_GENERATED".
      const std::string extra = ascii_upper(*c.extra);
      c.is_generated = extra.find("VIRTUAL GENERATED") != std::string::npos ||
                       extra.find("STORED GENERATED") != std::string::npos ||
                       extra.find("PERSISTENT GENERATED") != std::string::npos;
    }
    // Only MySQL 8 tells an expression default from a literal one (DEFAULT_GENERATED).
    if (mysql8 && c.default_value) {
      const bool expression = c.extra && ascii_upper(*c.extra).find("DEFAULT_GENERATED") != std::string::npos;
      c.default_kind = expression ? DefaultKind::Expression : DefaultKind::Literal;
    }
    rs.columns.push_back(std::move(c));
  }

  for (auto& [name, group] : group_rows(in.indexes, "INDEX_NAME")) {
    const std::size_t first = group.front();
    StructureIndex ix;
    ix.name = name;
    auto non_unique = in.indexes.integer(first, "NON_UNIQUE");
    ix.is_unique = non_unique && *non_unique >= std::numeric_limits<std::int32_t>::min() &&
                   *non_unique <= std::numeric_limits<std::int32_t>::max() && *non_unique == 0;
    ix.is_primary = name == "PRIMARY";
    ix.index_type = in.indexes.text(first, "INDEX_TYPE");
    ix.cardinality = in.indexes.integer(first, "CARDINALITY");
    for (std::size_t row : group) {
      if (auto col = in.indexes.opt(row, "COLUMN_NAME"); col && !col->empty()) ix.columns.push_back(*col);
    }
    rs.indexes.push_back(std::move(ix));
  }

  for (auto& [name, group] : group_rows(in.foreign_keys, "CONSTRAINT_NAME")) {
    const CatalogueRows& fks = in.foreign_keys;
    const std::size_t first = group.front();
    StructureForeignKey fk;
    fk.name = name;
    fk.referenced_table = fks.text(first, "REFERENCED_TABLE_NAME");
    fk.on_delete = fks.text(first, "DELETE_RULE");
    fk.on_update = fks.text(first, "UPDATE_RULE");
    if (fk.on_delete.empty()) fk.on_delete = "RESTRICT";
    if (fk.on_update.empty()) fk.on_update = "RESTRICT";
    for (std::size_t row : group) {
      if (auto col = fks.opt(row, "COLUMN_NAME"); col && !col->empty()) fk.columns.push_back(*col);
      if (auto col = fks.opt(row, "REFERENCED_COLUMN_NAME"); col && !col->empty()) {
        fk.referenced_columns.push_back(*col);
      }
    }
    rs.foreign_keys.push_back(std::move(fk));
  }

  for (std::size_t i = 0; i < in.triggers.size(); ++i) {
    rs.triggers.push_back(StructureTrigger{in.triggers.text(i, "TRIGGER_NAME"), in.triggers.text(i, "EVENT_MANIPULATION"),
                                           in.triggers.text(i, "ACTION_TIMING"), in.triggers.text(i, "ACTION_STATEMENT"),
                                           true});
  }
  for (std::size_t i = 0; i < in.checks.size(); ++i) {
    rs.check_constraints.push_back(
        CheckConstraint{in.checks.text(i, "CONSTRAINT_NAME"), in.checks.text(i, "CHECK_CLAUSE"), {}});
  }
  rs.table_properties = std::move(properties);
  rs.is_editable = true;
  return rs;
}

TableColumnInfo table_column_from_row(const CatalogueRows& rows, std::size_t i,
                                      const std::set<std::string>& fk_columns) {
  TableColumnInfo c;
  c.name = rows.text(i, "column_name");
  c.type = unicode_upper(rows.text(i, "column_type"));
  c.nullable = rows.text(i, "is_nullable") == "YES";
  c.default_value = rows.opt(i, "column_default");
  const std::string key = rows.text(i, "column_key");
  c.is_primary_key = key == "PRI";
  c.is_unique = key == "PRI" || key == "UNI";
  c.is_foreign_key = fk_columns.count(c.name) != 0;
  if (auto v = rows.opt(i, "column_comment"); v && !v->empty()) c.comment = *v;
  if (auto n = rows.integer(i, "ordinal_position");
      n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max()) {
    c.position = static_cast<std::int32_t>(*n);
  }
  return c;
}

Json column_schema_json(const TableColumnInfo& column) {
  Json c = Json::object();
  c["name"] = column.name;
  c["type"] = column.type;
  c["nullable"] = column.nullable;
  c["isPrimaryKey"] = column.is_primary_key;
  c["isUnique"] = column.is_unique;
  c["isForeignKey"] = column.is_foreign_key;
  if (column.default_value) c["defaultValue"] = *column.default_value;
  if (column.comment) c["comment"] = *column.comment;
  if (column.position) c["position"] = *column.position;
  return c;
}

std::vector<std::string> primary_key_from_rows(const CatalogueRows& rows) {
  std::vector<std::string> names;
  bool invisible = false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto name = rows.opt(i, "column_name");
    if (!name) continue;
    if (auto extra = rows.opt(i, "column_extra"); extra && ascii_upper(*extra).find("INVISIBLE") != std::string::npos) {
      invisible = true;
    }
    names.push_back(*name);
  }
  if (invisible) names.clear();
  return names;
}

}  // namespace qv::my
