// Restore files the engines' clients would act on: MySQL/MariaDB client commands are refused
// before any connection, and PostgreSQL plain dumps with their own transactions are told apart.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"
#include "providers/backup_restore/clients/postgres/pg_tool_args.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/loopback_listener.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

fs::path write(const fs::path& dir, const std::string& name, const std::string& text) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(RestoreFileChecks, ACancelStopsTheReading) {
  test::TempDir dir;
  const fs::path file = write(dir.path(), "r.sql", "SELECT 1;\n");
  CancelFlag cancel;
  cancel.raise();
  const std::pair<const char*, std::function<void()>> readers[] = {
      {"mysql client commands", [&] { backup::refuse_client_commands(file.string(), cancel); }},
      {"plain dump transactions", [&] { backup::plain_dump_controls_transactions(file.string(), cancel); }},
  };
  for (const auto& [name, read] : readers) {
    try {
      read();
      ADD_FAILURE() << name << ": read on after the cancel";
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::BACKUP_005)) << name << ": " << e.message();
    }
  }
}

TEST(RestoreFileChecks, MysqlClientCommandsAreRefusedWithTheirLine) {
  TempDir dir;
  struct Case {
    std::string text;
    std::string command;  // empty: accepted
    int line = 0;
  } cases[] = {
      {"SELECT 1;\n\\r db 127.0.0.2\nSELECT 2;\n", "\\r", 2},
      {"connect db 127.0.0.2;\n", "connect", 1},
      {"SELECT 1;\nCONNECT db 127.0.0.2\n", "connect", 2},
      {"system id\n", "system", 1},
      {"\\! id\n", "\\!", 1},
      {"source /etc/passwd\n", "source", 1},
      {"SELECT 1; \\. /etc/passwd\n", "\\.", 1},
      {"tee /tmp/x\n", "tee", 1},
      {"pager cat\n", "pager", 1},
      {"charset latin1\n", "charset", 1},
      {"warnings\n", "warnings", 1},
      {"INSERT INTO t VALUES (1)\\g\n", "\\g", 1},
      {"/*!40101 SET x=1 */;\nSELECT 1 \\C latin1;\n", "\\C", 2},
      // Backslashes inside literals and names, DELIMITER and USE are the dump's own.
      {"/*M!999999\\- enable the sandbox mode */\nUSE `a\\b`;\nINSERT INTO t VALUES ('a\\\\b\\'c', \"x\\\\\");\n"
       "DELIMITER ;;\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN SET NEW.v = 'a\\\\n'; END ;;\n"
       "DELIMITER ;\n-- a comment\nSELECT 'source x';\n",
       ""},
  };
  for (const Case& c : cases) {
    const fs::path file = write(dir.path(), "r.sql", c.text);
    if (c.command.empty()) {
      EXPECT_NO_THROW(backup::refuse_client_commands(file.string())) << c.text;
      continue;
    }
    try {
      backup::refuse_client_commands(file.string());
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const AppError& e) {
      EXPECT_TRUE(e.is(ErrorCode::BACKUP_002));
      EXPECT_EQ(e.message(), "Restore file holds the client command '" + c.command + "' at line " +
                                 std::to_string(c.line) + "; it is not run")
          << c.text;
    }
  }
}

// What the client reads as its own command wherever a file hides it from a plain statement
// reader: after comments, a byte order mark, a DELIMITER, on the dump's sandbox line, and under
// the quoting a sql_mode change switches to.
TEST(RestoreFileChecks, MysqlClientCommandsBehindCommentsMarksAndQuotingModes) {
  TempDir dir;
  const std::string commands[] = {"connect db 127.0.0.2", "\\r db 127.0.0.2", "system id", "source /etc/passwd",
                                  "tee /tmp/x", "\\! id"};
  const std::string before[] = {"-- note\n",
                                "# note\n",
                                "/* note */\n",
                                "/* two\nlines */ -- and more\n",
                                "\xEF\xBB\xBF",
                                "SELECT 1;\n\xEF\xBB\xBF",
                                "DELIMITER //\n-- note\n",
                                "DELIMITER //\n# note\n",
                                "--'\n';\n",
                                "SET sql_mode='NO_BACKSLASH_ESCAPES';\nSELECT 'a\\';\n",
                                "SET SESSION sql_mode = \"ANSI_QUOTES,STRICT_TRANS_TABLES\";\nSELECT \"a\\\";\n",
                                "SET @@sql_mode='ANSI';\nSELECT \"a\\\";\n",
                                "/*!40101 SET @OLD=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES' */;\nSELECT 'a\\';\n",
                                "SET @m=@@sql_mode, sql_mode='NO_BACKSLASH_ESCAPES';\nSET sql_mode=@m;\nSELECT 'a\\'';\n",
                                "SET @q='NO_BACKSLASH_ESCAPES';\nSET sql_mode=@q;\nSELECT 'a\\';\n"};
  for (const std::string& prefix : before) {
    for (const std::string& command : commands) {
      const std::string text = prefix + command + "\nSELECT 2;\n";
      const fs::path file = write(dir.path(), "r.sql", text);
      try {
        backup::refuse_client_commands(file.string());
        ADD_FAILURE() << "accepted: " << text;
      } catch (const AppError& e) {
        EXPECT_TRUE(e.is(ErrorCode::BACKUP_002));
        EXPECT_NE(e.message().find("Restore file holds the client command"), std::string::npos) << e.message();
      }
    }
  }
  // More on the sandbox line than the dump tool writes is read as statement text.
  for (const std::string& line : {std::string("/*M!999999\\- enable the sandbox mode */ \\r db 127.0.0.2\n"),
                                  std::string("/*M!999999\\- enable the sandbox mode \\r db 127.0.0.2 */\n")}) {
    EXPECT_THROW(backup::refuse_client_commands(write(dir.path(), "s.sql", line + "SELECT 1;\n").string()), AppError)
        << line;
  }
  // Quoting the check cannot follow is refused; the quoting set back is followed.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"SET sql_mode=CONCAT(@@sql_mode, ',ANSI_QUOTES');\n", false},
      {"SET GLOBAL sql_mode='ANSI_QUOTES';\n", false},
      {"SET sql_mode=@never_set;\n", false},
      {"/*!99999 SET sql_mode='NO_BACKSLASH_ESCAPES' */;\n", false},
      {"SET sql_mode='NO_BACKSLASH_ESCAPES';\nSET sql_mode=DEFAULT;\nSELECT 'a\\';\nsystem id\n';\n", true},
      {"SET @m=@@sql_mode, sql_mode='ANSI_QUOTES';\nSELECT \"x\\\";\nSET sql_mode=@m;\nSELECT \"a\\\";\n\\r x\n\";\n",
       true},
      {"/*!50003 SET @saved_sql_mode = @@sql_mode */ ;\n/*!50003 SET sql_mode = 'STRICT_TRANS_TABLES' */ ;\n"
       "DELIMITER ;;\n/*!50003 CREATE PROCEDURE p() BEGIN SELECT 'a\\\\b'; END */;;\nDELIMITER ;\n"
       "/*!50003 SET sql_mode = @saved_sql_mode */ ;\n/*M!999999\\- enable the sandbox mode */ \n",
       true},
  };
  for (const Case& c : cases) {
    const fs::path file = write(dir.path(), "m.sql", c.text);
    if (c.accepted) {
      EXPECT_NO_THROW(backup::refuse_client_commands(file.string())) << c.text;
    } else {
      EXPECT_THROW(backup::refuse_client_commands(file.string()), AppError) << c.text;
    }
  }
}

TEST(RestoreFileChecks, MysqlClientSwitchesFromItsOptionList) {
  const std::string mariadb = "Usage: mariadb [OPTIONS] [database]\n  -?, --help          Display this help\n"
                              "  --binary-mode       Binary mode allows\n  --sandbox           Disallow commands\n";
  EXPECT_EQ(backup::mysql_restore_switches(mariadb), (std::vector<std::string>{"--binary-mode", "--sandbox"}));
  const std::string mysql80 = "  --binary-mode       Disable\n  --system-command    Enable or disable\n";
  EXPECT_EQ(backup::mysql_restore_switches(mysql80),
            (std::vector<std::string>{"--binary-mode", "--system-command=OFF"}));
  const std::string mysql84 = "  --binary-mode       Disable \\r\\n\n  --commands          Enable or disable\n"
                              "  --system-command    Enable or disable\n";
  EXPECT_EQ(backup::mysql_restore_switches(mysql84), (std::vector<std::string>{"--binary-mode", "--commands=OFF"}));
  // Named in a description only, or nothing known: binary mode alone.
  EXPECT_EQ(backup::mysql_restore_switches("  --foo   see --sandbox\n"), (std::vector<std::string>{"--binary-mode"}));
  EXPECT_EQ(backup::mysql_restore_switches(""), (std::vector<std::string>{"--binary-mode"}));
}

TEST(RestoreFileChecks, PostgresPlainDumpsWithTheirOwnTransactions) {
  TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"CREATE TABLE t (id int);\nBEGIN;\nSELECT pg_catalog.lo_create('1');\nCOMMIT;\n", true},
      {"START TRANSACTION;\nCREATE TABLE t (id int);\nend;\n", true},
      {"CREATE FUNCTION f() RETURNS void LANGUAGE plpgsql AS $$\nBEGIN\n  COMMIT;\nEND;\n$$;\n", false},
      {"COPY t (v) FROM stdin;\nBEGIN;\nCOMMIT;\n\\.\nCREATE INDEX i ON t (v);\n", false},
      {"CREATE TABLE t (id int);\n-- COMMIT;\n", false},
  };
  for (const auto& [text, own] : cases) {
    EXPECT_EQ(backup::plain_dump_controls_transactions(write(dir.path(), "p.sql", text).string()), own) << text;
  }
}

using Listener = LoopbackListener;

TEST(RestoreFileChecks, MariadbRestoreWithClientCommandsConnectsNowhere) {
  if (std::system("command -v mariadb >/dev/null 2>&1") != 0) GTEST_SKIP() << "mariadb client not installed";
  Listener server("127.0.0.1");
  Listener elsewhere("127.0.0.2");
  IpcHarness ipc;
  TempDir dir;
  Json config{{"type", "mariadb"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"database", "app"},
              {"auth", {{"type", "password"}, {"username", "u"}, {"password", "secret-pw"}}}};
  const std::string id =
      ipc.ok("connections_create", {{"data", {{"name", "m"}, {"type", "mariadb"}, {"config", config}}}})["id"];
  const std::string port = std::to_string(elsewhere.port());
  const std::vector<std::string> files = {"\\r app 127.0.0.2:" + port + "\n", "connect app 127.0.0.2:" + port + ";\n",
                                         "system id\n", "source /etc/passwd\n"};
  for (const std::string& text : files) {
    const fs::path file = write(dir.path(), "r.sql", "SELECT 1;\n" + text);
    const Json e = ipc.err("restores_start", {{"config", {{"connectionId", id}, {"inputPath", file.string()}, {"serverMajor", 11}}}});
    EXPECT_NE(e.dump().find("Restore file holds the client command"), std::string::npos) << e.dump();
  }
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_EQ(elsewhere.accepted(), 0);
  // A file without them reaches the server (which hangs up).
  const fs::path plain = write(dir.path(), "ok.sql", "USE app;\nINSERT INTO t VALUES ('a\\\\b');\n");
  ipc.err("restores_start", {{"config", {{"connectionId", id}, {"inputPath", plain.string()}, {"serverMajor", 11}}}});
  EXPECT_GE(server.accepted(), 1);
  EXPECT_EQ(elsewhere.accepted(), 0);
}

// A restore input that is no regular file is refused before any tool or reader starts, on every
// engine that restores a local file; nothing opens the FIFO, so a reader would wait for ever.
TEST(RestoreFileChecks, AFifoInputIsRefusedOnEveryEngine) {
  IpcHarness ipc;
  TempDir dir;
  const fs::path fifo = dir.path() / "in.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Json auth = {{"type", "password"}, {"username", "u"}, {"password", "p"}};
  const std::pair<std::string, Json> kinds[] = {
      {"postgresql", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"auth", auth}}},
      {"mysql", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"auth", auth}}},
      {"mariadb", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"auth", auth}}},
      {"mongodb", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}}},
      {"sqlite", {{"filePath", (dir.path() / "app.db").string()}}},
      {"redis", {{"host", "127.0.0.1"}, {"port", 1}}},
      {"mssql", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "d"}, {"auth", auth}}},
      {"oracle", {{"host", "127.0.0.1"}, {"port", 1}, {"database", "s"}, {"auth", auth}}},
  };
  // Files of the system's own state look regular: the program's environment, by its name and
  // through a link, and a kernel setting.
  const fs::path environ_link = dir.path() / "dump.sql";
  fs::create_symlink("/proc/self/environ", environ_link);
  ::setenv("QV_RESTORE_ENVIRON_MARK", "environ-text-7f3a", 1);
  const std::pair<std::string, std::string> inputs[] = {
      {fifo.string(), "'" + fifo.string() + "' is a FIFO, not a regular file"},
      {"/proc/self/environ", "'/proc/self/environ' is on the pseudo-filesystem proc, not a real file"},
      {environ_link.string(), "'" + environ_link.string() + "' is on the pseudo-filesystem proc, not a real file"},
      {"/sys/kernel/mm/transparent_hugepage/enabled",
       "'/sys/kernel/mm/transparent_hugepage/enabled' is on the pseudo-filesystem sysfs, not a real file"},
  };
  for (const auto& [kind, fields] : kinds) {
    Json config = fields;
    config["type"] = kind;
    const std::string id =
        ipc.ok("connections_create", {{"data", {{"name", kind}, {"type", kind}, {"config", config}}}})["id"];
    for (const auto& [input, refusal] : inputs) {
      if (!fs::exists(input)) continue;
      const Json e = ipc.err("restores_start", {{"config", {{"connectionId", id}, {"database", "d"},
                                                            {"inputPath", input}}}});
      EXPECT_EQ(e["code"], "BACKUP_002") << kind << " " << input << ": " << e.dump();
      EXPECT_NE(e.dump().find(refusal), std::string::npos) << kind << ": " << e.dump();
    }
  }
  const std::string history = ipc.ok("backups_history_list", Json::object()).dump();
  EXPECT_EQ(history.find("environ-text-7f3a"), std::string::npos) << history;
  ::unsetenv("QV_RESTORE_ENVIRON_MARK");
}

// The run reads the file that was checked under the input's own name (its extension tells the
// formats apart), and what it reports names the user's path.
TEST(RestoreFileChecks, TheRunReadsTheCheckedFileUnderItsName) {
  IpcHarness ipc;
  TempDir dir;
  const fs::path db = dir.path() / "app.db";
  const fs::path dump = write(dir.path(), "restore.sql", "CREATE TABLE r (v TEXT); INSERT INTO r VALUES ('checked');\n");
  const std::string id = ipc.connect_sqlite("app", db.string());
  const Json done = ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"inputPath", dump.string()},
                                                         {"sqlite", {{"replaceDatabase", false}}}}}});
  EXPECT_TRUE(done["success"]) << done.dump();
  EXPECT_EQ(exec_sql(ipc, id, "SELECT v FROM r")["rows"][0][0], "checked");
  EXPECT_EQ(done.value("outputPath", std::string()), dump.string()) << done.dump();
  const Json history = ipc.ok("backups_history_list", Json::object());
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["filePath"], dump.string()) << history.dump();
  EXPECT_FALSE(fs::exists(ipc.data_dir() / "restore-inputs") && !fs::is_empty(ipc.data_dir() / "restore-inputs"));
}

}  // namespace
}  // namespace qv::test
