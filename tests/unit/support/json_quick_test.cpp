/*
 * Holds JsonQuickReader to the answers of the full JSON parser. The quick reader takes a fixed
 * list of routes, and after a successful read its results are indexed in that same order; at_route
 * looks up the same routes in a fully parsed value, and agrees_with_full_reader compares the two.
 * A refusal by the quick reader is a valid answer that leaves the text to the full reader, while
 * accepting a text with a different result is a failure. Hand-written cases pin down both answers,
 * then TextMaker feeds the comparison with random and damaged texts.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "support/json/json_input.hpp"

namespace qv {
namespace {

using Kind = JsonQuickReader::Kind;

// What the full reader's value holds at a route, in the quick reader's terms.
struct Expected {
  Kind kind = Kind::Missing;
  // Points into the tree given to at_route, so that tree must outlive this; null when the route
  // leads nowhere.
  const Json* value = nullptr;
};

// Follows one '/'-separated segment per turn: "choices/0/delta/content" goes through a member, an
// array element and two more members. A segment that does not fit the value reached gives Missing.
Expected at_route(const Json& root, std::string_view route) {
  const Json* v = &root;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = route.find('/', start);
    const std::string key(route.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // A segment of digits indexes arrays only, so "0" does not find an object's member named "0".
    // An empty segment would also pass this test and make stoul throw, so routes must not contain
    // one.
    if (key.find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t index = std::stoul(key);
      if (!v->is_array() || index >= v->size()) return {};
      v = &(*v)[index];
    } else {
      if (!v->is_object()) return {};
      auto it = v->find(key);
      if (it == v->end()) return {};
      v = &*it;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  switch (v->type()) {
    case Json::value_t::null: return {Kind::Null, v};
    case Json::value_t::boolean: return {Kind::Boolean, v};
    case Json::value_t::string: return {Kind::String, v};
    case Json::value_t::array: return {Kind::Array, v};
    case Json::value_t::object: return {Kind::Object, v};
    // Signed, unsigned and floating-point values all count as Number here; the caller compares the
    // exact type separately.
    default: return {Kind::Number, v};
  }
}

// Where the quick reader answers true, the full reader accepts the text and every route finds
// the same value. Returns what the quick reader answered.
bool agrees_with_full_reader(JsonQuickReader& quick, const std::vector<std::string_view>& routes,
                             const std::string& text) {
  if (!quick.read(text)) return false;
  const Json full = parse_json_bounded(text);
  EXPECT_FALSE(full.is_discarded()) << "accepted quickly, refused in full: " << text;
  // The quick reader did accept the text, so the answer stays true although the check above has
  // failed; there is no value to compare routes against.
  if (full.is_discarded()) return true;
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const Expected want = at_route(full, routes[i]);
    const JsonQuickReader::Found& got = quick[i];
    EXPECT_EQ(got.kind, want.kind) << routes[i] << " in " << text;
    // With both sides Missing there is no value to compare, and want.value must not be
    // dereferenced.
    if (got.kind != want.kind || want.value == nullptr) continue;
    switch (want.kind) {
      case Kind::String:
        // Strings are compared after decoding: the text found holds the characters themselves, not
        // the escapes.
        EXPECT_EQ(got.text, want.value->get<std::string>()) << routes[i] << " in " << text;
        break;
      case Kind::Number: {
        const Json number = parse_json_bounded(got.text);
        EXPECT_EQ(number, *want.value) << routes[i] << " in " << text;
        // Json equality converts between number types, so 1 equals 1.0; the type check catches an
        // integer that came back as a float.
        EXPECT_EQ(number.type(), want.value->type()) << routes[i] << " in " << text;
        break;
      }
      default:
        // For null, booleans, arrays and objects the text found is the raw JSON, which is parsed
        // again before comparing.
        EXPECT_EQ(parse_json_bounded(got.text), *want.value) << routes[i] << " in " << text;
        break;
    }
  }
  return true;
}

// Must list the same routes in the same order as openai_reader, since results are matched by
// index. The tests also rely on the positions: 3 is the content, 5 the finish reason, 6 the second
// choice and 7 the whole array.
const std::vector<std::string_view> kOpenAiRoutes{"error", "id", "usage", "choices/0/delta/content",
                                                  "choices/0/delta/tool_calls", "choices/0/finish_reason",
                                                  "choices/1", "choices"};

JsonQuickReader openai_reader() {
  return JsonQuickReader{"error", "id", "usage", "choices/0/delta/content", "choices/0/delta/tool_calls",
                         "choices/0/finish_reason", "choices/1", "choices"};
}

TEST(JsonQuickReader, ReadsTheEventsServicesSend) {
  struct Case {
    std::string text;
    Kind content;
    std::string content_text;
  };
  // The expected text is decoded for a string, raw for a number or null, and empty for Missing.
  // One literal is split before "A" because a hex escape swallows the hex digits that follow it.
  const Case cases[] = {
      {R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1694268190,"model":"gpt-4o-mini",)"
       R"("system_fingerprint":"fp_44709d6fcb","choices":[{"index":0,"delta":{"content":"Hello"},)"
       R"("logprobs":null,"finish_reason":null}]})",
       Kind::String, "Hello"},
      {R"( { "choices" : [ { "delta" : { "content" : "" } } ] , "usage" : null } )", Kind::String, ""},
      {R"({"choices":[{"delta":{"content":"a\"b\\c\/d\b\f\n\r\t"}}]})", Kind::String, "a\"b\\c/d\b\f\n\r\t"},
      {R"({"choices":[{"delta":{"content":"\u00e9\u20AC\ud83d\ude00\u0041"}}]})", Kind::String,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "A"},
      {"{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\"}}]}", Kind::String,
       "caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"},
      {R"({"choices":[{"delta":{"content":"\u0000"}}]})", Kind::String, std::string(1, '\0')},
      {R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":"stop"}],"created":-12})", Kind::Missing, ""},
      {R"({"choices":[],"usage":{"prompt_tokens":3}})", Kind::Missing, ""},
      {R"({"choices":[{"delta":{"content":7}}]})", Kind::Number, "7"},
      {R"({"choices":{"0":{"delta":{"content":"x"}}}})", Kind::Missing, ""},  // an object is not an array
      {R"({"choices":[{"delta":{"content":null}}, {"delta":{}}]})", Kind::Null, "null"},
      {R"({"error":{"message":"boom"}})", Kind::Missing, ""},
  };
  // One reader serves all the cases, so a result left over from an earlier text would show up
  // where a later one expects Missing.
  JsonQuickReader quick = openai_reader();
  for (const auto& c : cases) {
    ASSERT_TRUE(agrees_with_full_reader(quick, kOpenAiRoutes, c.text)) << c.text;
    EXPECT_EQ(quick[3].kind, c.content) << c.text;
    EXPECT_EQ(quick[3].text, c.content_text) << c.text;
  }
  // "choices/1" lies inside "choices": both routes must be filled from the same text.
  ASSERT_TRUE(quick.read(R"({"choices":[{"delta":{"content":"x"},"finish_reason":"length"},[1,2]]})"));
  EXPECT_EQ(quick[5].text, "length");
  EXPECT_EQ(quick[6].kind, Kind::Array);
  EXPECT_EQ(quick[6].text, "[1,2]");
  EXPECT_EQ(quick[7].kind, Kind::Array);

  // The name "type" occurs at two levels here, and each route must get its own.
  JsonQuickReader anthropic{"type", "delta/type", "delta/text", "index"};
  ASSERT_TRUE(anthropic.read(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi \"there\""}})"));
  EXPECT_EQ(anthropic[0].text, "content_block_delta");
  EXPECT_EQ(anthropic[1].text, "text_delta");
  EXPECT_EQ(anthropic[2].text, "Hi \"there\"");
  EXPECT_EQ(anthropic[3].kind, Kind::Number);
  EXPECT_EQ(anthropic[3].text, "0");
}

TEST(JsonQuickReader, LeavesToTheFullReaderWhatLiesOutsideItsSubset) {
  // One level more than the quick reader's depth limit.
  const std::string deep = std::string(JsonQuickReader::kQuickDepth + 1, '[') + std::string(JsonQuickReader::kQuickDepth + 1, ']');
  std::string many = "{";
  // The <= makes one member more than the limit, all with different names, so repetition cannot be
  // the cause of the refusal.
  for (std::size_t i = 0; i <= JsonQuickReader::kQuickMembers; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  many += "}";
  // The explicit length 7 keeps the NUL and "junk" in the string; without it the text would end at
  // the NUL and be a plain {}.
  const std::string cases[] = {
      // Well formed, but outside the subset.
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})",  // the parser keeps the last one
      R"({"a":1,"a":1})", R"({"c\u0068oices":[]})", R"({"n":1.5})", R"({"n":1e3})", R"({"n":-0.0})",
      R"({"n":1234567890123456789})", deep, many, std::string("{}\0junk", 7),
      // Not JSON at all, which the full reader refuses too.
      "", " ", "{", "}", R"({"a":})", R"({"a":1,})", "[1,]", R"({"a" 1})", R"({"a":1}})", "{} {}", R"({'a':1})",
      R"({"a":tru})", R"({"a":nul})", R"({"a":True})", R"({"a":01})", R"({"a":-})", R"({"a":+1})", R"({"a":.5})",
      R"({"a":"\x"})", R"({"a":"\u12"})", R"({"a":"\ud83d"})", R"({"a":"\ud83d\u0041"})", R"({"a":"\ude00"})",
      "{\"a\":\"\x01\"}", "{\"a\":\"\t\"}", "{\"a\":\"\xC3\"}", "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"unterminated", R"({"a":"x"} x)"};
  JsonQuickReader quick = openai_reader();
  for (const auto& text : cases) {
    EXPECT_FALSE(quick.read(text)) << text;
  }
  // A route with an empty segment is rejected on construction, before any text is read.
  EXPECT_THROW(JsonQuickReader({"a//b"}), std::invalid_argument);
  EXPECT_THROW(JsonQuickReader({""}), std::invalid_argument);
}

// A random value in JSON text, often with what the parser refuses or keeps in its own way:
// repeated keys, escapes, broken UTF-8, control characters, long numbers, deep nesting.
class TextMaker {
 public:
  explicit TextMaker(std::uint32_t seed) : rng_(seed) {}

  std::string value(int depth) {
    // Past depth 6 the choice shrinks to cases 0 to 4, which hold no containers, so the recursion
    // ends. Strings and numbers have two cases each and come up twice as often as the others.
    switch (pick(depth > 6 ? 5 : 7)) {
      case 0: return string();
      case 1: return number();
      case 2: return one_of({"true", "false", "null", "tru", "nul", "True"});
      case 3: return string();
      case 4: return number();
      case 5: return object(depth + 1);
      default: return array(depth + 1);
    }
  }

  // A chunk like the services' with random parts.
  std::string event() {
    std::string delta = "{" + member("content", string());
    // "content" may be drawn again here, giving the repeated key that the quick reader has to
    // refuse.
    if (pick(4) == 0) delta += "," + member(one_of({"tool_calls", "role", "content"}), value(3));
    delta += "}";
    std::string choice = "{" + member("index", number()) + "," + member("delta", pick(6) ? delta : value(2));
    if (pick(3) == 0) choice += "," + member("finish_reason", pick(2) ? string() : "null");
    choice += "}";
    // One time in five a second element follows, which gives the route "choices/1" something to
    // find.
    std::string out = "{" + member("id", string()) + "," + member("choices", "[" + choice + (pick(5) ? "" : "," + value(2)) + "]");
    if (pick(4) == 0) out += "," + member(one_of({"usage", "error", "id", "model"}), value(2));
    return out + "}";
  }

  // Random edits with the bytes that matter to JSON.
  std::string mutate(std::string text) {
    static const std::string alphabet = "{}[]:,\"\\/ \t\n0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xf0\x80";
    const int edits = pick(4);
    // An erase can empty the text, and pick(0) would ask for a range with no values in it.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(static_cast<int>(text.size()));
      const char c = alphabet[pick(static_cast<int>(alphabet.size()))];
      switch (pick(3)) {
        case 0: text.insert(at, 1, c); break;
        case 1: text.erase(at, 1); break;
        default: text[at] = c; break;
      }
    }
    return text;
  }

  // Gives 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  std::string one_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }
  std::string member(const std::string& key, const std::string& v) { return "\"" + key + "\":" + v; }
  // The last entry is an escaped spelling of "a", so an object can repeat a name without repeating
  // its bytes.
  std::string key() { return one_of({"a", "b", "content", "delta", "choices", "0", "id", "caf\xC3\xA9", "\\u0061"}); }

  std::string string() {
    static const char* pieces[] = {"x", "hello ", "\\\"", "\\\\", "\\/", "\\n", "\\t", "\\b", "\\f", "\\r",
                                   "\\u00e9", "\\u20AC", "\\ud83d\\ude00", "\\u0000", "\\ud83d", "\\ude00",
                                   "\\uD83D\\uDE00", "\\u12G4", "\\x", "\xC3\xA9", "\xE2\x82\xAC",
                                   "\xF0\x9F\x98\x80", "\xC3", "\xED\xA0\x80", "\xC0\xAF", "\x01", "\x7f",
                                   "\t", "0123456789abcdef"};
    std::string out = "\"";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += pieces[pick(sizeof pieces / sizeof *pieces)];
    return out + "\"";
  }

  std::string number() {
    // Includes the values just outside the unsigned and signed 64-bit ranges, and "01" and "-",
    // which are not JSON numbers.
    return one_of({"0", "-0", "7", "-12", "123456789012345678", "1234567890123456789", "18446744073709551616",
                   "-9223372036854775809", "1.5", "1e3", "01", "-", "2E-2"});
  }

  std::string object(int depth) {
    std::string out = "{";
    const int n = pick(5);
    // The depth was already raised by value(), so it is passed on unchanged.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string("\"") + key() + "\":" + value(depth);
    return out + "}";
  }

  std::string array(int depth) {
    std::string out = "[";
    const int n = pick(4);
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + value(depth);
    return out + "]";
  }

  std::mt19937 rng_;
};

TEST(JsonQuickReader, NeverDiffersFromTheFullReaderOnRandomTexts) {
  TextMaker maker(20261227);
  JsonQuickReader quick = openai_reader();
  // Same order as the list given to other below. The names are ones key() can produce, and "0"
  // also reaches into texts that are arrays at the top.
  const std::vector<std::string_view> other_routes{"a", "a/b", "0", "0/a", "b/0/content", "delta/0/0", "caf\xC3\xA9"};
  JsonQuickReader other{"a", "a/b", "0", "0/a", "b/0/content", "delta/0/0", "caf\xC3\xA9"};
  std::size_t accepted = 0, total = 0;
  for (int i = 0; i < 60000; ++i) {
    std::string text = i % 2 ? maker.event() : maker.value(0);
    if (maker.pick(2)) text = maker.mutate(std::move(text));
    ++total;
    if (agrees_with_full_reader(quick, kOpenAiRoutes, text)) ++accepted;
    agrees_with_full_reader(other, other_routes, text);
    // Stops at the first text that disagrees, so that the output shows one case instead of
    // thousands.
    if (::testing::Test::HasFailure()) break;
  }
  // Both answers are well represented.
  EXPECT_GT(accepted, total / 10);
  EXPECT_LT(accepted, total * 9 / 10);
}

TEST(JsonQuickReader, EveryPrefixOfAnEventIsRefused) {
  const std::string text = R"({"id":"c","choices":[{"index":0,"delta":{"content":"caf\u00e9 \ud83d\ude00"}}]})";
  JsonQuickReader quick = openai_reader();
  // The whole text must pass first; otherwise the refusals below would prove nothing. Its last
  // byte closes the outer object, so each shorter prefix is incomplete, including those cut inside
  // an escape or between the two halves of the surrogate pair.
  ASSERT_TRUE(quick.read(text));
  for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(quick.read(text.substr(0, n))) << n;
}

}  // namespace
}  // namespace qv
