// The streaming JSON writer against the JSON library's own dump: the same bytes for every value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "support/json/json_input.hpp"
#include "support/json/json_text.hpp"

namespace qv {
namespace {

std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string writer_text(const Json& value) {
  std::string out;
  json::append_value(out, value);
  return out;
}

TEST(JsonTextTest, WritesEveryValueAsTheLibraryDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Json cases[] = {
      nullptr, true, false, 0, -1, 42,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(), 0.0, -0.0, 1.0, 0.25, -1.5, 100.0, 1e20, 1e21, 1e-7,
      123456789.125, 0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, nan, inf, -inf,
      "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t", std::string("nul \0 byte", 10),
      "\x01\x1f\x7f", "é ü 日本 😀", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf",
      // Invalid UTF-8: lone continuation bytes, overlong forms, surrogates, beyond U+10FFFF,
      // sequences cut short in the middle and at the end.
      "\x80", "a\xbfz", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80",
      "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff\xfe", "\xe6\x97", "x\xe6\x97",
      "\xe6\x97z", "\xf0\x9f\x98", "\xf0\x9f\x98" "a\xf0\x9f\x98\x80", "\xc3", "\xc3\xc3\xa9",
      Json::array(), Json::object(), Json::array({1, "two", nullptr, Json::array({3.5})}),
      Json::parse(R"({"b":1,"a":[true,{"z":null,"y":"\u00e9"}],"":{}})"),
  };
  for (const Json& value : cases) {
    EXPECT_EQ(writer_text(value), library_text(value)) << library_text(value);
    EXPECT_EQ(json::value_size(value), library_text(value).size()) << library_text(value);
  }
}

TEST(JsonTextTest, RandomTextsMatchTheLibraryByteForByte) {
  // Bytes drawn mostly from the ranges where escaping and UTF-8 repair decide.
  std::mt19937 random(20241226);
  const unsigned char pool[] = {0x00, 0x08, 0x0a, 0x1f, '"', '\\', 'a', 'z', 0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1,
                                0xf4, 0xf5, 0xff};
  for (int i = 0; i < 200000; ++i) {
    std::string text(random() % 12, '\0');
    for (char& c : text) c = static_cast<char>(pool[random() % sizeof pool]);
    std::string out;
    json::append_string(out, text);
    ASSERT_EQ(out, library_text(Json(text))) << "case " << i;
    ASSERT_EQ(json::string_size(text), out.size()) << "case " << i;
    // The longest start within a bound writes within it and ends where a character (or an
    // invalid span) ends: one more unit would pass the bound.
    const std::size_t bound = 2 + random() % 40;
    const std::size_t cut = json::string_prefix_within(text, bound);
    ASSERT_LE(json::string_size(text.substr(0, cut)), bound) << "case " << i;
    if (cut < text.size()) {
      ASSERT_GT(json::string_size(text.substr(0, json::string_prefix_within(text, SIZE_MAX))), bound);
      std::string head;
      json::append_string(head, text.substr(0, cut));
      ASSERT_EQ(out.compare(0, head.size() - 1, head, 0, head.size() - 1), 0) << "case " << i;
    }
  }
}

// Long plain runs are passed over many bytes at a time: one byte that needs a look (an escape,
// UTF-8, an invalid byte) at every place of texts up to 70 bytes, and some at random places.
TEST(JsonTextTest, OneSpecialByteAnywhereInALongTextIsWrittenAsTheLibraryDoes) {
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9",
                                  "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\xff", "\xe6\x97"};
  for (std::size_t length = 0; length <= 70; ++length) {
    for (std::size_t at = 0; at <= length; ++at) {
      for (const std::string& special : specials) {
        std::string text(length, 'p');
        text.insert(at, special);
        std::string out;
        json::append_string(out, text);
        ASSERT_EQ(out, library_text(Json(text))) << length << " " << at;
        ASSERT_EQ(json::string_size(text), out.size()) << length << " " << at;
      }
    }
  }
  std::mt19937 random(20251230);
  for (int i = 0; i < 20000; ++i) {
    std::string text(1 + random() % 200, 'q');
    for (unsigned k = random() % 4; k > 0; --k) text[random() % text.size()] = specials[random() % 10][0];
    std::string out;
    json::append_string(out, text);
    ASSERT_EQ(out, library_text(Json(text))) << "case " << i;
  }
}

// compact_json_text as the parser reads the text: nothing for a text it refuses, else the same
// document, whose text differs from the given one only in white space outside its strings (the
// strings compare equal as parsed, so the white space inside them is kept).
void expect_compact(const std::string& text) {
  const std::optional<std::string> compact = json::compact_json_text(text);
  const Json parsed = parse_json_bounded(text);
  ASSERT_EQ(compact.has_value(), !parsed.is_discarded()) << text;
  if (!compact) return;
  ASSERT_EQ(parse_json_bounded(*compact), parsed) << text;
  auto tokens = [](std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    return s;
  };
  ASSERT_EQ(tokens(*compact), tokens(text)) << text;
  // Without white space inside its strings, the document loses all of its white space.
  if (parse_json_bounded(tokens(text)) == parsed) {
    ASSERT_EQ(*compact, tokens(text)) << text;
  }
}

TEST(JsonTextTest, CompactDocumentsAsTheParserAcceptsThem) {
  const std::string cases[] = {
      R"({"g": 1, "k": "v"})", " [ 1 , -2.5 , 0 , -0 , true , false , null , \"\" ] ", R"({"a":{"b":[[],{}]}})",
      R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u00e9 \ud83d\ude00")", R"("\ud800")", "\"\xc3\xa9\"",
      "\"\xc3\"", "\"tab\there\"", "123456789012345", "1234567890123456", "0.000000000000001", "1e5", "1E-2",
      "1e999", "-1e999", "01", "-", "1.", ".5", "+1", "[1,]", "{\"a\":1,}", "{\"a\"}", "{\"a\" 1}", "{1:2}", "[1 2]",
      "[", "]", "{", "}", "", "   ", "tru", "true false", "nulls", "\xef\xbb\xbf{}", "{}\x00", "\"a\" x",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
      "{\"a\":1,\"a\":2}", "\"\\x\"", "\"\\",
  };
  for (const std::string& text : cases) expect_compact(text);
  // Token soups: mostly near-valid documents, so that both readings are exercised.
  std::mt19937 random(20261230);
  const char* const tokens[] = {"{", "}", "[", "]", ",", ":", " ", "\n", "\"k\"", "\"\\n\"", "\"\\u0041\"", "\"\xc3\xa9\"",
                                "0", "-1", "12.50", "1e3", "true", "null", "\"", "\\", "x", "00"};
  for (int i = 0; i < 100000; ++i) {
    std::string text;
    const std::size_t count = 1 + random() % 10;
    for (std::size_t t = 0; t < count; ++t) text += tokens[random() % (sizeof tokens / sizeof tokens[0])];
    expect_compact(text);
  }
}

TEST(JsonTextTest, StartsOfTextsKeepToTheirBound) {
  struct Case {
    std::string text;
    std::size_t bound;
    std::size_t kept;
  };
  const Case cases[] = {
      {"abc", 5, 3}, {"abc", 4, 2}, {"abc", 1, 0},
      {std::string(4, '\0'), 14, 2},  // each NUL writes 6 bytes
      {"é日", 4, 2}, {"é日", 6, 2}, {"é日", 7, 5},  // never half a character
      {"a\"b", 4, 1}, {"a\"b", 5, 2}, {"a\"b", 6, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(json::string_prefix_within(c.text, c.bound), c.kept) << c.text << " " << c.bound;
}

TEST(JsonTextTest, ListsOfValuesAndTexts) {
  std::vector<Json> values{1, "x", nullptr};
  std::string out;
  json::append_array(out, values);
  EXPECT_EQ(out, library_text(Json(values)));
  std::vector<std::string> texts{"a", "b\n", ""};
  out.clear();
  json::append_string_array(out, texts);
  EXPECT_EQ(out, library_text(Json(texts)));
  out.clear();
  json::append_string_array(out, {});
  EXPECT_EQ(out, "[]");
}

}  // namespace
}  // namespace qv
