#pragma once
// Sealing bytes under a password: PBKDF2-HMAC-SHA256 key derivation and AES-256-GCM with a 12-byte
// nonce, no associated data, the 16-byte tag after the ciphertext. Pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/crypto/credential_cipher.hpp"

namespace qv {

inline constexpr std::uint32_t kPasswordKdfIterations = 100000;
inline constexpr std::size_t kSealNonceLength = 12;
inline constexpr std::size_t kSealTagLength = 16;

// Bytes from the operating system's secure random source; ENC_001 when it cannot deliver.
std::string secure_random_bytes(std::size_t count);
// The 32-byte key of the password (its bytes as given) and salt; ENC_004 on a library failure.
KeyBytes derive_password_key(std::string_view password, std::string_view salt,
                             std::uint32_t iterations = kPasswordKdfIterations);
// Ciphertext followed by the tag. ENC_001 "AES-GCM encrypt failed" for a failure or a plaintext
// longer than GCM allows.
std::string seal_aes_gcm(const KeyBytes& key, std::string_view nonce, std::string_view plain);
// The plaintext, or none when the tag does not verify (or `sealed` is shorter than the tag).
std::optional<std::string> open_aes_gcm(const KeyBytes& key, std::string_view nonce, std::string_view sealed);

}  // namespace qv
