#include "providers/database/postgres/postgres_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "support/text/percent.hpp"

namespace qv {

std::string postgres_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  if (!url::blank(c.connection_string)) return *c.connection_string;
  const std::string& host = url::host_of(c);
  if (url::blank(c.database)) throw url::required("Database is required");
  std::string url = fmt::format("postgresql://{}{}:{}/{}", url::userinfo(c), host, url::port_of(c, engine.default_port),
                                percent_encode(*c.database));
  // Without TLS settings the mode is prefer, so libpq tries TLS first and falls back to an
  // unencrypted connection.
  if (!c.ssl) return url + "?sslmode=prefer";
  std::vector<std::string> params{"sslmode=" + std::string(ssl_mode_text(c.ssl->mode))};
  url::add_file(params, "sslrootcert=", c.ssl->ca_cert);
  url::add_file(params, "sslcert=", c.ssl->client_cert);
  url::add_file(params, "sslkey=", c.ssl->client_key);
  return url + "?" + url::join(params, "&");
}

std::string_view postgres_dump(std::string_view ext, bool) {
  if (ext == "backup" || ext == "dump") return "custom";
  if (ext == "sql") return "plain";
  if (ext == "tar") return "tar";
  return "unknown";
}

std::string_view cockroach_dump(std::string_view, bool) { return "crdb"; }

}  // namespace qv
