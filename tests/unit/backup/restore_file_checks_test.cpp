// Restore files the engines' clients would act on: MySQL/MariaDB client commands are refused
// before any connection, and PostgreSQL plain dumps with their own transactions are told apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"
#include "providers/backup_restore/clients/postgres/pg_tool_args.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"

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
  try {
    backup::refuse_client_commands(file.string(), cancel);
    ADD_FAILURE() << "read on after the cancel";
  } catch (const AppError& e) {
    EXPECT_TRUE(e.is(ErrorCode::BACKUP_005)) << e.message();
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

// A TCP listener that counts the connections it is offered and closes them.
class Listener {
 public:
  explicit Listener(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << address;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        ::close(c);
      }
    });
  }
  ~Listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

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

}  // namespace
}  // namespace qv::test
