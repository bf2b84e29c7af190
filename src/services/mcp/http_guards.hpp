#pragma once
// The request checks in front of the MCP server's loopback routes: the Origin rule (a WHATWG URL
// whose host is loopback), the Host rule (a loopback name with the listener's port) and the
// bearer token. Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Every byte is a visible ASCII character, a space or a tab.
bool is_visible_header_text(std::string_view value);

// The host of an absolute URL as the WHATWG URL Standard parses it, for the http and https
// schemes only: a lower-cased domain, an IPv4 address (127.1 and 0x7f.0.0.1 forms included) as
// dotted decimal, or an IPv6 address in brackets as written compressed. None when the value
// does not parse or has another scheme.
struct ParsedOriginHost {
  std::string scheme;
  std::string host;              // domain or dotted IPv4, or "[...]" for IPv6
  std::optional<std::uint32_t> ipv4;
  bool ipv6_loopback = false;
};
std::optional<ParsedOriginHost> parse_http_origin(std::string_view value);

// http or https, and the host localhost, any 127.x.y.z address or ::1.
bool origin_is_local(std::string_view value);
// localhost, 127.0.0.1 or [::1] (any letter case) with exactly the listener's port.
bool host_is_allowed(const std::optional<std::string>& host_header, std::uint16_t port);
// "Bearer <token>" (scheme in any case), compared in constant time over the token's length.
bool bearer_matches(const std::optional<std::string>& authorization, const std::string& token);

}  // namespace qv
