#pragma once
// SSH tunnels: one SSH session to the configured SSH host, a listener on 127.0.0.1 at a port the
// system chooses, and one "direct-tcpip" channel per accepted local connection, relayed to the
// database host and port.
//
// Ownership and threads: opening runs on the caller's thread (TCP connect, banner and key
// exchange, host-key check, authentication), each step under its own deadline and the caller's
// stop token. Once open, one task on the runtime's blocking pool owns the session: it accepts
// local connections and relays every forwarded connection. Destroying the SshTunnel closes the
// listener at once (and waits for the task when no forward is open); forwarded connections still
// open keep the session until they close, then the task ends. When the blocking pool drains
// (process exit), the task drops its forwards and ends.
//
// The tunnel owns its SSH socket until the session fails, when libssh closes it: releasing a live
// session sends the SSH disconnect, flushed before the socket closes, and closes the socket
// itself; releasing a failed one touches no descriptor. The SSH socket and every forwarded
// socket send without delay, so a reply's last piece never waits for a delayed acknowledgement.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "domain/connections/connection_config.hpp"
#include "domain/database/connection_target.hpp"

namespace qv {

// Asks the user whether the unknown host key may be trusted; answers false when the stop token
// fires, the question goes unanswered or the window is out of reach.
using HostKeyQuestion =
    std::function<bool(const std::string& host, std::uint16_t port, const std::string& fingerprint, std::stop_token)>;

// Deadlines of the opening steps and of each channel open.
struct TunnelTimings {
  std::chrono::milliseconds tcp_connect{10000};
  std::chrono::milliseconds handshake{20000};  // identification and key exchange
  std::chrono::milliseconds auth{30000};
  std::chrono::milliseconds channel_open{15000};
};

struct TunnelOpenOptions {
  TunnelTimings timings;
  std::stop_token stop;
};

class TunnelCore;

class SshTunnel : public ConnectionTunnel {
 public:
  explicit SshTunnel(std::shared_ptr<TunnelCore> core);
  ~SshTunnel() override;
  SshTunnel(const SshTunnel&) = delete;
  SshTunnel& operator=(const SshTunnel&) = delete;

  std::string local_host() const { return "127.0.0.1"; }
  std::uint16_t local_port() const;
  // True once the SSH session is gone (dropped by the server, the network or a keep-alive).
  bool has_ended() const override;
  // Forwarded connections currently relayed.
  std::size_t active_forwards() const;

 private:
  std::shared_ptr<TunnelCore> core_;
};

// Opens the tunnel; every failure is AppError SSH_001 with its own message.
std::unique_ptr<SshTunnel> open_ssh_tunnel(const SSHTunnelConfig& config, const HostKeyQuestion& prompt,
                                           const std::string& target_host, std::uint16_t target_port,
                                           const TunnelOpenOptions& options = {});

// "~/" at the start replaced by $HOME (else $USERPROFILE); anything else unchanged.
std::string expand_key_path(const std::string& path);

}  // namespace qv
