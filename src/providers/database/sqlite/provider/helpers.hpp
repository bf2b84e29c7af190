#pragma once
// Small conversions of the SQLite provider: text literals, upper-casing, Base64, UTF-8 repair,
// the declared-type table and the plan reader. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "support/json.hpp"
#include "support/text/unicode.hpp"

namespace qv::sqlite {

// 'text' with every single quote doubled.
std::string sqlite_string_literal(std::string_view text);
// The same for a value: a text holding NUL bytes (which end a statement's text) as quoted pieces
// joined with char(0).
std::string sqlite_text_literal(std::string_view text);
// Full Unicode upper-casing: the shared one.
using qv::unicode_upper;
// Standard Base64 with "=" padding.
// The text as valid UTF-8: every ill-formed sequence becomes U+FFFD.
std::string repair_utf8(const char* data, std::size_t size);
// Whether repair_utf8 would leave the text as it is.

struct DeclaredTypeEntry {
  std::string_view name;
  std::string_view alias;
  PrimitiveKind kind;
};
// The declared-type table entry for a column's declared type, or none.
std::optional<DeclaredTypeEntry> column_kind_for_declared_type(std::string_view declared);

// null -> "", text -> itself, anything else its compact JSON.
std::string value_to_text(const Json& value);
// The plan of an EXPLAIN QUERY PLAN result, format "planRows".
ExplainResult sqlite_plan_tree(std::string_view query, const QueryResult& result);

// True when the text holds nothing but white space and SQL comments.
bool is_blank_sql(std::string_view text);

}  // namespace qv::sqlite
