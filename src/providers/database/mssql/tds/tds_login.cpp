/*
 * Builds the two payloads a client sends to open a session and reads the server's answer to the
 * first. In both, a head of offsets and lengths is followed by the data it points to, so offsets
 * are worked out while the data is appended. The prelogin exchange comes first, since its
 * encryption answer settles how the login is to travel.
 */
#include "providers/database/mssql/tds/tds_login.hpp"

#include <openssl/crypto.h>

#include <array>
#include <vector>

#include "providers/database/mssql/tds/tds_bytes.hpp"

namespace qv::ms::tds {

namespace {
constexpr std::uint8_t kOptVersion = 0x00;
constexpr std::uint8_t kOptEncryption = 0x01;
constexpr std::uint8_t kOptInstance = 0x02;
constexpr std::uint8_t kOptThreadId = 0x03;
constexpr std::uint8_t kOptMars = 0x04;
constexpr std::uint8_t kOptTerminator = 0xFF;
constexpr std::uint32_t kTds74 = 0x74000004;
}  // namespace

std::string prelogin_payload(std::uint8_t encryption) {
  struct Option {
    std::uint8_t token;
    std::string data;
  };
  std::string version;
  put_le(version, 0x00000001, 4);  // client version, unused by servers
  put_le(version, 0, 2);
  const std::array<Option, 5> options{{{kOptVersion, version},
                                       {kOptEncryption, std::string(1, static_cast<char>(encryption))},
                                       {kOptInstance, std::string(1, '\0')},
                                       {kOptThreadId, std::string(4, '\0')},
                                       {kOptMars, std::string(1, '\0')}}};
  std::string head, data;
  // Offsets count from the start of the payload. Five entries of five bytes and the terminator
  // take 26, so the version lies at 26, encryption at 32, instance at 33, thread id at 34 and MARS
  // at 38.
  std::uint16_t offset = static_cast<std::uint16_t>(options.size() * 5 + 1);
  for (const Option& o : options) {
    put_u8(head, o.token);
    put_be16(head, static_cast<std::uint16_t>(offset + data.size()));
    put_be16(head, static_cast<std::uint16_t>(o.data.size()));
    data += o.data;
  }
  put_u8(head, kOptTerminator);
  return head + data;
}

PreloginReply parse_prelogin(std::string_view payload) {
  PreloginReply reply;
  bool seen = false;
  // Entries are five bytes: token, big-endian offset, big-endian length. The terminator is a lone
  // byte, so it is tested before a full entry is required.
  for (std::size_t at = 0;; at += 5) {
    if (at >= payload.size()) throw ProtocolError("the server's PRELOGIN answer has no terminator");
    const auto token = static_cast<std::uint8_t>(payload[at]);
    if (token == kOptTerminator) break;
    if (at + 5 > payload.size()) throw ProtocolError("the server's PRELOGIN answer is cut short");
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + at);
    const std::size_t offset = (static_cast<std::size_t>(p[1]) << 8) | p[2];
    const std::size_t length = (static_cast<std::size_t>(p[3]) << 8) | p[4];
    // Checked for each option, used or not. Testing the offset first keeps the subtraction from
    // wrapping.
    if (offset > payload.size() || length > payload.size() - offset) {
      throw ProtocolError("an option of the server's PRELOGIN answer points outside it");
    }
    if (token == kOptEncryption) {
      if (length < 1) throw ProtocolError("the server's PRELOGIN answer has an empty ENCRYPTION option");
      reply.encryption = static_cast<std::uint8_t>(payload[offset]);
      seen = true;
    }
  }
  if (!seen) throw ProtocolError("the server's PRELOGIN answer has no ENCRYPTION option");
  return reply;
}

std::string obfuscate_password(std::string_view utf16) {
  std::string out(utf16);
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    // Swap, then XOR: 'a' is 61 00 in UTF-16LE, swaps to 16 00 and leaves as B3 A5.
    c = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }
  return out;
}

std::string login7_payload(const Login7& login) {
  // Bytes before the data: 36 of scalars, 9 fields of 4, a client id of 6, three more pairs of 4
  // and a final 4. Adding or dropping a fixed item changes this number, and with it the offsets.
  constexpr std::size_t kFixed = 94;
  // In order: host, user, password, app, server, extension, library, language, database.
  // Every copy of the password is made once, at its final size, and wiped: no list of
  // temporaries copied from, no buffer that grows and frees a block holding it.
  std::string password = utf16le(login.password);
  std::vector<std::string> fields;
  fields.reserve(9);
  fields.push_back(utf16le(login.host_name));
  fields.push_back(utf16le(login.user));
  fields.push_back(obfuscate_password(password));
  fields.push_back(utf16le(login.app_name));
  fields.push_back(utf16le(login.server_name));
  fields.emplace_back();
  fields.push_back(utf16le(login.library));
  fields.emplace_back();
  fields.push_back(utf16le(login.database));
  std::size_t data_size = 0;
  for (std::string& f : fields) {
    // Cut at 128 UTF-16 units before any offset is computed, so the lengths written below match
    // the data.
    if (f.size() > 128 * 2) f.resize(128 * 2);
    data_size += f.size();
  }
  std::string fixed;
  fixed.reserve(kFixed);
  std::string data;
  data.reserve(data_size);
  put_le(fixed, 0, 4);  // total length, set below
  put_le(fixed, kTds74, 4);
  put_le(fixed, login.packet_size, 4);
  put_le(fixed, 0x07000000, 4);  // client program version
  put_le(fixed, login.client_pid, 4);
  put_le(fixed, 0, 4);          // connection id
  put_u8(fixed, 0xE0);          // use database, fatal on a failed USE, warn on language change
  put_u8(fixed, 0x03);          // fatal on a failed language change, ODBC session defaults
  put_u8(fixed, 0x00);          // SQL type: default
  put_u8(fixed, 0x00);          // no extensions
  put_le(fixed, 0, 4);          // time zone
  put_le(fixed, 0x0409, 4);     // LCID
  for (const std::string& f : fields) {
    // The offset is in bytes from the start of the payload, the length in UTF-16 units: a host of
    // two characters gives 94 and 2, and the user then starts at 98.
    put_le(fixed, kFixed + data.size(), 2);
    put_le(fixed, f.size() / 2, 2);
    data += f;
  }
  fixed.append(6, '\0');        // client id
  // An absent section still has an offset, the end of the data, with length 0.
  put_le(fixed, kFixed + data.size(), 2);  // SSPI
  put_le(fixed, 0, 2);
  put_le(fixed, kFixed + data.size(), 2);  // attach file
  put_le(fixed, 0, 2);
  put_le(fixed, kFixed + data.size(), 2);  // new password
  put_le(fixed, 0, 2);
  put_le(fixed, 0, 4);                     // long SSPI
  std::string out;
  out.reserve(fixed.size() + data.size());
  out += fixed;
  out += data;
  OPENSSL_cleanse(password.data(), password.size());
  // Index 2 is the password by the push order above.
  OPENSSL_cleanse(fields[2].data(), fields[2].size());
  OPENSSL_cleanse(data.data(), data.size());
  const std::size_t total = out.size();
  // The length counts the whole payload, itself included; it overwrites the first four bytes, low
  // byte first.
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((total >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace qv::ms::tds
