#pragma once
// Checks of a connection configuration made on the way into the store.
#include "domain/connections/connection_config.hpp"
#include "support/errors/errors.hpp"

namespace qv {

// True when any secret (the auth secrets, the connection string, the tunnel's password, key and
// passphrase, the TLS key password) holds a value.
bool config_has_secrets(const ConnectionConfig& config);

// ENC_003 "credential encryption unavailable; refusing to persist secrets in plaintext" when the
// configuration holds any secret value.
void check_plaintext_credentials(const ConnectionConfig& config);

// True when any secret is still in an encrypted ("enc:") form.
bool config_has_sealed_secrets(const ConnectionConfig& config);

// ENC_002: the stored secrets cannot be decrypted without the master key.
AppError stored_secrets_unreadable_error();
// For reading a stored configuration's secrets without a cipher (connect, copy, the URL): the
// error above when it holds any.
void check_secrets_readable_without_cipher(const ConnectionConfig& config);

}  // namespace qv
