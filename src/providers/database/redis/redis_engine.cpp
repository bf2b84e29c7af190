#include "providers/database/redis/redis_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "support/text/percent.hpp"

namespace qv {

std::string redis_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const std::string& host = url::host_of(c);
  const bool tls = url::over_tls(c);
  std::string url = tls ? "rediss://" : "redis://";
  // An ACL user logs in as itself (user:password@), never as the default user.
  const bool user = c.auth && !url::blank(c.auth->username);
  if (user || (c.auth && !url::blank(c.auth->password))) {
    url += (user ? percent_encode(*c.auth->username) : std::string()) + ":" +
           (url::blank(c.auth->password) ? std::string() : percent_encode(*c.auth->password)) + "@";
  }
  url += fmt::format("{}:{}", host, url::port_of(c, engine.default_port));
  // A number and a text are both taken: 3 and "3" each end the URL in "/3". Any other form of "db"
  // adds no path.
  if (c.options && c.options->is_object() && c.options->contains("db")) {
    const Json& db = (*c.options)["db"];
    if (db.is_number_integer() || db.is_number_unsigned()) url += "/" + std::to_string(db.get<std::int64_t>());
    else if (db.is_string()) url += "/" + db.get<std::string>();
  }
  // TLS stays on below VerifyCa; the fragment has to come last, after the path.
  if (tls && c.ssl->mode < SslMode::VerifyCa) url += "#insecure";
  return url;
}

std::string_view redis_dump(std::string_view ext, bool) {
  if (ext == "rdb") return "rdb";
  if (ext == "json") return "json";
  return "unknown";
}

}  // namespace qv
