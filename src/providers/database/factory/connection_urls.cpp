#include "providers/database/factory/connection_urls.hpp"

#include <fmt/format.h>

#include <vector>

#include "support/errors/errors.hpp"

namespace qv {

namespace {

AppError required(const char* what) { return make_app_error(ErrorCode::VALID_007, what); }

bool blank(const std::optional<std::string>& s) { return !s || s->empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "user[:password]@", or "" without a user name. Both parts are percent-encoded, so a name such
// as "user@server" or "a:b" never changes the host or the user that the URL names.
std::string userinfo(const ConnectionConfig& c) {
  if (!c.auth || blank(c.auth->username)) return "";
  std::string out = percent_encode(*c.auth->username);
  if (!blank(c.auth->password)) out += ":" + percent_encode(*c.auth->password);
  return out + "@";
}

const std::string& host_of(const ConnectionConfig& c) {
  if (blank(c.host)) throw required("Host is required");
  return *c.host;
}

std::uint16_t port_of(const ConnectionConfig& c, std::uint16_t fallback) { return c.port.value_or(fallback); }

bool over_tls(const ConnectionConfig& c) { return c.ssl && c.ssl->mode != SslMode::Disable; }

void add_file(std::vector<std::string>& params, const char* key, const std::optional<std::string>& value) {
  if (value) params.push_back(std::string(key) + percent_encode(*value));
}

std::vector<std::string> mongo_tls_params(const ConnectionConfig& c) {
  std::vector<std::string> params{"tls=true"};
  add_file(params, "tlsCAFile=", c.ssl->ca_cert);
  add_file(params, "tlsCertificateKeyFile=", c.ssl->client_cert);
  if (c.ssl->mode < SslMode::VerifyCa) params.push_back("tlsAllowInvalidCertificates=true");
  else if (c.ssl->mode == SslMode::VerifyCa) params.push_back("tlsAllowInvalidHostnames=true");
  return params;
}

}  // namespace

std::string postgres_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  if (!blank(c.connection_string)) return *c.connection_string;
  const std::string& host = host_of(c);
  if (blank(c.database)) throw required("Database is required");
  std::string url = fmt::format("postgresql://{}{}:{}/{}", userinfo(c), host, port_of(c, engine.default_port),
                                percent_encode(*c.database));
  if (!c.ssl) return url + "?sslmode=prefer";
  std::vector<std::string> params{"sslmode=" + std::string(ssl_mode_text(c.ssl->mode))};
  add_file(params, "sslrootcert=", c.ssl->ca_cert);
  add_file(params, "sslcert=", c.ssl->client_cert);
  add_file(params, "sslkey=", c.ssl->client_key);
  return url + "?" + join(params, "&");
}

std::string mysql_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  if (!blank(c.connection_string)) return *c.connection_string;
  const std::string& host = host_of(c);
  if (blank(c.database)) throw required("Database is required");
  std::string url =
      fmt::format("mysql://{}{}:{}/{}", userinfo(c), host, port_of(c, engine.default_port), percent_encode(*c.database));
  if (!c.ssl) return url + "?ssl-mode=PREFERRED";
  static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
  std::vector<std::string> params{std::string("ssl-mode=") + kModes[static_cast<int>(c.ssl->mode)]};
  add_file(params, "ssl-ca=", c.ssl->ca_cert);
  add_file(params, "ssl-cert=", c.ssl->client_cert);
  add_file(params, "ssl-key=", c.ssl->client_key);
  return url + "?" + join(params, "&");
}

std::string sqlite_connection_url(const EngineInfo&, const ConnectionConfig& c) {
  if (blank(c.file_path)) throw required("SQLite file path is required");
  return "sqlite://" + *c.file_path;
}

std::string mssql_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const std::string& host = host_of(c);
  if (blank(c.database)) throw required("Database is required");
  std::string url = fmt::format("sqlserver://{}{}:{};database={}", userinfo(c), host,
                                port_of(c, engine.default_port), percent_encode(*c.database));
  // Without TLS settings the server's certificate is verified: trusting any certificate is only
  // written when the user chose a mode that does not verify.
  if (!c.ssl) return url + "?encrypt=required&trustServerCertificate=false";
  const SslMode m = c.ssl->mode;
  std::vector<std::string> params;
  // Prefer asks for TLS as firmly as require: SQL Server always offers it, and "on" would leave
  // the login in clear with a provider that reads it as "not supported".
  params.push_back(std::string("encrypt=") + (m == SslMode::Disable ? "off" : "required"));
  params.push_back(std::string("trustServerCertificate=") + (m < SslMode::VerifyCa ? "true" : "false"));
  if (c.ssl->ca_cert) params.push_back("trustCertCA=" + percent_encode(*c.ssl->ca_cert));
  return url + "?" + join(params, "&");
}

std::string oracle_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  if (!blank(c.connection_string)) return *c.connection_string;
  const std::string& host = host_of(c);
  if (blank(c.database)) throw required("Service name is required");
  const bool tls = over_tls(c);
  std::string url = fmt::format("{}://{}{}:{}/{}", tls ? "oracle+tcps" : "oracle", userinfo(c), host,
                                port_of(c, engine.default_port), percent_encode(*c.database));
  if (!tls) return url;
  std::vector<std::string> params;
  add_file(params, "wallet=", c.ssl->ca_cert);
  params.push_back(std::string("ssl_server_dn_match=") + (c.ssl->mode == SslMode::VerifyFull ? "true" : "false"));
  return url + "?" + join(params, "&");
}

std::string redis_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const std::string& host = host_of(c);
  const bool tls = over_tls(c);
  std::string url = tls ? "rediss://" : "redis://";
  // An ACL user logs in as itself (user:password@), never as the default user.
  const bool user = c.auth && !blank(c.auth->username);
  if (user || (c.auth && !blank(c.auth->password))) {
    url += (user ? percent_encode(*c.auth->username) : std::string()) + ":" +
           (blank(c.auth->password) ? std::string() : percent_encode(*c.auth->password)) + "@";
  }
  url += fmt::format("{}:{}", host, port_of(c, engine.default_port));
  if (c.options && c.options->is_object() && c.options->contains("db")) {
    const Json& db = (*c.options)["db"];
    if (db.is_number_integer() || db.is_number_unsigned()) url += "/" + std::to_string(db.get<std::int64_t>());
    else if (db.is_string()) url += "/" + db.get<std::string>();
  }
  if (tls && c.ssl->mode < SslMode::VerifyCa) url += "#insecure";
  return url;
}

std::string mongodb_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const bool tls = over_tls(c);
  if (!blank(c.connection_string)) {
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
      while (pos <= query.size()) {
        auto amp = query.find('&', pos);
        if (amp == std::string::npos) amp = query.size();
        std::string pair = query.substr(pos, amp - pos);
        const std::string key = pair.substr(0, pair.find('='));
        if (!pair.empty() && key.rfind("tls", 0) != 0 && key.rfind("ssl", 0) != 0) kept.push_back(pair);
        pos = amp + 1;
      }
    }
    for (auto& p : mongo_tls_params(c)) kept.push_back(std::move(p));
    if (base.find('/', base.find("://") == std::string::npos ? 0 : base.find("://") + 3) == std::string::npos) base += "/";
    return base + "?" + join(kept, "&") + fragment;
  }
  const std::string& host = host_of(c);
  std::string url = fmt::format("mongodb://{}{}:{}/", userinfo(c), host, port_of(c, engine.default_port));
  if (!blank(c.database)) url += percent_encode(*c.database);
  std::vector<std::string> params;
  if (!blank(c.auth_source)) params.push_back("authSource=" + *c.auth_source);
  else if (c.auth && !blank(c.auth->username)) params.push_back("authSource=admin");
  if (!blank(c.replica_set)) params.push_back("replicaSet=" + *c.replica_set);
  if (c.direct_connection.value_or(false)) params.push_back("directConnection=true");
  if (tls) {
    for (auto& p : mongo_tls_params(c)) params.push_back(std::move(p));
  }
  if (!params.empty()) url += "?" + join(params, "&");
  return url;
}

std::string clickhouse_connection_url(const EngineInfo& engine, const ConnectionConfig& c) {
  const std::string& host = host_of(c);
  const bool tls = over_tls(c);
  std::string url = fmt::format("{}://{}{}:{}", tls ? "https" : "http", userinfo(c), host,
                                port_of(c, tls ? engine.default_tls_port : engine.default_port));
  if (!blank(c.database)) url += "?database=" + percent_encode(*c.database);
  return url;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string build_connection_url(DatabaseType type, const ConnectionConfig& config) {
  const EngineInfo& engine = engine_for(type);
  if (engine.url_form == nullptr) {
    throw make_app_error(ErrorCode::RES_003,
                         "Connection string not implemented for " + std::string(engine.display_name));
  }
  return engine.url_form(engine, config);
}

}  // namespace qv
