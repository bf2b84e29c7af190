#pragma once
// Little-endian writing and bounded reading of TDS fields, and the UTF-16LE text the protocol
// carries. Pure; thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::ms::tds {

// A malformed or out-of-bounds message from the peer.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void put_u8(std::string& out, std::uint8_t v);
void put_le(std::string& out, std::uint64_t v, int bytes);
void put_be16(std::string& out, std::uint16_t v);
// B_VARCHAR / US_VARCHAR: a character count (1 or 2 bytes) and UTF-16LE.
void put_b_varchar(std::string& out, std::string_view utf8);
void put_us_varchar(std::string& out, std::string_view utf8);

// UTF-16LE of UTF-8 text; ill-formed bytes become U+FFFD.
std::string utf16le(std::string_view utf8);
// UTF-8 of UTF-16LE; an unpaired surrogate becomes U+FFFD, an odd last byte is dropped.
std::string utf8_of_utf16le(std::string_view raw);
void append_utf8_of_utf16le(std::string& out, std::string_view raw);

// Reads fields from a byte range; every read checks what is left. `need` answers whether n more
// bytes are there.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool need(std::size_t n) const { return data_.size() - at_ >= n; }
  std::size_t left() const { return data_.size() - at_; }
  std::size_t offset() const { return at_; }
  // Each throws ProtocolError when the bytes are not there.
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint64_t le(int bytes);
  std::string_view bytes(std::size_t n);
  std::string b_varchar();   // 1-byte character count
  std::string us_varchar();  // 2-byte character count
  std::string_view b_varbyte();
  void skip(std::size_t n) { bytes(n); }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

// Thrown by a Cursor over a part of the stream that may still grow: the token is read again
// once more bytes have arrived.
struct Incomplete {};

// A Cursor whose short reads mean "wait for more" rather than "malformed".
class StreamCursor {
 public:
  explicit StreamCursor(std::string_view data) : data_(data) {}
  bool need(std::size_t n) const { return data_.size() - at_ >= n; }
  std::size_t left() const { return data_.size() - at_; }
  std::size_t offset() const { return at_; }
  // Each throws Incomplete when the bytes have not arrived yet.
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string_view bytes(std::size_t n);
  std::string b_varchar();
  std::string us_varchar();

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

}  // namespace qv::ms::tds
