/*
 * Builds the connection URL of a ClickHouse configuration: the TLS choice picks https or http
 * together with the matching default port, and a database that is not blank is percent-encoded
 * into the query.
 */
#include "providers/database/clickhouse/clickhouse_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "support/text/percent.hpp"

namespace qv {

std::string clickhouse_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const std::string& host = url::host_of(c);
  const bool tls = url::over_tls(c);
  std::string url = fmt::format("{}://{}{}:{}", tls ? "https" : "http", url::userinfo(c), host,
                                url::port_of(c, tls ? engine.default_tls_port : engine.default_port));
  if (!url::blank(c.database)) url += "?database=" + percent_encode(*c.database);
  return url;
}

}  // namespace qv
