#pragma once
// Bounded nesting for JSON from outside: IPC payloads, stored JSON, files, values read from a
// database. No reader accepts more than kMaxJsonDepth containers inside one another, so nothing
// that walks a value recursively (copies, dumps, the record readers) can run out of stack.
// nlohmann's parser is iterative; the bound is checked while it parses, before a deep value is
// built. Every function here is iterative and thread-safe.
#include <cstddef>
#include <string_view>

#include "support/json.hpp"

namespace qv {

// The most containers (arrays and objects) one inside another that a reader accepts; the strict
// text reader's recursion limit (support/strict_json.hpp) refuses the level after it.
inline constexpr std::size_t kMaxJsonDepth = 127;
// The reason given for a value nested deeper.
inline constexpr std::string_view kJsonDepthExceeded = "recursion limit exceeded";

// True when the value holds more than `limit` containers one inside another (a scalar holds 0,
// [] one, [[1]] two). Stops at the first path that goes too deep.
bool json_deeper_than(const Json& value, std::size_t limit);

// Parses JSON text as Json::parse does; a syntax error or nesting deeper than `limit` gives a
// discarded value. A larger limit is for documents a server writes (plans), never for input.
Json parse_json_bounded(std::string_view text, std::size_t limit = kMaxJsonDepth);

// For a transport that unwraps payloads from an envelope (`{"cmd":…,"args":PAYLOAD}`) and hands
// them to the dispatcher: `envelope_levels` containers enclose a payload. Where the text nests
// deeper than an envelope with a payload of kMaxJsonDepth levels, the container one level past
// is kept empty and everything inside it is dropped while parsing, so the result is bounded (safe
// to copy) and the payload still reads as too deep to the dispatcher, which refuses it naming its
// member. A syntax error gives a discarded value.
Json parse_json_envelope(std::string_view text, std::size_t envelope_levels);

}  // namespace qv
