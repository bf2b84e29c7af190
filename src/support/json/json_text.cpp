#include "support/json/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "support/json/json_input.hpp"
#include "support/text/utf8.hpp"

namespace qv::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The escape of an ASCII byte that JSON text may not carry as it is.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// At a byte of 0x80 or above: the length of the well-formed UTF-8 sequence that starts there, or,
// as a negative number, how many bytes an invalid one spans. A lead byte that cannot start a
// sequence spans itself; a sequence broken by a byte that does not continue it spans the bytes
// before that byte (which is read again as a new start); a sequence cut off by the end of the
// text spans the rest. Each invalid span becomes one U+FFFD.
std::ptrdiff_t utf8_sequence(const unsigned char* p, std::size_t available) {
  const unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= available) return -static_cast<std::ptrdiff_t>(available);
    const unsigned char b = p[k];
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return -static_cast<std::ptrdiff_t>(k);
  }
  return static_cast<std::ptrdiff_t>(need + 1);
}

}  // namespace

namespace {

// Whether none of the 8 bytes needs a look: no control character, quote, backslash or byte of
// 0x80 and above.
bool plain_word(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below_space | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\'))) == 0;
}

// How many bytes from p need no look (as plain_word), up to 16 at once; 0 when the first does.
// A signed byte below 0x20 is a control character or one of 0x80 and above.
std::size_t plain_run(const unsigned char* p, std::size_t left) {
#if defined(__SSE2__)
  if (left >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    return mask == 0 ? 16 : static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  return left >= 8 && plain_word(p) ? 8 : 0;
}

// Bytes reserved past a string written: the commas and brackets after a cell.
constexpr std::size_t kTrailingRoom = 16;

// The string written with its escapes; invalid UTF-8 replaced, or, when `refuse_invalid`, the
// write undone and false answered.
bool write_string(std::string& out, std::string_view text, bool refuse_invalid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t start = out.size();
  // Room for the punctuation that follows too, so a long text is not copied to grow its buffer
  // by a byte.
  out.reserve(out.size() + n + 2 + kTrailingRoom);
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    if (const std::size_t plain = plain_run(p + i, n - i); plain != 0) {
      i += plain;
      continue;
    }
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::ptrdiff_t span = utf8_sequence(p + i, n - i);
      if (span > 0) {
        i += static_cast<std::size_t>(span);
        continue;
      }
      if (refuse_invalid) {
        out.resize(start);
        return false;
      }
      out.append(text.data() + run, i - run);
      out += kReplacement;
      i += static_cast<std::size_t>(-span);
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
  return true;
}

// How far the string's written form reaches within `max_size` bytes: the bytes of the text
// taken (whole characters, an invalid span whole) and the bytes they write, quotes included.
std::pair<std::size_t, std::size_t> measure_string(std::string_view text, std::size_t max_size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (max_size < 2) return {0, 2};
  std::size_t written = 2;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && written + 8 <= max_size && plain_word(p + i)) {
      i += 8;
      written += 8;
      continue;
    }
    std::size_t take = 1;
    std::size_t size = 1;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::ptrdiff_t span = utf8_sequence(p + i, n - i);
      take = static_cast<std::size_t>(span > 0 ? span : -span);
      size = span > 0 ? take : kReplacement.size();
    } else if (c < 0x20) {
      size = (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') ? 2 : 6;
    } else if (c == '"' || c == '\\') {
      size = 2;
    }
    if (written + size > max_size) break;
    written += size;
    i += take;
  }
  return {i, written};
}

}  // namespace

std::size_t string_size(std::string_view text) { return measure_string(text, SIZE_MAX).second; }

std::size_t string_prefix_within(std::string_view text, std::size_t max_size) {
  return measure_string(text, max_size).first;
}

void append_string(std::string& out, std::string_view text) { write_string(out, text, false); }

bool append_utf8_string(std::string& out, std::string_view text) { return write_string(out, text, true); }

void append_int(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void append_uint(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest digits that read back as the same double, formatted as the JSON library does.
  std::array<char, 64> buffer{};
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void append_null(std::string& out) { out += "null"; }

void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: append_null(out); return;
    case Json::value_t::boolean: append_bool(out, value.get_ref<const Json::boolean_t&>()); return;
    case Json::value_t::number_integer: append_int(out, value.get_ref<const Json::number_integer_t&>()); return;
    case Json::value_t::number_unsigned: append_uint(out, value.get_ref<const Json::number_unsigned_t&>()); return;
    case Json::value_t::number_float: append_double(out, value.get_ref<const Json::number_float_t&>()); return;
    case Json::value_t::string: append_string(out, value.get_ref<const Json::string_t&>()); return;
    case Json::value_t::array: append_array(out, value.get_ref<const Json::array_t&>()); return;
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, it.key());
        out.push_back(':');
        append_value(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Never in rows; written by the library itself.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

std::size_t value_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return string_size(value.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const Json& item : value) n += value_size(item) + 1;
      return value.empty() ? n : n - 1;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += string_size(it.key()) + 1 + value_size(it.value()) + 1;
      return value.empty() ? n : n - 1;
    }
    default: {
      std::string text;
      append_value(text, value);
      return text.size();
    }
  }
}

void append_array(std::string& out, const std::vector<Json>& values) {
  out.push_back('[');
  bool first = true;
  for (const Json& v : values) {
    if (!first) out.push_back(',');
    first = false;
    append_value(out, v);
  }
  out.push_back(']');
}

void append_string_array(std::string& out, const std::vector<std::string>& texts) {
  out.push_back('[');
  bool first = true;
  for (const std::string& t : texts) {
    if (!first) out.push_back(',');
    first = false;
    append_string(out, t);
  }
  out.push_back(']');
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view s, std::size_t at, std::uint32_t& value) {
  if (at + 4 > s.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hex_digit(s[at + k]);
    if (d < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

}  // namespace

bool read_string(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  const std::size_t start = out.size();
  const std::string_view body = s.substr(1, s.size() - 2);
  std::size_t i = 0;
  while (i < body.size()) {
    const std::size_t escape = body.find('\\', i);
    const std::size_t run_end = escape == std::string_view::npos ? body.size() : escape;
    out.append(body.data() + i, run_end - i);
    if (escape == std::string_view::npos) break;
    i = escape + 1;
    if (i >= body.size()) {
      out.resize(start);
      return false;
    }
    const char e = body[i++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!read_hex4(body, i, cp)) {
          out.resize(start);
          return false;
        }
        i += 4;
        std::uint32_t low = 0;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u' &&
            read_hex4(body, i + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        out.resize(start);
        return false;
    }
  }
  return true;
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// compact_json_text of a document the parser reads in one way only: strings of printable ASCII
// (with the two-character escapes), numbers of at most 15 digits without an exponent, shallow
// nesting. None for anything else (or anything wrong), which the parser then decides.
std::optional<std::string> compact_plain_json(std::string_view text) {
  constexpr std::size_t kPlainDepth = 64;
  enum class Want : std::uint8_t { Value, ValueOrEnd, Key, KeyOrEnd, After };
  std::array<char, kPlainDepth> open{};  // '{' or '[' of each container open
  std::size_t depth = 0;
  std::string out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  Want want = Want::Value;
  auto string_token = [&]() -> bool {  // at the opening quote
    out.push_back('"');
    for (++i; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        out.push_back('"');
        ++i;
        return true;
      }
      if (c == '\\') {
        if (i + 1 >= n || std::strchr("\"\\/bfnrt", text[i + 1]) == nullptr || text[i + 1] == '\0') return false;
        out.push_back('\\');
        out.push_back(text[++i]);
        continue;
      }
      if (c < 0x20 || c > 0x7e) return false;
      out.push_back(static_cast<char>(c));
    }
    return false;
  };
  auto digit = [&](std::size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
  while (true) {
    while (i < n && json_space(text[i])) ++i;
    if (want == Want::After) {
      if (depth == 0) {
        if (i != n) return std::nullopt;
        return out;
      }
      if (i >= n) return std::nullopt;
      const char c = text[i];
      if (c == ',') {
        want = open[depth - 1] == '{' ? Want::Key : Want::Value;
      } else if ((c == '}' && open[depth - 1] == '{') || (c == ']' && open[depth - 1] == '[')) {
        --depth;
      } else {
        return std::nullopt;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (i >= n) return std::nullopt;
    const char c = text[i];
    if ((c == '}' && want == Want::KeyOrEnd) || (c == ']' && want == Want::ValueOrEnd)) {  // empty
      --depth;
      out.push_back(c);
      ++i;
      want = Want::After;
      continue;
    }
    if (want == Want::Key || want == Want::KeyOrEnd) {
      if (c != '"' || !string_token()) return std::nullopt;
      while (i < n && json_space(text[i])) ++i;
      if (i >= n || text[i] != ':') return std::nullopt;
      out.push_back(':');
      ++i;
      want = Want::Value;
      continue;
    }
    want = Want::After;
    if (c == '{' || c == '[') {
      if (depth + 1 >= kPlainDepth) return std::nullopt;
      open[depth++] = c;
      out.push_back(c);
      ++i;
      want = c == '{' ? Want::KeyOrEnd : Want::ValueOrEnd;
    } else if (c == '"') {
      if (!string_token()) return std::nullopt;
    } else if (c == '-' || digit(i)) {
      const std::size_t start = i;
      if (c == '-') ++i;
      std::size_t digits = 0;
      if (!digit(i)) return std::nullopt;
      if (text[i] == '0') {
        ++i;
        ++digits;
      } else {
        for (; digit(i); ++i) ++digits;
      }
      if (i < n && text[i] == '.') {
        ++i;
        if (!digit(i)) return std::nullopt;
        for (; digit(i); ++i) ++digits;
      }
      // An exponent or more digits than a double keeps exactly: the parser decides.
      if (digits > 15 || (i < n && (text[i] == 'e' || text[i] == 'E'))) return std::nullopt;
      out.append(text.substr(start, i - start));
    } else {
      std::string_view literal;
      if (c == 't') literal = "true";
      if (c == 'f') literal = "false";
      if (c == 'n') literal = "null";
      if (literal.empty() || text.substr(i, literal.size()) != literal) return std::nullopt;
      out.append(literal);
      i += literal.size();
    }
  }
}

}  // namespace

std::optional<std::string> compact_json_text(std::string_view text) {
  // Most documents need no parse: what the plain reading accepts, the parser accepts alike.
  if (std::optional<std::string> plain = compact_plain_json(text)) return plain;
  if (parse_json_bounded(text).is_discarded()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace qv::json
