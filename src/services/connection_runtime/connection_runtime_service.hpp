#pragma once
// The connections service, runtime side: bringing stored connections up and down (connect,
// disconnect, reconnect), marking them active or inactive, run-time passwords, connection tests,
// the pool's runtime records, what a live connection says about itself, and the answers to SSH
// host-key prompts. Live connections are reached only through the ConnectionPool.
//
// Thread-safety: every operation may run concurrently with any other. No lock of this service is
// held while a connection is prepared, opened or closed.
//
// Pool keys: connection tests register under keys that start with "test_" and the server-version
// lookup of a closed connection under "version_" keys, so neither can replace or close a real
// connection's provider.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/connections/connection.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/database/runtime.hpp"
#include "providers/database/factory/factory.hpp"
#include "providers/database/tunnel/ssh_tunnel.hpp"
#include "services/connections/connection_runtime_hooks.hpp"

namespace qv {

class AppDatabase;
class ConnectionPool;
class ConnectionService;
class CredentialCipher;
class DatabaseService;

// Provider options a connection's TLS settings call for (client key with its password for the
// PostgreSQL kinds, certificates for Redis); none means the factory's defaults.
std::optional<ProviderOptions> provider_options_for(const Connection& connection);
// The options with the connection's own pool size (connectionPooling.maxConnections, when it is
// set and not 0) in place of the default.
std::optional<ProviderOptions> with_pool_size(std::optional<ProviderOptions> options, const Connection& connection);

// The password parts of a connection URL (user-info password, password-like query values), in
// their written and percent-decoded forms.
std::vector<std::string> url_secrets(std::string_view url);
// A factory whose errors pass through redact_secrets, with the target's URL secrets, before
// anyone sees them.
ProviderFactory redacting_provider_factory(ProviderFactory inner);

// The pool key of a test: the given id when it starts with "test_", else "test_" and the id;
// a new "test_" + UUID when none is given.
std::string test_pool_key(const std::optional<std::string>& test_id);

class ConnectionRuntimeService : public std::enable_shared_from_this<ConnectionRuntimeService> {
 public:
  ConnectionRuntimeService(std::shared_ptr<AppDatabase> db, std::shared_ptr<ConnectionService> catalogue,
                           std::shared_ptr<ConnectionPool> pool, std::shared_ptr<DatabaseService> database,
                           std::shared_ptr<const CredentialCipher> cipher, EventEmitterSource emitter);

  const std::shared_ptr<ConnectionPool>& pool() const { return pool_; }
  const std::shared_ptr<HostKeyPromptRegistry>& host_key_prompts() const { return prompts_; }

  // Deadlines of SSH tunnel openings (tests shorten them) and of the host-key question.
  void set_tunnel_timings(TunnelTimings timings);
  void set_host_key_timeout(std::chrono::milliseconds timeout);

  // ---- lifecycle ----
  void connect(const std::string& id, const std::optional<std::string>& password);
  void disconnect(const std::string& id);
  void reconnect(const std::string& id);
  void activate(const std::string& id);
  void deactivate(const std::string& id);
  void set_runtime_password(const std::string& id, const std::optional<std::string>& password);
  // Delivers the answer. When a waiting question was told to trust the key but the known-hosts
  // file cannot take it, answers why (the key then holds for that connection only).
  std::optional<std::string> answer_host_key_prompt(const std::string& request_id, bool trusted);
  std::vector<std::string> connected_ids() const;
  // Exit path: every pooled connection closed, the active list emptied.
  void disconnect_all();

  // ---- tests ----
  bool test(const TestConnectionRequest& request, const std::optional<std::string>& test_id);
  bool test_with_stored_secrets(const TestConnectionRequest& request, const std::optional<std::string>& test_id,
                                const std::optional<std::string>& connection_id);
  // Stops a test that is still preparing and closes what it registered; never fails.
  void cancel_test(const std::string& test_id);

  // ---- runtime records ----
  bool is_healthy(const std::string& id) const;
  RuntimeState runtime_state(const std::string& id) const;
  std::optional<RuntimeInfo> runtime_info(const std::string& id) const;
  std::vector<RuntimeInfo> list_runtime_info() const;

  // ---- inspection ----
  std::optional<std::string> server_version(const std::string& id);
  std::optional<std::string> current_database(const std::string& id);
  std::optional<std::string> current_schema(const std::string& id);
  void switch_database(const std::string& id, const std::string& database);

  // The hooks the catalogue uses to see and close live connections.
  std::shared_ptr<ConnectionRuntimeHooks> catalogue_hooks();

 private:
  HostKeyQuestion host_key_question() const;
  TunnelOpenOptions tunnel_options(std::stop_token stop) const;
  // Prepares and registers a connection under a pool key (steps shared by connect and tests).
  void open_under_key(const std::string& key, const Connection& connection, bool keep_preparer,
                      const HostKeyQuestion& prompt, std::stop_token stop);
  bool run_test(const std::string& key, const TestConnectionRequest& request, std::stop_token stop);
  void update_last_connected(const std::string& id);
  void set_connection_status(const std::string& id, bool inactive);
  void add_connected_id(const std::string& id);

  std::shared_ptr<AppDatabase> db_;
  std::shared_ptr<ConnectionService> catalogue_;
  std::shared_ptr<ConnectionPool> pool_;
  std::shared_ptr<DatabaseService> database_;
  std::shared_ptr<const CredentialCipher> cipher_;
  EventEmitterSource emitter_;
  std::shared_ptr<HostKeyPromptRegistry> prompts_ = std::make_shared<HostKeyPromptRegistry>();

  mutable std::mutex settings_mutex_;
  TunnelTimings tunnel_timings_;
  std::chrono::milliseconds host_key_timeout_ = kHostKeyPromptTimeout;

  mutable std::shared_mutex connected_mutex_;
  std::vector<std::string> connected_ids_;

  std::mutex tests_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::stop_source>> running_tests_;
};

}  // namespace qv
