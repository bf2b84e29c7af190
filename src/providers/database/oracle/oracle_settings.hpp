#pragma once
// Oracle connection settings: the "oracle://" / "oracle+tcps://" connection text, the easy
// connect string handed to the client, the three Oracle options of a connection, the managed
// Oracle Net directory and the legacy-authentication sqlnet.ora, and where the client library
// is found. Pure functions except the file-system helpers, which say so.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text/percent.hpp"

#include "providers/database/common/driver_lookup.hpp"
#include "support/json.hpp"

namespace qv::ora {

struct OracleTarget {
  std::string host;
  std::uint16_t port = 1521;
  std::string service_name;
  std::string user;
  std::string password;
  std::optional<std::string> wallet;
  std::optional<bool> ssl_server_dn_match;
  bool tcps = false;
};

inline constexpr std::uint32_t kSupportedMajors[] = {19, 11, 23};
inline constexpr std::uint32_t kDefaultMajor = 23;

// Throws AppError CONN_001 with one of the four connection-string messages. A wallet value
// holding "?" or "&" is refused (it would add easy-connect parameters of its own).
OracleTarget parse_oracle_connection_string(std::string_view text);
std::string build_oracle_connect_string(const OracleTarget& target);
// Every "%" with two hexadecimal digits becomes its byte; then read as UTF-8 (invalid bytes
// become U+FFFD).
inline std::string percent_decode(std::string_view text) { return percent_decode_text(text); }

// The readers of the connection's `options` object (absent or malformed: the defaults).
std::uint32_t read_instant_client_major(const std::optional<Json>& options);
bool read_allow_legacy_auth(const std::optional<Json>& options);
std::optional<std::string> read_instant_client_dir(const std::optional<Json>& options);

std::filesystem::path oracle_network_admin_dir(const std::filesystem::path& base);
// True when "network/admin" under dir holds sqlnet.ora, tnsnames.ora or cwallet.sso.
bool network_admin_config_present(const std::filesystem::path& dir);
inline constexpr std::string_view kLegacySqlnetOra = "SQLNET.ALLOWED_LOGON_VERSION_CLIENT = 8\n";
// Creates the directory (owner-only) and writes the legacy sqlnet.ora unless it already holds
// exactly that text. Answers the directory, or none on failure.
std::optional<std::filesystem::path> write_legacy_sqlnet_ora(const std::filesystem::path& dir);
// The legacy-authentication step of the first client initialisation: the configuration
// directory to hand to the client, or none. Reads ORACLE_HOME and TNS_ADMIN.
std::optional<std::filesystem::path> legacy_auth_config_dir(const std::filesystem::path& client_dir,
                                                            const std::optional<std::filesystem::path>& tns_admin_dir);

// The client library requirement of one major.
using OracleDriverSpec = DriverSpec;
OracleDriverSpec oracle_driver_spec(std::uint32_t major);
// The directory holding the client library: the chosen directory (or its "lib"), else the
// managed folder (or its "lib"), else for major 23 the absolute entries of the environment path
// lists. Only absolute directories are ever used: empty and relative path entries are skipped,
// and a relative chosen directory is refused. Throws AppError DRIVER_001.
std::optional<std::filesystem::path> locate_driver_library(const std::filesystem::path& base,
                                                           const OracleDriverSpec& spec,
                                                           const std::optional<std::string>& chosen_dir);
// The major of the first path component "oracle-instantclient-<n>".
std::optional<std::uint32_t> managed_client_major(const std::filesystem::path& path);

}  // namespace qv::ora
