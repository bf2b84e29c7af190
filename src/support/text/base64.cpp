#include "support/text/base64.hpp"

#include "support/text/unicode.hpp"

#include <array>

namespace qv {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto kTable = make_table();

std::optional<std::string> decode(std::string_view text, bool check_bits, Base64Error* error) {
  auto fail = [&](Base64Error::Kind kind, std::size_t offset) -> std::optional<std::string> {
    if (error != nullptr) *error = Base64Error{kind, offset};
    return std::nullopt;
  };
  if (text.size() % 4 != 0) return fail(Base64Error::Kind::Length, text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const bool last = q + 4 == text.size();
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[q + k];
      if (c == '=') {
        if (!last || k < 2) return fail(Base64Error::Kind::Padding, q + k);
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail(Base64Error::Kind::Padding, q + k - 1);
      v[k] = kTable[static_cast<unsigned char>(c)];
      if (v[k] < 0) return fail(Base64Error::Kind::Byte, q + k);
    }
    if (check_bits && pad == 2 && (v[1] & 0x0f) != 0) return fail(Base64Error::Kind::TrailingBits, q + 1);
    if (check_bits && pad == 1 && (v[2] & 0x03) != 0) return fail(Base64Error::Kind::TrailingBits, q + 2);
    const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                               (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

}  // namespace

void append_base64(std::string& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t size = bytes.size();
  out.reserve(out.size() + (size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    const char quad[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63],
                          kAlphabet[n & 63]};
    out.append(quad, 4);
  }
  if (i < size) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
}

std::string base64_standard(const std::uint8_t* data, std::size_t size) {
  std::string out;
  append_base64(out, std::string_view(reinterpret_cast<const char*>(data), size));
  return out;
}

std::string base64_encode(std::string_view bytes, bool pad) {
  std::string out = base64_standard(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::string> base64_decode_canonical(std::string_view text, Base64Error* error) {
  return decode(text, true, error);
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  return decode(clean, false, nullptr);
}

namespace {
constexpr std::string_view kBinaryPrefix = "binary:";
}  // namespace

std::string shown_bytes_text(std::string_view bytes) {
  if (bytes.rfind(kBinaryPrefix, 0) != 0 && is_valid_utf8(bytes)) return std::string(bytes);
  return std::string(kBinaryPrefix) + base64_encode(bytes);
}

std::optional<std::string> shown_text_bytes(std::string_view text) {
  if (text.rfind(kBinaryPrefix, 0) != 0) return std::nullopt;
  std::optional<std::string> bytes = base64_decode_canonical(text.substr(kBinaryPrefix.size()));
  if (!bytes || (bytes->rfind(kBinaryPrefix, 0) != 0 && is_valid_utf8(*bytes))) return std::nullopt;
  return bytes;
}

}  // namespace qv
