#pragma once
// Reading the text of a json or jsonb value into a JSON cell. Numbers keep their exact value: an
// integer that fits 64 bits and a decimal that a double holds exactly become numbers; any other
// number (beyond the range of a double, or with more digits than a double keeps) becomes a string
// holding its digits exactly as the server wrote them. Pure functions.
#include <optional>
#include <string_view>

#include "support/json.hpp"

namespace qv::pg {

// The document, or absent when the text is not one JSON value.
std::optional<Json> parse_json_exact(std::string_view text);

// Whether the double is exactly the value of the decimal number text (JSON number syntax).
bool double_is_exact(std::string_view number_text, double value);

}  // namespace qv::pg
