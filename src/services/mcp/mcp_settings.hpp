#pragma once
// The MCP server's stored choices (mcp.enabled, mcp.port in the user settings) and its access
// token (kept encrypted in app_secrets under "mcp.token"). Stateless; thread-safe through the
// store's own lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class AppDatabase;
class SecretCipher;
class SettingsService;

inline constexpr std::uint16_t kDefaultMcpPort = 5225;

struct McpSettings {
  std::uint16_t port = kDefaultMcpPort;
  bool enabled = false;
};

// Exactly "true" enables.
bool parse_mcp_enabled(const std::optional<std::string>& text);
// Digits after an optional "+", 1024 to 65535; anything else gives 5225.
std::uint16_t parse_mcp_port(const std::optional<std::string>& text);

McpSettings load_mcp_settings(SettingsService& settings);
// MCP_002 with context "port" below 1024.
std::uint16_t check_mcp_port(std::int64_t port);
// Both keys in one transaction.
void save_mcp_settings(SettingsService& settings, std::uint16_t port, bool enabled);

// Overwrites the whole buffer, spare capacity included, before it is released.
void wipe_secret(std::string& text) noexcept;

// 64 lower-case hex characters from 32 random bytes.
std::string generate_access_token();
// The stored token, made and stored first when there is none. MCP_003 without a cipher or when
// the stored value no longer decrypts; store failures as SYS_004.
std::string get_or_create_access_token(AppDatabase& db, const SecretCipher* cipher);
// Encrypts and stores the token in place of any other (the rotation's write). MCP_003 without a
// cipher or when the encryption fails.
void store_access_token(AppDatabase& db, const SecretCipher* cipher, const std::string& token);

}  // namespace qv
