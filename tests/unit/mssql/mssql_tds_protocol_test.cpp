// The TDS protocol library on its own: packets cut and put back together from any pieces,
// PRELOGIN and LOGIN7, and the token reader on streams that arrive a byte at a time, with its
// bounds (row limit, dropped rows, lengths the protocol does not allow).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/database/mssql/tds/tds_bytes.hpp"
#include "providers/database/mssql/tds/tds_login.hpp"
#include "providers/database/mssql/tds/tds_packet.hpp"
#include "providers/database/mssql/tds/tds_tokens.hpp"

namespace qv::ms::tds {
namespace {

std::string le(std::uint64_t v, int n) {
  std::string out;
  put_le(out, v, n);
  return out;
}

TEST(TdsPackets, MessagesAreCutAtThePacketSizeAndPutBackFromAnyPieces) {
  const std::string payload(3000, 'p');
  std::uint8_t id = 0;
  const std::string wire = frame_message(PacketType::SqlBatch, payload, 1024, id);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(wire.size(), payload.size() + 3 * kHeaderSize);
  PacketReader reader;
  std::vector<Packet> got;
  for (char c : wire) {
    reader.feed(std::string_view(&c, 1));
    while (auto p = reader.next()) got.push_back(std::move(*p));
  }
  ASSERT_EQ(got.size(), 3u);
  std::string joined;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, 0x01);
    EXPECT_EQ(got[i].eom, i == 2);
    joined += got[i].payload;
  }
  EXPECT_EQ(joined, payload);
  // A header whose length is shorter than itself.
  PacketReader bad;
  bad.feed(std::string("\x04\x01\x00\x04\x00\x00\x01\x00", 8));
  EXPECT_THROW(bad.next(), ProtocolError);
}

TEST(TdsLogin, PreloginAndLogin7) {
  EXPECT_EQ(parse_prelogin(prelogin_payload(kEncryptRequired)).encryption, kEncryptRequired);
  EXPECT_EQ(parse_prelogin(prelogin_payload(kEncryptNotSupported)).encryption, kEncryptNotSupported);
  // ENCRYPTION pointing past the end of the answer, and an answer without a terminator.
  EXPECT_THROW(parse_prelogin(std::string("\x01\x00\x10\x00\x01\xff", 6)), ProtocolError);
  EXPECT_THROW(parse_prelogin(std::string("\x01\x00\x05\x00\x01", 5)), ProtocolError);
  // Each byte's halves swapped, then XOR 0xA5: 'a' 0x61 -> 0xB3, 0x00 -> 0xA5.
  EXPECT_EQ(obfuscate_password(utf16le("a")), std::string("\xb3\xa5", 2));
  Login7 login;
  login.user = "sa";
  login.password = "secret";
  login.database = "db";
  const std::string body = login7_payload(login);
  EXPECT_EQ(static_cast<std::size_t>(static_cast<unsigned char>(body[0]) | static_cast<unsigned char>(body[1]) << 8),
            body.size());
  // The user name's offset and length (the second field) point at its UTF-16.
  const std::size_t at = static_cast<unsigned char>(body[40]) | static_cast<unsigned char>(body[41]) << 8;
  const std::size_t chars = static_cast<unsigned char>(body[42]);
  EXPECT_EQ(utf8_of_utf16le(body.substr(at, chars * 2)), "sa");
  EXPECT_EQ(body.find(utf16le("secret")), std::string::npos) << "the password travels obfuscated";
}

// COLMETADATA with one column of the given TYPE_INFO (bytes after the type byte included).
std::string metadata(const std::string& type_info, const std::string& name = "c") {
  std::string m = "\x81" + le(1, 2) + le(0, 4) + le(0x0009, 2) + type_info;
  put_b_varchar(m, name);
  return m;
}
const std::string kNVarCharMax = std::string("\xe7\xff\xff", 3) + std::string("\x09\x04\xd0\x00\x34", 5);
const std::string kInt4 = std::string("\x26\x04", 2);
std::string done(std::uint16_t status, std::uint64_t rows) { return "\xfd" + le(status, 2) + le(0, 2) + le(rows, 8); }

struct Seen {
  std::vector<Token> tokens;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

Seen read_bytewise(const std::string& stream, std::size_t limit, bool keep = true) {
  TokenReader reader;
  reader.set_row_limit(limit);
  reader.set_keep_rows(keep);
  Seen seen;
  for (char c : stream) {
    reader.feed(std::string_view(&c, 1));
    while (auto t = reader.next()) {
      seen.tokens.push_back(*t);
      if (*t == Token::Row) seen.rows.push_back(reader.row());
    }
  }
  EXPECT_EQ(reader.buffered(), 0u);
  return seen;
}

TEST(TdsTokens, ValuesArriveInPiecesAndKeepToTheRowLimit) {
  // "aé😀" in UTF-16, its chunks cut inside a code unit and inside the surrogate pair.
  const std::string plp = "\xd1" + le(~0ULL - 1, 8) + le(3, 4) + std::string("a\0\xe9", 3) + le(3, 4) +
                          std::string("\0\x3d\xd8", 3) + le(2, 4) + std::string("\0\xde", 2) + le(0, 4);
  const std::string nbc = "\xd2" + std::string("\x01", 1);  // the one column is NULL
  struct Case {
    const char* name;
    std::string stream;
    std::size_t limit;
    bool keep;
    std::vector<Token> tokens;
    std::vector<std::optional<std::string>> cells;  // of the rows, in order
  };
  const std::vector<Case> cases = {
      {"an int row", metadata(kInt4) + "\xd1\x04" + le(7, 4) + "\xd1" + std::string(1, '\0') + done(0x10, 2), 0, true,
       {Token::Columns, Token::Row, Token::Row, Token::Done}, {le(7, 4), std::nullopt}},
      {"a max value in chunks", metadata(kNVarCharMax) + plp + nbc + done(0x10, 2), 0, true,
       {Token::Columns, Token::Row, Token::Row, Token::Done}, {std::string("a\xc3\xa9\xf0\x9f\x98\x80"), std::nullopt}},
      {"a max value past the limit", metadata(kNVarCharMax) + plp + done(0x10, 1), 4, true,
       {Token::Columns, Token::RowTooLarge, Token::Done}, {}},
      {"rows dropped", metadata(kNVarCharMax) + plp + plp + done(0x10, 2), 0, false, {Token::Columns, Token::Done}, {}},
      {"messages and a change of packet size",
       "\xab" + [] {
         std::string body = le(5701, 4) + std::string("\x02\x00", 2);
         put_us_varchar(body, "changed");
         put_b_varchar(body, "srv");
         put_b_varchar(body, "");
         body += le(1, 4);
         std::string env = "\x04";
         put_b_varchar(env, "8192");
         put_b_varchar(env, "4096");
         return le(body.size(), 2) + body + "\xe3" + le(env.size(), 2) + env;
       }() + done(0, 0),
       0, true, {Token::Message, Token::EnvChange, Token::Done}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = read_bytewise(c.stream, c.limit, c.keep);
    EXPECT_EQ(seen.tokens, c.tokens);
    std::vector<std::optional<std::string>> cells;
    for (const auto& row : seen.rows) cells.insert(cells.end(), row.begin(), row.end());
    EXPECT_EQ(cells, c.cells);
  }
}

// A value growing towards the row limit is never given room past it.
TEST(TdsTokens, AMaxValueGrowsNoFurtherThanTheRowLimit) {
  constexpr std::size_t kLimit = 100000;
  TokenReader reader;
  reader.set_row_limit(kLimit);
  reader.feed(metadata(kNVarCharMax) + "\xd1" + le(~0ULL - 1, 8));
  ASSERT_EQ(reader.next(), Token::Columns);
  const std::string chunk = le(6000, 4) + utf16le(std::string(3000, 'x'));
  std::optional<Token> t;
  for (int i = 0; i < 100 && !t; ++i) {
    reader.feed(chunk);
    t = reader.next();
    if (!t) {
      ASSERT_TRUE(reader.row()[0].has_value());
      EXPECT_LE(reader.row()[0]->capacity(), kLimit);
    }
  }
  EXPECT_EQ(t, Token::RowTooLarge);
}

TEST(TdsTokens, LengthsThePeerMayNotSendAreRefusedBeforeAnythingIsKept) {
  std::string too_many = "\x81" + le(5000, 2);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a row before any metadata", "\xd1\x04" + le(1, 4)},
      {"more columns than a result may have", too_many},
      {"an int of width 3", metadata(std::string("\x26\x03", 2))},
      {"a value longer than its column",
       metadata(std::string("\xe7\x10\x00", 3) + std::string("\x09\x04\xd0\x00\x34", 5)) + "\xd1" + le(32, 2)},
      {"a max value longer than the protocol allows", metadata(kNVarCharMax) + "\xd1" + le(1ULL << 40, 8)},
      {"an unknown token", std::string("\x01", 1)},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    TokenReader reader;
    reader.feed(stream);
    EXPECT_THROW(
        {
          while (reader.next()) {
          }
        },
        ProtocolError);
  }
}

}  // namespace
}  // namespace qv::ms::tds
