/*
 * Parses Oracle connection text into an OracleTarget, turns that target back into the client's
 * connect string, and reads per-connection options and file-system state that decide which client
 * library and Oracle Net directory apply. Parsing throws CONN_001 on bad text, while the option
 * readers fall back to a default or to none. The file-system helpers report failure as none or
 * false through error codes and stream state. legacy_auth_config_dir ties them together: it checks
 * for existing configuration first and writes its own sqlnet.ora when it finds none.
 */
#include "providers/database/oracle/oracle_settings.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"

namespace qv::ora {

namespace fs = std::filesystem;

namespace {

AppError conn_error(const char* message) { return make_app_error(ErrorCode::CONN_001, message); }

// Decimal with an optional "+", only digits, at least one.
std::optional<std::uint64_t> read_unsigned(std::string_view text, std::uint64_t max) {
  // At most one sign is removed, so "++5" fails on the second "+" and a lone "+" fails the empty
  // test that follows.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 65535 and value 6553, digit 5 gives (65535 -
    // 5) / 10 = 6553 and passes, while digit 6 gives 6552 and is refused. The subtraction needs
    // max to be at least 9, or it would wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The pointer refers into the caller's options object, so it is valid just as long as that object
// is alive and unchanged.
const Json* option(const std::optional<Json>& options, const char* key) {
  if (!options || !options->is_object()) return nullptr;
  auto it = options->find(key);
  return it == options->end() ? nullptr : &*it;
}

}  // namespace

OracleTarget parse_oracle_connection_string(std::string_view text) {
  OracleTarget t;
  std::string_view rest;
  if (text.starts_with("oracle+tcps://")) {
    t.tcps = true;
    rest = text.substr(14);
  } else if (text.starts_with("oracle://")) {
    rest = text.substr(9);
  } else {
    throw conn_error("Oracle connection string must start with oracle://");
  }
  std::string_view params;
  // The parameters are cut off at the first '?' before anything else is searched, so an '@' or '/'
  // in a parameter value can't disturb the host. A '?' in a password therefore has to arrive as
  // "%3F".
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    params = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view host_part = rest;
  // The last '@' separates credentials from host, so a raw '@' in the password survives:
  // "u:p@w@h/s" gives user "u", password "p@w" and host "h".
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    host_part = rest.substr(at + 1);
    // Splits at the first colon and decodes afterwards, so "%3A" can stand for a colon within the
    // user name, and later colons belong to the password.
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      t.user = percent_decode(info.substr(0, colon));
      t.password = percent_decode(info.substr(colon + 1));
    } else {
      t.user = percent_decode(info);
    }
  }
  auto slash = host_part.find('/');
  if (slash == std::string_view::npos) throw conn_error("Oracle connection string is missing a service name");
  t.service_name = percent_decode(host_part.substr(slash + 1));
  if (t.service_name.empty()) throw conn_error("Oracle connection string is missing a service name");
  std::string_view address = host_part.substr(0, slash);
  // The port is optional and keeps the struct's 1521 when there is no colon. A colon with nothing
  // after it is an invalid port, not a default one.
  if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    auto port = read_unsigned(address.substr(colon + 1), 65535);
    if (!port) throw conn_error("Oracle connection string has an invalid port");
    t.port = static_cast<std::uint16_t>(*port);
    address = address.substr(0, colon);
  }
  if (address.empty()) throw conn_error("Oracle connection string is missing a host");
  t.host = std::string(address);
  while (!params.empty()) {
    // Without a further '&', amp is npos: substr then takes the rest as the last piece and params
    // becomes empty, which ends the loop. A repeated key overwrites the earlier value, and unknown
    // keys are ignored.
    auto amp = params.find('&');
    std::string_view piece = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = piece.substr(eq + 1);
    if (key == "ssl_server_dn_match") {
      // A key without a value, or with any text other than "true", stores false. That differs from
      // an absent key, which leaves the optional unset and the parameter out of the connect
      // string.
      t.ssl_server_dn_match = value && ascii_lower(*value) == "true";
    } else if (key == "wallet") {
      t.wallet = value ? percent_decode(*value) : std::string();
    }
  }
  // Tested on the decoded value, so "%26" is caught too. A raw '&' can't get here, because it
  // already ended the piece.
  if (t.wallet && t.wallet->find_first_of("?&") != std::string::npos) {
    // The value goes into the connect string as it is; these would start parameters of its own.
    throw conn_error("Oracle connection string has a wallet path holding '?' or '&'");
  }
  return t;
}

std::string build_oracle_connect_string(const OracleTarget& t) {
  // Wallet and name matching apply to TCPS alone and are dropped here without an error. User and
  // password appear in neither form of the string.
  if (!t.tcps) return fmt::format("//{}:{}/{}", t.host, t.port, t.service_name);
  std::string s = fmt::format("tcps://{}:{}/{}", t.host, t.port, t.service_name);
  std::vector<std::string> params;
  if (t.wallet) params.push_back("wallet_location=" + *t.wallet);
  if (t.ssl_server_dn_match) params.push_back(std::string("ssl_server_dn_match=") + (*t.ssl_server_dn_match ? "true" : "false"));
  for (std::size_t i = 0; i < params.size(); ++i) s += (i == 0 ? "?" : "&") + params[i];
  return s;
}

// Accepts a JSON integer or a decimal string, so 19 and " 19 " both give 19. A value outside
// kSupportedMajors, such as 12, gives kDefaultMajor, as do negative and fractional numbers.
std::uint32_t read_instant_client_major(const std::optional<Json>& options) {
  const Json* v = option(options, "oracleInstantClientMajor");
  std::optional<std::uint64_t> n;
  if (v && v->is_number_unsigned()) n = v->get<std::uint64_t>();
  else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  else if (v && v->is_string()) n = read_unsigned(trim_white_space(v->get_ref<const std::string&>()), UINT64_MAX);
  if (n && *n < (std::uint64_t{1} << 32)) {
    for (auto m : kSupportedMajors) {
      if (m == *n) return m;
    }
  }
  return kDefaultMajor;
}

// Only a JSON true or the word "true", in any case and with surrounding space, turns this on; the
// number 1 does not.
bool read_allow_legacy_auth(const std::optional<Json>& options) {
  const Json* v = option(options, "oracleAllowLegacyAuth");
  if (v && v->is_boolean()) return v->get<bool>();
  if (v && v->is_string()) return ascii_lower(trim_white_space(v->get_ref<const std::string&>())) == "true";
  return false;
}

std::optional<std::string> read_instant_client_dir(const std::optional<Json>& options) {
  const Json* v = option(options, "oracleInstantClientDir");
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

fs::path oracle_network_admin_dir(const fs::path& base) { return base / "oracle" / "network" / "admin"; }

bool network_admin_config_present(const fs::path& dir) {
  for (const char* name : {"sqlnet.ora", "tnsnames.ora", "cwallet.sso"}) {
    // With the error_code overload a path that can't be examined counts as not present instead of
    // throwing.
    std::error_code ec;
    if (fs::exists(dir / "network" / "admin" / name, ec)) return true;
  }
  return false;
}

std::optional<fs::path> write_legacy_sqlnet_ora(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  // Owner-only: the file changes how this program authenticates.
  ::chmod(dir.c_str(), 0700);
  const fs::path file = dir / "sqlnet.ora";
  {
    // The inner scope closes this reader before the same file is opened for truncation below.
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream current;
      current << in.rdbuf();
      if (current.str() == kLegacySqlnetOra) return dir;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::nullopt;
  out << kLegacySqlnetOra;
  // Closing flushes the buffered text, so the check after it also sees a write that failed late,
  // for example on a full disk.
  out.close();
  if (!out) return std::nullopt;
  return dir;
}

// Any existing configuration wins, and then nothing is written. ORACLE_HOME is consulted when
// client_dir has none. A TNS_ADMIN that is set but blank counts as unset, while one that isn't
// valid UTF-8 gives none.
std::optional<fs::path> legacy_auth_config_dir(const fs::path& client_dir, const std::optional<fs::path>& tns_admin_dir) {
  if (!tns_admin_dir) return std::nullopt;
  bool existing = network_admin_config_present(client_dir);
  if (!existing) {
    if (const char* home = std::getenv("ORACLE_HOME")) existing = network_admin_config_present(home);
  }
  if (const char* tns = std::getenv("TNS_ADMIN")) {
    if (!is_valid_utf8(tns)) return std::nullopt;
    if (!trim_white_space(tns).empty() || existing) return std::nullopt;
  } else if (existing) {
    return std::nullopt;
  }
  return write_legacy_sqlnet_ora(*tns_admin_dir);
}

OracleDriverSpec oracle_driver_spec(std::uint32_t major) {
  OracleDriverSpec spec;
  spec.driver_namespace = "oracle-instantclient";
  spec.env_vars = {"ORACLE_HOME", "DYLD_LIBRARY_PATH", "LD_LIBRARY_PATH", "PATH"};
  spec.library_names = {"libclntsh.so"};
  spec.major = major;
  // Only major 23 may be searched for in the environment's path lists; the others must come from
  // the chosen or managed directory.
  spec.search_environment = major == 23;
  return spec;
}

std::optional<fs::path> locate_driver_library(const fs::path& base, const OracleDriverSpec& spec,
                                              const std::optional<std::string>& chosen_dir) {
  auto found = locate_driver(base, spec, chosen_dir);
  if (!found) return std::nullopt;
  return found->dir;
}

// For "/x/oracle-instantclient-23/lib" this gives 23. A component whose suffix isn't a plain
// number, such as "oracle-instantclient-23.4", is passed over and the walk goes on.
std::optional<std::uint32_t> managed_client_major(const fs::path& path) {
  constexpr std::string_view kPrefix = "oracle-instantclient-";
  for (const auto& part : path) {
    const std::string name = part.string();
    if (!name.starts_with(kPrefix)) continue;
    if (auto n = read_unsigned(std::string_view(name).substr(kPrefix.size()), UINT32_MAX)) {
      return static_cast<std::uint32_t>(*n);
    }
  }
  return std::nullopt;
}

}  // namespace qv::ora
