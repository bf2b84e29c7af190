#include "support/text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(UnicodeTest, CaseMappingIsFullAndLocaleIndependent) {
  struct Row {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Row rows[] = {
      {"PostgreSQL_12 ok", "postgresql_12 ok", "POSTGRESQL_12 OK"},
      {"", "", ""},
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},            // ß upper-cases to SS
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},      // İ lower-cases to i + U+0307
      {"istanbul", "istanbul", "ISTANBUL"},                            // no Turkish dotted I
      {"\xEF\xAC\x81le", "\xEF\xAC\x81le", "FILE"},                    // the ﬁ ligature
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},                            // final sigma
      {"A\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},                     // ill-formed: U+FFFD
  };
  for (const auto& r : rows) {
    EXPECT_EQ(unicode_lower(r.in), r.lower) << r.in;
    EXPECT_EQ(unicode_upper(r.in), r.upper) << r.in;
  }
}

TEST(UnicodeTest, WhiteSpaceIsTheUnicodeProperty) {
  struct Row {
    std::string in;
    std::string trimmed;
    std::string trimmed_start;
  };
  const std::vector<Row> rows = {
      {" \t\n x y \r\f\v", "x y", "x y \r\f\v"},
      {"\xE3\x80\x80\xC2\xA0x\xC2\x85\xE2\x80\xA8", "x", "x\xC2\x85\xE2\x80\xA8"},  // U+3000, NBSP, NEL, U+2028
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZWSP is not
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is not one
      {"x \xA0", "x \xA0", "x \xA0"},                                   // a stray continuation byte
      {"  ", "", ""},
      {"", "", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trim_white_space(r.in), r.trimmed) << r.in;
    EXPECT_EQ(trim_white_space_start(r.in), r.trimmed_start) << r.in;
    EXPECT_EQ(is_white_space_only(r.in), r.trimmed.empty()) << r.in;
  }
  EXPECT_EQ(white_space_at("a\xE2\x80\xA8", 1), 3u);
  EXPECT_EQ(white_space_at("a\xE2\x80\xA8", 0), 0u);
  EXPECT_EQ(white_space_at("a", 5), 0u);
  EXPECT_FALSE(is_white_space_only("\xFF"));
}

TEST(UnicodeTest, WellFormedUtf8) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x90\x98"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x80"));          // cut short
  // The same sequences at every offset in runs of ASCII, before and after them.
  const struct {
    std::string sequence;
    bool valid;
  } sequences[] = {{"\xC3\xA9", true},  {"\xF0\x9F\x90\x98", true}, {"\xC0\xAF", false},
                   {"\xED\xA0\x80", false}, {"\xE2\x80", false},       {"\xFF", false}};
  for (const auto& c : sequences) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after;
      }
    }
  }
}

}  // namespace
}  // namespace qv
