#pragma once
// The streaming JSON writer of the hot paths (row batches of answers and streams, exports): values
// are appended to a text buffer as compact JSON, without building a JSON tree around them.
//
// Every function writes exactly the bytes that Json::dump(-1, ' ', false,
// Json::error_handler_t::replace) writes for the same value: the same escapes (backspace, tab,
// newline, form feed, carriage return, quote and backslash by letter, the other control characters
// as \u00xx, nothing else escaped), invalid UTF-8 replaced by
// U+FFFD the way that dump replaces it, the same shortest round-trip doubles ("1.0", "1e+20"),
// null for NaN and the infinities, object members in their stored order.
//
// Pure functions; thread-safe as long as each thread writes its own buffer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace qv::json {

// A JSON string: quotes, escapes and UTF-8 repair.
void append_string(std::string& out, std::string_view text);
// The bytes append_string writes for the text.
std::size_t string_size(std::string_view text);
// The longest start of the text, ending where a character ends, whose append_string form takes
// at most `max_size` bytes (quotes included): its length in bytes of the text.
std::size_t string_prefix_within(std::string_view text, std::size_t max_size);
// The bytes append_value writes for the value.
std::size_t value_size(const Json& value);
// The same for text that must be valid UTF-8: false, and nothing written, when it is not.
bool append_utf8_string(std::string& out, std::string_view text);
void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);
void append_double(std::string& out, double value);
void append_bool(std::string& out, bool value);
void append_null(std::string& out);
// Any value, nested arrays and objects included.
void append_value(std::string& out, const Json& value);

// A list of values as one JSON array.
void append_array(std::string& out, const std::vector<Json>& values);
// A list of texts as one JSON array of strings.
void append_string_array(std::string& out, const std::vector<std::string>& texts);

// JSON text without the white space between its tokens, every token kept as written (numbers
// keep all their digits); absent when the text is not one JSON value within the nesting bound.
std::optional<std::string> compact_json_text(std::string_view text);

// The text of a JSON string literal (quotes included), escapes resolved, appended to `out`;
// false (and `out` as it was) when `literal` is not one.
bool read_string(std::string_view literal, std::string& out);

}  // namespace qv::json
