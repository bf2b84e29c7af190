#pragma once
// Decimal integers written as text. Pure and thread-safe.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// A decimal 64-bit signed integer with an optional leading sign, nothing around it.
inline std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qv
