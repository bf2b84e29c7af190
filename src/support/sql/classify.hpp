#pragma once
// Statement classification, read-query inspection and the automatic row limit, read from the
// statement-level parser. A text that is not exactly one statement the parser is sure of
// classifies as unknown and not read-only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/parser.hpp"

namespace qv {

enum class StatementKind : std::uint8_t { Read = 0, Write, Ddl, Tcl, Utility, Unknown };

// "read", "write", "ddl", "tcl", "utility", "unknown".
std::string_view statement_kind_name(StatementKind kind);
std::optional<StatementKind> statement_kind_from_name(std::string_view name);

struct StatementClassification {
  StatementKind kind = StatementKind::Unknown;
  bool is_read_only = false;
  bool operator==(const StatementClassification&) const = default;
};

// {"kind": "read", "isReadOnly": true}
Json statement_classification_to_json(const StatementClassification& classification);

struct ReadQueryInspection {
  bool single_read_query = false;
  bool query_writes = false;
  bool has_row_limit = false;  // LIMIT or FETCH on the first statement's query
  bool has_top = false;        // SELECT TOP on the outermost SELECT (SQL Server)
};

inline constexpr std::string_view kPageAlias = "__qv_page";

StatementClassification classify_statement(std::string_view sql, ParserDialect dialect);
// (isReadOnly, kind) of one parsed statement.
std::pair<bool, StatementKind> classify_parsed_statement(const sql::ParsedStatement& statement);
bool is_read_only_pragma(const std::vector<std::string>& name_parts);
ReadQueryInspection inspect_read_query(std::string_view sql, ParserDialect dialect);
// Whether a CTE or the body of the query holds a data-modifying statement.
bool query_has_write(const sql::ParsedStatement& statement, std::int32_t query);
bool set_expr_has_select_into(const sql::ParsedStatement& statement, std::int32_t expr);

std::string strip_trailing_semicolon(std::string_view sql, ParserDialect dialect);
std::string wrap_with_page_limit(std::string_view sql, std::uint64_t limit, std::uint64_t offset,
                                 ParserDialect dialect);
// Limits a single read-only query to `limit` rows. Where a derived-table wrapper could change or
// break the query (MySQL and MariaDB, SQL Server, Oracle) the limit goes onto the outermost query
// instead, or the text is left unchanged for the caller's truncate_result_rows to bound.
std::string apply_auto_limit(std::string_view sql, std::uint64_t limit,
                             ParserDialect inspect_dialect, ParserDialect wrap_dialect);
std::string strip_explain_prefix(std::string_view sql);

}  // namespace qv
