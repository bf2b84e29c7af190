#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace qv {

namespace {

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool is_ascii_white_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

// ASCII text takes the short way; the root locale maps ASCII letters exactly so.
std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  icu::UnicodeString s = from_utf8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  icu::UnicodeString s = from_utf8(text);
  s.toUpper(icu::Locale::getRoot());
  return to_utf8(s);
}

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return is_ascii_white_space(first) ? 1 : 0;
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes(text), i, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && u_isUWhiteSpace(c) ? static_cast<std::size_t>(i) - pos : 0;
}

CodePoint code_point_at(std::string_view text, std::size_t pos) {
  const auto first = static_cast<unsigned char>(text[pos]);
  if (first < 0x80) return {first, 1};
  auto i = static_cast<std::int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT(bytes(text), i, static_cast<std::int32_t>(text.size()), c);
  const auto length = static_cast<std::size_t>(i) - pos;
  if (c < 0) return {U'\uFFFD', length == 0 ? 1 : length};
  return {static_cast<char32_t>(c), length};
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool is_numeric(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t i = 0;
  while (std::size_t len = white_space_at(text, i)) i += len;
  return text.substr(i);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  auto end = static_cast<std::int32_t>(text.size());
  while (end > 0) {
    std::int32_t start = end;
    UChar32 c = 0;
    U8_PREV(bytes(text), 0, start, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view utf8_last_chars(std::string_view text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t n = 0; n < count && start > 0; ++n) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return text.substr(start);
}

bool is_white_space_only(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = white_space_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    // Runs of ASCII, eight bytes at a time, need no decoding.
    while (length - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    if (i >= length) break;
    UChar32 c = 0;
    U8_NEXT(bytes(text), i, length, c);
    if (c < 0) return false;
  }
  return true;
}

Utf8Check check_utf8(std::string_view text) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto fail = [&](std::size_t i, std::size_t length, bool incomplete) {
    Utf8Check check;
    check.ok = false;
    check.valid_up_to = i;
    check.incomplete = incomplete;
    check.error_length = length;
    return check;
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (b >= 0xC2 && b <= 0xDF) width = 2;
    else if (b >= 0xE0 && b <= 0xEF) width = 3;
    else if (b >= 0xF0 && b <= 0xF4) width = 4;
    if (width == 0) return fail(i, 1, false);
    if (i + 1 >= n) return fail(i, 0, true);
    const unsigned char b1 = at(i + 1);
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi) return fail(i, 1, false);
    if (width >= 3) {
      if (i + 2 >= n) return fail(i, 0, true);
      if ((at(i + 2) & 0xC0) != 0x80) return fail(i, 2, false);
    }
    if (width == 4) {
      if (i + 3 >= n) return fail(i, 0, true);
      if ((at(i + 3) & 0xC0) != 0x80) return fail(i, 3, false);
    }
    i += width;
  }
  Utf8Check check;
  check.valid_up_to = n;
  return check;
}

std::string lossy_utf8(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  const auto size = static_cast<std::int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t length = 0;
  std::int32_t subs = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length, bytes.data(), size, 0xFFFD, &subs, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(length) + 1);
  u_strFromUTF8WithSub(wide.data(), length + 1, &length, bytes.data(), size, 0xFFFD, &subs, &status);
  if (U_FAILURE(status)) return std::string("\xEF\xBF\xBD");
  if (subs == 0) return std::string(bytes);
  std::string out(static_cast<std::size_t>(length) * 3 + 1, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, wide.data(), length, &status);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

struct CharsetDecoder::Impl {
  struct Closer {
    void operator()(UConverter* c) const { ucnv_close(c); }
  };
  std::unique_ptr<UConverter, Closer> converter;
  std::vector<UChar> wide;
};

CharsetDecoder::CharsetDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CharsetDecoder::~CharsetDecoder() = default;

std::unique_ptr<CharsetDecoder> CharsetDecoder::open(std::string_view charset) {
  const std::string name(charset);
  UErrorCode status = U_ZERO_ERROR;
  auto impl = std::make_unique<Impl>();
  impl->converter.reset(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !impl->converter) return nullptr;
  // Undecodable bytes become the substitute character U+FFFD.
  ucnv_setToUCallBack(impl->converter.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return std::unique_ptr<CharsetDecoder>(new CharsetDecoder(std::move(impl)));
}

std::string CharsetDecoder::decode(std::string_view bytes, bool last) {
  Impl& m = *impl_;
  std::string out;
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  m.wide.resize(bytes.size() * 2 + 16);
  while (true) {
    UChar* target = m.wide.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(m.converter.get(), &target, m.wide.data() + m.wide.size(), &source, source_end, nullptr,
                   last ? 1 : 0, &status);
    const auto length = static_cast<std::int32_t>(target - m.wide.data());
    if (length > 0) {
      std::string piece(static_cast<std::size_t>(length) * 3, '\0');
      std::int32_t written = 0;
      UErrorCode to_status = U_ZERO_ERROR;
      u_strToUTF8WithSub(piece.data(), static_cast<std::int32_t>(piece.size()), &written, m.wide.data(), length,
                         0xFFFD, nullptr, &to_status);
      piece.resize(U_FAILURE(to_status) ? 0 : static_cast<std::size_t>(written));
      out += piece;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  return out;
}

bool is_utf8_charset_name(std::string_view charset) {
  return ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8");
}


std::optional<std::uint32_t> utf8_code_point_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(pos);
  const auto n = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, n, c);
  length = static_cast<std::size_t>(i) - pos;
  if (c < 0) return std::nullopt;
  return static_cast<std::uint32_t>(c);
}

bool is_alphanumeric_code_point(std::uint32_t cp) { return u_isalnum(static_cast<UChar32>(cp)) != 0; }

bool is_format_character(std::uint32_t cp) {
  if (cp == 0x09 || cp == 0x0A || cp == 0x0D) return false;
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  static constexpr std::uint32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE007F},
  };
  for (const auto& r : kRanges) {
    if (cp >= r[0] && cp <= r[1]) return true;
  }
  return false;
}

std::optional<std::uint32_t> find_format_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 1;
    auto cp = utf8_code_point_at(text, pos, len);
    if (cp && is_format_character(*cp)) return cp;
    pos += len == 0 ? 1 : len;
  }
  return std::nullopt;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    std::size_t len = 1;
    utf8_code_point_at(text, pos, len);
    pos += len == 0 ? 1 : len;
  }
  return count;
}

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    std::size_t len = 1;
    utf8_code_point_at(text, pos, len);
    pos += len == 0 ? 1 : len;
  }
  return pos;
}

std::size_t utf8_floor(std::string_view text, std::size_t limit) {
  if (limit >= text.size()) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace qv
