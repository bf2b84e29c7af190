/*
 * Turns integers and text into the little-endian and UTF-16LE bytes of TDS fields, and back. The
 * writers append to a caller's string, with text passing through utf16le before its length prefix
 * is written. Both cursors read through their own bytes(), which checks the bounds and advances
 * the position; the integer and text readers build on it, sharing read_le and utf8_of_utf16le. The
 * cursors differ in how a short read ends: Cursor throws ProtocolError, StreamCursor throws
 * Incomplete.
 */
#include "providers/database/mssql/tds/tds_bytes.hpp"

#include "support/text/utf8.hpp"

namespace qv::ms::tds {

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// Emits the low byte first: v = 0x1234 with bytes = 2 appends 34 12. Higher bytes of v are dropped
// silently, and bytes must not exceed 8, since a shift by 64 is undefined.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_be16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_b_varchar(std::string& out, std::string_view utf8) {
  std::string u = utf16le(utf8);
  // The prefix counts UTF-16 units, not bytes or characters. Longer text is cut so that the count
  // still fits its byte: 300 ASCII letters become 255 units, 510 bytes.
  if (u.size() / 2 > 0xFF) u.resize(0xFF * 2);
  put_u8(out, static_cast<std::uint8_t>(u.size() / 2));
  out += u;
}

void put_us_varchar(std::string& out, std::string_view utf8) {
  std::string u = utf16le(utf8);
  if (u.size() / 2 > 0xFFFF) u.resize(0xFFFF * 2);
  put_le(out, u.size() / 2, 2);
  out += u;
}

std::string utf16le(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto unit = [&](std::uint32_t u) { put_le(out, u, 2); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // These defaults cover a bad lead byte or a missing continuation byte: one U+FFFD is written
    // and one byte skipped, so the loop always advances.
    std::uint32_t cp = 0xFFFD;
    std::size_t n = 1;
    auto cont = [&](std::size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (c < 0x80) {
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
      // Overlong forms and encoded surrogates have valid-looking bytes, so they are caught by
      // value; all three bytes then yield a single U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      n = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += n;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string utf8_of_utf16le(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  append_utf8_of_utf16le(out, raw);
  return out;
}

// Appends after the existing content of out. The raw view must not point into out, because the
// resize may move its buffer.
void append_utf8_of_utf16le(std::string& out, std::string_view raw) {
  auto at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(raw[i + 1])) << 8);
  };
  // Written in place: each unit takes at most three bytes (a pair of surrogates four).
  const std::size_t start = out.size();
  out.resize(start + raw.size() / 2 * 3);
  char* const begin = out.data();
  char* p = begin + start;
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::uint32_t cp = at(i);
    if (cp < 0x80) {
      *p++ = static_cast<char>(cp);
      continue;
    }
    if (cp >= 0xD800 && cp < 0xDC00) {
      // A high surrogate consumes the next unit only if that is a low one: D83D DE00 gives 0x10000
      // + 0xF400 + 0x200 = U+1F600. Otherwise the next unit is decoded on its own.
      if (i + 3 < raw.size() && at(i + 2) >= 0xDC00 && at(i + 2) < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (at(i + 2) - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    p = put_utf8(p, cp);
  }
  // Trims the unused worst-case room; for "A", three bytes were reserved and one is kept.
  out.resize(static_cast<std::size_t>(p - begin));
}

namespace {
// Expects at most 8 bytes; an empty view gives 0.
std::uint64_t read_le(std::string_view b) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
  return v;
}
}  // namespace

// The returned view points into the cursor's data, so it is valid only as long as that buffer. The
// position stays put when the check fails.
std::string_view Cursor::bytes(std::size_t n) {
  if (!need(n)) throw ProtocolError("a TDS field runs past the end of its message");
  std::string_view v = data_.substr(at_, n);
  at_ += n;
  return v;
}
std::uint8_t Cursor::u8() { return static_cast<std::uint8_t>(read_le(bytes(1))); }
std::uint16_t Cursor::u16() { return static_cast<std::uint16_t>(read_le(bytes(2))); }
std::uint32_t Cursor::u32() { return static_cast<std::uint32_t>(read_le(bytes(4))); }
std::uint64_t Cursor::u64() { return read_le(bytes(8)); }
std::uint64_t Cursor::le(int n) { return read_le(bytes(static_cast<std::size_t>(n))); }
std::string Cursor::b_varchar() {
  // The count is in UTF-16 units, hence twice as many bytes.
  std::size_t n = u8();
  return utf8_of_utf16le(bytes(n * 2));
}
std::string Cursor::us_varchar() {
  std::size_t n = u16();
  return utf8_of_utf16le(bytes(n * 2));
}
std::string_view Cursor::b_varbyte() { return bytes(u8()); }

// A failed read leaves this position alone, but earlier reads of the same token have already moved
// it; b_varchar, for one, may have consumed its count. A retry therefore has to start from the
// token's beginning.
std::string_view StreamCursor::bytes(std::size_t n) {
  if (!need(n)) throw Incomplete{};
  std::string_view v = data_.substr(at_, n);
  at_ += n;
  return v;
}
std::uint8_t StreamCursor::u8() { return static_cast<std::uint8_t>(read_le(bytes(1))); }
std::uint16_t StreamCursor::u16() { return static_cast<std::uint16_t>(read_le(bytes(2))); }
std::uint32_t StreamCursor::u32() { return static_cast<std::uint32_t>(read_le(bytes(4))); }
std::uint64_t StreamCursor::u64() { return read_le(bytes(8)); }
std::string StreamCursor::b_varchar() {
  std::size_t n = u8();
  return utf8_of_utf16le(bytes(n * 2));
}
std::string StreamCursor::us_varchar() {
  std::size_t n = u16();
  return utf8_of_utf16le(bytes(n * 2));
}

}  // namespace qv::ms::tds
