/*
 * Turns a connection configuration into a MongoDB URL and supplies the target check, the statement
 * classifier and the dump form. A non-blank connection string wins over the separate fields:
 * without TLS it is returned unchanged, with TLS its own tls and ssl options are replaced by those
 * of mongo_tls_params. Otherwise the URL is assembled from credentials, host, port, database and
 * options.
 */
#include "providers/database/mongodb/provider/mongodb_engine.hpp"

#include <fmt/format.h>

#include "providers/database/common/url_parts.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

// Dereferences c.ssl without a check, so both callers ask url::over_tls first. Modes below
// VerifyCa accept an invalid certificate, VerifyCa itself skips only the host name check, and
// stricter modes add neither option and keep the driver's full verification.
std::vector<std::string> mongo_tls_params(const ConnectionConfig& c) {
  std::vector<std::string> params{"tls=true"};
  url::add_file(params, "tlsCAFile=", c.ssl->ca_cert);
  url::add_file(params, "tlsCertificateKeyFile=", c.ssl->client_cert);
  if (c.ssl->mode < SslMode::VerifyCa) params.push_back("tlsAllowInvalidCertificates=true");
  else if (c.ssl->mode == SslMode::VerifyCa) params.push_back("tlsAllowInvalidHostnames=true");
  return params;
}

}  // namespace

StatementClassification classify_mongodb_text(std::string_view text, const std::vector<BindValue>&) {
  return mongo::classify_shell_statement(text);
}

// One of the two is enough; when both are set, mongodb_connection_url uses the connection string.
void validate_mongodb_target(const ConnectionConfig& config) {
  if (is_blank(config.connection_string) && is_blank(config.host)) {
    throw make_app_error(ErrorCode::VALID_007, "MongoDB requires either a connection string or host");
  }
}

std::string mongodb_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const bool tls = url::over_tls(c);
  if (!url::blank(c.connection_string)) {
    if (!tls) return *c.connection_string;
    std::string base = *c.connection_string;
    std::string fragment;
    if (auto hash = base.find('#'); hash != std::string::npos) {
      fragment = base.substr(hash);
      base.erase(hash);
    }
    std::vector<std::string> kept;
    if (auto q = base.find('?'); q != std::string::npos) {
      std::string query = base.substr(q + 1);
      base.erase(q);
      std::size_t pos = 0;
      // The <= lets the last pair through and still ends, since pos becomes size + 1 after it. An
      // empty query or a trailing "&" gives one empty pair, which is dropped below.
      while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        // Option names are case-insensitive: every tls*/ssl* one gives way to the connection's mode.
        const std::string key = ascii_lower(pair.substr(0, pair.find('=')));
        if (!pair.empty() && key.rfind("tls", 0) != 0 && key.rfind("ssl", 0) != 0) kept.push_back(pair);
        pos = amp + 1;
      }
    }
    for (auto& p : mongo_tls_params(c)) kept.push_back(std::move(p));
    if (base.find('/', base.find("://") == std::string::npos ? 0 : base.find("://") + 3) == std::string::npos) base += "/";
    return base + "?" + url::join(kept, "&") + fragment;
  }
  const std::string& host = url::host_of(c);
  std::string url = fmt::format("mongodb://{}{}:{}/", url::userinfo(c), host, url::port_of(c, engine.default_port));
  if (!url::blank(c.database)) url += percent_encode(*c.database);
  std::vector<std::string> params;
  // Without authSource the driver would authenticate against the database in the path, so a user
  // name with no explicit source gets admin.
  if (!url::blank(c.auth_source)) params.push_back("authSource=" + *c.auth_source);
  else if (c.auth && !url::blank(c.auth->username)) params.push_back("authSource=admin");
  if (!url::blank(c.replica_set)) params.push_back("replicaSet=" + *c.replica_set);
  if (c.direct_connection.value_or(false)) params.push_back("directConnection=true");
  if (tls) {
    for (auto& p : mongo_tls_params(c)) params.push_back(std::move(p));
  }
  if (!params.empty()) url += "?" + url::join(params, "&");
  return url;
}

std::string_view mongodb_dump(std::string_view, bool is_directory) { return is_directory ? "directory" : "archive"; }

}  // namespace qv
