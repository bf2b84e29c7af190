// Restores of plain SQL files run their SQL and nothing of the client tools' own commands: no
// shell command, no file written, no connection anywhere else; real dumps still come back equal.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"
#include "runtime/process_runner.hpp"
#include "support/ipc_harness.hpp"
#include "support/loopback_listener.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

CliProcessOutput run(const std::string& program, std::vector<std::string> args,
                     std::map<std::string, std::string> env = {}, std::optional<fs::path> input = std::nullopt) {
  CliProcessRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(env);
  r.input_file = std::move(input);
  return run_cli_process(r);
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

// A file of `first` (statements the server holds a while) and comments enough that its reading is
// not over while the server holds them.
void write_long_file(const fs::path& path, const std::string& first) {
  std::string text = first;
  const std::string padding = "-- " + std::string(76, 'p') + "\n";
  while (text.size() < (2u << 20)) text += padding;
  write(path, text);
}

// Waits (up to a minute) until `seen` holds.
template <typename F>
void wait_until(F&& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!seen() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class PostgresRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string database;
    QV_REQUIRE_PG_FORM(form_, database);
    const auto& c = form_["config"];
    host_ = c["host"];
    user_ = c["auth"]["username"];
    password_ = c["auth"]["password"];
    port_ = std::to_string(c["port"].get<int>());
    id_ = ipc_.ok("connections_create", {{"data", form_}})["id"];
  }
  void TearDown() override {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    for (const std::string& db : made_) psql("postgres", "DROP DATABASE IF EXISTS \"" + db + "\"");
  }
  // From here on the restores find first on PATH a psql that reports `version` and runs the real
  // one, writing each run's arguments to runs_.
  void use_psql_reporting(const std::string& version) {
    const std::string real = find_program_on_path("psql").value_or("/usr/bin/psql").string();
    const fs::path bin = dir_.path() / "bin";
    runs_ = dir_.path() / "runs";
    fs::create_directories(bin);
    write(bin / "psql", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'psql (PostgreSQL) " + version +
                            "'; exit 0; fi\necho \"$@\" >> '" + runs_.string() + "'\nexec '" + real + "' \"$@\"\n");
    fs::permissions(bin / "psql", fs::perms::owner_all);
    if (!saved_path_) saved_path_ = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + *saved_path_).c_str(), 1);
  }
  std::string psql(const std::string& db, const std::string& sql) {
    const CliProcessOutput out = run("psql", {"-X", "-t", "-A", "-h", host_, "-p", port_, "-U", user_, "-d", db, "-c", sql},
                                     {{"PGPASSWORD", password_}});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    return out.stdout_text;
  }
  std::string make_database(const std::string& suffix) {
    const std::string name = "h65_" + suffix + "_" + std::to_string(::getpid());
    psql("postgres", "DROP DATABASE IF EXISTS \"" + name + "\"");
    ipc_.ok("cli_databases_create", {{"connectionId", id_}, {"databaseName", name}});
    made_.push_back(name);
    return name;
  }
  Json restore(const std::string& db, const fs::path& input, bool ok) {
    const Json args = {{"config", {{"connectionId", id_}, {"database", db}, {"inputPath", input.string()}}}};
    return ok ? ipc_.ok("restores_start", args) : ipc_.err("restores_start", args);
  }

  IpcHarness ipc_;
  TempDir dir_;
  Json form_;
  std::string host_, port_, user_, password_, id_;
  std::vector<std::string> made_;
  std::optional<std::string> saved_path_;
  fs::path runs_;
};

// The error code of an answer; empty when it is none (a success).
std::string code_of(const Json& answer) {
  return answer.is_object() && answer.contains("code") && answer["code"].is_string() ? answer["code"].get<std::string>()
                                                                                     : std::string();
}

TEST_F(PostgresRestore, NoMetaCommandOfThePlainFileRuns) {
  const std::string db = make_database("meta");
  LoopbackListener elsewhere(own_loopback_address());
  ASSERT_TRUE(elsewhere.ok());
  const std::string marker = (dir_.path() / "marker").string();
  const std::string touch = "touch " + marker;
  const std::string reconnect = "\\c host=" + own_loopback_address() + " port=" + std::to_string(elsewhere.port());
  const std::string head = "--\n-- dump\n--\n\n\\restrict k1\n\nCREATE TABLE a (id int);\n";
  const std::string cases[] = {
      // The file's own key followed on its last line by a command.
      head + "\\unrestrict k1 \\! " + touch + "\n",
      head + "\\unrestrict k1 " + reconnect + "\n",
      head + "\\unrestrict k1 \\o " + marker + "\nSELECT 1;\n",
      head + "\\unrestrict k1 \\g |" + touch + "\n",
      head + "\\unrestrict k1 \\copy (SELECT 1) TO PROGRAM '" + touch + "'\n",
      head + "\\unrestrict k1\n\\! " + touch + "\n\\unrestrict k1\n",
      "\\restrict k1 \\! " + touch + "\nCREATE TABLE a (id int);\n",
      // Meta-commands in the middle of a file without a key.
      "CREATE TABLE a (id int);\n\\! " + touch + "\nCREATE TABLE b (id int);\n",
      "CREATE TABLE a (id int);\n" + reconnect + "\nCREATE TABLE b (id int);\n",
      "CREATE TABLE a (id int);\n\\o " + marker + "\nSELECT 1;\n",
      "CREATE TABLE a (id int);\nSELECT 1 \\g |" + touch + "\n",
      "CREATE TABLE a (id int);\n\\copy (SELECT 1) TO PROGRAM '" + touch + "'\n",
      "CREATE TABLE a (id int);\n\\setenv PAGER x\n\\i /etc/hostname\n",
      "CREATE TABLE a (id int);\n\\unrestrict k1\n\\! " + touch + "\n",
  };
  const fs::path input = dir_.path() / "r.sql";
  for (const std::string& text : cases) {
    write(input, text);
    const Json e = restore(db, input, false);
    EXPECT_NE(e.dump().find("Restore failed"), std::string::npos) << text << "\n" << e.dump();
    EXPECT_FALSE(fs::exists(marker)) << text;
    // Nothing of the file stays: it ran as one transaction up to the refused line.
    EXPECT_EQ(psql(db, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n") << text;
  }
  EXPECT_EQ(elsewhere.accepted(), 0);
}

TEST_F(PostgresRestore, APlainDumpWithItsOwnRestrictLinesRestoresEqual) {
  const std::string source = make_database("src");
  const std::string target = make_database("dst");
  psql(source,
       "CREATE TABLE t (id int PRIMARY KEY, v text, b bytea);"
       "INSERT INTO t SELECT g, md5(g::text), decode(lpad(to_hex(g), 8, '0'), 'hex') FROM generate_series(1, 500) g;"
       "INSERT INTO t VALUES (1000, E'\\\\restrict x\\n\\\\unrestrict x\\n\\\\! id', '\\x00ff5c');"
       "CREATE FUNCTION f(x int) RETURNS text LANGUAGE plpgsql AS $$ BEGIN RETURN 'a\\b' || x; END $$;"
       "CREATE VIEW w AS SELECT id, f(id) FROM t WHERE id < 10;");
  const fs::path out = dir_.path() / "plain.sql";
  const Json b = ipc_.ok("backups_start", {{"config", {{"connectionId", id_}, {"database", source}, {"outputPath", out.string()},
                                                       {"postgres", {{"format", "plain"}}}}}});
  ASSERT_TRUE(b["success"]) << b.dump();
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\n\\restrict "), std::string::npos);
  EXPECT_NE(text.find("\n\\unrestrict "), std::string::npos);
  EXPECT_TRUE(restore(target, out, true)["success"]);
  const std::string check = "SELECT count(*) || ':' || md5(string_agg(id || v || encode(b, 'hex'), ',' ORDER BY id)) "
                            "|| ':' || (SELECT string_agg(f, ',' ORDER BY id) FROM w) FROM t";
  EXPECT_EQ(psql(target, check), psql(source, check));
}

// Spellings that make psql read the lines after them otherwise than a reader of the file that
// takes the defaults (escapes switched off, set_config in a body, a client encoding whose
// characters hold a backslash, a NUL byte), each with a client command that only psql sees and
// one that only such a reader sees: restricted mode does not read the file to refuse its
// commands, so none of them matters, and a file is never refused for a word in a literal or a
// path. Through a psql without restricted mode no reading of the file stands in for it: none of
// them runs either.
TEST_F(PostgresRestore, SpellingsThatHideAClientCommandRunNone) {
  for (const std::string version : {"", "15.13"}) {
    SCOPED_TRACE(version.empty() ? "the installed psql" : "a psql reporting " + version);
    if (!version.empty()) use_psql_reporting(version);
    // A program of its own for each psql: a tool's path is kept once found.
    IpcHarness ipc;
    const std::string id = ipc.ok("connections_create", {{"data", form_}})["id"];
    const std::string db = make_database(version.empty() ? "spell" : "spell_old");
    const std::string marker = (dir_.path() / ("marker" + version)).string();
    const std::string touch = "\\! touch " + marker + "\n";
    // How psql reads on after the spelling: backslashes in literals as escapes, a character of
    // 0x83 0x5C as no backslash, a line only up to its NUL byte.
    enum class ReadsOn { Escapes, Sjis, Nul };
    const auto tails = [&](ReadsOn how) -> std::pair<std::string, std::string> {
      switch (how) {
        case ReadsOn::Escapes:
          return {"SELECT 'a\\'';\n" + touch + "-- ';\n", "SELECT 'a\\';\n" + touch + "-- '\n"};
        case ReadsOn::Sjis:
          return {"SELECT E'\x83\\';\n" + touch + "-- ';\n", "SELECT E'\x83\\'';\n" + touch + "-- '\n"};
        case ReadsOn::Nul:
          return {std::string("SELECT 1;\0'\n", 12) + touch + "-- ';\n", std::string("SELECT 'x\0';\n", 13) + touch + "-- '\n"};
      }
      return {};
    };
    const std::pair<std::string, ReadsOn> spellings[] = {
        {"SET U&\"\\0073tandard_conforming_strings\" TO off;\n", ReadsOn::Escapes},
        {"SET U&\"!0073tandard_conforming_strings\" UESCAPE '!' TO off;\n", ReadsOn::Escapes},
        {"SELECT U&\"\\0073et_config\"('standard_conforming_strings', 'off', false);\n", ReadsOn::Escapes},
        {"SELECT U&\"\\0073et_config\"('standard_' || 'conforming_strings', 'off', false);\n", ReadsOn::Escapes},
        {"CREATE OR REPLACE FUNCTION f() RETURNS text LANGUAGE sql AS $$ SELECT set_config('standard_conforming_strings', "
         "'off', false) $$;\nSELECT f();\n",
         ReadsOn::Escapes},
        {"CREATE OR REPLACE FUNCTION g() RETURNS text LANGUAGE sql AS $$ SELECT U&\"\\0073et_config\"('standard_' || "
         "'conforming_strings', 'off', false) $$;\nSELECT g();\n",
         ReadsOn::Escapes},
        {"DO $$BEGIN PERFORM set_config('standard_conforming_strings', 'off', false); END$$;\n", ReadsOn::Escapes},
        {"SET U&\"client\\005fencoding\" TO 'SJIS';\n", ReadsOn::Sjis},
        {"", ReadsOn::Nul},
    };
    const fs::path input = dir_.path() / "r.sql";
    for (const auto& [sets, how] : spellings) {
      const auto [psql_sees, reader_sees] = tails(how);
      for (const std::string& text : {sets + psql_sees, sets + reader_sees}) {
        write(input, text);
        (void)ipc.call("restores_start", {{"config", {{"connectionId", id}, {"database", db}, {"inputPath", input.string()}}}});
        EXPECT_FALSE(fs::exists(marker)) << text;
        fs::remove(marker);
      }
    }
    if (!version.empty()) continue;
    // Words of the settings in literals, comments and the file's own path restore as they are.
    const fs::path named = dir_.path() / "set_config client_encoding.sql";
    write(named, "-- set_config client_encoding\nCREATE TABLE words (v text);\n"
                 "INSERT INTO words VALUES ('set_config(''x'', ''y'', false)'), ('client_encoding');\n");
    EXPECT_TRUE(restore(db, named, true)["success"]);
    EXPECT_EQ(psql(db, "SELECT count(*) FROM words"), "2\n");
  }
}

// Through a psql that reports a release without restricted mode, no plain file runs: each is
// refused before psql is started for anything but its version, naming the releases that have it.
TEST_F(PostgresRestore, APsqlWithoutRestrictedModeRunsNoPlainFile) {
  use_psql_reporting("15.13");
  const fs::path runs = runs_;
  const std::string db = make_database("oldpsql");
  const std::string marker = (dir_.path() / "marker").string();
  const std::string touch = "\\! touch " + marker + "\n";
  const std::string cases[] = {
      "CREATE TABLE a (id int);\n",
      "SET U&\"\\0073tandard_conforming_strings\" TO off;\nSELECT 'a\\';\n" + touch + "-- '\n",
      "SET client_encoding = 'SJIS';\nSELECT '\x81\\';\n" + touch + "-- '\n",
      "\\restrict k1\nCREATE TABLE a (id int);\n\\unrestrict k1\n",
      "BEGIN;\nCREATE TABLE a (id int);\nCOMMIT;\n",
  };
  const fs::path input = dir_.path() / "r.sql";
  for (const std::string& text : cases) {
    write(input, text);
    fs::remove(runs);
    const Json e = restore(db, input, false);
    EXPECT_EQ(code_of(e), "BACKUP_002") << text << "\n" << e.dump();
    EXPECT_NE(e.dump().find("This psql (15.13) has no restricted mode"), std::string::npos) << e.dump();
    EXPECT_NE(e.dump().find("13.22, 14.19, 15.14, 16.10, 17.6"), std::string::npos) << e.dump();
    EXPECT_NE(e.dump().find("tool download"), std::string::npos) << e.dump();
    EXPECT_FALSE(fs::exists(marker)) << text;
    EXPECT_FALSE(fs::exists(runs)) << text;
    EXPECT_EQ(psql(db, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0\n") << text;
  }
}

// What is appended to the file while the restore runs never reaches the tool: it is fed the
// bytes that were checked. The file is long enough that its reading is not over when psql
// waits on its first statement.
TEST_F(PostgresRestore, LinesAppendedDuringTheRunAreNotRead) {
  const std::string db = make_database("append");
  const fs::path input = dir_.path() / "grow.sql";
  write_long_file(input, "SELECT pg_sleep(1);\nCREATE TABLE first (id int);\n");
  auto run = std::async(std::launch::async, [&] {
    return ipc_.call("restores_start", {{"config", {{"connectionId", id_}, {"database", db}, {"inputPath", input.string()}}}});
  });
  wait_until([&] {
    return psql("postgres", "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(1)%'") != "0\n";
  });
  std::ofstream(input, std::ios::binary | std::ios::app) << "\nCREATE TABLE appended (id int);\n";
  const IpcAnswer a = run.get();
  EXPECT_TRUE(a.ok && a.value["success"].get<bool>()) << a.value.dump();
  EXPECT_EQ(psql(db, "SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'"), "first\n");
}

class MariadbRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(host_, "QV_TEST_MYSQL_HOST");
    QV_REQUIRE_SERVER(port_, "QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER(user_, "QV_TEST_MYSQL_USER");
    QV_REQUIRE_SERVER(password_, "QV_TEST_MYSQL_PASSWORD");
    QV_REQUIRE_SERVER(ca_, "QV_TEST_MYSQL_CA");
    db_ = "h65_m_" + std::to_string(::getpid());
    Json config{{"type", "mariadb"}, {"host", host_}, {"port", std::stoi(port_)}, {"database", db_},
                {"auth", {{"type", "password"}, {"username", user_}, {"password", password_}}},
                {"ssl", {{"mode", "verify-full"}, {"caCert", ca_}}}};
    id_ = ipc_.ok("connections_create", {{"data", {{"name", "m"}, {"type", "mariadb"}, {"config", config}}}})["id"];
    for (const std::string& db : {db_, db_ + "_r"}) {
      sql("DROP DATABASE IF EXISTS `" + db + "`");
      ipc_.ok("cli_databases_create", {{"connectionId", id_}, {"databaseName", db}});
    }
  }
  void TearDown() override {
    if (id_.empty()) return;
    for (const std::string& db : {db_, db_ + "_r"}) sql("DROP DATABASE IF EXISTS `" + db + "`");
  }
  std::vector<std::string> client_args() const {
    return {"--host=" + host_, "--port=" + port_, "--protocol=TCP", "--ssl", "--ssl-verify-server-cert", "--ssl-ca=" + ca_,
            "--user=" + user_};
  }
  std::string sql(const std::string& text) {
    std::vector<std::string> args = client_args();
    args.insert(args.end(), {"--batch", "--skip-column-names", "-e", text});
    const CliProcessOutput out = run("mariadb", args, {{"MYSQL_PWD", password_}});
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    return out.stdout_text;
  }
  std::string tables(const std::string& db) {
    return sql("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db + "'");
  }

  IpcHarness ipc_;
  TempDir dir_;
  std::string host_, port_, user_, password_, ca_, db_, id_;
};

TEST_F(MariadbRestore, ClientCommandsHiddenFromAStatementReaderReachNothing) {
  // The client reconnects on the port it was given: a listener there on another address.
  const std::string elsewhere_address = own_loopback_address();
  LoopbackListener elsewhere(elsewhere_address, static_cast<std::uint16_t>(std::stoi(port_)));
  ASSERT_TRUE(elsewhere.ok());
  const std::string marker = (dir_.path() / "marker").string();
  const std::string commands[] = {"connect " + db_ + " " + elsewhere_address, "\\r " + db_ + " " + elsewhere_address,
                                  "system touch " + marker, "\\! touch " + marker, "tee " + marker};
  const std::string before[] = {"-- note\n",
                                "# note\n",
                                "/* note */\n",
                                "\xEF\xBB\xBF",
                                "DELIMITER //\n-- note\n",
                                "/*M!999999\\- enable the sandbox mode */ ",
                                "--'\n';\n",
                                "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'a\\';\n",
                                "SET sql_mode='ANSI_QUOTES';\nSELECT \"a\\\";\n"};
  const fs::path input = dir_.path() / "r.sql";
  for (const std::string& prefix : before) {
    for (const std::string& command : commands) {
      const std::string text = "CREATE TABLE a (id INT);\n" + prefix + command + "\nCREATE TABLE b (id INT);\n";
      write(input, text);
      const Json e = ipc_.err("restores_start", {{"config", {{"connectionId", id_}, {"database", db_}, {"inputPath", input.string()}}}});
      EXPECT_NE(e.dump().find("it is not run"), std::string::npos) << text << "\n" << e.dump();
      EXPECT_EQ(tables(db_), "0\n") << text;
    }
  }
  // The client's own switches are a fence of their own: the same files fed to it directly run
  // no command of the client either.
  std::vector<std::string> args = client_args();
  const CliProcessOutput help = run("mariadb", {"--help"});
  for (const std::string& s : backup::mysql_restore_switches(help.stdout_text)) args.push_back(s);
  args.push_back(db_);
  for (const std::string& prefix : {std::string("-- note\n"), std::string("SELECT 1;\n")}) {
    for (const std::string& command : commands) {
      write(input, prefix + command + "\n");
      run("mariadb", args, {{"MYSQL_PWD", password_}}, input);
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(elsewhere.accepted(), 0);
}

// The client is fed the checked bytes: what is appended meanwhile is never read.
TEST_F(MariadbRestore, LinesAppendedDuringTheRunAreNotRead) {
  const fs::path input = dir_.path() / "grow.sql";
  write_long_file(input, "SELECT SLEEP(1);\nCREATE TABLE first (id INT);\n");
  auto started = std::async(std::launch::async, [&] {
    return ipc_.call("restores_start", {{"config", {{"connectionId", id_}, {"database", db_}, {"inputPath", input.string()}}}});
  });
  wait_until([&] { return sql("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(1)%'") != "0\n"; });
  std::ofstream(input, std::ios::binary | std::ios::app) << "\nCREATE TABLE appended (id INT);\n";
  const IpcAnswer a = started.get();
  EXPECT_TRUE(a.ok && a.value["success"].get<bool>()) << a.value.dump();
  EXPECT_EQ(sql("SELECT GROUP_CONCAT(TABLE_NAME) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db_ + "'"),
            "first\n");
}

TEST_F(MariadbRestore, RealDumpsWithRoutinesTriggersAndBinaryColumnsRestoreEqual) {
  sql("USE `" + db_ + "`; CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(40), b VARBINARY(16), n INT);"
      "INSERT INTO t VALUES (1, 'a\\\\b\\'c\"', X'00FF5C0D0A27', 0), (2, 'connect x', X'5C72', 0), (3, NULL, NULL, 0);"
      "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.n = NEW.id * 2;"
      "CREATE FUNCTION f(x INT) RETURNS VARCHAR(20) DETERMINISTIC RETURN CONCAT('a\\\\', x, ';');"
      "SET SESSION sql_mode = 'ANSI_QUOTES'; CREATE PROCEDURE p() SELECT \"id\" FROM t WHERE \"v\" = 'a\\\\b';");
  const fs::path out = dir_.path() / "m.sql";
  const Json b = ipc_.ok("backups_start", {{"config", {{"connectionId", id_}, {"outputPath", out.string()},
                                                       {"mysql", {{"includeRoutines", true}, {"includeTriggers", true}}}}}});
  ASSERT_TRUE(b["success"]) << b.dump();
  EXPECT_TRUE(ipc_.ok("restores_start", {{"config", {{"connectionId", id_}, {"database", db_ + "_r"}, {"inputPath", out.string()}}}})["success"]);
  const auto check = [&](const std::string& db) {
    return sql("USE `" + db + "`; SELECT id, HEX(v), HEX(b), n FROM t ORDER BY id; SELECT f(7);"
               "INSERT INTO t (id) VALUES (9); SELECT n FROM t WHERE id = 9;"
               "SELECT ROUTINE_NAME, SQL_MODE FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA = '" + db +
               "' ORDER BY 1; SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = '" + db + "'");
  };
  EXPECT_EQ(check(db_ + "_r"), check(db_));
}

}  // namespace
}  // namespace qv::test
