#include "app/credential_migration.hpp"

#include "app/crypto/credential_cipher.hpp"
#include "app/errors.hpp"
#include "app/store/app_database.hpp"
#include "support/json.hpp"

namespace qv {
namespace {

// Walks the secret members of a stored configuration as JSON; the connection model replaces
// this with its typed reader and writer.
std::string encrypt_config_json(const CredentialCipher& cipher, const std::string& text) {
  Json config = Json::parse(text);
  if (!config.is_object()) throw std::runtime_error("invalid type: expected struct ConnectionConfig");
  auto encrypt_member = [&](Json& section, const char* key) {
    if (section.is_object() && section.contains(key) && section[key].is_string()) {
      section[key] = cipher.encrypt(section[key].get<std::string>());
    }
  };
  if (config.contains("auth") && config["auth"].is_object()) {
    Json& auth = config["auth"];
    for (const char* key : {"password", "apiKey", "token", "privateKey", "certificate", "secretAccessKey",
                            "sessionToken"}) {
      encrypt_member(auth, key);
    }
    if (auth.contains("credentials") && !auth["credentials"].is_null()) {
      auth["credentials"] = cipher.encrypt(auth["credentials"].dump());
    }
  }
  encrypt_member(config, "connectionString");
  if (config.contains("sshTunnel") && config["sshTunnel"].is_object()) {
    for (const char* key : {"password", "privateKey", "passphrase"}) encrypt_member(config["sshTunnel"], key);
  }
  if (config.contains("ssl") && config["ssl"].is_object()) encrypt_member(config["ssl"], "clientKeyPassword");
  if (config.contains("credentialsNeedReentry")) config["credentialsNeedReentry"] = false;
  return config.dump();
}

}  // namespace

StoredConfigEncryptor& stored_config_encryptor() {
  static StoredConfigEncryptor encryptor = encrypt_config_json;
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
