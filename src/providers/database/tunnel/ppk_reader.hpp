#pragma once
// A reader of PuTTY private-key files (format versions 2 and 3; unencrypted or AES-256-CBC with
// the SHA-1 derivation of version 2 or the Argon2 derivation of version 3), for RSA, Ed25519 and
// ECDSA keys. The MAC of the file is checked, so a wrong passphrase or an altered file is refused.
// The key is handed on as an unencrypted OpenSSH private key text, which the caller must wipe.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Throws std::runtime_error with a description of what is wrong.
std::string ppk_to_openssh(std::string_view ppk_text, const std::optional<std::string>& passphrase);

}  // namespace qv
