/*
 * Loads and saves the port and the on/off choice through SettingsService, and keeps the access
 * token as cipher text in app_secrets. Settings text that does not parse falls back to a default,
 * while a port about to be saved is checked and refused with an error. A new token goes from
 * random bytes to hex, through the cipher and into the table; reading it back takes the same
 * cipher. Failures of the cipher or of the random source surface as MCP_003.
 */
#include "services/mcp/mcp_settings.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <map>

#include "repositories/store/app_database.hpp"
#include "services/settings/settings_service.hpp"
#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/time.hpp"

namespace qv {

namespace {

constexpr const char* kTokenKey = "mcp.token";
constexpr std::string_view kSelectToken = "SELECT value FROM app_secrets WHERE key = ?1";

// A missing cipher and a std::exception from the encryption both become MCP_003, so the cause is
// not passed on to the caller.
std::string encrypt_token(const SecretCipher* cipher, const std::string& token) {
  if (cipher == nullptr) throw app_error_from_code(ErrorCode::MCP_003);
  try {
    return cipher->encrypt(token);
  } catch (const std::exception&) {
    throw app_error_from_code(ErrorCode::MCP_003);
  }
}

std::optional<std::string> read_stored(AppDatabase& db) {
  return db.with_connection([](SqliteConnection& c) -> std::optional<std::string> {
    auto st = c.prepare(kSelectToken);
    st.bind(1, kTokenKey);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
  });
}

std::string decrypt_token(const SecretCipher& cipher, const std::string& stored) {
  try {
    return cipher.decrypt(stored);
  } catch (const std::exception&) {
    throw app_error_from_code(ErrorCode::MCP_003);
  }
}

}  // namespace

bool parse_mcp_enabled(const std::optional<std::string>& text) { return text && *text == "true"; }

std::uint16_t parse_mcp_port(const std::optional<std::string>& text) {
  if (!text) return kDefaultMcpPort;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // The sign is already gone, so "+" alone is empty here and gives the default. Five digits keep
  // the sum at 99999 or less, so it cannot overflow before the range test. Leading zeros count:
  // "08080" gives 8080, "008080" is too long.
  if (t.empty() || t.size() > 5) return kDefaultMcpPort;
  std::uint32_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefaultMcpPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535 || value < 1024) return kDefaultMcpPort;
  return static_cast<std::uint16_t>(value);
}

McpSettings load_mcp_settings(SettingsService& settings) {
  McpSettings out;
  auto enabled = settings.get("mcp.enabled");
  auto port = settings.get("mcp.port");
  out.enabled = parse_mcp_enabled(enabled ? std::optional<std::string>(enabled->value) : std::nullopt);
  out.port = parse_mcp_port(port ? std::optional<std::string>(port->value) : std::nullopt);
  return out;
}

// Takes 64 bits so that the range is tested before the narrowing: 70761 cast straight to 16 bits
// would become 5225 and look valid.
std::uint16_t check_mcp_port(std::int64_t port) {
  if (port < 1024 || port > 65535) {
    auto e = app_error_from_code(ErrorCode::MCP_002);
    e.add_context("port", std::to_string(port));
    throw e;
  }
  return static_cast<std::uint16_t>(port);
}

void save_mcp_settings(SettingsService& settings, std::uint16_t port, bool enabled) {
  check_mcp_port(port);
  settings.set_many({{"mcp.enabled", enabled ? "true" : "false"}, {"mcp.port", std::to_string(port)}});
}

void wipe_secret(std::string& text) noexcept {
  // Growing to the capacity brings spare bytes, which may still hold the end of a longer value,
  // into size() without a reallocation. OPENSSL_cleanse is used because a plain memset on a buffer
  // about to be dropped may be optimized away.
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string generate_access_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw app_error_from_code(ErrorCode::MCP_003);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Room for two digits per byte up front, so that no reallocation leaves part of the token behind
  // in a freed buffer.
  out.reserve(64);
  for (unsigned char b : bytes) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::string get_or_create_access_token(AppDatabase& db, const SecretCipher* cipher) {
  if (cipher == nullptr) throw app_error_from_code(ErrorCode::MCP_003);
  // A stored value that does not decrypt throws here; it is not replaced by a new token.
  if (auto stored = read_stored(db)) return decrypt_token(*cipher, *stored);
  std::string plain = generate_access_token();
  std::string sealed;
  try {
    sealed = encrypt_token(cipher, plain);
  } catch (...) {
    wipe_secret(plain);
    throw;
  }
  wipe_secret(plain);
  // Two callers may both find no token and each make one. DO NOTHING lets the first insert stand,
  // and the read after it gives both callers that row, so the result is decrypted from the table
  // and not taken from the token made above.
  auto stored = db.with_connection([&](SqliteConnection& c) -> std::optional<std::string> {
    auto ins = c.prepare("INSERT INTO app_secrets (key, value, updated_at) VALUES (?1, ?2, ?3)\nON CONFLICT(key) DO NOTHING");
    ins.bind(1, kTokenKey);
    ins.bind(2, sealed);
    ins.bind(3, format_store_time(utc_now()));
    ins.run();
    auto st = c.prepare(kSelectToken);
    st.bind(1, kTokenKey);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
  });
  if (!stored) throw app_error_from_code(ErrorCode::RES_001);
  return decrypt_token(*cipher, *stored);
}

void store_access_token(AppDatabase& db, const SecretCipher* cipher, const std::string& token) {
  // Encrypting comes before the store is touched, so a failure here leaves the previous token in
  // place.
  std::string sealed = encrypt_token(cipher, token);
  db.with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(
        "INSERT INTO app_secrets (key, value, updated_at)\nVALUES (?1, ?2, ?3)\n"
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
    st.bind(1, kTokenKey);
    st.bind(2, sealed);
    st.bind(3, format_store_time(utc_now()));
    st.run();
  });
}

}  // namespace qv
