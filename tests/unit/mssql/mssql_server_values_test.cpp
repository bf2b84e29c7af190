// SQL Server answers read as the server holds them, against the scripted TDS fake: single-byte
// text in its collation's code page (tsql reads the same text), sql_variant and CLR values,
// datetime and decimal digits, a failed statement the server does not describe, a reply that
// stops half-way, an attention acknowledged inside a value, and the login encrypted when
// encryption is off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

#include "providers/database/mssql/ms_conn_string.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "providers/database/mssql/tds/tds_collation.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/tds_fake.hpp"
#include "support/test_certs.hpp"

namespace qv {
namespace {

using namespace test::tds;
using namespace std::chrono_literals;

CollationBytes windows(std::uint32_t lcid) {
  return {static_cast<std::uint8_t>(lcid & 0xFF), static_cast<std::uint8_t>((lcid >> 8) & 0xFF),
          static_cast<std::uint8_t>(0xD0 | ((lcid >> 16) & 0x0F)), 0x00, 0x00};
}
CollationBytes sql_collation(std::uint8_t sort_id) { return {0x09, 0x04, 0xD0, 0x00, sort_id}; }

// One single-byte text column: its collation, the bytes the server holds, the text they are.
struct TextCase {
  const char* name;
  CollationBytes collation;
  std::string bytes;
  std::string text;
};

const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases{
      {"cp1_ci_as", sql_collation(52), "caf\xe9", "caf\xc3\xa9"},
      {"cp1251_ci_as", sql_collation(106), "\xcf\xf0\xe8\xe2\xe5\xf2", "Привет"},
      {"cp1250_ci_as", sql_collation(82), "\xa3\xf3\x64\x9f", "Łódź"},
      {"cp437_ci_as", sql_collation(32), "Gr\x94\xe1\x65", "Größe"},
      {"cp850_ci_as", sql_collation(42), "\xa5\x61nd\xa3", "Ñandú"},
      {"cp1253_ci_as", sql_collation(114), "\xca\xe1\xeb\xe7", "Καλη"},
      {"serbian_cyrillic", windows(0x0C1A), "\x80\xe0\xea", "Ђак"},
      {"azeri_cyrillic", windows(0x082C), "\xc1\xe0\xea\xfb", "Бакы"},
      {"uzbek_cyrillic", windows(0x0843), "\xa1\xe7\xe1\xe5\xea", "Ўзбек"},
      {"tatar", windows(0x0444), "\xca\xe0\xe7\xe0\xed", "Казан"},
      {"mongolian", windows(0x0450), "\xcc\xee\xed\xe3\xee\xeb", "Монгол"},
      {"azeri_latin", windows(0x042C), "\xddl\xf0\x61r", "İlğar"},
      {"uzbek_latin", windows(0x0443), "\xd0\x61laba", "Ğalaba"},
      {"german_phonebook", windows(0x10407), "Stra\xdf\x65", "Straße"},
      {"japanese", windows(0x0411), "\x93\xfa\x96\x7b", "日本"},
  };
  return cases;
}

// A date-time text ("2024-01-02 13:05:00.003") as tsql writes it: "Jan  2 2024 01:05PM".
std::string tsql_date_text(const std::string& text) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() < 16) return text;
  const int month = std::stoi(text.substr(5, 2));
  const int day = std::stoi(text.substr(8, 2));
  const int hour = std::stoi(text.substr(11, 2));
  char out[32];
  std::snprintf(out, sizeof out, "%s %2d %s %02d:%s%s", kMonths[month - 1], day, text.substr(0, 4).c_str(),
                hour % 12 == 0 ? 12 : hour % 12, text.substr(14, 2).c_str(), hour < 12 ? "AM" : "PM");
  return out;
}

void script(const Request& req, Session& session) {
  test::tds::Reply r;
  std::string sql = req.sql;  // tsql ends its batches with a line break
  while (!sql.empty() && (sql.back() == '\n' || sql.back() == '\r')) sql.pop_back();
  if (sql == "SELECT 1" || sql.empty()) {
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  } else if (sql == "SELECT collations") {
    std::vector<Column> cols;
    std::vector<Cell> cells;
    for (const TextCase& c : text_cases()) {
      Column col{c.name, ColType::VarChar};
      col.collation = c.collation;
      cols.push_back(col);
      cells.push_back(Cell::binary(c.bytes));
    }
    Column fixed{"fixed", ColType::Char};
    fixed.collation = sql_collation(106);
    Column legacy{"legacy", ColType::Text};
    legacy.collation = windows(0x0415);
    cols.push_back(fixed);
    cols.push_back(legacy);
    cells.push_back(Cell::binary("\xc4\xe0"));
    cells.push_back(Cell::binary("\xbf\xf3\xb3w"));
    r.columns(cols).row(cells).done(1);
  } else if (sql == "SELECT hindi") {
    Column col{"h", ColType::VarChar};
    col.collation = windows(0x0439);
    r.columns({col}).row({Cell::binary("abc")}).done(1);
  } else if (sql == "SELECT values") {
    // 2024-01-02 is day 45291 from 1900-01-01.
    std::string dec;
    dec += '\x01';
    dec += Cell::decimal(12345).bytes->substr(1, 4);
    std::string cyrillic(reinterpret_cast<const char*>(sql_collation(106).data()), 5);
    r.columns({{"dt0", ColType::DateTime, 8},
               {"dt1", ColType::DateTime, 8},
               {"dt2", ColType::DateTime, 8},
               {"dt_last", ColType::DateTime, 8},
               {"small", ColType::DateTime, 4},
               {"whole", ColType::Decimal, 0, 18, 0},
               {"negative", ColType::Decimal, 0, 18, 0},
               {"v_int", ColType::Variant},
               {"v_nvarchar", ColType::Variant},
               {"v_varchar", ColType::Variant},
               {"v_decimal", ColType::Variant},
               {"v_datetime", ColType::Variant},
               {"node", ColType::Udt}});
    std::string small;
    small += Cell::int_value(45291, 2).bytes.value();
    small += Cell::int_value(13 * 60 + 5, 2).bytes.value();
    r.row({Cell::datetime(45291, 0), Cell::datetime(45291, 1), Cell::datetime(45291, 2),
           Cell::datetime(45291, 300 * 86400 - 1), Cell{small}, Cell::decimal(42), Cell::decimal(-7),
           Cell::variant_int(42),
           Cell::variant(0xE7, std::string("\x09\x04\xd0\x00\x34\x40\x1f", 7), utf16le("hi")),
           Cell::variant(0xA7, cyrillic + std::string("\x40\x1f", 2), "\xcf\xf0\xe8\xe2\xe5\xf2"),
           Cell::variant(0x6A, std::string("\x0a\x02", 2), dec),
           Cell::variant(0x3D, "", Cell::datetime(45291, 2).bytes.value()),
           Cell::binary(std::string("\x58\x40", 2))})
        .done(1);
  } else if (sql == "SELECT undescribed") {
    r.columns({{"a", ColType::Int, 4}}).done_error();
  } else if (sql == "SELECT fatal") {
    r.error(823, 21, "I/O error detected").done(0, false, false);
    session.finish(r);
    session.drop();
    return;
  } else if (sql == "SELECT stall") {
    // Rows, then half a row, then nothing with the socket open, until an attention comes.
    r.columns({{"n", ColType::Int, 4}, {"label", ColType::NVarChar}});
    for (int i = 0; i < 200; ++i) r.row({Cell::int_value(i, 4), Cell::text("a row of the stalled answer")});
    r.raw(std::string("\xd1\x04\x05\x00", 4));
    session.send_all(r);
    if (session.wait_attention(10s)) return;
  } else if (sql == "SELECT endless max") {
    // An nvarchar(max) value whose chunks never end; each one goes out whole, so the answer to
    // an attention starts a packet of its own, inside the value.
    r.columns({{"v", ColType::NVarCharMax}}).plp_row_start();
    const std::string chunk = utf16le(std::string(32768, 'x'));
    for (;;) {
      r.plp_chunk(chunk);
      session.send_all(r);
      if (session.wait_attention(5ms)) return;
    }
  } else if (sql == "SELECT cut value") {
    // A chunk announced longer than what is sent of it: the attention's answer starts inside it.
    r.columns({{"v", ColType::NVarCharMax}}).plp_row_start();
    std::string head;
    head.append("\x10\x27\x00\x00", 4);
    r.raw(head).raw(std::string(100, 'y'));
    session.send_all(r);
    if (session.wait_attention(10s)) return;
  } else {
    r.done(0, false, false);
  }
  session.finish(r);
}

std::unique_ptr<MssqlProvider> connect(const Server& fake, std::string_view query = "encrypt=off") {
  ProviderOptions options;
  options.connect_timeout = 3s;
  options.min_connections = 1;
  auto p = std::make_unique<MssqlProvider>(options);
  p->connect_with_config(fake.url(query), options);
  return p;
}

TEST(MssqlCollations, CodePageFromTheSortIdOrTheWholeLocale) {
  struct Case {
    CollationBytes collation;
    std::optional<std::uint16_t> code_page;
  };
  CollationBytes utf8 = windows(0x0409);
  utf8[3] |= 0x04;
  for (const Case& c : {Case{sql_collation(52), 1252}, Case{sql_collation(106), 1251}, Case{sql_collation(82), 1250},
                        Case{sql_collation(30), 437}, Case{sql_collation(42), 850}, Case{sql_collation(114), 1253},
                        Case{sql_collation(154), 1257}, Case{sql_collation(210), 1252},
                        Case{windows(0x0C1A), 1251}, Case{windows(0x081A), 1250}, Case{windows(0x042C), 1254},
                        Case{windows(0x082C), 1251}, Case{windows(0x0443), 1254}, Case{windows(0x0843), 1251},
                        Case{windows(0x0444), 1251}, Case{windows(0x0450), 1251}, Case{windows(0x20804), 936},
                        Case{windows(0x0C04), 950}, Case{utf8, 65001},
                        // Unicode-only locales and sort orders no collation has.
                        Case{windows(0x0439), std::nullopt}, Case{windows(0x0437), std::nullopt},
                        Case{sql_collation(1), std::nullopt}, Case{sql_collation(250), std::nullopt}}) {
    SCOPED_TRACE(ms::tds::describe_collation(c.collation));
    EXPECT_EQ(ms::tds::collation_code_page(c.collation), c.code_page);
  }
}

// Each column in its own collation: the text the client shows is the text tsql reads.
TEST(MssqlCollations, SingleByteTextIsDecodedInItsCollationsCodePage) {
  Server fake(script);
  auto p = connect(fake);
  QueryResult r = p->execute_read("SELECT collations", {});
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& cases = text_cases();
  ASSERT_EQ(r.rows[0].size(), cases.size() + 2);
  std::string line;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(r.rows[0][i], cases[i].text) << cases[i].name;
    line += (i ? "\t" : "") + cases[i].text;
  }
  EXPECT_EQ(r.rows[0][cases.size()], "Да");
  EXPECT_EQ(r.rows[0][cases.size() + 1], "żółw");
  line += "\tДа\tżółw";
  if (std::optional<std::string> tsql = tsql_output(fake.port(), "SELECT collations")) {
    EXPECT_NE(tsql->find(line), std::string::npos) << *tsql;
  }
  // A collation without a code page is an error naming it; the provider goes on answering.
  try {
    p->execute_read("SELECT hindi", {});
    FAIL() << "decoded text of a collation without a code page";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_NE(std::string(e.message()).find("LCID 0x0439, sort id 0"), std::string::npos) << e.message();
  }
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

TEST(MssqlValues, ReadAsTheServerHoldsThem) {
  Server fake(script);
  auto p = connect(fake);
  QueryResult r = p->execute_read("SELECT values", {});
  ASSERT_EQ(r.rows.size(), 1u);
  const ResultRow& row = r.rows[0];
  // The server's own rounding of 1/300 s, and its three digits.
  EXPECT_EQ(row[0], "2024-01-02 00:00:00.000");
  EXPECT_EQ(row[1], "2024-01-02 00:00:00.003");
  EXPECT_EQ(row[2], "2024-01-02 00:00:00.007");
  EXPECT_EQ(row[3], "2024-01-02 23:59:59.997");
  EXPECT_EQ(row[4], "2024-01-02 13:05:00");
  EXPECT_EQ(row[5], "42");
  EXPECT_EQ(row[6], "-7");
  // sql_variant as its base type's value, a CLR value as its bytes.
  EXPECT_EQ(row[7], 42);
  EXPECT_EQ(row[8], "hi");
  EXPECT_EQ(row[9], "Привет");
  EXPECT_EQ(row[10], "123.45");
  EXPECT_EQ(row[11], "2024-01-02 00:00:00.007");
  EXPECT_EQ(row[12], "WEA=");
  EXPECT_EQ(r.columns[12].type, "udt");
  EXPECT_EQ(r.columns[12].kind.kind, PrimitiveKind::Bytes);
  // tsql reads the same values: dates to the minute in its own layout, the rest as they are.
  if (std::optional<std::string> tsql = tsql_output(fake.port(), "SELECT values")) {
    std::vector<std::string> want;
    for (std::size_t c = 0; c < 12; ++c) {
      const Json& cell = row[c];
      const std::string text = cell.is_string() ? cell.get<std::string>() : cell.dump();
      want.push_back(c < 5 || c == 11 ? tsql_date_text(text) : text);
    }
    std::string line;
    for (const std::string& w : want) line += (line.empty() ? "" : "\t") + w;
    EXPECT_NE(tsql->find(line), std::string::npos) << line << "\n" << *tsql;
  }

  // A DONE with its error bit is an error although no ERROR token came.
  try {
    p->execute_read("SELECT undescribed", {});
    FAIL() << "a failed statement answered success";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
  }
  // A fatal error ends the session, and its text says why, as tsql reads it.
  try {
    p->execute_read("SELECT fatal", {});
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "CONN_011");
    EXPECT_NE(std::string(e.message()).find("I/O error detected"), std::string::npos) << e.message();
    EXPECT_NE(std::string(e.message()).find("class: 21"), std::string::npos) << e.message();
  }
  if (std::optional<std::string> tsql = tsql_output(fake.port(), "SELECT fatal")) {
    EXPECT_NE(tsql->find("Msg 823 (severity 21"), std::string::npos) << *tsql;
    EXPECT_NE(tsql->find("\"I/O error detected\""), std::string::npos) << *tsql;
  }
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

// Exports write the values, never the grid's placeholders.
TEST(MssqlValues, ExportsWriteVariantAndClrValues) {
  Server fake(script);
  test::IpcHarness ipc;
  test::TempDir dir;
  Json config = {{"type", "mssql"},
                 {"host", "127.0.0.1"},
                 {"port", fake.port()},
                 {"database", "master"},
                 {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                 {"ssl", {{"mode", "disable"}}}};
  std::string id = ipc.ok("connections_create", {{"data", Json{{"name", "fake"}, {"type", "mssql"}, {"config", config}}}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::string path = (dir.path() / "values.csv").string();
  ipc.ok("exports_query", {{"connectionId", id}, {"query", "SELECT values"}, {"databaseName", "master"},
                           {"format", "CSV"}, {"options", {{"filePath", path}}}});
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("(sql_variant)"), std::string::npos) << text;
  EXPECT_EQ(text.find("(udt)"), std::string::npos) << text;
  EXPECT_NE(text.find(",42,hi,Привет,123.45,2024-01-02 00:00:00.007,"), std::string::npos) << text;
}

// A reply that stops half-way is cancelled after the read time-out.
TEST(MssqlReads, AStalledReplyEndsAtTheReadTimeout) {
  Server fake(script);
  auto p = connect(fake, "encrypt=off&readTimeout=1");
  try {
    p->execute_read("SELECT stall", {});
    FAIL() << "a stalled reply answered";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "QUERY_001");
    EXPECT_NE(std::string(e.message()).find("read time-out"), std::string::npos) << e.message();
  }
  EXPECT_EQ(fake.attentions(), 1);
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

// An endless max value ends at the answer's ceiling, and the connection stays in step.
TEST(MssqlReads, AnEndlessMaxValueEndsAtTheCeiling) {
  Server fake(script);
  auto p = connect(fake);
  ReadContext read;
  read.max_bytes = 1 << 20;
  try {
    p->execute_read("SELECT endless max", {}, read);
    FAIL() << "an endless value answered";
  } catch (const AppError& e) {
    EXPECT_NE(std::string(e.message()).find("1048576"), std::string::npos) << e.code() << " " << e.message();
  }
  EXPECT_EQ(fake.attentions(), 1);
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);
}

// The acknowledgement of an attention arrives while a value is half read: it ends the reply.
TEST(MssqlReads, AnAttentionIsAcknowledgedInsideAValue) {
  Server fake(script);
  ms::TdsConfig config = ms::mssql_tds_config(ms::parse_mssql_connection_string(fake.url()), 2s);
  auto conn = ms::TdsConnection::open(config);
  conn->start_batch("SELECT cut value");
  ASSERT_EQ(conn->next(), ms::TdsConnection::Item::Columns);
  auto rest = std::async(std::launch::async, [&] { return conn->next(); });
  // The columns came with the value's first bytes: the fake now waits for the attention, whose
  // acknowledgement may reach the reader before send_attention returns.
  ASSERT_TRUE(conn->send_attention());
  EXPECT_EQ(rest.get(), ms::TdsConnection::Item::End);
  EXPECT_TRUE(conn->attention_acknowledged());
  conn->start_batch("SELECT 1");
  auto sets = ms::collect_result_sets(*conn);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].rows.size(), 1u);
  EXPECT_EQ(fake.connections(), 1);
}

// Encryption off: the login still goes inside TLS when the server can encrypt, the session after
// it in clear; a server without TLS gets a plain login.
TEST(MssqlLogin, EncryptedWheneverTheServerCan) {
  test::TestCertificates certs;
  Options options;
  options.tls = TlsFiles{certs.server_cert_file(), certs.server_key_file()};
  Server tls(script, options);
  auto p = connect(tls);
  EXPECT_EQ(tls.last_client_encryption(), 0x00);
  EXPECT_EQ(tls.tls_sessions(), tls.logins());
  EXPECT_GE(tls.logins(), 1);
  EXPECT_EQ(p->execute_read("SELECT 1", {}).rows.size(), 1u);

  Server plain(script);
  auto q = connect(plain);
  EXPECT_EQ(plain.last_client_encryption(), 0x00);
  EXPECT_EQ(plain.tls_sessions(), 0);
  EXPECT_EQ(q->execute_read("SELECT 1", {}).rows.size(), 1u);
}

}  // namespace
}  // namespace qv
