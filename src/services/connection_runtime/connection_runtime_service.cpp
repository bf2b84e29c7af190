/*
 * Opens, closes, tests and inspects live connections. Connecting, testing and the version lookup
 * all pass through open_under_key, which prepares the configuration, fills the pool's request and
 * registers the provider under a key: the connection's id, a "test_" key or a "version_" key.
 * Stored secrets are loaded for the task at hand and wiped when its scope ends, and secrets are
 * cut from the error texts of a failed pool connect. The pool holds the providers and their
 * states; the service itself keeps the connected ids, the running tests with their stop sources,
 * and the timing settings, behind three separate mutexes.
 */
#include "services/connection_runtime/connection_runtime_service.hpp"

#include <algorithm>
#include <future>

#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "domain/events/events.hpp"
#include "repositories/store/app_database.hpp"
#include "support/sqlite/sqlite.hpp"
#include "domain/connections/config_crypto.hpp"
#include "domain/connections/secrets.hpp"
#include "domain/connections/validation.hpp"
#include "domain/database/provider_records.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/tunnel/known_hosts.hpp"
#include "repositories/connections/catalogue_records.hpp"
#include "repositories/connections/connection_checks.hpp"
#include "services/connections/connection_rules.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connection_runtime/connection_preparation.hpp"
#include "services/database/database_service.hpp"
#include "services/database/server_version.hpp"
#include "support/json_read.hpp"
#include "support/text/ascii.hpp"
#include "support/text/redact.hpp"
#include "support/text/percent.hpp"

namespace qv {

namespace {

// The prefixes keep short-lived pool entries apart from those registered under a connection's id.
constexpr std::string_view kTestPrefix = "test_";
constexpr std::string_view kVersionPrefix = "version_";

// A token expires and a tunnel can drop, so for these connections a rebuild must prepare again
// instead of reusing the old URL.
bool needs_preparer(const ConnectionConfig& config) {
  return (config.auth && config.auth->type == AuthType::Iam) || (config.ssh_tunnel && config.ssh_tunnel->enabled);
}

// Collects the texts to cut out of error messages. The passwords inside the connection string are
// listed apart from the whole string, because a message may quote just one of them.
std::vector<std::string> config_secrets(const ConnectionConfig& c) {
  std::vector<std::string> out;
  auto add = [&](const std::optional<std::string>& s) {
    if (s) out.push_back(*s);
  };
  add(c.connection_string);
  if (c.auth) {
    add(c.auth->password);
    add(c.auth->api_key);
    add(c.auth->token);
    add(c.auth->secret_access_key);
    add(c.auth->session_token);
  }
  if (c.ssl) add(c.ssl->client_key_password);
  if (c.ssh_tunnel) {
    add(c.ssh_tunnel->password);
    add(c.ssh_tunnel->passphrase);
  }
  if (c.connection_string) {
    for (auto& s : url_secrets(*c.connection_string)) out.push_back(std::move(s));
  }
  return out;
}

// Holds the vector by reference, so secrets added after the guard is made are wiped too.
struct WipeList {
  std::vector<std::string>& v;
  ~WipeList() {
    for (auto& s : v) wipe_string(s);
  }
};

AppError cancelled_test_error() { return make_app_error(ErrorCode::CONN_001, "Connection test was cancelled"); }

}  // namespace

// ---- helpers ----

std::optional<ProviderOptions> provider_options_for(const Connection& connection) {
  const ConnectionConfig& c = connection.config;
  // With TLS off or not configured there is nothing to hand over, even if certificate fields are
  // filled in.
  if (!c.ssl || c.ssl->mode == SslMode::Disable) return std::nullopt;
  const SslConfig& ssl = *c.ssl;
  // The engine decides which TLS material its provider takes: the certificates, a key together
  // with its password, or nothing from here.
  const ProviderTls handed_over = engine_for(connection.type).provider_tls;
  if (handed_over == ProviderTls::Certificates) {
    if (!ssl.ca_cert && !ssl.client_cert && !ssl.client_key) return std::nullopt;
    ProviderOptions options = default_provider_options();
    TlsMaterial tls;
    tls.ca_cert = ssl.ca_cert;
    tls.client_cert = ssl.client_cert;
    tls.client_key = ssl.client_key;
    // Only the two verifying modes ask for certificate checks; "require" passes the certificates
    // along without them.
    tls.verify_certificates = ssl.mode == SslMode::VerifyCa || ssl.mode == SslMode::VerifyFull;
    options.tls = std::move(tls);
    return options;
  }
  // This form is used only when the key comes with a non-empty password. In other cases no options
  // are returned.
  if (handed_over == ProviderTls::KeyWithPassword && ssl.client_key && ssl.client_key_password &&
      !ssl.client_key_password->empty()) {
    ProviderOptions options = default_provider_options();
    TlsMaterial tls;
    tls.client_cert = ssl.client_cert;
    tls.client_key = ssl.client_key;
    tls.client_key_password = ssl.client_key_password;
    options.tls = std::move(tls);
    return options;
  }
  return std::nullopt;
}

std::optional<ProviderOptions> with_pool_size(std::optional<ProviderOptions> options, const Connection& connection) {
  const auto& pooling = connection.config.connection_pooling;
  // An unset or zero maximum leaves the options as they came, including none at all.
  if (!pooling || !pooling->max_connections || *pooling->max_connections == 0) return options;
  // Starts from the defaults, so that setting a size changes nothing else.
  if (!options) options = default_provider_options();
  options->max_connections = *pooling->max_connections;
  return options;
}

std::vector<std::string> url_secrets(std::string_view url) {
  std::vector<std::string> out;
  if (auto span = find_userinfo(url)) {
    std::string_view userinfo = url.substr(span->first, span->second - span->first);
    // The first colon ends the user name, so a password may contain colons itself.
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      std::string_view pw = userinfo.substr(colon + 1);
      if (!pw.empty()) {
        out.emplace_back(pw);
        // Both spellings are listed because a message may quote either: "p%40ss" is entered as it
        // stands and as "p@ss".
        out.push_back(percent_decode(pw));
      }
    }
  }
  if (auto q = url.find('?'); q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    std::size_t start = 0;
    // Each pass moves start past the next "&". In "a=1&token=x", 11 characters long, start goes 0,
    // 4, 12 and the loop ends; an empty query gets one harmless pass.
    while (start <= query.size()) {
      auto end = query.find('&', start);
      if (end == std::string_view::npos) end = query.size();
      std::string_view pair = query.substr(start, end - start);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos) {
        // Parameter names are decoded and lowered before the test, so "Pass%77ord" is recognised
        // as "password".
        const std::string key = ascii_lower(percent_decode(pair.substr(0, eq)));
        if (key.find("password") != std::string::npos || key == "sslpassword" || key == "token") {
          std::string_view value = pair.substr(eq + 1);
          if (!value.empty()) {
            out.emplace_back(value);
            out.push_back(percent_decode(value));
          }
        }
      }
      start = end + 1;
    }
  }
  return out;
}

// Wraps a factory so that its AppErrors lose the target's passwords and the client key's password.
// A successful result and other exception types pass through unchanged.
ProviderFactory redacting_provider_factory(ProviderFactory inner) {
  return [inner = std::move(inner)](const CreateProviderRequest& request) -> ProviderHandle {
    try {
      return inner(request);
    } catch (AppError& e) {
      // The secrets are gathered only after a failure, so a normal open makes no extra copies of
      // them.
      std::vector<std::string> secrets = url_secrets(request.target);
      WipeList wipe{secrets};
      if (request.options && request.options->tls && request.options->tls->client_key_password) {
        secrets.push_back(*request.options->tls->client_key_password);
      }
      e.set_message(redact_secrets(e.message(), secrets));
      // Rethrows the exception caught by reference, so the caller sees the message just rewritten.
      throw;
    }
  };
}

// Gives one key for both spellings of an id: "abc" and "test_abc" each lead to "test_abc". That is
// how a cancel finds its test. Without an id every test gets a fresh key.
std::string test_pool_key(const std::optional<std::string>& test_id) {
  if (!test_id) return std::string(kTestPrefix) + new_uuid_v4();
  if (test_id->starts_with(kTestPrefix)) return *test_id;
  return std::string(kTestPrefix) + *test_id;
}

// ---- the service ----

ConnectionRuntimeService::ConnectionRuntimeService(std::shared_ptr<AppDatabase> db,
                                                   std::shared_ptr<ConnectionService> catalogue,
                                                   std::shared_ptr<ConnectionPool> pool,
                                                   std::shared_ptr<DatabaseService> database,
                                                   std::shared_ptr<const CredentialCipher> cipher,
                                                   EventEmitterSource emitter)
    : db_(std::move(db)),
      catalogue_(std::move(catalogue)),
      pool_(std::move(pool)),
      database_(std::move(database)),
      cipher_(std::move(cipher)),
      emitter_(std::move(emitter)) {}

void ConnectionRuntimeService::set_tunnel_timings(TunnelTimings timings) {
  std::lock_guard lock(settings_mutex_);
  tunnel_timings_ = timings;
}

void ConnectionRuntimeService::set_host_key_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(settings_mutex_);
  host_key_timeout_ = timeout;
}

// Copies the timings under the lock, so a later change affects the next open and not one already
// under way.
TunnelOpenOptions ConnectionRuntimeService::tunnel_options(std::stop_token stop) const {
  std::lock_guard lock(settings_mutex_);
  return TunnelOpenOptions{tunnel_timings_, std::move(stop)};
}

HostKeyQuestion ConnectionRuntimeService::host_key_question() const {
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(settings_mutex_);
    timeout = host_key_timeout_;
  }
  // The timeout is fixed when the question is made. The returned function carries its own copy of
  // the prompt, so it does not depend on this scope.
  HostKeyPrompt prompt(emitter_, prompts_, timeout);
  return [prompt](const std::string& host, std::uint16_t port, const std::string& fingerprint,
                  std::stop_token stop) -> bool { return prompt(host, port, fingerprint, std::move(stop)); };
}

// The shared way to a live provider: prepare, collect secrets for redaction, fill the request,
// register it under the key. Callers differ in the key, in whether a preparer is kept for
// rebuilds, and in the stop token.
void ConnectionRuntimeService::open_under_key(const std::string& key, const Connection& connection,
                                              bool keep_preparer, const HostKeyQuestion& prompt,
                                              std::stop_token stop) {
  PreparationContext context;
  context.prompt = prompt;
  context.tunnel_options = tunnel_options(stop);
  PreparedTarget prepared = prepare_connection_config(connection, context);
  struct WipeTarget {
    std::string& t;
    ~WipeTarget() { wipe_string(t); }
  } wipe_target{prepared.target};
  // A cancel may arrive while a tunnel is being opened. Stopping here keeps the pool out of it,
  // and a tunnel already open goes away with `prepared`.
  if (stop.stop_requested()) throw cancelled_test_error();

  std::vector<std::string> secrets = config_secrets(connection.config);
  WipeList wipe_secrets{secrets};
  // An IAM token is in the prepared target but not in the stored configuration, so the target has
  // to be searched as well.
  for (auto& s : url_secrets(prepared.target)) secrets.push_back(std::move(s));

  ConnectRequest request;
  request.options = with_pool_size(provider_options_for(connection), connection);
  if (connection.read_only) {
    // Read-only must reach the provider even when neither TLS nor a pool size called for options.
    if (!request.options) request.options = default_provider_options();
    request.options->read_only = true;
  }
  request.tunnel = std::move(prepared.tunnel);
  request.connection_id = key;
  // Copied, not moved, so `prepared.target` still holds the text that the wipe guard overwrites.
  request.target = prepared.target;
  request.database_type = connection.type;
  request.engine_options = engine_options_for(connection.type, connection.config);
  if (keep_preparer && needs_preparer(connection.config)) {
    // The preparer gets an empty stop token: a later rebuild must not depend on the cancel signal
    // of this open.
    request.preparer = std::make_shared<StoredConnectionPreparer>(connection, tunnel_options({}));
  }
  try {
    pool_->connect_and_register(std::move(request));
  } catch (AppError& e) {
    e.set_message(redact_secrets(e.message(), secrets));
    throw;
  }
}

void ConnectionRuntimeService::add_connected_id(const std::string& id) {
  std::unique_lock lock(connected_mutex_);
  // An id is entered once, however often it connects, and the list keeps the order of first entry.
  if (std::find(connected_ids_.begin(), connected_ids_.end(), id) == connected_ids_.end()) {
    connected_ids_.push_back(id);
  }
}

std::vector<std::string> ConnectionRuntimeService::connected_ids() const {
  std::shared_lock lock(connected_mutex_);
  // Returns a copy, so the caller can go through it without the lock.
  return connected_ids_;
}

void ConnectionRuntimeService::update_last_connected(const std::string& id) {
  const std::string now = format_catalogue_time(utc_now());
  db_->with_connection([&](SqliteConnection& c) {
    c.cached("UPDATE connections SET last_connected = ?2 WHERE id = ?1").bind(1, id).bind(2, now).run();
  });
}

// Changes the status and the update time together in a single statement, so they cannot drift
// apart.
void ConnectionRuntimeService::set_connection_status(const std::string& id, bool inactive) {
  const std::string now = format_catalogue_time(utc_now());
  const char* status = inactive ? "inactive" : "active";
  db_->with_connection([&](SqliteConnection& c) {
    c.cached("UPDATE connections SET status = ?2, updated_at = ?3 WHERE id = ?1")
        .bind(1, id)
        .bind(2, status)
        .bind(3, now)
        .run();
  });
}

// Returns at once for a live connection; otherwise it clears the old entry and opens again from
// the stored configuration. The id and the connect time are recorded only after the open
// succeeded.
void ConnectionRuntimeService::connect(const std::string& id, const std::optional<std::string>& password) {
  RuntimePasswords& passwords = catalogue_->runtime_passwords();
  // Remembered before anything can fail, so a later connect without a password finds it.
  if (password) passwords.set(id, *password);

  if (pool_->is_connected(id)) {
    auto info = pool_->runtime_info(id);
    if (info && info->state == RuntimeState::Connected) {
      // The id may be missing although the provider is live, because deactivate takes it off the
      // list and leaves the pool entry alone.
      add_connected_id(id);
      return;
    }
    try {
      pool_->remove_connection(id);
    } catch (...) {
      // The connect failure is the answer; an entry that will not go is replaced on the next connect.
    }
  }

  // Subscriptions of a connection that is not connected end before its provider is rebuilt.
  if (database_) database_->pubsub().unsubscribe_connection(id);
  std::optional<Connection> stored = catalogue_->get_for_secret_use(id);
  if (!stored) throw app_error_from_code(ErrorCode::RES_001);
  // Declared as soon as the record is known to exist, so each exit below, a failed open included,
  // overwrites its secrets.
  struct WipeConnection {
    Connection& c;
    ~WipeConnection() { wipe_config_secrets(c.config); }
  } wipe{*stored};
  check_ssl_mode_with_tunnel(stored->config);
  // Order of preference: the password given now, then the remembered one, then whatever the stored
  // configuration holds.
  std::optional<std::string> effective = password ? password : passwords.get(id);
  // Without an auth section there is nowhere to put the password, and the configuration is used as
  // it is.
  if (effective && stored->config.auth) stored->config.auth->password = *effective;
  wipe_string(effective);

  // The preparer is kept for rebuilds, and the empty stop token means this open cannot be
  // cancelled through it.
  open_under_key(id, *stored, true, host_key_question(), {});
  add_connected_id(id);
  update_last_connected(id);
}

void ConnectionRuntimeService::disconnect(const std::string& id) {
  if (database_) database_->pubsub().unsubscribe_connection(id);
  // With the remembered password gone, the next connect uses the stored one unless it is given
  // another.
  catalogue_->runtime_passwords().remove(id);
  pool_->remove_connection(id);
}

void ConnectionRuntimeService::reconnect(const std::string& id) {
  {
    // Loaded only to check that the connection exists, so its secrets are wiped at once and the
    // scope ends before the rebuild.
    std::optional<Connection> stored = catalogue_->get_for_secret_use(id);
    if (!stored) throw app_error_from_code(ErrorCode::RES_001);
    wipe_config_secrets(stored->config);
  }
  // Clears the count of earlier attempts before this explicit request asks the pool to rebuild.
  pool_->reset_retry_counters(id);
  bool rebuilt = false;
  try {
    rebuilt = pool_->reconnect_from_stored_config(id);
  } catch (...) {
    // Any error counts as "not rebuilt". The full connect below then tries again, and its error is
    // the one the caller sees.
    rebuilt = false;
  }
  if (rebuilt) {
    add_connected_id(id);
    update_last_connected(id);
    return;
  }
  connect(id, std::nullopt);
}

void ConnectionRuntimeService::activate(const std::string& id) { set_connection_status(id, false); }

// Changes the id list and the stored status only; the pool entry is not touched.
void ConnectionRuntimeService::deactivate(const std::string& id) {
  {
    std::unique_lock lock(connected_mutex_);
    connected_ids_.erase(std::remove(connected_ids_.begin(), connected_ids_.end(), id), connected_ids_.end());
  }
  set_connection_status(id, true);
}

// Setting or clearing the password matters at the next connect; a provider already open is not
// changed.
void ConnectionRuntimeService::set_runtime_password(const std::string& id, const std::optional<std::string>& password) {
  if (password) {
    catalogue_->runtime_passwords().set(id, *password);
  } else {
    catalogue_->runtime_passwords().remove(id);
  }
}

std::optional<std::string> ConnectionRuntimeService::answer_host_key_prompt(const std::string& request_id,
                                                                         bool trusted) {
  // A text is returned only when the answer was taken, the key was trusted and the known-hosts
  // file cannot be written. Refusals and answers that respond turns down give none.
  if (!prompts_->respond(request_id, trusted) || !trusted) return std::nullopt;
  auto problem = known_hosts_write_problem();
  if (!problem) return std::nullopt;
  return "The host key is trusted for this connection only and is not recorded: " + *problem;
}

void ConnectionRuntimeService::disconnect_all() {
  // The pool is emptied before the mutex is taken, so readers of the id list do not wait while
  // connections close.
  pool_->disconnect_all();
  std::unique_lock lock(connected_mutex_);
  connected_ids_.clear();
}

// ---- tests ----

bool ConnectionRuntimeService::run_test(const std::string& key, const TestConnectionRequest& request,
                                        std::stop_token stop) {
  // A connection made up for the test and never stored. Its own id is a throwaway; the pool knows
  // it only by `key`.
  Connection transient;
  transient.id = new_uuid_v4();
  transient.name = request.name;
  transient.type = request.type;
  transient.config = request.config;
  transient.created_at = utc_now();
  transient.updated_at = transient.created_at;
  struct WipeConnection {
    Connection& c;
    ~WipeConnection() { wipe_config_secrets(c.config); }
  } wipe{transient};

  std::optional<AppError> failure;
  try {
    // No preparer is kept, since a test entry is never meant to be rebuilt.
    open_under_key(key, transient, false, host_key_question(), stop);
  } catch (const AppError& e) {
    failure = e;
  }
  // A stop that arrives once the open has succeeded still turns the answer into a cancelled test.
  if (!failure && stop.stop_requested()) failure = cancelled_test_error();
  try {
    // The entry is removed whether the open worked or not, and before the failure is thrown, so a
    // finished test does not stay connected.
    pool_->remove_connection(key);
  } catch (...) {
    // The test's answer is decided; its pool entry is purged with the next test under this key.
  }
  if (failure) throw *failure;
  // False is never returned: a failed test is reported by the exception.
  return true;
}

bool ConnectionRuntimeService::test(const TestConnectionRequest& request, const std::optional<std::string>& test_id) {
  // The kinds without a validator pass; opening one then answers that it is not supported.
  if (auto validator = validator_for_database_type(request.type)) validator->validate(request.config);
  refuse_nul_in_names(request.config);
  // The key has to outlive `unregister`, which keeps a reference to it; being declared earlier, it
  // is destroyed later.
  const std::string key = test_pool_key(test_id);
  auto source = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(tests_mutex_);
    // emplace refuses a key already present, so "a" and "test_a" cannot run at the same time. This
    // has to happen before the unregister guard exists, or a refused duplicate would erase the
    // entry of the running test.
    if (!running_tests_.emplace(key, source).second) {
      throw make_app_error(ErrorCode::VALID_001, "A connection test is already running under this test id");
    }
  }
  struct Unregister {
    ConnectionRuntimeService& self;
    const std::string& key;
    // Runs on every exit, so a failed or cancelled test frees its id for the next one.
    ~Unregister() {
      std::lock_guard lock(self.tests_mutex_);
      self.running_tests_.erase(key);
    }
  } unregister{*this, key};
  return run_test(key, request, source->get_token());
}

namespace {

bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// Whether an edit sends the stored secrets somewhere else than where they were used before.
bool target_changed(const ConnectionConfig& edited, const ConnectionConfig& stored) {
  if (!same_text(edited.host, stored.host) || edited.port != stored.port) return true;
  // A configuration without an auth section counts as having no user name, so adding one to the
  // form is a change.
  auto user = [](const ConnectionConfig& c) { return c.auth ? c.auth->username : std::optional<std::string>(); };
  if (!same_text(user(edited), user(stored))) return true;
  const bool edited_tunnel = edited.ssh_tunnel && edited.ssh_tunnel->enabled;
  const bool stored_tunnel = stored.ssh_tunnel && stored.ssh_tunnel->enabled;
  if (edited_tunnel) {
    // A newly enabled tunnel, or one with another host, port or user, would receive stored tunnel
    // secrets it never had before.
    if (!stored_tunnel) return true;
    if (edited.ssh_tunnel->host != stored.ssh_tunnel->host || edited.ssh_tunnel->port != stored.ssh_tunnel->port ||
        edited.ssh_tunnel->username != stored.ssh_tunnel->username) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Tests an edited form whose secret fields may have been left out. The stored secrets are merged
// in only while the target is unchanged; with no id, or an id that has no stored row, the form is
// tested as it stands.
bool ConnectionRuntimeService::test_with_stored_secrets(const TestConnectionRequest& request,
                                                        const std::optional<std::string>& test_id,
                                                        const std::optional<std::string>& connection_id) {
  if (!connection_id) return test(request, test_id);
  std::optional<std::string> text = db_->with_connection([&](SqliteConnection& c) -> std::optional<std::string> {
    auto st = c.cached("SELECT config FROM connections WHERE id = ?1");
    st.bind(1, *connection_id);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
  });
  if (!text) return test(request, test_id);
  ConnectionConfig stored;
  try {
    // Failures in the stored JSON are turned into an AppError, the type the callers expect.
    stored = connection_config_from_json(*text);
  } catch (const std::exception& e) {
    throw app_error_from_json_error(e);
  }
  wipe_string(*text);
  // Compared before anything is decrypted, so no plain secret is made for a form that will not get
  // one.
  if (target_changed(request.config, stored)) {
    // A new host, port or user gets no stored secret: the form must carry its own.
    return test(request, test_id);
  }
  std::optional<std::string> plain_string = decrypt_stored_connection_string(stored, cipher_.get());
  ConnectionConfig merged = merge_config_secrets(request.config, stored, cipher_.get(), plain_string);
  wipe_string(plain_string);
  // Without a cipher a stored secret would reach the server still encrypted.
  if (!cipher_ && config_has_sealed_secrets(merged)) {
    wipe_config_secrets(merged);
    throw stored_secrets_unreadable_error();
  }
  // Name and type come from the form; only the configuration is the merged one, decrypted when
  // there is a cipher.
  TestConnectionRequest effective{request.name, request.type, cipher_ ? decrypt_config(*cipher_, merged) : merged};
  wipe_config_secrets(merged);
  struct WipeRequest {
    ConnectionConfig& c;
    // Covers the plain copy made here. run_test makes another from the request and wipes that one
    // itself.
    ~WipeRequest() { wipe_config_secrets(c); }
  } wipe{effective.config};
  return test(effective, test_id);
}

// Works in two steps: the stop token ends a test still being prepared, and removing the pool entry
// deals with one already registered.
void ConnectionRuntimeService::cancel_test(const std::string& test_id) {
  const std::string key = test_pool_key(test_id);
  {
    std::lock_guard lock(tests_mutex_);
    // The stop is requested under the mutex, because a finishing test erases its map entry under
    // the same one. An unknown id is ignored.
    if (auto it = running_tests_.find(key); it != running_tests_.end()) it->second->request_stop();
  }
  try {
    pool_->remove_connection(key);
  } catch (...) {
    // The cancel is answered; the pool entry is purged with the next test under this key.
  }
}

// ---- runtime records ----

bool ConnectionRuntimeService::is_healthy(const std::string& id) const {
  // Both must hold: a provider in the pool and a state of Connected. A provider whose state is
  // anything else is not healthy.
  if (!pool_->current_provider(id)) return false;
  auto info = pool_->runtime_info(id);
  return info && info->state == RuntimeState::Connected;
}

RuntimeState ConnectionRuntimeService::runtime_state(const std::string& id) const {
  auto info = pool_->runtime_info(id);
  // An id the pool has no record of is reported as idle, not as an error.
  return info ? info->state : RuntimeState::Idle;
}

std::optional<RuntimeInfo> ConnectionRuntimeService::runtime_info(const std::string& id) const {
  return pool_->runtime_info(id);
}

std::vector<RuntimeInfo> ConnectionRuntimeService::list_runtime_info() const { return pool_->list_runtime_info(); }

// ---- inspection ----

std::optional<std::string> ConnectionRuntimeService::server_version(const std::string& id) {
  std::optional<Connection> stored = catalogue_->get_for_secret_use(id);
  if (!stored) return std::nullopt;
  struct WipeConnection {
    Connection& c;
    ~WipeConnection() { wipe_config_secrets(c.config); }
  } wipe{*stored};
  const EngineInfo& engine = engine_for(stored->type);
  // Leaves before any connection is opened for engines that have no command-line tools and report
  // no version.
  if (!engine.cli_tools && !engine.reports_server_version) return std::nullopt;
  // A live connection is asked directly, which spares a second login.
  if (pool_->is_connected(id)) return server_version_with_timeout(database_, id);

  // Opened under a key of its own, so a connect the user makes meanwhile is never closed by
  // this lookup, and the run-time password is read but left in place.
  const std::string key = std::string(kVersionPrefix) + new_uuid_v4();
  try {
    check_ssl_mode_with_tunnel(stored->config);
    if (auto pw = catalogue_->runtime_passwords().get(id); pw && stored->config.auth) {
      stored->config.auth->password = std::move(*pw);
    }
    // Opened without a preparer, since the entry is purged as soon as the version has been read.
    open_under_key(key, *stored, false, host_key_question(), {});
  } catch (...) {
    try {
      pool_->purge_connection(key);
    } catch (...) {
      // The version is optional; a failed purge leaves nothing more to try.
    }
    // Any failure to open, such as a wrong password or an unreachable host, gives an empty answer
    // and not an error.
    return std::nullopt;
  }
  std::optional<std::string> version = server_version_with_timeout(database_, key);
  try {
    pool_->purge_connection(key);
  } catch (...) {
    // The version is read; a failed purge leaves nothing more to try.
  }
  return version;
}

std::optional<std::string> ConnectionRuntimeService::current_database(const std::string& id) {
  if (!pool_->is_connected(id)) throw app_error_from_code(ErrorCode::CONN_008);
  ProviderHandle provider = pool_->current_provider(id);
  // The connection can go away between the two checks, so the provider is tested on its own and
  // gets a different code.
  if (!provider) throw app_error_from_code(ErrorCode::CONN_002);
  ProviderGuard guard = provider->lock();
  return guard->current_database();
}

std::optional<std::string> ConnectionRuntimeService::current_schema(const std::string& id) {
  if (!pool_->is_connected(id)) throw app_error_from_code(ErrorCode::CONN_008);
  ProviderHandle provider = pool_->current_provider(id);
  if (!provider) throw app_error_from_code(ErrorCode::CONN_002);
  // The lock is held for the whole call, so a switch_database running at the same moment cannot
  // change the session midway.
  ProviderGuard guard = provider->lock();
  return guard->current_schema();
}

void ConnectionRuntimeService::switch_database(const std::string& id, const std::string& database) {
  if (!pool_->is_connected(id)) throw app_error_from_code(ErrorCode::CONN_008);
  // Taken before the provider's lock; keep this order. The provider is looked up only afterwards,
  // so one replaced during the wait is not used.
  OperationGuard operation = pool_->lock_connection_exclusive(id);
  ProviderHandle provider = pool_->current_provider(id);
  if (!provider) throw app_error_from_code(ErrorCode::CONN_002);
  ProviderGuard guard = provider->lock();
  guard->switch_database(database);
  // Recorded after the provider has switched, with both locks still held. If the switch throws,
  // the pool keeps the old name.
  pool_->set_current_database(id, database);
}

// ---- hooks for the catalogue ----

namespace {

// Lets the catalogue ask about and close live connections without owning the service. The service
// holds the catalogue by shared pointer, so a strong pointer back would make a ring that is never
// freed.
class RuntimeHooks : public ConnectionRuntimeHooks {
 public:
  explicit RuntimeHooks(std::weak_ptr<ConnectionRuntimeService> runtime) : runtime_(std::move(runtime)) {}
  bool is_connected(const std::string& id) override {
    auto runtime = runtime_.lock();
    // Once the service is gone the answer is "not connected", and a disconnect does nothing.
    return runtime && runtime->pool()->is_connected(id);
  }
  void disconnect(const std::string& id) override {
    if (auto runtime = runtime_.lock()) runtime->disconnect(id);
  }

 private:
  std::weak_ptr<ConnectionRuntimeService> runtime_;
};

}  // namespace

std::shared_ptr<ConnectionRuntimeHooks> ConnectionRuntimeService::catalogue_hooks() {
  // The service must itself be owned by a shared_ptr. Otherwise the weak pointer is empty and the
  // hooks behave as if the service were gone.
  return std::make_shared<RuntimeHooks>(weak_from_this());
}

}  // namespace qv
