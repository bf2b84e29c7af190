/*
 * Turns values into SQL text and SQLite's answers into the provider's own records, without keeping
 * any state between calls. The text side quotes literals and replaces bytes that are not UTF-8. On
 * the result side, declared column types are looked up in a fixed table, and the flat rows of a
 * query plan are linked by id and parent into a tree. The blank-text check lets the query code
 * tell whether anything is left after the first statement.
 */
#include "providers/database/sqlite/provider/helpers.hpp"

#include <array>
#include <cctype>
#include <cstdint>

#include "providers/database/common/schema_introspection.hpp"
#include "support/text/base64.hpp"
#include "support/text/ascii.hpp"

namespace qv::sqlite {

std::string sqlite_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    // The quote is the one character that needs care: O'Brien becomes 'O''Brien', while
    // backslashes pass through unchanged.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string sqlite_text_literal(std::string_view text) {
  std::size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return sqlite_string_literal(text);
  // The parentheses keep the concatenation one operand wherever it is placed: the bytes a, NUL, b
  // become ('a' || char(0) || 'b').
  std::string out = "(";
  for (std::size_t start = 0;;) {
    // The last piece runs to the end of the text, and a NUL at the very end leaves an empty
    // literal there.
    out += sqlite_string_literal(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    out += " || char(0) || ";
    start = nul + 1;
    nul = text.find('\0', start);
  }
  return out + ")";
}

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  // Needs at least one byte at p; `cont` checks the bounds before it reads further bytes.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    // E0 followed by less than A0 would be an overlong form of a character below U+0800.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 90 the sequence is overlong (under U+10000); below, F4 with more than 8F would pass
    // U+10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string repair_utf8(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  // Fast path: plain ASCII and well-formed text are copied once.
  while (i < size) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence(p + i, size - i);
    if (n == 0) break;
    i += n;
  }
  if (i == size) return std::string(data, size);
  std::string out(data, i);
  while (i < size) {
    std::size_t n = utf8_sequence(p + i, size - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a valid character right after the damage is kept: E2 82 41
      // gives two replacement characters and then "A".
      ++i;
    } else {
      out.append(data + i, n);
      i += n;
    }
  }
  return out;
}

std::optional<DeclaredTypeEntry> column_kind_for_declared_type(std::string_view declared) {
  static constexpr std::array<DeclaredTypeEntry, 14> kTable{{
      {"INTEGER", "integer", PrimitiveKind::Int64},
      {"REAL", "real", PrimitiveKind::Float64},
      {"TEXT", "text", PrimitiveKind::String},
      {"BLOB", "blob", PrimitiveKind::Bytes},
      {"INT", "int", PrimitiveKind::Int32},
      {"BIGINT", "bigint", PrimitiveKind::Int64},
      {"SMALLINT", "smallint", PrimitiveKind::Int32},
      {"DOUBLE", "double", PrimitiveKind::Float64},
      {"FLOAT", "float", PrimitiveKind::Float32},
      {"BOOLEAN", "boolean", PrimitiveKind::Bool},
      {"DECIMAL", "decimal", PrimitiveKind::Decimal},
      {"NUMERIC", "numeric", PrimitiveKind::Decimal},
      {"VARCHAR", "varchar", PrimitiveKind::String},
      {"CHAR", "char", PrimitiveKind::String},
  }};
  // Drops a length or precision, so "varchar(255)" is looked up as VARCHAR. The match is on the
  // whole remaining name, not on SQLite's affinity rules: "UNSIGNED BIG INT" finds nothing, and
  // describe_columns then falls back to String.
  std::string_view base = declared.substr(0, declared.find('('));
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!base.empty() && is_space(base.front())) base.remove_prefix(1);
  while (!base.empty() && is_space(base.back())) base.remove_suffix(1);
  const std::string upper = ascii_upper(base);
  for (const DeclaredTypeEntry& entry : kTable) {
    if (upper == entry.name) return entry;
  }
  return std::nullopt;
}

std::string value_to_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

namespace {

std::optional<std::size_t> find_column(const QueryResult& result, std::string_view name) {
  for (std::size_t i = 0; i < result.columns.size(); ++i) {
    // Case is ignored for ASCII letters, and the first of several equal names wins.
    if (ascii_iequals(result.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

struct PlanRow {
  std::int64_t id;
  std::int64_t parent;
  std::string detail;
};

// Ids on the path from the root are skipped, and the node count is capped, so odd plan rows
// (an id that is its own parent, cycles) cannot make the tree grow without end.
PlanNode plan_node(const std::vector<PlanRow>& rows, std::string label, std::int64_t id,
                   std::vector<std::int64_t>& path, std::size_t& budget) {
  PlanNode node;
  node.label = std::move(label);
  path.push_back(id);
  for (const PlanRow& row : rows) {
    // `budget` is shared by reference across the whole recursion, so it limits the tree and not
    // one level; once it is zero the remaining rows are left out.
    if (row.parent != id || budget == 0) continue;
    bool on_path = false;
    for (std::int64_t p : path) on_path = on_path || p == row.id;
    if (on_path) continue;
    --budget;
    node.children.push_back(plan_node(rows, row.detail, row.id, path, budget));
  }
  // Only ancestors block an id, so the same id may appear again in a sibling branch.
  path.pop_back();
  return node;
}

}  // namespace

ExplainResult sqlite_plan_tree(std::string_view query, const QueryResult& result) {
  ExplainResult plan;
  plan.query = std::string(query);
  plan.format = "planRows";
  std::size_t raw_col = 0;
  // The raw text comes from "detail" or, without it, from the last column; rows too short for that
  // column add no line.
  if (auto d = find_column(result, "detail")) {
    raw_col = *d;
  } else if (!result.columns.empty()) {
    raw_col = result.columns.size() - 1;
  }
  bool first = true;
  for (const ResultRow& row : result.rows) {
    if (raw_col >= row.size()) continue;
    if (!first) plan.raw += "\n";
    plan.raw += value_to_text(row[raw_col]);
    first = false;
  }
  auto id_col = find_column(result, "id");
  auto parent_col = find_column(result, "parent");
  auto detail_col = find_column(result, "detail");
  // Without all three columns the rows cannot be linked, so the plan is returned with its raw text
  // and no tree.
  if (!id_col || !parent_col || !detail_col) return plan;
  std::vector<PlanRow> rows;
  for (const ResultRow& row : result.rows) {
    if (*id_col >= row.size()) continue;
    std::optional<std::int64_t> id = value_as_i64(row[*id_col]);
    if (!id) continue;
    // A missing or unreadable parent counts as 0, which hangs the row directly under the root.
    std::int64_t parent = 0;
    if (*parent_col < row.size()) parent = value_as_i64(row[*parent_col]).value_or(0);
    std::string detail;
    if (*detail_col < row.size() && row[*detail_col].is_string()) detail = row[*detail_col].get<std::string>();
    rows.push_back(PlanRow{*id, parent, std::move(detail)});
  }
  std::vector<std::int64_t> path;
  // Room for repeated ids beyond one node per row: 3 rows allow 28 nodes below the root.
  std::size_t budget = rows.size() * 4 + 16;
  // Top-level plan rows have parent 0, so the made-up root takes that id. Rows (2, 0) and (5, 2)
  // give root, 2, 5; a row whose parent is not reachable from 0 shows up only in the raw text.
  PlanNode root = plan_node(rows, "QUERY PLAN", 0, path, budget);
  plan.tree = std::move(root);
  return plan;
}

bool is_blank_sql(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    // Semicolons count as blank too, so "SELECT 1; ;" has no second statement after it.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      std::size_t end = text.find('\n', i);
      // A line comment without a newline runs to the end of the text, so nothing can follow it.
      if (end == std::string_view::npos) return true;
      i = end + 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      // Anything else begins a statement, including a lone "-" or "/"; string literals need no
      // handling because their opening quote already ends the scan.
      return false;
    }
  }
  return true;
}

}  // namespace qv::sqlite
