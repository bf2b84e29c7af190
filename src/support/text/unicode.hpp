#pragma once
// Unicode case mapping and White_Space handling for UTF-8 text, by ICU's rules (the only place
// that includes ICU's headers).
//
// Case mapping is the full mapping of the root locale (so "ß" upper-cases to "SS" and "İ"
// lower-cases to "i" followed by U+0307); ill-formed UTF-8 maps to U+FFFD. White_Space is the
// Unicode property; an ill-formed sequence is never white space. Pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The byte length of the White_Space character that starts at pos, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// The code point that starts at pos and its byte length; an ill-formed sequence is U+FFFD with
// the length of its maximal part (at least 1). pos must lie inside the text.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
};
CodePoint code_point_at(std::string_view text, std::size_t pos);
// The Unicode Alphabetic property, and a Numeric_Type other than None.
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// The text without White_Space at both ends (or at its start).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
// Every character is White_Space (true for the empty text); false when any sequence is ill-formed.
bool is_white_space_only(std::string_view text);
// The longest start of the text of at most max_bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// The last `count` characters (scalar values) of the text; the whole text when it has fewer.
std::string_view utf8_last_chars(std::string_view text, std::size_t count);
// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);
// Where well-formed UTF-8 stops. ok: the whole text is well formed. Otherwise valid_up_to is the
// length of the well-formed prefix, and either incomplete (the text ends inside a sequence) or
// error_length the bytes of the ill-formed sequence there (1 to 3).
struct Utf8Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  bool incomplete = false;
  std::size_t error_length = 0;
};
Utf8Check check_utf8(std::string_view text);
// The text with each ill-formed sequence (its maximal part, as ICU converts) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Text of a named charset (as ICU knows the names: "ISO-8859-1", "windows-1252", "Shift_JIS")
// turned into UTF-8 piece by piece, a sequence split between pieces included; undecodable bytes
// become U+FFFD. One text per decoder; single-threaded.
class CharsetDecoder {
 public:
  // Null when the charset is not known.
  static std::unique_ptr<CharsetDecoder> open(std::string_view charset);
  ~CharsetDecoder();
  CharsetDecoder(const CharsetDecoder&) = delete;
  CharsetDecoder& operator=(const CharsetDecoder&) = delete;
  // `last` ends the text: an unfinished sequence left at its end becomes U+FFFD.
  std::string decode(std::string_view bytes, bool last);

  struct Impl;

 private:
  explicit CharsetDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
// "UTF-8" or "utf8", in any case.
bool is_utf8_charset_name(std::string_view charset);

// The code point of the well-formed sequence at pos and its byte length; none (length 1) for an
// ill-formed byte.
std::optional<std::uint32_t> utf8_code_point_at(std::string_view text, std::size_t pos, std::size_t& length);
// Unicode alphabetic or numeric (ICU's u_isalnum).
bool is_alphanumeric_code_point(std::uint32_t cp);
// Invisible and text-direction characters: the C0 controls but tab, line feed and carriage
// return; U+007F to U+009F; soft hyphen, the Arabic and Syriac format marks, zero-width and
// bidirectional controls, word joiners and invisible operators, the byte order mark,
// interlinear annotations and the tag characters.
bool is_format_character(std::uint32_t cp);
// The first format character of the text (decoded as UTF-8), or none.
std::optional<std::uint32_t> find_format_character(std::string_view text);
// The number of code points (an ill-formed byte counts as one).
std::size_t utf8_length(std::string_view text);
// The byte length of the first `count` code points (the whole text when it has fewer).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count);
// The largest length of at most `limit` bytes that does not cut a UTF-8 sequence.
std::size_t utf8_floor(std::string_view text, std::size_t limit);

}  // namespace qv
