#pragma once
// Checks of a connection configuration made on the way into the store and into a connect.
#include "domain/connections/connection_config.hpp"

namespace qv {

// True when any secret (the auth secrets, the connection string, the tunnel's password, key and
// passphrase, the TLS key password) holds a value.
bool config_has_secrets(const ConnectionConfig& config);

// ENC_003 "credential encryption unavailable; refusing to persist secrets in plaintext" when the
// configuration holds any secret value.
void check_plaintext_credentials(const ConnectionConfig& config);

// VALID_007 when the SSL mode cannot work through an enabled SSH tunnel: verify-full on every
// engine, verify-ca on the engines whose driver checks the host name under verify-ca.
void check_ssl_mode_with_tunnel(const ConnectionConfig& config);

}  // namespace qv
