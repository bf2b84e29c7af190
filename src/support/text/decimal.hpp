#pragma once
// Decimal integers written as text. Pure and thread-safe.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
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

// `value` as fmt's "{:0N}" writes it: zeros after any sign up to `width` characters.
inline void append_padded(std::string& out, long long value, int width) {
  char digits[24];
  const unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  (void)ec;
  const int length = static_cast<int>(end - digits) + (value < 0 ? 1 : 0);
  if (value < 0) out.push_back('-');
  if (length < width) out.append(static_cast<std::size_t>(width - length), '0');
  out.append(digits, end);
}

}  // namespace qv
