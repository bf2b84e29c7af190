#include "providers/database/mssql/mssql_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "support/text/percent.hpp"

namespace qv {

std::string mssql_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const std::string& host = url::host_of(c);
  if (url::blank(c.database)) throw url::required("Database is required");
  std::string url = fmt::format("sqlserver://{}{}:{};database={}", url::userinfo(c), host,
                                url::port_of(c, engine.default_port), percent_encode(*c.database));
  // Without TLS settings the server's certificate is verified: trusting any certificate is only
  // written when the user chose a mode that does not verify.
  // The connection's query time-out bounds how long a reply may keep silent.
  const std::string timeout =
      c.query_timeout && *c.query_timeout > 0 ? fmt::format("&readTimeout={}", *c.query_timeout) : "";
  if (!c.ssl) return url + "?encrypt=required&trustServerCertificate=false" + timeout;
  const SslMode m = c.ssl->mode;
  std::vector<std::string> params;
  // Prefer asks for TLS as firmly as require: SQL Server always offers it, and "on" would leave
  // the login in clear with a provider that reads it as "not supported".
  params.push_back(std::string("encrypt=") + (m == SslMode::Disable ? "off" : "required"));
  params.push_back(std::string("trustServerCertificate=") + (m < SslMode::VerifyCa ? "true" : "false"));
  if (c.ssl->ca_cert) params.push_back("trustCertCA=" + percent_encode(*c.ssl->ca_cert));
  return url + "?" + url::join(params, "&") + timeout;
}

std::string_view mssql_dump(std::string_view ext, bool) { return ext == "bak" ? "bak" : "unknown"; }

}  // namespace qv
