/*
 * Builds the connection URL of a MySQL or MariaDB connection: a connection string given by the
 * user is returned unchanged, and otherwise the URL is put together from the separate fields, with
 * a database name required.
 */
#include "providers/database/mysql/mysql_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "support/text/percent.hpp"

namespace qv {

std::string mysql_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  if (!url::blank(c.connection_string)) return *c.connection_string;
  const std::string& host = url::host_of(c);
  if (url::blank(c.database)) throw url::required("Database is required");
  std::string url =
      fmt::format("mysql://{}{}:{}/{}", url::userinfo(c), host, url::port_of(c, engine.default_port), percent_encode(*c.database));
  if (!c.ssl) return url + "?ssl-mode=PREFERRED";
  static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
  // The mode's numeric value is the index, so kModes must keep the order of the enum and cover all
  // its values.
  std::vector<std::string> params{std::string("ssl-mode=") + kModes[static_cast<int>(c.ssl->mode)]};
  url::add_file(params, "ssl-ca=", c.ssl->ca_cert);
  url::add_file(params, "ssl-cert=", c.ssl->client_cert);
  url::add_file(params, "ssl-key=", c.ssl->client_key);
  return url + "?" + url::join(params, "&");
}

std::string_view mysql_dump(std::string_view, bool) { return "sql"; }

}  // namespace qv
