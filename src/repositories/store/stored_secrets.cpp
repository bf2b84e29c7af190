#include "repositories/store/stored_secrets.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "repositories/store/app_database.hpp"
#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {

namespace {

struct SecretColumn {
  std::string_view table;
  std::string_view probe;  // one row when the table holds a sealed secret
};

// Connection secrets are JSON strings inside the config text; the other two columns are the
// stored text itself. GLOB and instr compare case-sensitively.
constexpr std::array<SecretColumn, 3> kSecretColumns{{
    {"connections", "SELECT 1 FROM connections WHERE instr(config, '\"enc:v2:') > 0 LIMIT 1"},
    {"app_secrets", "SELECT 1 FROM app_secrets WHERE value GLOB 'enc:v2:*' LIMIT 1"},
    {"ai_provider_configs", "SELECT 1 FROM ai_provider_configs WHERE api_key GLOB 'enc:v2:*' LIMIT 1"},
}};

}  // namespace

bool store_file_holds_encrypted_secrets(const std::filesystem::path& store_path) {
  std::error_code ec;
  if (!std::filesystem::exists(store_path, ec)) return ec.value() != 0;
  try {
    SqliteConnection c(store_path.string(), sqlite_open::kReadOnly);
    for (const auto& column : kSecretColumns) {
      auto exists = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
      exists.bind(1, column.table);
      if (!exists.step()) continue;  // a store from before the table existed
      if (c.prepare(column.probe).step()) return true;
    }
    return false;
  } catch (const AppError&) {
    return true;
  }
}

void replace_verification_token(AppDatabase& db, const CredentialCipher& cipher) {
  const std::string token = cipher.create_verification_token();
  db.with_connection([&](SqliteConnection& c) {
    c.prepare(
         "INSERT OR REPLACE INTO encryption_meta (key, value, created_at, updated_at)\n"
         "             VALUES ('verification_token', ?1, datetime('now'), datetime('now'))")
        .bind(1, token)
        .run();
  });
}

}  // namespace qv
