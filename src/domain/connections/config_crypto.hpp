#pragma once
// Whole-configuration encryption of a connection's secret fields, in this order: auth password,
// apiKey, token, privateKey, certificate, secretAccessKey, sessionToken, credentials (a JSON value,
// encrypted whole as compact JSON text and stored as a JSON string); connectionString; sshTunnel
// password, privateKey, passphrase; ssl clientKeyPassword. Every other field is left unchanged.
#include "support/crypto/credential_cipher.hpp"
#include "domain/connections/connection_config.hpp"

namespace qv {

// A copy with every present, non-empty secret encrypted and credentialsNeedReentry false. The
// first failure is thrown (AppError ENC_001); the input is not changed.
ConnectionConfig encrypt_config(const CredentialCipher& cipher, const ConnectionConfig& config);
// A copy with the same fields decrypted; the first failure is thrown.
ConnectionConfig decrypt_config(const CredentialCipher& cipher, const ConnectionConfig& config);
// As decrypt_config, but a field that fails is removed and credentialsNeedReentry set to true.
ConnectionConfig decrypt_config_lenient(const CredentialCipher& cipher, const ConnectionConfig& config);

}  // namespace qv
