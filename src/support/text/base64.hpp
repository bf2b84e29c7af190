#pragma once
// Base64 with the standard alphabet (RFC 4648) and "=" padding. Pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string base64_standard(const std::uint8_t* data, std::size_t size);
// The padded encoding of the bytes, appended to `out`.
void append_base64(std::string& out, std::string_view bytes);
// pad = false leaves the "=" out (fingerprints).
std::string base64_encode(std::string_view bytes, bool pad = true);

// Why a text is not canonical Base64, and where.
struct Base64Error {
  enum class Kind : std::uint8_t {
    Length,        // not a multiple of four (offset: the length)
    Padding,       // "=" anywhere but in the last one or two places
    Byte,          // a character outside the alphabet
    TrailingBits,  // bits below the last full byte are not zero
  };
  Kind kind = Kind::Length;
  std::size_t offset = 0;
};

// Only the canonical encoding of some byte string: a multiple of four long, padding only at the
// end, no other character (no line break), zero trailing bits.
std::optional<std::string> base64_decode_canonical(std::string_view text, Base64Error* error = nullptr);
// Line breaks ("\r", "\n") are skipped and trailing bits are not checked (key files, known_hosts).
std::optional<std::string> base64_decode(std::string_view text);

// The text form of a byte string in a text value that may hold any bytes: the bytes themselves
// when they are UTF-8 that does not begin with "binary:", else "binary:" and their Base64, so
// that every byte string has one form and no two share it.
std::string shown_bytes_text(std::string_view bytes);
// The bytes a text in the "binary:" form stands for; none for any other text (which stands for
// itself), a form shown_bytes_text does not give included.
std::optional<std::string> shown_text_bytes(std::string_view text);

}  // namespace qv
