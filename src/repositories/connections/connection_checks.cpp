/*
 * Tells whether a connection configuration holds secrets, and whether some are still sealed, and
 * turns the first answer into errors for running without a cipher. Both tests walk the same
 * fields, so a new secret field has to be added to each. A configuration that passes the sealed
 * test also passes the first one.
 */
#include "repositories/connections/connection_checks.hpp"

#include "support/errors/errors.hpp"

namespace qv {

namespace {

// An empty string counts as no secret, the same as an absent one.
bool filled(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

bool config_has_secrets(const ConnectionConfig& c) {
  if (filled(c.connection_string)) return true;
  if (c.auth) {
    const AuthConfig& a = *c.auth;
    // Credentials are a JSON value, not text, so their mere presence counts, whatever they
    // contain.
    if (filled(a.password) || filled(a.api_key) || filled(a.token) || filled(a.private_key) ||
        filled(a.certificate) || filled(a.secret_access_key) || filled(a.session_token) ||
        a.credentials.has_value()) {
      return true;
    }
  }
  if (c.ssh_tunnel) {
    const SSHTunnelConfig& t = *c.ssh_tunnel;
    if (filled(t.password) || filled(t.private_key) || filled(t.passphrase)) return true;
  }
  return c.ssl && filled(c.ssl->client_key_password);
}

void check_plaintext_credentials(const ConnectionConfig& config) {
  if (config_has_secrets(config)) {
    throw make_app_error(ErrorCode::ENC_003,
                         "credential encryption unavailable; refusing to persist secrets in plaintext");
  }
}

bool config_has_sealed_secrets(const ConnectionConfig& c) {
  // Matches the prefix at position 0, case included: "enc:abc" counts, "my enc:abc" does not.
  auto sealed = [](const std::optional<std::string>& s) { return s && s->rfind("enc:", 0) == 0; };
  if (sealed(c.connection_string)) return true;
  if (c.auth) {
    const AuthConfig& a = *c.auth;
    // The type is tested before get_ref, which fails on a JSON value that is not a string.
    // Credentials held as an object therefore count as not sealed.
    const bool sealed_credentials =
        a.credentials && a.credentials->is_string() && a.credentials->get_ref<const std::string&>().rfind("enc:", 0) == 0;
    if (sealed(a.password) || sealed(a.api_key) || sealed(a.token) || sealed(a.private_key) ||
        sealed(a.certificate) || sealed(a.secret_access_key) || sealed(a.session_token) || sealed_credentials) {
      return true;
    }
  }
  if (c.ssh_tunnel) {
    const SSHTunnelConfig& t = *c.ssh_tunnel;
    if (sealed(t.password) || sealed(t.private_key) || sealed(t.passphrase)) return true;
  }
  return c.ssl && sealed(c.ssl->client_key_password);
}

AppError stored_secrets_unreadable_error() {
  return make_app_error(ErrorCode::ENC_002,
                        "credential encryption unavailable; the connection's stored secrets cannot be decrypted "
                        "without the master key (credential.key)");
}

void check_secrets_readable_without_cipher(const ConnectionConfig& config) {
  // Plain-text values raise this error too, since the test does not look at the form of a secret.
  if (config_has_secrets(config)) throw stored_secrets_unreadable_error();
}

}  // namespace qv
