/*
 * Supplies small helpers for composing connection URLs from a ConnectionConfig; absent and empty
 * text count alike as missing for the user name, password and host.
 */
#include "providers/database/common/url_parts.hpp"

#include "support/text/percent.hpp"

namespace qv::url {

AppError required(const char* what) { return make_app_error(ErrorCode::VALID_007, what); }

bool blank(const std::optional<std::string>& s) { return !s || s->empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The ":" and "@" are added after encoding, so they stay delimiters; an empty password gives
// "user@" without a colon.
std::string userinfo(const ConnectionConfig& c) {
  if (!c.auth || blank(c.auth->username)) return "";
  std::string out = percent_encode(*c.auth->username);
  if (!blank(c.auth->password)) out += ":" + percent_encode(*c.auth->password);
  return out + "@";
}

// The reference points into the config, which must outlive it.
const std::string& host_of(const ConnectionConfig& c) {
  if (blank(c.host)) throw required("Host is required");
  return *c.host;
}

std::uint16_t port_of(const ConnectionConfig& c, std::uint16_t fallback) { return c.port.value_or(fallback); }

bool over_tls(const ConnectionConfig& c) { return c.ssl && c.ssl->mode != SslMode::Disable; }

// No "=" is added here, so the key must carry its own.
void add_file(std::vector<std::string>& params, const char* key, const std::optional<std::string>& value) {
  if (value) params.push_back(std::string(key) + percent_encode(*value));
}

}  // namespace qv::url
