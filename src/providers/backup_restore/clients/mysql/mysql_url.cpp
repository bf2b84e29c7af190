/*
 * Splits a connection text at its delimiters, falling back to defaults in place of errors, and
 * adds a target's password and TLS arguments to a tool's environment and argument list.
 */
#include "providers/backup_restore/clients/mysql/mysql_url.hpp"

#include <algorithm>

#include "support/text/percent.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

std::string decode_or_keep(std::string_view text) {
  std::string decoded = percent_decode(text);
  return is_valid_utf8(decoded) ? decoded : std::string(text);
}

// One leading plus sign is dropped, so "+3307" gives 3307. The range check inside the loop stops
// "65536" at its last digit, long before the 32-bit value could overflow.
std::uint16_t port_or_default(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 3306;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 3306;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 3306;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

MysqlUrlParts parse_mysql_url(std::string_view url) {
  for (std::string_view scheme : {std::string_view("mysql://"), std::string_view("mariadb://")}) {
    if (url.rfind(scheme, 0) == 0) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  MysqlUrlParts parts;
  std::string_view host_part = url;
  // The last "@" ends the credentials and the first ":" splits them, so "u:p@s:s@h" gives user
  // "u", password "p@s:s" and host "h".
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = url.substr(0, at);
    host_part = url.substr(at + 1);
    const std::size_t colon = info.find(':');
    parts.user = decode_or_keep(info.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = decode_or_keep(info.substr(colon + 1));
  }
  // The path goes before the port is looked for, so a colon in the path or query is not taken for
  // the port's.
  host_part = host_part.substr(0, host_part.find('/'));
  if (const std::size_t colon = host_part.rfind(':'); colon != std::string_view::npos) {
    parts.host = std::string(host_part.substr(0, colon));
    parts.port = port_or_default(host_part.substr(colon + 1));
  } else {
    parts.host = std::string(host_part);
  }
  return parts;
}

void apply_mysql_auth_and_tls(std::vector<std::string>& args, std::map<std::string, std::string>& env,
                              const MysqlToolTarget& target) {
  if (!target.password.empty()) env["MYSQL_PWD"] = target.password;
  if (target.tls_args.empty()) return;
  auto at = std::find(args.begin(), args.end(), "--protocol=TCP");
  auto pos = at == args.end() ? args.begin() : at + 1;
  args.insert(pos, target.tls_args.begin(), target.tls_args.end());
}

}  // namespace qv
