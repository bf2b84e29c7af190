/*
 * Rewrites the config text in connections with its secrets encrypted, once per store. The
 * rewritten rows, the verification token and the credentials_migrated marker share one
 * transaction, so a failure on the third connection also undoes the first two and the next call
 * starts again from the beginning. A store that already has the marker leaves the lambda early and
 * commits nothing new.
 */
#include "repositories/store/credential_migration.hpp"

#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/connections/config_crypto.hpp"
#include "domain/connections/connection_config.hpp"

namespace qv {
namespace {

// Reads the stored text as a ConnectionConfig, encrypts its secrets and writes it back.
std::string encrypt_stored_config(const CredentialCipher& cipher, const std::string& text) {
  return serialize_connection_config(encrypt_config(cipher, connection_config_from_json(text)));
}

}  // namespace

// Returns a reference to one shared function object, so assigning to it replaces the encryptor for
// later migrations.
StoredConfigEncryptor& stored_config_encryptor() {
  static StoredConfigEncryptor encryptor = encrypt_stored_config;
  return encryptor;
}

void migrate_credentials(AppDatabase& db, const CredentialCipher& cipher) {
  db.transaction(
      [&](SqliteConnection& c) {
        {
          auto st = c.prepare("SELECT value FROM encryption_meta WHERE key = 'credentials_migrated'");
          try {
            if (st.step() && st.column_text(0) == "true") return;
          } catch (const AppError&) {
          }
        }
        // All rows are read into memory first, so the SELECT has ended before the same table is
        // updated.
        std::vector<std::pair<std::string, std::string>> rows;
        {
          auto st = c.prepare("SELECT id, config FROM connections");
          while (st.step()) rows.emplace_back(st.column_text(0), st.column_text(1));
        }
        auto& encryptor = stored_config_encryptor();
        for (const auto& [id, text] : rows) {
          std::string updated;
          try {
            updated = encryptor(cipher, text);
          } catch (const AppError&) {
            // An AppError keeps its own code; other exceptions become ENC_006 with the connection
            // id added.
            throw;
          } catch (const std::exception& e) {
            throw make_app_error(ErrorCode::ENC_006, "Failed to parse config for connection " + id + ": " + e.what());
          }
          auto up = c.prepare("UPDATE connections SET config = ?2 WHERE id = ?1");
          up.bind(1, id).bind(2, updated);
          up.run();
        }
        std::string token = cipher.create_verification_token();
        auto tok = c.prepare(
            "INSERT OR REPLACE INTO encryption_meta (key, value, created_at, updated_at)\n"
            "             VALUES ('verification_token', ?1, datetime('now'), datetime('now'))");
        tok.bind(1, token);
        tok.run();
        c.exec(
            "INSERT OR REPLACE INTO encryption_meta (key, value, created_at, updated_at)\n"
            "             VALUES ('credentials_migrated', 'true', datetime('now'), datetime('now'))");
      },
      "BEGIN IMMEDIATE");
}

}  // namespace qv
