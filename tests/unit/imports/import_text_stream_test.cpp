// The chunk-by-chunk file decoder: every chunk boundary of the file (a read is 64 KiB) may fall
// inside a character, and the text must come out as the whole-file decoder gives it.
#include <gtest/gtest.h>

#include <fstream>

#include "services/imports/text_decoding.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

// Passes one string through the whole loop, so read must append to it; if it replaced the text,
// the result would hold just the last chunk.
std::string read_all(const std::string& path, const std::string& label, bool strict) {
  ImportTextStream stream(path, label, strict);
  std::string out;
  while (stream.read(out)) {
  }
  return out;
}

TEST(ImportTextStream, DecodesAcrossChunkBoundariesLikeTheWholeFile) {
  test::TempDir dir;
  struct Case {
    std::string label;
    std::string bytes;
  };
  // Odd lead-ins move every multi-byte character across the 64 KiB boundaries.
  std::string utf16 = "\xFF\xFE";
  // Groups of 8 bytes follow the 3-byte mark. 3 + 8191 * 8 = 65531, so a 64 KiB read ends 5 bytes
  // into the next group, after the first byte of the four-byte emoji.
  std::string utf8 = "\xEF\xBB\xBF";
  std::string sjis;
  std::string latin;
  for (int i = 0; i < 40000; ++i) {
    // The explicit length keeps the zero bytes; without it the string would end at the first one.
    utf16 += std::string("a\x00\x3D\xD8\x00\xDE\xE9\x00", 8);  // "a", U+1F600 as a surrogate pair, "é"
    utf8 += "x\xE2\x82\xAC\xF0\x9F\x98\x80";
    sjis += "\x82\xA0z";  // "あz"
    latin += "caf\xe9 \x80 ";
  }
  // The first case sets a label against a differing byte order mark; the second cuts the mark off,
  // leaving the label alone to decide.
  const Case cases[] = {{"windows-1252", utf16}, {"utf-16le", utf16.substr(2)}, {"unicode-1-1-utf-8", utf8},
                        {"shift_jis", "q" + sjis}, {"latin1", latin}};
  for (const auto& c : cases) {
    const std::string path = (dir.path() / "f.txt").string();
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before read_all opens the path.
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::string whole = decode_import_bytes(c.bytes, c.label, true);
    const std::string chunks = read_all(path, c.label, true);
    EXPECT_EQ(chunks.size(), whole.size()) << c.label;
    EXPECT_TRUE(chunks == whole) << c.label;
    EXPECT_TRUE(is_valid_utf8(chunks)) << c.label;
  }
}

TEST(ImportTextStream, StrictRefusesMalformedAndPassThroughKeepsBytes) {
  test::TempDir dir;
  const std::string path = (dir.path() / "bad.txt").string();
  std::ofstream(path, std::ios::binary) << std::string(70000, 'a') + "\xD8\x00";  // a lone high surrogate
  EXPECT_THROW(read_all(path, "utf-16le", true), AppError);
  EXPECT_NO_THROW(read_all(path, "utf-16le", false));
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBFok\xff";
  // Under a UTF-8 label even strict mode hands the bytes on: the mark stays and the stray 0xFF
  // does not throw.
  EXPECT_EQ(read_all(path, "utf-8", true), "\xEF\xBB\xBFok\xff");
  // Both failures come from the constructor, before any read.
  EXPECT_THROW(ImportTextStream((dir.path() / "missing").string(), "utf-8", true), AppError);
  EXPECT_THROW(ImportTextStream(path, "klingon", true), AppError);
}

TEST(Utf8Check, ReportsWhereAndHowTheTextStopsBeingUtf8) {
  // For bad text, valid_up_to is the length of the good prefix. "ab\xE2\x82x" breaks at the x,
  // giving error_length 2; without the x the text merely ends early, so incomplete is set and
  // error_length is 0.
  struct Case {
    std::string text;
    bool ok;
    std::size_t valid_up_to;
    bool incomplete;
    std::size_t error_length;
  };
  const Case cases[] = {
      {"", true, 0, false, 0},
      {"ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, 11, false, 0},
      {"ab\xFF", false, 2, false, 1},
      {"ab\xC0\x80", false, 2, false, 1},          // overlong
      {"ab\xED\xA0\x80", false, 2, false, 1},      // a surrogate
      {"ab\xE2\x82x", false, 2, false, 2},
      {"ab\xF0\x9F\x98x", false, 2, false, 3},
      {"ab\xF4\x90\x80\x80", false, 2, false, 1},  // beyond U+10FFFF
      {"ab\xE2\x82", false, 2, true, 0},
      {"ab\xF0", false, 2, true, 0},
  };
  for (const auto& c : cases) {
    const Utf8Check got = check_utf8(c.text);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.valid_up_to, c.valid_up_to) << c.text;
    EXPECT_EQ(got.incomplete, c.incomplete) << c.text;
    EXPECT_EQ(got.error_length, c.error_length) << c.text;
    EXPECT_EQ(got.ok, is_valid_utf8(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace qv
