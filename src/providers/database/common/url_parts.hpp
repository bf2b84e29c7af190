#pragma once
// The pieces the engines' connection-URL forms are written from. Pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.hpp"
#include "support/errors/errors.hpp"

namespace qv::url {

// VALID_007 with the text given ("Host is required", ...).
AppError required(const char* what);
bool blank(const std::optional<std::string>& s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// "user[:password]@", or "" without a user name. Both parts are percent-encoded, so a name such
// as "user@server" or "a:b" never changes the host or the user that the URL names.
std::string userinfo(const ConnectionConfig& c);
// The host; VALID_007 "Host is required" when there is none.
const std::string& host_of(const ConnectionConfig& c);
std::uint16_t port_of(const ConnectionConfig& c, std::uint16_t fallback);
// TLS settings with a mode other than disable.
bool over_tls(const ConnectionConfig& c);
// "key" followed by the percent-encoded value, when there is a value.
void add_file(std::vector<std::string>& params, const char* key, const std::optional<std::string>& value);

}  // namespace qv::url
