#include "domain/connections/connection_config.hpp"

namespace qv {

namespace strict {

const std::array<Field<PoolConfig>, 7>& RecordSpec<PoolConfig>::fields() {
  static const std::array<Field<PoolConfig>, 7> kFields{
      optional_field<&PoolConfig::min_connections>("minConnections"),
      optional_field<&PoolConfig::max_connections>("maxConnections"),
      optional_field<&PoolConfig::connection_timeout>("connectionTimeout"),
      optional_field<&PoolConfig::idle_timeout>("idleTimeout"),
      optional_field<&PoolConfig::max_lifetime>("maxLifetime"),
      optional_field<&PoolConfig::acquire_timeout>("acquireTimeout"),
      optional_field<&PoolConfig::validate_on_borrow>("validateOnBorrow"),
  };
  return kFields;
}

const std::array<Field<SslConfig>, 6>& RecordSpec<SslConfig>::fields() {
  static const std::array<Field<SslConfig>, 6> kFields{
      required_field<&SslConfig::mode>("mode"),
      optional_field<&SslConfig::ca_cert>("caCert"),
      optional_field<&SslConfig::client_cert>("clientCert"),
      optional_field<&SslConfig::client_key>("clientKey"),
      optional_field<&SslConfig::client_key_password>("clientKeyPassword"),
      defaulted_field<&SslConfig::has_client_key_password>("hasClientKeyPassword"),
  };
  return kFields;
}

const std::array<Field<SSHTunnelConfig>, 13>& RecordSpec<SSHTunnelConfig>::fields() {
  static const std::array<Field<SSHTunnelConfig>, 13> kFields{
      required_field<&SSHTunnelConfig::enabled>("enabled"),
      required_field<&SSHTunnelConfig::host>("host"),
      required_field<&SSHTunnelConfig::port>("port"),
      required_field<&SSHTunnelConfig::username>("username"),
      required_field<&SSHTunnelConfig::auth_method>("authMethod"),
      optional_field<&SSHTunnelConfig::password>("password"),
      optional_field<&SSHTunnelConfig::private_key>("privateKey"),
      optional_field<&SSHTunnelConfig::private_key_path>("privateKeyPath"),
      optional_field<&SSHTunnelConfig::passphrase>("passphrase"),
      optional_field<&SSHTunnelConfig::keep_alive_interval>("keepAliveInterval"),
      defaulted_field<&SSHTunnelConfig::has_password>("hasPassword"),
      defaulted_field<&SSHTunnelConfig::has_private_key>("hasPrivateKey"),
      defaulted_field<&SSHTunnelConfig::has_passphrase>("hasPassphrase"),
  };
  return kFields;
}

const std::array<Field<AuthConfig>, 21>& RecordSpec<AuthConfig>::fields() {
  static const std::array<Field<AuthConfig>, 21> kFields{
      required_field<&AuthConfig::type>("type"),
      optional_field<&AuthConfig::username>("username"),
      optional_field<&AuthConfig::password>("password"),
      optional_field<&AuthConfig::api_key>("apiKey"),
      optional_field<&AuthConfig::token>("token"),
      optional_field<&AuthConfig::certificate>("certificate"),
      optional_field<&AuthConfig::private_key>("privateKey"),
      optional_field<&AuthConfig::credentials>("credentials"),
      optional_field<&AuthConfig::region>("region"),
      optional_field<&AuthConfig::access_key_id>("accessKeyId"),
      optional_field<&AuthConfig::secret_access_key>("secretAccessKey"),
      optional_field<&AuthConfig::session_token>("sessionToken"),
      optional_field<&AuthConfig::profile>("profile"),
      defaulted_field<&AuthConfig::has_password>("hasPassword"),
      defaulted_field<&AuthConfig::has_api_key>("hasApiKey"),
      defaulted_field<&AuthConfig::has_token>("hasToken"),
      defaulted_field<&AuthConfig::has_private_key>("hasPrivateKey"),
      defaulted_field<&AuthConfig::has_certificate>("hasCertificate"),
      defaulted_field<&AuthConfig::has_secret_access_key>("hasSecretAccessKey"),
      defaulted_field<&AuthConfig::has_session_token>("hasSessionToken"),
      defaulted_field<&AuthConfig::has_credentials>("hasCredentials"),
  };
  return kFields;
}

const std::array<Field<ConnectionConfig>, 24>& RecordSpec<ConnectionConfig>::fields() {
  static const std::array<Field<ConnectionConfig>, 24> kFields{
      required_field<&ConnectionConfig::type>("type"),
      optional_field<&ConnectionConfig::host>("host"),
      optional_field<&ConnectionConfig::port>("port"),
      optional_field<&ConnectionConfig::database>("database"),
      optional_field<&ConnectionConfig::file_path>("filePath"),
      optional_field<&ConnectionConfig::connection_string>("connectionString"),
      optional_field<&ConnectionConfig::auth>("auth"),
      optional_field<&ConnectionConfig::connection_pooling>("connectionPooling"),
      optional_field<&ConnectionConfig::query_timeout>("queryTimeout"),
      optional_field<&ConnectionConfig::connection_timeout>("connectionTimeout"),
      optional_field<&ConnectionConfig::retry_attempts>("retryAttempts"),
      optional_field<&ConnectionConfig::retry_delay>("retryDelay"),
      optional_field<&ConnectionConfig::ssl>("ssl"),
      optional_field<&ConnectionConfig::ssh_tunnel>("sshTunnel"),
      optional_field<&ConnectionConfig::readonly>("readonly"),
      optional_field<&ConnectionConfig::application_name>("applicationName"),
      optional_field<&ConnectionConfig::timezone>("timezone"),
      optional_field<&ConnectionConfig::charset>("charset"),
      optional_field<&ConnectionConfig::auth_source>("authSource"),
      optional_field<&ConnectionConfig::direct_connection>("directConnection"),
      optional_field<&ConnectionConfig::replica_set>("replicaSet"),
      optional_field<&ConnectionConfig::options>("options"),
      defaulted_field<&ConnectionConfig::credentials_need_reentry>("credentialsNeedReentry"),
      defaulted_field<&ConnectionConfig::mcp_exposed>("mcpExposed"),
  };
  return kFields;
}

}  // namespace strict

std::string_view auth_type_text(AuthType type) { return strict::enum_text(type); }
std::string_view ssl_mode_text(SslMode mode) { return strict::enum_text(mode); }
std::string_view ssh_auth_method_text(SshAuthMethod method) { return strict::enum_text(method); }

ConnectionConfig connection_config_from_value(const Json& value) {
  return strict::read_value<ConnectionConfig>(value);
}
ConnectionConfig connection_config_from_json(std::string_view text) {
  return strict::read_text<ConnectionConfig>(text);
}
ConnectionConfig connection_config_from_ipc_value(const Json& value) {
  return strict::read_value<ConnectionConfig>(value);
}

using strict::write_flag_if_true;
using strict::write_optional;

Json to_json(const AuthConfig& a) {
  Json o = Json::object();
  o["type"] = auth_type_text(a.type);
  write_optional(o, "username", a.username);
  write_optional(o, "password", a.password);
  write_optional(o, "apiKey", a.api_key);
  write_optional(o, "token", a.token);
  write_optional(o, "certificate", a.certificate);
  write_optional(o, "privateKey", a.private_key);
  write_optional(o, "credentials", a.credentials);
  write_optional(o, "region", a.region);
  write_optional(o, "accessKeyId", a.access_key_id);
  write_optional(o, "secretAccessKey", a.secret_access_key);
  write_optional(o, "sessionToken", a.session_token);
  write_optional(o, "profile", a.profile);
  write_flag_if_true(o, "hasPassword", a.has_password);
  write_flag_if_true(o, "hasApiKey", a.has_api_key);
  write_flag_if_true(o, "hasToken", a.has_token);
  write_flag_if_true(o, "hasPrivateKey", a.has_private_key);
  write_flag_if_true(o, "hasCertificate", a.has_certificate);
  write_flag_if_true(o, "hasSecretAccessKey", a.has_secret_access_key);
  write_flag_if_true(o, "hasSessionToken", a.has_session_token);
  write_flag_if_true(o, "hasCredentials", a.has_credentials);
  return o;
}

Json to_json(const SslConfig& s) {
  Json o = Json::object();
  o["mode"] = ssl_mode_text(s.mode);
  write_optional(o, "caCert", s.ca_cert);
  write_optional(o, "clientCert", s.client_cert);
  write_optional(o, "clientKey", s.client_key);
  write_optional(o, "clientKeyPassword", s.client_key_password);
  write_flag_if_true(o, "hasClientKeyPassword", s.has_client_key_password);
  return o;
}

Json to_json(const SSHTunnelConfig& t) {
  Json o = Json::object();
  o["enabled"] = t.enabled;
  o["host"] = t.host;
  o["port"] = t.port;
  o["username"] = t.username;
  o["authMethod"] = ssh_auth_method_text(t.auth_method);
  write_optional(o, "password", t.password);
  write_optional(o, "privateKey", t.private_key);
  write_optional(o, "privateKeyPath", t.private_key_path);
  write_optional(o, "passphrase", t.passphrase);
  write_optional(o, "keepAliveInterval", t.keep_alive_interval);
  write_flag_if_true(o, "hasPassword", t.has_password);
  write_flag_if_true(o, "hasPrivateKey", t.has_private_key);
  write_flag_if_true(o, "hasPassphrase", t.has_passphrase);
  return o;
}

Json to_json(const PoolConfig& p) {
  Json o = Json::object();
  write_optional(o, "minConnections", p.min_connections);
  write_optional(o, "maxConnections", p.max_connections);
  write_optional(o, "connectionTimeout", p.connection_timeout);
  write_optional(o, "idleTimeout", p.idle_timeout);
  write_optional(o, "maxLifetime", p.max_lifetime);
  write_optional(o, "acquireTimeout", p.acquire_timeout);
  write_optional(o, "validateOnBorrow", p.validate_on_borrow);
  return o;
}

Json to_json(const ConnectionConfig& c) {
  Json o = Json::object();
  o["type"] = database_type_name(c.type);
  write_optional(o, "host", c.host);
  write_optional(o, "port", c.port);
  write_optional(o, "database", c.database);
  write_optional(o, "filePath", c.file_path);
  write_optional(o, "connectionString", c.connection_string);
  if (c.auth) o["auth"] = to_json(*c.auth);
  if (c.connection_pooling) o["connectionPooling"] = to_json(*c.connection_pooling);
  write_optional(o, "queryTimeout", c.query_timeout);
  write_optional(o, "connectionTimeout", c.connection_timeout);
  write_optional(o, "retryAttempts", c.retry_attempts);
  write_optional(o, "retryDelay", c.retry_delay);
  if (c.ssl) o["ssl"] = to_json(*c.ssl);
  if (c.ssh_tunnel) o["sshTunnel"] = to_json(*c.ssh_tunnel);
  write_optional(o, "readonly", c.readonly);
  write_optional(o, "applicationName", c.application_name);
  write_optional(o, "timezone", c.timezone);
  write_optional(o, "charset", c.charset);
  write_optional(o, "authSource", c.auth_source);
  write_optional(o, "directConnection", c.direct_connection);
  write_optional(o, "replicaSet", c.replica_set);
  write_optional(o, "options", c.options);
  write_flag_if_true(o, "credentialsNeedReentry", c.credentials_need_reentry);
  o["mcpExposed"] = c.mcp_exposed;
  return o;
}

void serialize_connection_config(const ConnectionConfig& config, std::string& out) {
  out += strict::dump_compact(to_json(config));
}

std::string serialize_connection_config(const ConnectionConfig& config) {
  std::string out;
  serialize_connection_config(config, out);
  return out;
}

AppError app_error_from_json_error(const std::exception& error) {
  return make_app_error(ErrorCode::SYS_002, error.what());
}

}  // namespace qv
