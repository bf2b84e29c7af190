#include "support/json/json_input.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "domain/connections/connection_config.hpp"
#include "support/json_read.hpp"
#include "support/strict_json.hpp"

namespace qv {
namespace {

// `levels` arrays one inside another, around `inner`.
std::string nested_arrays(std::size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` objects {"k": ...} one inside another, around `inner`.
std::string nested_objects(std::size_t levels, const std::string& inner = "1") {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"k\":";
  out += inner;
  out += std::string(levels, '}');
  return out;
}

// The depth of a value, counted without recursion through json_deeper_than.
std::size_t depth_of(const Json& value) {
  std::size_t d = 0;
  while (json_deeper_than(value, d)) ++d;
  return d;
}

TEST(JsonDepth, DepthCountsContainersOneInsideAnother) {
  struct Case {
    const char* text;
    std::size_t depth;
  };
  const Case cases[] = {{"1", 0}, {"\"[[[\"", 0}, {"[]", 1}, {"{}", 1}, {"[1,[2],{\"a\":[[]]}]", 4},
                        {"{\"a\":{\"b\":[]},\"c\":1}", 3}};
  for (const auto& c : cases) EXPECT_EQ(depth_of(Json::parse(c.text)), c.depth) << c.text;
}

TEST(JsonDepth, BoundedParseMatchesTheLibraryWithinTheBound) {
  const char* texts[] = {"null", "true", "-0", "1.5e3", "18446744073709551615", "-9223372036854775808",
                         "\"a\\u00e9\\ud83d\\ude00\"", "[1,\"x\",null,[],{}]",
                         "{\"b\":1,\"a\":2,\"b\":3}",  // a repeated key keeps its place and its last value
                         " \n{\"z\":{\"y\":[true,false]}} "};
  for (const char* text : texts) {
    Json got = parse_json_bounded(text);
    ASSERT_FALSE(got.is_discarded()) << text;
    EXPECT_EQ(got, Json::parse(text)) << text;
    EXPECT_EQ(got.dump(), Json::parse(text).dump()) << text;
  }
  const char* broken[] = {"", "[", "{\"a\":}", "[1,]", "1 2", "nul", "\"\\x\"", "1e400", "{\"a\" 1}"};
  for (const char* text : broken) EXPECT_TRUE(parse_json_bounded(text).is_discarded()) << text;
}

TEST(JsonDepth, BoundedParseRefusesOneLevelPastTheBound) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested_arrays(kMaxJsonDepth), true},
      {nested_arrays(kMaxJsonDepth + 1), false},
      {nested_objects(kMaxJsonDepth), true},
      {nested_objects(kMaxJsonDepth + 1), false},
      {"[0," + nested_arrays(kMaxJsonDepth) + "]", false},
      {"{\"ignored\":" + nested_arrays(kMaxJsonDepth) + ",\"a\":1}", false},
      // Far past the bound: refused before anything deep is built.
      {nested_arrays(50000), false},
      {nested_objects(48000), false},
      {std::string(100000, '['), false},
      // Brackets inside strings, after escaped quotes and backslashes, open nothing.
      {std::string(kMaxJsonDepth - 1, '[') + "[\"\\\\\",\"\\\"" + std::string(300, '[') + "\\\\\"]" +
           std::string(kMaxJsonDepth - 1, ']'),
       true},
  };
  for (const auto& c : cases) {
    Json got = parse_json_bounded(c.text);
    EXPECT_EQ(!got.is_discarded(), c.accepted) << c.text.substr(0, 40);
    if (c.accepted) {
      EXPECT_EQ(depth_of(got), kMaxJsonDepth);
    }
  }
  // A caller may allow more for a server's own documents.
  EXPECT_FALSE(parse_json_bounded(nested_arrays(300), 300).is_discarded());
  EXPECT_TRUE(parse_json_bounded(nested_arrays(301), 300).is_discarded());
}

TEST(JsonDepth, TextAfterANulIsNotCountedSinceTheParserStopsThere) {
  // The library ends its input at a NUL outside strings; the bound must agree with what it reads.
  const std::string text = std::string("[\"a\"]\t") + '\0' + nested_arrays(kMaxJsonDepth + 10);
  ASSERT_TRUE(Json::accept(text.begin(), text.end()));
  const Json got = parse_json_bounded(text);
  ASSERT_FALSE(got.is_discarded());
  EXPECT_EQ(got, Json::parse(text.begin(), text.end()));
  EXPECT_TRUE(parse_json_bounded(nested_arrays(kMaxJsonDepth + 1) + '\0').is_discarded());
}

TEST(JsonDepth, EnvelopeKeepsShallowTextsAndBoundsDeepPayloads) {
  // Within the bound the envelope reads exactly as the library does.
  const std::string shallow = "{\"id\":7,\"cmd\":\"x\",\"args\":{\"a\":" + nested_arrays(kMaxJsonDepth - 1, "5") + "}}";
  EXPECT_EQ(parse_json_envelope(shallow, 1), Json::parse(shallow));

  struct Case {
    std::string member;  // the payload member's value text
    bool too_deep;
  };
  const Case cases[] = {
      {nested_arrays(kMaxJsonDepth - 1, "1"), false},
      {nested_arrays(kMaxJsonDepth), true},
      {nested_arrays(50000, "1"), true},
      {nested_objects(48000), true},
      {"[1," + nested_objects(20000) + ",2]", true},
  };
  for (const auto& c : cases) {
    // The member comes first, so the keys after it must survive the pruning.
    const std::string text = "{\"args\":{\"deep\":" + c.member + ",\"after\":3},\"cmd\":\"x\",\"id\":1}";
    Json got = parse_json_envelope(text, 1);
    ASSERT_TRUE(got.is_object()) << c.member.substr(0, 40);
    EXPECT_EQ(got["cmd"], "x");
    EXPECT_EQ(got["id"], 1);
    EXPECT_EQ(got["args"]["after"], 3);
    // The payload object is one level, as the dispatcher counts it.
    EXPECT_EQ(json_deeper_than(got["args"]["deep"], kMaxJsonDepth - 1), c.too_deep) << c.member.substr(0, 40);
    // Bounded whatever came in: the envelope, the payload's bound and one pruned level.
    EXPECT_FALSE(json_deeper_than(got, 1 + kMaxJsonDepth + 1));
    Json copy = got;  // copying and writing a pruned value is safe
    EXPECT_FALSE(copy.dump().empty());
  }
  EXPECT_TRUE(parse_json_envelope("{\"args\":" + std::string(60000, '['), 1).is_discarded());
}

// Counts events; builds nothing.
struct CountingEvents final : JsonEvents {
  std::size_t events = 0;
  bool null() override { return ++events > 0; }
  bool boolean(bool) override { return ++events > 0; }
  bool number_integer(number_integer_t) override { return ++events > 0; }
  bool number_unsigned(number_unsigned_t) override { return ++events > 0; }
  bool number_float(number_float_t, const string_t&) override { return ++events > 0; }
  bool string(string_t&) override { return ++events > 0; }
  bool binary(binary_t&) override { return ++events > 0; }
  bool key(string_t&) override { return ++events > 0; }
  bool start_object(std::size_t) override { return ++events > 0; }
  bool start_array(std::size_t) override { return ++events > 0; }
  bool end_object() override { return ++events > 0; }
  bool end_array() override { return ++events > 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The text `size` bytes at a time, as a file is read.
JsonTextSource chunks_of(const std::string& text, std::size_t size) {
  return [&text, size, at = std::size_t{0}](std::string& out) mutable {
    if (at >= text.size()) return false;
    out.append(text, at, size);
    at += size;
    return true;
  };
}

std::string refusal_of(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const JsonParseError& e) {
    return e.what();
  }
  return "";
}

TEST(JsonDepth, EveryEntryPointStopsAMillionLevelsAtTheBound) {
  const std::string arrays = nested_arrays(1000000);
  const std::string objects = nested_objects(1000000);
  for (const std::string* text : {&arrays, &objects}) {
    EXPECT_EQ(refusal_of([&] { parse_json_checked(*text); }), kJsonDepthExceeded);
    EXPECT_FALSE(json_text_accepted(*text));
    CountingEvents events;
    EXPECT_EQ(refusal_of([&] { parse_json_events(*text, events); }), kJsonDepthExceeded);
    EXPECT_LE(events.events, 2 * kMaxJsonDepth);  // nothing past the bound was handed on
    CountingEvents chunked;
    EXPECT_EQ(refusal_of([&] { parse_json_events(chunks_of(*text, 4096), chunked, kMaxJsonDepth, 1 << 20); }),
              kJsonDepthExceeded);
  }
  EXPECT_TRUE(json_text_accepted(nested_arrays(kMaxJsonDepth)));
  EXPECT_EQ(parse_json_checked(nested_objects(kMaxJsonDepth)), Json::parse(nested_objects(kMaxJsonDepth)));
  EXPECT_EQ(refusal_of([] { parse_json_checked("[1,"); }).rfind("[json.exception.parse_error.101]", 0), 0u);
}

TEST(JsonDepth, ChunkedEventsBoundTheTextBetweenTwoEvents) {
  const std::string long_string = "[\"" + std::string(100000, 'x') + "\"]";
  auto whole = [](const std::string& text) {
    return [&text, done = false](std::string& out) mutable {
      if (done) return false;
      out.append(text.substr(0, 1000));
      out.append(text.substr(1000));
      done = true;
      return true;
    };
  };
  CountingEvents events;
  EXPECT_EQ(refusal_of([&] { parse_json_events(chunks_of(long_string, 1000), events, kMaxJsonDepth, 50000); }),
            "a JSON token is longer than 50000 bytes");
  EXPECT_TRUE(parse_json_events(chunks_of(long_string, 1000), events, kMaxJsonDepth, 200000));
  // Many short tokens pass whatever their total.
  std::string many = "[";
  for (int i = 0; i < 20000; ++i) many += "\"abc\",";
  many += "1]";
  EXPECT_TRUE(parse_json_events(chunks_of(many, 1000), events, kMaxJsonDepth, 5000));
  EXPECT_TRUE(parse_json_events(whole(many), events, kMaxJsonDepth, 1 << 20));
}

TEST(JsonDepth, RecordReadersRefuseValuesNestedTooDeep) {
  const Json ok_options = Json::parse(nested_arrays(kMaxJsonDepth - 1));
  const Json deep_options = parse_json_envelope(nested_arrays(5000), 0);
  Json config = {{"type", "sqlite"}, {"filePath", "/x"}, {"options", ok_options}};
  EXPECT_EQ(connection_config_from_value(config).options, ok_options);
  config["options"] = deep_options;
  try {
    connection_config_from_value(config);
    FAIL() << "a value deeper than the bound was read";
  } catch (const JsonReadError& e) {
    EXPECT_STREQ(e.what(), "recursion limit exceeded");
  }
  EXPECT_THROW(JsonReader<Json>::read(deep_options), JsonReadError);
  EXPECT_EQ(JsonReader<Json>::read(ok_options), ok_options);
  // From text the strict reader stops at the same level, with its position.
  const std::string text = R"({"type":"sqlite","options":)" + nested_arrays(50000) + "}";
  try {
    connection_config_from_json(text);
    FAIL() << "a text deeper than the bound was read";
  } catch (const JsonReadError& e) {
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded at line 1 column 154");
  }
}


// Every reader that builds objects (the entry point, the strict record reader, a builder fed by
// events) keeps a repeated member's first place and last value, below and past the size at which
// members are found by a hash of their names.
TEST(JsonMembers, RepeatedNamesKeepTheirFirstPlaceAndLastValueInEveryReader) {
  auto wide = [](int members, bool repeat) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
    if (repeat) text += ",\"m0\":\"last\",\"m" + std::to_string(members - 1) + "\":[1]";
    return text + "}";
  };
  const std::string texts[] = {"{\"b\":1,\"a\":2,\"b\":3}", wide(15, true), wide(16, true), wide(17, true),
                               wide(500, true), "[" + wide(40, true) + "," + wide(3, true) + "]",
                               "{\"o\":" + wide(40, true) + ",\"o\":" + wide(20, true) + "}"};
  for (const std::string& text : texts) {
    const Json expected = Json::parse(text);
    EXPECT_EQ(parse_json_checked(text).dump(), expected.dump()) << text.substr(0, 40);
    EXPECT_EQ(strict::read_text<Json>(text).dump(), expected.dump()) << text.substr(0, 40);
    Json built;
    JsonValueBuilder builder(built);
    ASSERT_TRUE(parse_json_events(text, builder));
    EXPECT_EQ(built.dump(), expected.dump()) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace qv
