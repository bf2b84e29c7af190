#pragma once
// The messages that open a session: PRELOGIN (version and encryption level) both ways and
// LOGIN7 with its obfuscated password. Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ms::tds {

// PRELOGIN ENCRYPTION values.
inline constexpr std::uint8_t kEncryptOff = 0x00;
inline constexpr std::uint8_t kEncryptOn = 0x01;
inline constexpr std::uint8_t kEncryptNotSupported = 0x02;
inline constexpr std::uint8_t kEncryptRequired = 0x03;

std::string prelogin_payload(std::uint8_t encryption);

struct PreloginReply {
  std::uint8_t encryption = kEncryptNotSupported;
};
// Throws ProtocolError when an option points outside the message or ENCRYPTION is missing.
PreloginReply parse_prelogin(std::string_view payload);

struct Login7 {
  std::string host_name;
  std::string user;
  std::string password;
  std::string app_name;
  std::string server_name;
  std::string library = "Quorvanta";
  std::string database;
  std::uint32_t packet_size = 4096;
  std::uint32_t client_pid = 0;
};

// TDS 7.4 LOGIN7; the password travels with each byte's halves swapped and XORed with 0xA5.
std::string login7_payload(const Login7& login);

// The password bytes as LOGIN7 carries them (exposed for tests).
std::string obfuscate_password(std::string_view utf16);

}  // namespace qv::ms::tds
