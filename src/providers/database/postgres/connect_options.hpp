#pragma once
// The connect options of a PostgreSQL connection: the URL's own settings plus a client key
// protected by a passphrase, which the URL cannot carry.
#include <optional>
#include <string>
#include <string_view>

#include "domain/database/provider_records.hpp"
#include "providers/database/postgres/pg_client.hpp"

namespace qv::pg {

struct EncryptedClientKey {
  std::optional<std::string> ca_cert;  // a path; replaces the URL's root certificate
  std::string client_key;              // a path
  std::string client_key_password;     // a secret
};

// Present only when the options carry a client key with a non-empty passphrase.
std::optional<EncryptedClientKey> encrypted_client_key_of(const ProviderOptions& options);

// Parses the URL (CONN_001 "Invalid connection string: {error}", redacted) and applies the
// encrypted key: the key file is read (SYS_001) and checked by decrypting it, then handed to
// libpq as its path with the passphrase, so the decrypted key never leaves memory.
ConnectParams build_connect_options(std::string_view url,
                                    const std::optional<EncryptedClientKey>& key);

// PKCS#8 EncryptedPrivateKeyInfo (PBES2 with PBKDF2 or scrypt, AES-CBC) to a "PRIVATE KEY" PEM
// with 64-character lines. VALID_007 with the fixed messages on every failure.
std::string decrypt_client_key(std::string_view pem, std::string_view passphrase);

}  // namespace qv::pg
