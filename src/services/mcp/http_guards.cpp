/*
 * Parses Origin, Host and Authorization header values and decides whether they point at the local
 * machine or carry the expected token. origin_is_local builds on parse_http_origin, which cuts the
 * host out of the URL and hands it to parse_ipv6 when it is bracketed, to parse_ipv4 when its last
 * label looks numeric, and otherwise keeps it as a domain. host_is_allowed does not go through
 * that parser; it compares the header with a short list of literal names and a port. The functions
 * share no state and need no call order, and input that does not parse ends as none or false.
 */
#include "services/mcp/http_guards.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"

namespace qv {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) >= 0; }
int hex_value(char c) { return hex_digit_value(c); }

// A WHATWG IPv4 number: 0x hex, leading-0 octal, else decimal. None when invalid.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has nothing left after its prefix and counts as 0. A lone "0" is too short for
  // either prefix branch and goes through the loop as decimal.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (base == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (base == 10 && is_digit(c)) {
      d = c - '0';
    } else if (base == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checking after each digit keeps the value near 2^40 at most, so the next multiplication by
    // up to 16 cannot wrap 64 bits.
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid part
  }
  return value;
}

// Returns at least one part, even for an empty string, so callers may use back() unchecked.
// Adjacent, leading or trailing dots give empty parts: "a." becomes "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    auto dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

// The "ends in a number" rule of the host parser.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    // One trailing dot is ignored, so "127.0.0.1." still counts as numeric, while an empty host
    // does not.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// "Failure" is none; the address otherwise.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave over: with two parts it may use 24
  // bits, with four only 8. The check for more than four parts above keeps this shift count
  // positive.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Earlier parts take the high bytes from the left. "127.1" gives 1 + (127 << 24) = 2130706433,
  // the same address as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// The WHATWG IPv6 parser; none on failure.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reads past the end give NUL, which matches no digit, colon or dot, so the lookahead below
  // needs no bounds checks of its own.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // compress remembers the index just after the "::" gap, and one piece is left zero for the gap
    // itself. A value of -1 means no gap has been seen, and a second gap is refused.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were really the first decimal part of an embedded IPv4
      // address, so step back and read them again. That address fills two pieces, hence the limit
      // of 6 on the next line.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (p < in.size()) {
        int v = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v == -1) {
            v = n;
          } else if (v == 0) {
            return std::nullopt;
          } else {
            v = v * 10 + n;
          }
          if (v > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: for "1.2" the piece is first 1, then 1 * 256 +
        // 2 = 258. The index therefore moves on only after the second and fourth parts.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails. In "1::" the second colon is
      // still unread and starts the gap at the top of the loop.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces written after the gap to the end, last one first. For "fe80::1" compress is
    // 2 and piece is 3, so one swap exchanges address[2] with address[7] and leaves zeros between.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Runs on the already decoded host, so a percent sign still present at this point is refused too.
bool forbidden_domain_code_point(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

// An empty value passes, so callers must reject emptiness themselves. The cast keeps bytes from
// 0x80 up from comparing as negative where char is signed.
bool is_visible_header_text(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

std::optional<ParsedOriginHost> parse_http_origin(std::string_view value) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
  std::string input;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view s = input;
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  ParsedOriginHost out;
  out.scheme = ascii_lower(s.substr(0, i));
  if (out.scheme != "http" && out.scheme != "https") return std::nullopt;
  s.remove_prefix(i + 1);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
  std::size_t end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to the IPv6 address; only one outside them starts the port, as
  // in "[::1]:8080".
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    std::uint64_t p = 0;
    for (char c : port) {
      p = p * 10 + static_cast<std::uint64_t>(c - '0');
      if (p > 65535) return std::nullopt;
    }
  }
  if (host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    auto address = parse_ipv6(host.substr(1, host.size() - 2));
    if (!address) return std::nullopt;
    static constexpr std::array<std::uint16_t, 8> kLoopback{0, 0, 0, 0, 0, 0, 0, 1};
    out.ipv6_loopback = *address == kLoopback;
    out.host = std::string(host);
    return out;
  }
  // Decoding comes before lower-casing and the numeric test, so escaped letters or digits are
  // judged by what they stand for.
  const std::string decoded = percent_decode(host);
  for (char c : decoded) {
    // Non-ASCII hosts would go through IDNA mapping; none of them is taken as loopback.
    if (static_cast<unsigned char>(c) >= 0x80) {
      out.host = decoded;
      return out;
    }
  }
  std::string domain = ascii_lower(decoded);
  for (char c : domain) {
    if (forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return std::nullopt;
    out.ipv4 = address;
    out.host = std::to_string(*address >> 24) + "." + std::to_string((*address >> 16) & 0xFF) + "." +
               std::to_string((*address >> 8) & 0xFF) + "." + std::to_string(*address & 0xFF);
    return out;
  }
  out.host = std::move(domain);
  return out;
}

bool origin_is_local(std::string_view value) {
  auto parsed = parse_http_origin(value);
  if (!parsed) return false;
  if (parsed->ipv6_loopback) return true;
  if (parsed->ipv4) return (*parsed->ipv4 >> 24) == 127;
  return parsed->host == "localhost";
}

bool host_is_allowed(const std::optional<std::string>& header, std::uint16_t port) {
  if (!header || !is_visible_header_text(*header) || header->find('@') != std::string::npos) return false;
  std::string_view v = *header;
  std::string_view host;
  std::string_view rest;
  if (!v.empty() && v.front() == '[') {
    auto close = v.find(']');
    if (close == std::string_view::npos) return false;
    host = v.substr(0, close + 1);
    rest = v.substr(close + 1);
  } else {
    auto colon = v.find(':');
    host = v.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : v.substr(colon);
    for (char c : host) {
      // RFC 3986 reg-name characters (unreserved, pct-encoded, sub-delims).
      if (!(is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos)) {
        return false;
      }
    }
  }
  // The port is mandatory, with at least one digit after the colon. A plain "localhost" is refused
  // whatever port the listener has.
  if (rest.size() < 2 || rest.front() != ':') return false;
  rest.remove_prefix(1);
  std::uint64_t p = 0;
  for (char c : rest) {
    if (!is_digit(c)) return false;
    p = p * 10 + static_cast<std::uint64_t>(c - '0');
    if (p > 65535) return false;
  }
  if (p != port) return false;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  std::string name = ascii_lower(host);
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

// The credentials must follow exactly one space and contain no blanks. Since they may not be empty
// and lengths must agree, an empty token matches nothing.
bool bearer_matches(const std::optional<std::string>& authorization, const std::string& token) {
  if (!authorization || !is_visible_header_text(*authorization)) return false;
  std::string_view v = *authorization;
  auto space = v.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view scheme = v.substr(0, space);
  std::string_view given = v.substr(space + 1);
  if (scheme.size() != 6 || ascii_lower(scheme) != "bearer") return false;
  if (given.empty() || given.find_first_of(" \t") != std::string_view::npos) return false;
  if (given.size() != token.size()) return false;
  // Collects the differing bits of all bytes and has no early exit, so the loop runs equally long
  // wherever the first mismatch is. The length check above must stay, as it keeps token[i] in
  // range.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(token[i])));
  }
  return diff == 0;
}

}  // namespace qv
