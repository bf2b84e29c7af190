#include <fstream>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"
#include "providers/backup_restore/clients/postgres/pg_tool_args.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

namespace qv::backup {
namespace {

using Args = std::vector<std::string>;

TEST(PgToolArgs, TheDatabaseTravelsOnlyAsAQuotedName) {
  const std::pair<std::string, std::string> cases[] = {
      {"app", "dbname='app'"},
      {"x host=evil.example", "dbname='x host=evil.example'"},
      {"postgresql://evil/x", "dbname='postgresql://evil/x'"},
      {"it's\\", "dbname='it\\'s\\\\'"}};
  for (const auto& [name, conninfo] : cases) {
    EXPECT_EQ(pg_connection_args({"db1", "u", name, 5432}), (Args{"-h", "db1", "-p", "5432", "-U", "u", "-d", conninfo}));
  }
  EXPECT_EQ(pg_connection_args({"db1", "", "", 6000}), (Args{"-h", "db1", "-p", "6000"}));

  // A URL's path is only ever a database name; its query gives TLS settings and the password.
  PgUrlTarget t = pg_target_from_url("postgresql://us%40er:p%3Aw@h1:6543/x%20host%3Devil?sslmode=verify-full&host=evil&sslrootcert=%2Fca.pem");
  EXPECT_EQ(t.target.host, "h1");
  EXPECT_EQ(t.target.port, 6543);
  EXPECT_EQ(t.target.user, "us@er");
  EXPECT_EQ(t.target.database, "x host=evil");
  EXPECT_EQ(t.env, (std::map<std::string, std::string>{{"PGPASSWORD", "p:w"}, {"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", "/ca.pem"}}));
  PgUrlTarget kv = pg_target_from_url("host=h2 port=7000 user=me password='s p' dbname=app");
  EXPECT_EQ(kv.target.host, "h2");
  EXPECT_EQ(kv.target.database, "app");
  EXPECT_EQ(kv.env.at("PGPASSWORD"), "s p");
}

TEST(PgToolArgs, SizeQueryAndSizeLines) {
  EXPECT_EQ(pg_size_query({"public.t'1", "u"}),
            "SET standard_conforming_strings = on; SELECT schemaname || '.' || tablename, "
            "pg_total_relation_size(quote_ident(schemaname) || '.' || quote_ident(tablename)) FROM pg_tables WHERE "
            "(schemaname = 'public' AND tablename = 't''1') OR tablename = 'u'");
  std::uint64_t total = 0;
  auto sizes = parse_pg_sizes("public.a|8192\n public.b | +100 \npublic.c|-5\nx|1|2\nonly|+\n\n", total);
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"public.a", 8192}, {"public.b", 100}}));
  EXPECT_EQ(total, 8292u);
}

// What psql reads of a plain file: the dump tool's own restrict lines become empty lines, every
// other byte (and every other meta-command, for the restricted psql to refuse) passes.
std::string fed(const std::string& path) {
  PsqlRestoreFeed feed{InputFile(path)};
  std::string out;
  while (feed.next(out)) {
  }
  return out;
}

TEST(PgToolArgs, PlainFilesReachPsqlWithoutTheDumpToolsRestrictLines) {
  test::TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1;\n\\! rm -rf ~\n", "SELECT 1;\n\\! rm -rf ~\n"},
      {"--\n-- dump\n\n\\restrict abc123\nSELECT 1;\n\n\\unrestrict abc123\n\n", "--\n-- dump\n\n\nSELECT 1;\n\n\n\n"},
      {"\\restrict abc123\r\nSELECT 1;\r\n\\unrestrict abc123\r\n", "\r\nSELECT 1;\r\n\r\n"},
      // Only the first line past comments, only the last line, only the same key, nothing after it.
      {"SELECT 0;\n\\restrict abc123\n", "SELECT 0;\n\\restrict abc123\n"},
      {"\\restrict abc123\n\\unrestrict abc123\n\\! id\n", "\n\\unrestrict abc123\n\\! id\n"},
      {"\\restrict k1\nSELECT 1;\n\\unrestrict k1 \\! id > f\n", "\nSELECT 1;\n\\unrestrict k1 \\! id > f\n"},
      {"\\restrict k1\nSELECT 1;\n\\unrestrict k2\n", "\nSELECT 1;\n\\unrestrict k2\n"},
      {"\\restrict k1\nSELECT 1; \\unrestrict k1\n", "\nSELECT 1; \\unrestrict k1\n"},
      {"\\restrict k1 \\! id\nSELECT 1;\n", "\\restrict k1 \\! id\nSELECT 1;\n"},
      {"\\restrict bad-key\nSELECT 1;\n", "\\restrict bad-key\nSELECT 1;\n"},
      {"\\restrict k\n\\unrestrict k", "\n"},
      {"", ""}};
  for (const auto& [text, expected] : cases) {
    const std::string path = (dir.path() / "f.sql").string();
    { std::ofstream(path, std::ios::trunc | std::ios::binary) << text; }
    EXPECT_EQ(fed(path), expected) << text;
  }
  // A file larger than what is kept back passes whole, its last line taken out.
  const std::string body((3u << 20) + 7, 'x');
  { std::ofstream(dir.path() / "big.sql", std::ios::binary) << "\\restrict k\n" << body << "\n\\unrestrict k\n"; }
  EXPECT_EQ(fed((dir.path() / "big.sql").string()), "\n" + body + "\n\n");
}

TEST(PgToolArgs, PsqlReleasesWithRestrictedMode) {
  const std::pair<const char*, bool> cases[] = {{"15.18", true}, {"15.13", false}, {"15.14", true}, {"13.22", true},
                                                {"13.21", false}, {"14.19", true}, {"16.9", false}, {"16.10", true},
                                                {"17.6", true},   {"17.5", false}, {"18.0", true},  {"12.22", false},
                                                {"", false},      {"x", false}};
  for (const auto& [version, can] : cases) EXPECT_EQ(psql_can_restrict(version), can) << version;
}

// The refusal names the version the psql printed, also one that is no release number.
TEST(PgToolArgs, TheRestrictedModeRefusalNamesTheVersionRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"psql (PostgreSQL) 18beta2\n", "18beta2"},
      {"psql (PostgreSQL) 18rc1 (Debian 18~rc1-1)\n", "18rc1"},
      {"psql (PostgreSQL) 15.13\n", "15.13"},
      {"psql (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", "15.18"},
      {"warning: x\npsql devel\n", "psql devel"},
  };
  for (const auto& [output, shown] : cases) {
    EXPECT_EQ(psql_version_shown(output), shown) << output;
    EXPECT_NE(psql_without_restricted_mode(psql_version_shown(output)).find(std::string("This psql (") + shown + ")"),
              std::string::npos)
        << output;
  }
}

TEST(MysqlToolArgs, TlsArgumentsByFlavourAndFromTheUrl) {
  SslConfig full{SslMode::VerifyFull, "/ca.pem", std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(mysql_tls_args(full, false), (Args{"--ssl-mode=VERIFY_IDENTITY", "--ssl-ca=/ca.pem"}));
  EXPECT_EQ(mysql_tls_args(full, true), (Args{"--ssl", "--ssl-verify-server-cert", "--ssl-ca=/ca.pem"}));
  SslConfig off{SslMode::Disable, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(mysql_tls_args(off, false), (Args{"--ssl-mode=DISABLED"}));
  EXPECT_EQ(mysql_tls_args(off, true), (Args{"--skip-ssl"}));
  EXPECT_EQ(mysql_tls_args_from_url("mysql://u:p@h:3306/db?ssl-mode=VERIFY_IDENTITY&ssl-ca=%2Fca.pem", true),
            (Args{"--ssl", "--ssl-verify-server-cert", "--ssl-ca=/ca.pem"}));
  EXPECT_TRUE(mysql_tls_args_from_url("mysql://u@h:3306/db?ssl-mode=PREFERRED", false).empty());
  MysqlTarget t{"h", 3307, "u", "pw", "db", {"--ssl-mode=REQUIRED"}};
  EXPECT_EQ(mysql_connection_args(t), (Args{"--host=h", "--port=3307", "--protocol=TCP", "--ssl-mode=REQUIRED", "--user=u"}));
  EXPECT_EQ(mysql_env(t), (std::map<std::string, std::string>{{"MYSQL_PWD", "pw"}}));
}

TEST(MysqlToolArgs, NamesLiteralsAndVersions) {
  EXPECT_THROW(refuse_option_like("Table name", "-x"), AppError);
  EXPECT_NO_THROW(refuse_option_like("Table name", "x-"));
  EXPECT_EQ(mysql_size_query("d'b", {"a\\' OR 1 -- ", "b"}),
            "SELECT TABLE_NAME, COALESCE(DATA_LENGTH, 0) + COALESCE(INDEX_LENGTH, 0) FROM information_schema.TABLES "
            "WHERE TABLE_SCHEMA = 'd''b' AND TABLE_NAME IN ('a\\\\'' OR 1 -- ','b')");
  std::uint64_t total = 0;
  EXPECT_EQ(parse_mysql_sizes("t1\t1024\nt2\tNULL\nnotab\nt3\t-5\n", total), (std::map<std::string, std::uint64_t>{{"t1", 1024}}));
  EXPECT_TRUE(is_oracle_mysql_8_or_later("mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)"));
  EXPECT_TRUE(is_oracle_mysql_8_or_later("mysqldump  Ver 8.4.0 for Linux on x86_64"));
  EXPECT_FALSE(is_oracle_mysql_8_or_later("mysqldump  Ver 10.13 Distrib 5.7.44, for Linux (x86_64)"));
  EXPECT_FALSE(is_oracle_mysql_8_or_later("mysqldump  Ver 10.19 Distrib 10.11.19-MariaDB, for debian-linux-gnu"));
}

}  // namespace
}  // namespace qv::backup
