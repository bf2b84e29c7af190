#pragma once
// Helpers of the MySQL provider shared by its sources: plan reading, single-table recognition,
// literal forms for statements that travel as text, and the catalogue row reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/provider_records.hpp"
#include "support/json.hpp"

namespace qv::my {

// A cell as text: a string its text, null the empty text, anything else its JSON text.
std::string value_to_text(const Json& value);
// The plan of EXPLAIN FORMAT=JSON rows, with the tree built from its query_block.
ExplainResult parse_mysql_explain(std::string_view sql, const std::vector<ResultRow>& rows);
// A SELECT that reads exactly one table: (database, table) as written, or absent.
std::optional<std::pair<std::optional<std::string>, std::string>> extract_single_table(std::string_view sql);
// _utf8mb4 X'..': a text literal that holds no quote or backslash of the text.
std::string hex_literal(std::string_view text);
// The statement with each "?" placeholder outside quotes and comments replaced by the literal of
// its bound value (numbers bare, everything else as hex_literal).
std::string inline_bound_values(std::string_view sql, const std::vector<BindValue>& params);
// Only ASCII letters, digits and "_".
bool is_charset_token(std::string_view value);

}  // namespace qv::my
