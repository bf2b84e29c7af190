#pragma once
// The one-time encryption of connection secrets that were stored before secrets were encrypted.
#include <functional>
#include <string>

namespace qv {

class AppDatabase;
class CredentialCipher;

// Parses one stored configuration text, encrypts its secrets and writes it back as text.
// Throws std::exception with the reader's text when the configuration cannot be read.
using StoredConfigEncryptor = std::function<std::string(const CredentialCipher&, const std::string&)>;

// The encryptor used at start-up.
StoredConfigEncryptor& stored_config_encryptor();

// In one BEGIN IMMEDIATE transaction: encrypts every stored config, writes the verification
// token and marks the work done. Does nothing when it was done before. Throws AppError.
void migrate_credentials(AppDatabase& db, const CredentialCipher& cipher);

}  // namespace qv
