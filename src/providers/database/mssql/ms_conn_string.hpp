#pragma once
// The "sqlserver://" connection string and the TDS configuration built from it.
//
//   sqlserver://[user[:password]@]host[:port][;database=name]...[?encrypt=..&trustServerCertificate=..&trustCertCA=..&readTimeout=..]
//
// Pure functions; thread-safe.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "providers/database/mssql/tds_connection.hpp"

namespace qv::ms {

enum class MssqlEncrypt : std::uint8_t { Off, On, Required };

struct MssqlConnectionString {
  std::string host;
  std::uint16_t port = 1433;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> trust_cert_ca;
  bool trust_server_certificate = false;
  MssqlEncrypt encrypt = MssqlEncrypt::Required;
  std::chrono::seconds read_timeout{0};  // readTimeout: seconds a reply may keep silent; 0: no bound
};

// Throws AppError CONN_001.
MssqlConnectionString parse_mssql_connection_string(std::string_view text);
// encrypt=on asks for TLS as firmly as required: only off, false, no and 0 leave the session
// unencrypted.
TdsConfig mssql_tds_config(const MssqlConnectionString& parsed, std::chrono::milliseconds connect_timeout);

}  // namespace qv::ms
