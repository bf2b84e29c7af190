#pragma once
// The credential cipher: AES-256-GCM under a key derived from the master key file, stored form
// "enc:v2:" + Base64(nonce | ciphertext | tag). Immutable after construction; thread-safe.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using KeyBytes = std::array<std::uint8_t, 32>;

// Single-value view of the cipher, for components that store single secrets.
class SecretCipher {
 public:
  virtual ~SecretCipher() = default;
  virtual std::string encrypt(std::string_view plain) const = 0;    // throws AppError
  virtual std::string decrypt(std::string_view stored) const = 0;   // throws AppError
};

class CredentialCipher : public SecretCipher {
 public:
  explicit CredentialCipher(const KeyBytes& key);
  ~CredentialCipher() override;

  std::string encrypt(std::string_view plain) const override;
  std::string decrypt(std::string_view stored) const override;
  std::string create_verification_token() const;
  // True only for an "enc:v2:" text that decrypts to the fixed key-check label.
  bool verify_key(std::string_view stored) const;

 private:
  KeyBytes key_;
};

enum class StoredTextKind { EncryptedV2, OtherScheme, Plain };
StoredTextKind classify_stored_text(std::string_view text);

// None when nothing exists at the path; a symlink, a non-regular file or a length other than 32 is
// refused with ENC_003.
std::optional<KeyBytes> read_master_key(const std::filesystem::path& path);       // throws AppError
// Whether a missing key file may be created; asked only when the file is missing.
using MasterKeyCreationCheck = std::function<bool()>;
// Process-wide cache per canonical directory; the key file is created once with mode 0600. When
// the file is missing and `may_create` says no, nothing is created or cached and ENC_003 is
// thrown (the secrets on file stay readable once the key file comes back).
KeyBytes load_or_create_master_key(const std::filesystem::path& data_dir,
                                   const MasterKeyCreationCheck& may_create = {});  // throws AppError
KeyBytes derive_credential_key(const KeyBytes& master_key);                          // throws AppError

}  // namespace qv
