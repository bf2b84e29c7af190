#pragma once
// What start-up needs to know about the secrets on file before it may make a new master key.
#include <filesystem>

namespace qv {

class AppDatabase;
class CredentialCipher;

// True when the store file holds a secret in the "enc:v2:" form (in a connection configuration,
// the application's own secrets or an AI provider key): a new master key must not be made for it,
// or those secrets could never be read again and new ones would be sealed under the wrong key.
// A missing file holds none; a file that cannot be read counts as holding some. Opens the file
// read-only on its own connection and closes it before returning.
bool store_file_holds_encrypted_secrets(const std::filesystem::path& store_path);

// Replaces the key-check token with one of this cipher's, for a store whose token was sealed
// under a master key that is gone while no secret was (a new key was made for it). Throws AppError.
void replace_verification_token(AppDatabase& db, const CredentialCipher& cipher);

}  // namespace qv
