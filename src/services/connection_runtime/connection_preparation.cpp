/*
 * Makes the connection target a provider opens from a connection's configuration. The IAM step
 * comes first and may put a token in as password; then the URL is built directly, or a tunnel is
 * opened and the URL is aimed at its local end. A MongoDB connection string behind a tunnel is
 * split, its first host becomes the tunnel's target, and the parts are joined again around the
 * local address. The configuration copies that preparation holds are wiped when their scope ends,
 * on a throw as well. The stored preparer repeats the same path from its own copy, under a mutex.
 */
#include "services/connection_runtime/connection_preparation.hpp"

#include <vector>

#include "support/errors/errors.hpp"
#include "domain/connections/iam_token.hpp"
#include "domain/database/provider_records.hpp"
#include "providers/database/factory/connection_urls.hpp"
#include "providers/database/factory/factory.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

AppError ssh_error(std::string message) { return make_app_error(ErrorCode::SSH_001, std::move(message)); }
AppError iam_error(std::string message) { return make_app_error(ErrorCode::IAM_001, std::move(message)); }

// Accepts digits with an optional leading plus sign, up to 65535; empty text or any other
// character gives no port.
std::optional<std::uint16_t> valid_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value never passes 655359 and cannot overflow however long
    // the text is. "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Empty pieces are kept, so joining the result with the separator gives the same text back: "a&&b"
// yields "a", "" and "b", and empty text yields one empty piece.
std::vector<std::string> split_keep_empty(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

MongoUriParts split_mongodb_uri(std::string_view text) {
  // Tested ahead of the general scheme check so that this form gets advice on what to use instead.
  if (text.starts_with("mongodb+srv://")) {
    throw ssh_error("SSH tunnel does not support mongodb+srv:// URIs - use mongodb:// with an explicit host:port");
  }
  constexpr std::string_view scheme = "mongodb://";
  if (!text.starts_with(scheme)) throw ssh_error("not a mongodb:// connection string");
  std::string_view after = text.substr(scheme.size());
  std::size_t end = after.find_first_of("/?");
  if (end == std::string_view::npos) end = after.size();
  std::string_view authority = after.substr(0, end);
  MongoUriParts parts;
  // The last "@" is the divider, so an unescaped one inside the password stays with the userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = std::string(authority.substr(0, at));
    parts.hosts = std::string(authority.substr(at + 1));
  } else {
    parts.hosts = std::string(authority);
  }
  parts.rest = std::string(after.substr(end));
  return parts;
}

std::pair<std::string, std::uint16_t> mongodb_tunnel_target(const MongoUriParts& parts) {
  std::string_view hosts = parts.hosts;
  std::string first(trim_white_space(hosts.substr(0, hosts.find(','))));
  if (first.empty()) throw ssh_error("mongodb:// URI has no host");
  if (first.front() == '[') {
    // Brackets mark an IPv6 address, whose own colons must not be read as a port divider. In
    // "[::1]:27018" the bracket closes at index 4, the host is "::1" and the port text starts at
    // index 6.
    if (auto close = first.find(']'); close != std::string::npos) {
      std::string host = first.substr(1, close - 1);
      std::uint16_t port = 27017;
      if (close + 1 < first.size() && first[close + 1] == ':') {
        if (auto p = valid_port(std::string_view(first).substr(close + 2))) port = *p;
      }
      return {host, port};
    }
  }
  // For "db1:27018" the last colon gives host "db1" and port 27018.
  if (auto colon = first.rfind(':'); colon != std::string::npos) {
    if (auto p = valid_port(std::string_view(first).substr(colon + 1))) return {first.substr(0, colon), *p};
  }
  return {first, 27017};
}

std::string rewrite_mongodb_uri_for_tunnel(const MongoUriParts& parts, std::string_view local_host,
                                           std::uint16_t local_port) {
  std::string out = "mongodb://";
  if (parts.userinfo && !parts.userinfo->empty()) {
    out += *parts.userinfo;
    out += '@';
  }
  out += local_host;
  out += ':';
  out += std::to_string(local_port);
  std::string_view rest = parts.rest;
  auto q = rest.find('?');
  std::string_view path = q == std::string_view::npos ? rest : rest.substr(0, q);
  // The slash has to stand before the question mark, so an empty path becomes "/".
  out += path.empty() ? std::string_view("/") : path;
  out += '?';
  std::vector<std::string> params;
  if (q != std::string_view::npos) params = split_keep_empty(rest.substr(q + 1), '&');
  std::vector<std::string> kept;
  for (auto& p : params) {
    // With a replica set name the driver would look up the members and connect to their own
    // addresses, past the tunnel. Dropping it and forcing a direct connection keeps it on the
    // local end: "/db?replicaSet=rs0&w=1" becomes "/db?w=1&directConnection=true".
    if (!p.starts_with("replicaSet=")) kept.push_back(std::move(p));
  }
  bool replaced = false;
  for (auto& p : kept) {
    if (p.starts_with("directConnection=")) {
      p = "directConnection=true";
      replaced = true;
      break;
    }
  }
  if (!replaced) kept.emplace_back("directConnection=true");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '&';
    out += kept[i];
  }
  return out;
}

// Checks that region, user, host and port are present before any signing. The input is left alone
// and a changed copy is returned.
ConnectionConfig apply_iam_step(const ConnectionConfig& config) {
  if (!config.auth || config.auth->type != AuthType::Iam) return config;
  const AuthConfig& auth = *config.auth;
  std::string region = auth.region ? std::string(trim_white_space(*auth.region)) : std::string();
  if (region.empty()) throw iam_error("AWS region is required for IAM authentication");
  validate_aws_region(region);
  std::string user = auth.username ? std::string(trim_white_space(*auth.username)) : std::string();
  if (user.empty()) throw iam_error("a database username is required for IAM authentication");
  if (!config.host) throw iam_error("a database host is required for IAM authentication");
  if (!config.port) throw iam_error("a database port is required for IAM authentication");
  IamCredentialSource source;
  std::string profile = auth.profile ? std::string(trim_white_space(*auth.profile)) : std::string();
  // A named profile takes precedence over keys in the configuration. Missing keys are passed on as
  // empty strings.
  if (!profile.empty()) {
    source = AwsProfile{profile};
  } else {
    source = AwsKeys{auth.access_key_id.value_or(""), auth.secret_access_key.value_or(""), auth.session_token};
  }
  // The token is signed for the database's real host and port, which is why this step must run
  // before a tunnel swaps in local ones.
  std::string token = generate_iam_auth_token(user, *config.port, *config.host, region, source);
  if (auto* keys = std::get_if<AwsKeys>(&source)) {
    wipe_string(keys->secret_access_key);
    wipe_string(keys->session_token);
  }
  ConnectionConfig effective = config;
  effective.auth->password = std::move(token);
  // The token is a bearer credential: it never travels over a connection that may fall back to
  // plain text, so "prefer" is raised as "disable" and a missing setting are.
  if (!effective.ssl || effective.ssl->mode == SslMode::Disable || effective.ssl->mode == SslMode::Prefer) {
    // The TLS settings are replaced whole, not only their mode. Require and the verifying modes
    // are left as configured.
    effective.ssl = SslConfig{};
    effective.ssl->mode = SslMode::Require;
  }
  return effective;
}

PreparedTarget prepare_connection_config(const Connection& connection, const PreparationContext& context) {
  ConnectionConfig effective = apply_iam_step(connection.config);
  struct WipeOnExit {
    ConnectionConfig& c;
    // Declared right after `effective`, so the token and the other secrets are overwritten on
    // every way out, including a throw from the tunnel or the URL builder.
    ~WipeOnExit() { wipe_config_secrets(c); }
  } wipe{effective};

  const bool tunnel_enabled = effective.ssh_tunnel && effective.ssh_tunnel->enabled;
  if (!tunnel_enabled) {
    // The kinds without a provider have no URL form; the factory refuses them by name.
    if (is_unsupported_kind(connection.type)) return PreparedTarget{std::string(), nullptr};
    return PreparedTarget{build_connection_url(connection.type, effective), nullptr};
  }

  // Decides where the real host and port come from: the connection string, or the separate host
  // and port fields. The same flag later picks how the local address is put back into the URL.
  const bool mongo_string =
      engine_for(effective.type).tunnel_target == TunnelTarget::MongodbUri && effective.connection_string.has_value();
  std::string target_host;
  std::uint16_t target_port = 0;
  if (mongo_string) {
    auto target = mongodb_tunnel_target(split_mongodb_uri(*effective.connection_string));
    target_host = std::move(target.first);
    target_port = target.second;
  } else {
    if (!effective.host || !effective.port) {
      throw ssh_error("SSH tunnel requires a database host:port (or a mongodb:// connection string)");
    }
    target_host = *effective.host;
    target_port = *effective.port;
  }

  // The tunnel is owned by this local until the return, so anything thrown below closes it.
  std::unique_ptr<SshTunnel> tunnel = context.open_tunnel(*effective.ssh_tunnel, context.prompt, target_host,
                                                          target_port, context.tunnel_options);
  std::string url;
  if (mongo_string) {
    url = rewrite_mongodb_uri_for_tunnel(split_mongodb_uri(*effective.connection_string), tunnel->local_host(),
                                         tunnel->local_port());
  } else {
    // A second copy holds the local address, so it needs a wipe guard of its own.
    ConnectionConfig local = effective;
    struct WipeLocal {
      ConnectionConfig& c;
      ~WipeLocal() { wipe_config_secrets(c); }
    } wipe_local{local};
    local.host = tunnel->local_host();
    local.port = tunnel->local_port();
    // The string names the real server; without it the URL is built from the tunnel's local host
    // and port.
    local.connection_string.reset();
    url = build_connection_url(connection.type, local);  // on failure the tunnel closes with `tunnel`
  }
  return PreparedTarget{std::move(url), std::shared_ptr<ConnectionTunnel>(std::move(tunnel))};
}

// Works in place on whichever sections are present and may be called again on a configuration
// already wiped. Add any new secret field here, because every wipe guard in these services relies
// on this list.
void wipe_config_secrets(ConnectionConfig& c) noexcept {
  wipe_string(c.connection_string);
  if (c.auth) {
    wipe_string(c.auth->password);
    wipe_string(c.auth->api_key);
    wipe_string(c.auth->token);
    wipe_string(c.auth->certificate);
    wipe_string(c.auth->private_key);
    wipe_string(c.auth->secret_access_key);
    wipe_string(c.auth->session_token);
  }
  if (c.ssl) wipe_string(c.ssl->client_key_password);
  if (c.ssh_tunnel) {
    wipe_string(c.ssh_tunnel->password);
    wipe_string(c.ssh_tunnel->private_key);
    wipe_string(c.ssh_tunnel->passphrase);
  }
}

StoredConnectionPreparer::StoredConnectionPreparer(Connection connection, TunnelOpenOptions options)
    : connection_(std::move(connection)), options_(std::move(options)) {}

PreparedTarget StoredConnectionPreparer::prepare() {
  std::lock_guard lock(mutex_);
  // The context is left without a prompt, since a rebuild may happen when nobody is there to
  // answer one.
  PreparationContext context;
  context.tunnel_options = options_;
  return prepare_connection_config(connection_, context);
}

void StoredConnectionPreparer::wipe() noexcept {
  // The same mutex as in prepare, so secrets are never overwritten halfway through a preparation.
  // A prepare that comes later works with the wiped values.
  std::lock_guard lock(mutex_);
  wipe_config_secrets(connection_.config);
}

}  // namespace qv
