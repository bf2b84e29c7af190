/*
 * Supplies the functions that Oracle's registry row points to. The path to a provider starts with
 * the client options read from a connection, which the construct functions repack for
 * new_oracle_provider. Separately, the file builds the connection URL, picks a driver
 * specification for a major and names the dump format.
 */
#include "providers/database/oracle/oracle_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "providers/database/oracle/oracle_settings.hpp"
#include "support/text/percent.hpp"

namespace qv {

std::unique_ptr<DatabaseProvider> construct_oracle(const ProviderOptions& options, const EngineOptions& engine,
                                                   const std::filesystem::path& base_dir) {
  return new_oracle_provider(options, OracleClientSelection{engine.client_dir, engine.client_major,
                                                            engine.allow_legacy_auth},
                             base_dir);
}

// The empty base folder reaches new_oracle_provider as "no folder", so no network admin folder is
// set for the connection.
std::unique_ptr<DatabaseProvider> construct_oracle_default(const ProviderOptions& options) {
  return construct_oracle(options, kOracleClient, {});
}

// No major means the default one. A major missing from kSupportedMajors gives nullopt and is not
// replaced by a near one.
std::optional<DriverSpec> oracle_native_driver(std::optional<std::uint32_t> major) {
  if (!major) return ora::oracle_driver_spec(ora::kDefaultMajor);
  for (std::uint32_t known : ora::kSupportedMajors) {
    if (known == *major) return ora::oracle_driver_spec(*major);
  }
  return std::nullopt;
}

EngineOptions read_oracle_options(const ConnectionConfig& config) {
  OracleClientSelection s = oracle_client_selection(config.options);
  return EngineOptions{s.client_dir, s.major, s.allow_legacy_auth};
}

// A connection string that is not blank wins outright, and the separate host, database and TLS
// fields are then ignored.
std::string oracle_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  if (!url::blank(c.connection_string)) return *c.connection_string;
  const std::string& host = url::host_of(c);
  if (url::blank(c.database)) throw url::required("Service name is required");
  // When this is true, c.ssl is dereferenced below, so over_tls must hold only for a connection
  // that has ssl settings.
  const bool tls = url::over_tls(c);
  std::string url = fmt::format("{}://{}{}:{}/{}", tls ? "oracle+tcps" : "oracle", url::userinfo(c), host,
                                url::port_of(c, engine.default_port), percent_encode(*c.database));
  if (!tls) return url;
  std::vector<std::string> params;
  url::add_file(params, "wallet=", c.ssl->ca_cert);
  // VerifyFull alone asks for the server name match; the other TLS modes write false.
  params.push_back(std::string("ssl_server_dn_match=") + (c.ssl->mode == SslMode::VerifyFull ? "true" : "false"));
  return url + "?" + url::join(params, "&");
}

std::string_view oracle_dump(std::string_view ext, bool) { return ext == "sql" ? "sql" : "unknown"; }

}  // namespace qv
