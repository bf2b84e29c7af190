#pragma once
// Keeping a connection's secrets from the interface and merging an edited configuration with the
// stored one before it is saved.
//
// The interface receives configurations redacted: secrets removed, has-flags set, and the
// password parts of a connection string masked as "***". When an edited form comes back, the
// masked parts are restored from the stored connection string; where that cannot be done exactly
// the save is refused (VALID_007), so "***" never replaces a stored secret.
//
// A cipher is optional everywhere (nullptr: no cipher; secrets are then copied as they are and
// the caller refuses to store them).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/crypto/credential_cipher.hpp"
#include "domain/connections/connection_config.hpp"

namespace qv {

inline constexpr std::string_view kRedactionSentinel = "***";

// Sets every has-flag from its secret, removes the secrets, masks the connection string. A
// `clientKey` holding key text (never accepted on save) is removed too.
void redact_connection_config(ConnectionConfig& config);
// The user-info password of a "scheme://" URI becomes "***" (a redis/rediss user-info without
// ":" as a whole), and so do the values of the query keys password, pgpassword and
// tlsCertificateKeyFilePassword. In a keyword/value string ("host=h password=p",
// "Server=h;Pwd=p;") the password/pwd values are masked the same way. Empty passwords are left
// as they are.
std::string mask_connection_string(std::string_view text);

// [start, end) of the user-info: after the first "://", before the first "@" of the authority.
std::optional<std::pair<std::size_t, std::size_t>> find_userinfo(std::string_view text);
// The user-info password (or a user-info without ":") is exactly "***".
bool has_redaction_sentinel(std::string_view connection_string);
// A password-bearing query value (or keyword value) is exactly "***".
bool has_masked_query_secret(std::string_view connection_string);
// Either of the two: the text cannot be stored as it is.
bool connection_string_is_masked(std::string_view connection_string);

// Puts the stored user-info password back in place of "***" (VALID_007 when it cannot).
std::string restore_redacted_password(std::string_view redacted, std::string_view stored);
// Restores the user-info and every masked query value from the stored text (VALID_007 when any
// masked part has no stored counterpart).
std::string restore_masked_connection_string(std::string_view redacted, std::string_view stored);

// Starts with "enc:" but not with "enc:v2:".
bool is_legacy_encrypted(std::string_view text);
std::string encrypt_or_copy(const SecretCipher* cipher, std::string_view text);
// Absent edit: the stored value (unless absent or legacy); empty edit: cleared; else encrypted.
std::optional<std::string> encrypt_secret_field(const SecretCipher* cipher,
                                                const std::optional<std::string>& edited,
                                                const std::optional<std::string>& stored);

// The stored connection string in plain text; none when absent or when it cannot be decrypted.
std::optional<std::string> decrypt_stored_connection_string(const ConnectionConfig& stored,
                                                            const SecretCipher* cipher);

// The edited configuration made ready to store against the stored one (still encrypted).
ConnectionConfig merge_config_secrets(const ConnectionConfig& edited, const ConnectionConfig& stored,
                                      const SecretCipher* cipher,
                                      const std::optional<std::string>& plain_stored_connection_string);

}  // namespace qv
