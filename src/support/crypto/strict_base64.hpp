#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding) with a canonical decoder: the length must be a
// multiple of four, padding is required, no other character (no line break) is accepted, and the
// bits below the last full byte must be zero. Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

std::string strict_base64_encode(std::string_view bytes);
// None for any text that is not the canonical encoding of some byte string.
std::optional<std::string> strict_base64_decode(std::string_view text);

}  // namespace qv
