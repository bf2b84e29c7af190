// The shared text helpers: ASCII case, percent decoding, Base64.
#include <gtest/gtest.h>

#include <string>

#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"
#include "support/text/percent.hpp"

namespace qv {
namespace {

// The punctuation sits right beside the letter ranges: @ and [ enclose A-Z, ` and { enclose a-z,
// so a range check that is off by one would change it. The two bytes of the accented letter must
// pass through as they are.
TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("SELECT Caf\xC3\x89 _1@[`"), "select caf\xC3\x89 _1@[`");
  EXPECT_EQ(ascii_upper("select caf\xC3\xA9 {~"), "SELECT CAF\xC3\xA9 {~");
  EXPECT_TRUE(ascii_iequals("Infinity", "iNFINITY"));
  EXPECT_FALSE(ascii_iequals("inf", "infinity"));
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));  // not a Unicode case fold
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 differ by the case bit only
}

TEST(PercentDecode, LenientStrictAndText) {
  struct Case {
    const char* in;
    const char* lenient;
    const char* strict;  // null: refused
  };
  for (const Case& c : {
           Case{"", "", ""},
           Case{"a%2Fb%2f", "a/b/", "a/b/"},
           Case{"%41", "A", "A"},
           Case{"p%40ss+word", "p@ss+word", "p@ss+word"},
           Case{"%zz", "%zz", nullptr},
           Case{"50%", "50%", nullptr},
           Case{"%4", "%4", nullptr},
           Case{"%%41", "%A", nullptr},
       }) {
    SCOPED_TRACE(c.in);
    // The lenient form keeps a percent sign that two hex digits do not follow and goes on at the
    // next byte. In "%%41" the first sign is followed by "%4", so it stays, and the %41 after it
    // becomes A.
    EXPECT_EQ(percent_decode(c.in), c.lenient);
    auto strict = percent_decode_strict(c.in);
    if (c.strict == nullptr) {
      EXPECT_FALSE(strict.has_value());
    } else {
      EXPECT_EQ(strict, std::optional<std::string>(c.strict));
    }
  }
  // The length is given because the expected text starts with a NUL, which would end a plain C
  // string at once.
  EXPECT_EQ(percent_decode("%00x"), std::string("\0x", 2));
  EXPECT_EQ(percent_decode("%FF"), "\xFF");
  // The text form also repairs UTF-8: the lone FF byte becomes U+FFFD, while C3 A9 is well formed
  // and stays.
  EXPECT_EQ(percent_decode_text("%FF%C3%A9"), "\xEF\xBF\xBD\xC3\xA9");
}

TEST(Base64, RoundTripsAndSaysWhyATextIsRefused) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("\0\xFF\x80", 3)}) {
    EXPECT_EQ(base64_decode_canonical(base64_encode(bytes)), bytes);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
  }
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("fo", false), "Zm8");
  using Kind = Base64Error::Kind;
  struct Case {
    const char* text;
    Kind kind;
    std::size_t offset;
    bool lenient_accepts;  // line breaks skipped, trailing bits not checked
  };
  for (const Case& c : {
           Case{"Zm9", Kind::Length, 3, false},
           Case{"Zm9v\nYmFy", Kind::Length, 9, true},
           Case{"Zm=v", Kind::Padding, 2, false},
           Case{"Z===", Kind::Padding, 1, false},
           Case{"Zm9=Zm9v", Kind::Padding, 3, false},
           Case{"Zm9!", Kind::Byte, 3, false},
           Case{"Zh==", Kind::TrailingBits, 1, true},
           Case{"Zm9=", Kind::TrailingBits, 2, true},
       }) {
    SCOPED_TRACE(c.text);
    Base64Error error;
    EXPECT_FALSE(base64_decode_canonical(c.text, &error).has_value());
    EXPECT_EQ(error.kind, c.kind);
    // The offset depends on the kind: the text length for Length, the first misplaced = for
    // Padding, the last data character for TrailingBits. In "Zh==" the h is 33, binary 100001, and
    // its low four bits should be zero.
    EXPECT_EQ(error.offset, c.offset);
    EXPECT_EQ(base64_decode(c.text).has_value(), c.lenient_accepts);
  }
}

}  // namespace
}  // namespace qv
