#pragma once
// A connection's configuration and its nested settings (authentication, TLS, SSH tunnel, pool),
// with their strict JSON readers and compact writers.
//
// Three readers, one per JSON source, accept the same documents: an owned value (a stored row),
// JSON text (the `config` column; a duplicate key is an error and errors carry line and column),
// and a value inside IPC arguments. All throw JsonReadError; callers word the failure
// (`app_error_from_json_error` for SYS_002).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/errors.hpp"
#include "domain/connections/database_type.hpp"
#include "support/strict_json.hpp"

namespace qv {

enum class AuthType : std::uint8_t { Password, ApiKey, Iam, Oauth, Certificate, None };
enum class SslMode : std::uint8_t { Disable, Prefer, Require, VerifyCa, VerifyFull };
enum class SshAuthMethod : std::uint8_t { Agent, Password, PrivateKey };

struct AuthConfig {
  AuthType type = AuthType::Password;
  std::optional<std::string> username;
  std::optional<std::string> password;           // secret
  std::optional<std::string> api_key;            // secret
  std::optional<std::string> token;              // secret
  std::optional<std::string> certificate;        // secret
  std::optional<std::string> private_key;        // secret
  std::optional<Json> credentials;               // secret (any JSON value)
  std::optional<std::string> region;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;  // secret
  std::optional<std::string> session_token;      // secret
  std::optional<std::string> profile;
  bool has_password = false;
  bool has_api_key = false;
  bool has_token = false;
  bool has_private_key = false;
  bool has_certificate = false;
  bool has_secret_access_key = false;
  bool has_session_token = false;
  bool has_credentials = false;
  bool operator==(const AuthConfig&) const = default;
};

// `clientKey` is a file path (never key text): see validate_ssl_client_key.
struct SslConfig {
  SslMode mode = SslMode::Disable;
  std::optional<std::string> ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::optional<std::string> client_key_password;  // secret
  bool has_client_key_password = false;
  bool operator==(const SslConfig&) const = default;
};

struct SSHTunnelConfig {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  SshAuthMethod auth_method = SshAuthMethod::Agent;
  std::optional<std::string> password;     // secret
  std::optional<std::string> private_key;  // secret
  std::optional<std::string> private_key_path;
  std::optional<std::string> passphrase;   // secret
  std::optional<std::uint32_t> keep_alive_interval;
  bool has_password = false;
  bool has_private_key = false;
  bool has_passphrase = false;
  bool operator==(const SSHTunnelConfig&) const = default;
};

struct PoolConfig {
  std::optional<std::uint32_t> min_connections;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> connection_timeout;
  std::optional<std::uint32_t> idle_timeout;
  std::optional<std::uint32_t> max_lifetime;
  std::optional<std::uint32_t> acquire_timeout;
  std::optional<bool> validate_on_borrow;
  bool operator==(const PoolConfig&) const = default;
};

struct ConnectionConfig {
  DatabaseType type = DatabaseType::Postgresql;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> database;
  std::optional<std::string> file_path;
  std::optional<std::string> connection_string;  // secret
  std::optional<AuthConfig> auth;
  std::optional<PoolConfig> connection_pooling;
  std::optional<std::uint32_t> query_timeout;
  std::optional<std::uint32_t> connection_timeout;
  std::optional<std::uint32_t> retry_attempts;
  std::optional<std::uint32_t> retry_delay;
  std::optional<SslConfig> ssl;
  std::optional<SSHTunnelConfig> ssh_tunnel;
  std::optional<bool> readonly;
  std::optional<std::string> application_name;
  std::optional<std::string> timezone;
  std::optional<std::string> charset;
  std::optional<std::string> auth_source;
  std::optional<bool> direct_connection;
  std::optional<std::string> replica_set;
  std::optional<Json> options;
  bool credentials_need_reentry = false;
  bool mcp_exposed = false;
  bool operator==(const ConnectionConfig&) const = default;
};

namespace strict {
template <>
struct EnumTexts<AuthType> {
  static constexpr std::array<std::string_view, 6> texts{"password", "api-key",     "iam",
                                                         "oauth",    "certificate", "none"};
};
template <>
struct EnumTexts<SslMode> {
  static constexpr std::array<std::string_view, 5> texts{"disable", "prefer", "require", "verify-ca",
                                                         "verify-full"};
};
template <>
struct EnumTexts<SshAuthMethod> {
  static constexpr std::array<std::string_view, 3> texts{"agent", "password", "privateKey"};
};
template <>
struct RecordSpec<PoolConfig> {
  static constexpr std::string_view name = "PoolConfig";
  static const std::array<Field<PoolConfig>, 7>& fields();
};
template <>
struct RecordSpec<SslConfig> {
  static constexpr std::string_view name = "SslConfig";
  static const std::array<Field<SslConfig>, 6>& fields();
};
template <>
struct RecordSpec<SSHTunnelConfig> {
  static constexpr std::string_view name = "SSHTunnelConfig";
  static const std::array<Field<SSHTunnelConfig>, 13>& fields();
};
template <>
struct RecordSpec<AuthConfig> {
  static constexpr std::string_view name = "AuthConfig";
  static const std::array<Field<AuthConfig>, 21>& fields();
};
template <>
struct RecordSpec<ConnectionConfig> {
  static constexpr std::string_view name = "ConnectionConfig";
  static const std::array<Field<ConnectionConfig>, 24>& fields();
};
}  // namespace strict

std::string_view auth_type_text(AuthType type);
std::string_view ssl_mode_text(SslMode mode);
std::string_view ssh_auth_method_text(SshAuthMethod method);

// Readers (throw JsonReadError).
ConnectionConfig connection_config_from_value(const Json& value);
ConnectionConfig connection_config_from_json(std::string_view text);
ConnectionConfig connection_config_from_ipc_value(const Json& value);

// Writers: compact JSON, members in declaration order, optional members only when present,
// has-flags only when true, `mcpExposed` always.
Json to_json(const AuthConfig& auth);
Json to_json(const SslConfig& ssl);
Json to_json(const SSHTunnelConfig& tunnel);
Json to_json(const PoolConfig& pool);
Json to_json(const ConnectionConfig& config);
void serialize_connection_config(const ConnectionConfig& config, std::string& out);
std::string serialize_connection_config(const ConnectionConfig& config);

// SYS_002 with the error's text as its message.
AppError app_error_from_json_error(const std::exception& error);

}  // namespace qv
