#pragma once
// Standard Base64 with the canonical decoder (support/text/base64.hpp), under the names the
// connection transfer file uses. Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "support/text/base64.hpp"

namespace qv {

inline std::string strict_base64_encode(std::string_view bytes) { return base64_encode(bytes); }
// None for any text that is not the canonical encoding of some byte string.
inline std::optional<std::string> strict_base64_decode(std::string_view text) {
  return base64_decode_canonical(text);
}

}  // namespace qv
