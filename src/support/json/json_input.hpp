#pragma once
// The one entry point for JSON text from outside: IPC payloads, stored records, files, HTTP
// bodies, documents read from a server, values read from a database. Nothing else parses JSON
// text (scripts/check-layers.py refuses direct parser calls elsewhere). No reader accepts more
// than its bound of containers inside one another, so nothing that walks a value recursively
// (copies, dumps, the record readers) can run out of stack. nlohmann's parser is iterative; the
// bound is checked while it parses, before a deep value is built, and a text nested 10^6 deep is
// refused at the first level past the bound. Every function here is iterative and thread-safe.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/json.hpp"

namespace qv {

// The most containers (arrays and objects) one inside another that a reader accepts; the strict
// text reader's recursion limit (support/strict_json.hpp) refuses the level after it.
inline constexpr std::size_t kMaxJsonDepth = 127;
// The bound for text this program wrote itself (answers, events, rows it put together) and for
// documents a server writes for it (plans): deep enough for any of them, still bounded.
inline constexpr std::size_t kMaxWrittenJsonDepth = 2048;
// The reason given for a value nested deeper.
inline constexpr std::string_view kJsonDepthExceeded = "recursion limit exceeded";

// True when the value holds more than `limit` containers one inside another (a scalar holds 0,
// [] one, [[1]] two). Stops at the first path that goes too deep.
bool json_deeper_than(const Json& value, std::size_t limit);

// Parses JSON text as Json::parse does; a syntax error or nesting deeper than `limit` gives a
// discarded value. A larger limit is for documents a server writes (plans), never for input.
Json parse_json_bounded(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Why a text was refused: the parser's message, or kJsonDepthExceeded for nesting past the bound.
class JsonParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// As parse_json_bounded, but a refusal throws JsonParseError.
Json parse_json_checked(std::string_view text, std::size_t limit = kMaxJsonDepth);

// True when the text is one JSON value nested at most `limit` deep; builds nothing.
bool json_text_accepted(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The events of a parse, handed to a handler of the caller's. The handler never sees a container
// past `limit`: the parse stops there with JsonParseError(kJsonDepthExceeded); a syntax error
// stops it with JsonParseError(the parser's message). A handler that returns false stops the parse
// quietly (the call answers false); what a handler throws passes through.
using JsonEvents = nlohmann::json_sax<Json>;
bool parse_json_events(std::string_view text, JsonEvents& handler, std::size_t limit = kMaxJsonDepth);
bool parse_json_events(std::istream& in, JsonEvents& handler, std::size_t limit = kMaxJsonDepth);

// Builds a value from parse events handed to it one by one, for a handler that builds only part of
// what it reads (the depth is the caller's parse's bound). Objects build in time linear in their
// members; a repeated member name keeps its first place and takes the last value.
class JsonValueBuilder final : public JsonEvents {
 public:
  explicit JsonValueBuilder(Json& root);
  ~JsonValueBuilder() override;
  JsonValueBuilder(const JsonValueBuilder&) = delete;
  JsonValueBuilder& operator=(const JsonValueBuilder&) = delete;

  bool null() override;
  bool boolean(bool value) override;
  bool number_integer(number_integer_t value) override;
  bool number_unsigned(number_unsigned_t value) override;
  bool number_float(number_float_t value, const string_t& text) override;
  bool string(string_t& value) override;
  bool binary(binary_t& value) override;
  bool start_object(std::size_t n) override;
  bool key(string_t& name) override;
  bool end_object() override;
  bool start_array(std::size_t n) override;
  bool end_array() override;
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) override;

 private:
  std::unique_ptr<JsonEvents> builder_;
};

// Fills one object member by member in time linear in its members: a repeated name keeps its
// first place and takes the last value, as Json's own operator[] does (which searches every
// member). The object must outlive the index and grow only through it.
class JsonMemberIndex {
 public:
  explicit JsonMemberIndex(Json& object);
  ~JsonMemberIndex();
  JsonMemberIndex(JsonMemberIndex&&) noexcept;
  JsonMemberIndex& operator=(JsonMemberIndex&&) noexcept;

  // The member named `name`: the existing one, or a new null one at the end.
  Json& member(std::string name);

 private:
  Json* object_;
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> names_;  // past a few members
};

// Appends the next chunk of a text to its argument; false at the end.
using JsonTextSource = std::function<bool(std::string&)>;
// The same over a text read chunk by chunk, never held whole. `max_gap_bytes` bounds the text
// read between two events (so one string, number or run of blanks): past it the parse stops with
// JsonParseError("a JSON token is longer than N bytes").
bool parse_json_events(const JsonTextSource& source, JsonEvents& handler, std::size_t limit,
                       std::uint64_t max_gap_bytes);

// A quick reading of texts whose shape the caller knows (a streamed event, say): the values at a
// few routes, found in one pass without building a value. Routes are written "choices/0/delta",
// member names and, for an element of an array, its index in digits.
//
// It reads a strict subset of JSON: containers nested at most kQuickDepth deep with at most
// kQuickMembers member names open at once, no member name given twice in one object and none
// with an escape, strings with every escape of JSON (surrogate pairs as the parser takes them),
// no raw control character and valid UTF-8, integers of at most 18 digits, true, false, null,
// and nothing but blanks after the value. Where read() answers true, the text is one that
// parse_json_bounded accepts and each route finds exactly what its value holds there; where it
// answers false the text lies outside the subset (or is not JSON) and the caller reads it in
// full. Not thread-safe: one reader per stream; what it found stays valid until the next read
// and as long as the text does.
class JsonQuickReader {
 public:
  static constexpr std::size_t kQuickDepth = 16;
  static constexpr std::size_t kQuickMembers = 64;

  enum class Kind : std::uint8_t { Missing, Null, Boolean, Number, String, Array, Object };
  struct Found {
    Kind kind = Kind::Missing;
    // A string's value; for the other kinds the value's own text.
    std::string_view text;
  };

  // At most 32 routes; an empty route or step throws std::invalid_argument.
  explicit JsonQuickReader(std::initializer_list<std::string_view> routes);

  bool read(std::string_view text);
  // What route `i` (in the constructor's order) found; meaningful after a read that answered true.
  const Found& operator[](std::size_t i) const { return found_[i]; }

 private:
  struct Step {
    std::string member;
    std::size_t element = 0;
    bool is_element = false;
  };
  std::vector<std::vector<Step>> routes_;
  std::vector<Found> found_;
  std::vector<std::string> decoded_;  // strings with escapes, per route; capacity kept
  std::array<std::uint32_t, kQuickDepth + 1> ends_at_{};  // the routes of each length
};

// For a transport that unwraps payloads from an envelope (`{"cmd":…,"args":PAYLOAD}`) and hands
// them to the dispatcher: `envelope_levels` containers enclose a payload. Where the text nests
// deeper than an envelope with a payload of kMaxJsonDepth levels, the container one level past
// is kept empty and everything inside it is dropped while parsing, so the result is bounded (safe
// to copy) and the payload still reads as too deep to the dispatcher, which refuses it naming its
// member. A syntax error gives a discarded value.
Json parse_json_envelope(std::string_view text, std::size_t envelope_levels);

}  // namespace qv
