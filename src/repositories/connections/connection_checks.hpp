#pragma once
// Checks of a connection configuration made on the way into the store.
#include "domain/connections/connection_config.hpp"

namespace qv {

// True when any secret (the auth secrets, the connection string, the tunnel's password, key and
// passphrase, the TLS key password) holds a value.
bool config_has_secrets(const ConnectionConfig& config);

// ENC_003 "credential encryption unavailable; refusing to persist secrets in plaintext" when the
// configuration holds any secret value.
void check_plaintext_credentials(const ConnectionConfig& config);

}  // namespace qv
