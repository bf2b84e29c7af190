#pragma once
// Turns a stored connection into what its provider connects with: an IAM database token in
// place of the password when the connection asks for one, an SSH tunnel when one is enabled,
// and the connection URL (pointing at the tunnel's local end behind a tunnel). The stored
// configuration is never changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/connections/connection.hpp"
#include "domain/database/connection_target.hpp"
#include "providers/database/tunnel/ssh_tunnel.hpp"

namespace qv {

struct MongoUriParts {
  std::optional<std::string> userinfo;
  std::string hosts;
  std::string rest;
};

// SSH_001 for "mongodb+srv://" and for any other scheme than "mongodb://".
MongoUriParts split_mongodb_uri(std::string_view connection_string);
std::string rewrite_mongodb_uri_for_tunnel(const MongoUriParts& parts, std::string_view local_host,
                                           std::uint16_t local_port);
// The first host of the list with its port (27017 when missing or not valid). SSH_001 when empty.
std::pair<std::string, std::uint16_t> mongodb_tunnel_target(const MongoUriParts& parts);

using TunnelOpener = std::function<std::unique_ptr<SshTunnel>(
    const SSHTunnelConfig&, const HostKeyQuestion&, const std::string&, std::uint16_t, const TunnelOpenOptions&)>;

// How preparation reaches the outside; the defaults are the real IAM signer and tunnel.
struct PreparationContext {
  HostKeyQuestion prompt;  // absent: an unknown host key is refused
  TunnelOpenOptions tunnel_options;
  TunnelOpener open_tunnel = open_ssh_tunnel;
};

// Throws AppError (IAM_001, SSH_001, or the URL builder's error); a tunnel opened before a later
// failure is closed first.
PreparedTarget prepare_connection_config(const Connection& connection, const PreparationContext& context);

// The configuration the IAM step makes: token as password, TLS raised to "require" unless a
// verifying mode is set. Unchanged when the auth type is not "iam".
ConnectionConfig apply_iam_step(const ConnectionConfig& config);

// A preparer the pool keeps to prepare the same connection again on a rebuild, without a prompt.
class StoredConnectionPreparer : public ConnectionPreparer {
 public:
  StoredConnectionPreparer(Connection connection, TunnelOpenOptions options);
  PreparedTarget prepare() override;
  void wipe() noexcept override;

 private:
  std::mutex mutex_;
  Connection connection_;
  TunnelOpenOptions options_;
};

// Overwrites every secret of the configuration.
void wipe_config_secrets(ConnectionConfig& config) noexcept;

}  // namespace qv
