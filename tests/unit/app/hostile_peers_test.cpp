// Hostile servers of our own on loopback against qv-ipc under a 256 MB limit of its data memory:
// bodies and rows that never end, a huge error, a drip that only a cancel ends, nesting deeper
// than any reader accepts. Each call answers within its time-out (an error, or the rows the
// automatic limit asked for), the process stays alive, the next call works and its memory
// returns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/mongodb/wire_peer.hpp"
#include "support/clickhouse_fake.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/tds_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <map>
#include <mutex>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A PostgreSQL peer that lets any login in, then answers every simple query containing
// `endless`, and every prepared one containing it and a LIMIT, with rows that never end (until
// the client goes); other queries succeed with one row.
class EndlessPgPeer {
 public:
  // `silent`: after the login it reads what comes and answers nothing.
  explicit EndlessPgPeer(std::string endless, bool silent = false) : endless_(std::move(endless)), silent_(silent) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessPgPeer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : sessions_) t.join();
    for (int fd : clients_) ::close(fd);
  }
  int port() const { return port_; }
  int endless_answers() const { return endless_answers_.load(); }
  // From the login on, the messages a session received (the most of any session).
  int messages() const { return messages_.load(); }
  // Each message of the sessions, as its type and the start of its text.
  std::vector<std::string> message_log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // After the login, the session answers `count` messages, then none (with `trickle`, the start of
  // an answer one byte every 200 ms, which never ends). Before the first connection only.
  void stop_after(int count, bool trickle) {
    stop_after_ = count;
    trickle_ = trickle;
  }

 private:
  static bool read_n(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::uint32_t be32(const std::string& b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
  }
  static std::string message(char type, const std::string& body) {
    std::string m(1, type);
    const std::uint32_t len = static_cast<std::uint32_t>(body.size() + 4);
    for (int shift : {24, 16, 8, 0}) m.push_back(static_cast<char>((len >> shift) & 0xFF));
    return m + body;
  }
  static bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += static_cast<std::size_t>(w);
    }
    return true;
  }

  // Each connection on a thread of its own, as a server serves them.
  void serve() {
    while (!stopping_) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(fd);
      sessions_.emplace_back([this, fd] {
        session(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  void session(int fd) {
    std::string head, body;
    // SSL and GSS requests are refused; then the startup message.
    for (;;) {
      if (!read_n(fd, head, 8)) return;
      const std::uint32_t code = be32(head, 4);
      if (code == 80877103 || code == 80877104) {
        if (!send_all(fd, "N")) return;
        continue;
      }
      if (!read_n(fd, body, be32(head, 0) - 8)) return;
      if (code == 80877102) return;  // a cancel request
      break;
    }
    std::string hello = message('R', std::string("\0\0\0\0", 4));
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"server_version", "15.0"},
                                     {"client_encoding", "UTF8"},
                                     {"standard_conforming_strings", "on"},
                                     {"integer_datetimes", "on"}}) {
      hello += message('S', key + '\0' + value + '\0');
    }
    hello += message('K', std::string(8, '\1')) + message('Z', "I");
    if (!send_all(fd, hello)) return;
    if (silent_) {
      char drop[4096];
      while (!stopping_ && ::recv(fd, drop, sizeof drop, 0) > 0) {
      }
      return;
    }
    const std::string columns = message('T', std::string("\0\1", 2) + "x" + '\0' + std::string(6, '\0') +
                                                 std::string("\0\0\0\x19", 4) + std::string("\xff\xff", 2) +
                                                 std::string("\xff\xff\xff\xff", 4) + std::string(2, '\0'));
    const std::string cell(200, 'r');
    std::string row = message('D', std::string("\0\1\0\0\0\xc8", 6) + cell);
    std::string rows;
    for (int i = 0; i < 1000; ++i) rows += row;
    const std::string one = message('D', std::string("\0\1\0\0\0\1", 6) + "1");
    auto endless_rows = [&] {
      ++endless_answers_;
      while (!stopping_ && send_all(fd, rows)) {
      }
    };
    std::map<std::string, std::string> statements;  // prepared: name to text
    std::string portal;
    std::string status = "I";  // the transaction status each ReadyForQuery reports
    for (int received = 0;; ++received) {
      if (!read_n(fd, head, 5)) return;
      if (!read_n(fd, body, be32(head, 1) - 4)) return;
      for (int seen = messages_.load(); seen < received + 1 && !messages_.compare_exchange_weak(seen, received + 1);) {
      }
      {
        std::lock_guard lock(mutex_);
        log_.push_back(std::string(1, head[0]) + " " + body.substr(0, 40));
      }
      if (stop_after_ >= 0 && received >= stop_after_) {
        // A notice of 1000 bytes, sent a byte at a time; then what comes is read and dropped.
        const std::string notice = message('N', std::string(996, 'n'));
        for (std::size_t i = 0; trickle_ && !stopping_ && i < notice.size(); ++i) {
          if (!send_all(fd, notice.substr(i, 1))) return;
          std::this_thread::sleep_for(200ms);
        }
        char drop[4096];
        while (!stopping_ && ::recv(fd, drop, sizeof drop, 0) > 0) {
        }
        return;
      }
      const std::string first = body.substr(0, body.find('\0'));
      bool sent = true;
      switch (head[0]) {
        case 'X': return;
        case 'Q':
          if (body.find(endless_) != std::string::npos) {
            if (send_all(fd, columns)) endless_rows();
            return;
          }
          if (body.rfind("BEGIN", 0) == 0) status = "T";
          if (body.rfind("COMMIT", 0) == 0 || (body.rfind("ROLLBACK", 0) == 0 && body.rfind("ROLLBACK TO", 0) != 0)) {
            status = "I";
          }
          sent = send_all(fd, message('C', std::string("SET") + '\0') + message('Z', status));
          break;
        case 'P':
          statements[first] = body.substr(first.size() + 1, body.find('\0', first.size() + 1) - first.size() - 1);
          sent = send_all(fd, message('1', ""));
          break;
        case 'B':
          portal = statements[body.substr(first.size() + 1, body.find('\0', first.size() + 1) - first.size() - 1)];
          sent = send_all(fd, message('2', ""));
          break;
        case 'D': sent = send_all(fd, (body[0] == 'S' ? message('t', std::string(2, '\0')) : std::string()) + columns); break;
        case 'E':
          if (portal.find(endless_) != std::string::npos && portal.find("LIMIT") != std::string::npos) {
            endless_rows();
            return;
          }
          sent = send_all(fd, one + message('C', std::string("SELECT 1") + '\0'));
          break;
        case 'S': sent = send_all(fd, message('Z', status)); break;
        default: break;
      }
      if (!sent) return;
    }
  }

  std::string endless_;
  bool silent_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> endless_answers_{0};
  std::atomic<int> messages_{0};
  // Set from the test's thread, read by the sessions'.
  std::atomic<int> stop_after_{-1};
  std::atomic<bool> trickle_{false};
  std::thread thread_;
  std::mutex mutex_;  // guards clients_, sessions_ and log_
  std::vector<std::string> log_;
  std::vector<int> clients_;
  std::vector<std::thread> sessions_;
};

constexpr std::size_t kLimitBytes = 256u * 1024 * 1024;

// connections_create's arguments for a PostgreSQL peer on loopback.
Json peer_form(int port) {
  return {{"data",
           {{"name", "pg"},
            {"type", "postgresql"},
            {"config",
             {{"type", "postgresql"},
              {"host", "127.0.0.1"},
              {"port", port},
              {"database", "db"},
              {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}}}}}}};
}

void tds_script(const tds::Request& req, tds::Session& session) {
  using tds::Cell;
  using tds::ColType;
  tds::Reply r;
  const std::string& sql = req.sql;
  if (sql.find("FROM endless_cell") != std::string::npos) {
    // One nvarchar(max) value that never ends, in chunks, until an attention arrives; the value
    // and its row are then closed before the acknowledgement.
    r.columns({{"big", ColType::NVarCharMax}}).plp_row_start();
    const std::string chunk = tds::utf16le(std::string(32768, 'x'));
    for (;;) {
      r.plp_chunk(chunk);
      session.send(r);
      if (session.wait_attention(5ms)) {
        r.plp_end();
        session.send(r);
        return;
      }
    }
  }
  if (sql.rfind("SELECT 1;", 0) == 0) {
    // A batch: one row, then a procedure whose rows never end.
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1, true);
    r.columns({{"n", ColType::Int, 4}, {"label", ColType::NVarChar}});
    for (std::int64_t i = 0;; ++i) {
      r.row({Cell::int_value(i, 4), Cell::text(std::string(200, 'r'))});
      if (r.bytes().size() > 65536) {
        session.send(r);
        if (session.wait_attention(5ms)) return;
      }
    }
  }
  if (sql.find("endless") != std::string::npos) {
    // Rows until an attention arrives; the fake then acknowledges it.
    r.columns({{"n", ColType::Int, 4}, {"label", ColType::NVarChar}});
    for (std::int64_t i = 0;; ++i) {
      r.row({Cell::int_value(i, 4), Cell::text(std::string(200, 'r'))});
      if (r.bytes().size() > 65536) {
        session.send(r);
        if (session.wait_attention(5ms)) return;
      }
    }
  }
  if (sql == "SELECT 1" || sql.empty()) r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  else r.done(0, false, false);
  session.finish(r);
}

FakeClickHouse::Rule deep_answer() {
  const std::string deep = std::string(50000, '[') + "1" + std::string(50000, ']');
  return status(200, "a\nArray(UInt8)\n" + deep + "\n");
}

class HostilePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string head = "n\nUInt64\n";
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += std::to_string(i) + "\n";
    ch.on("SELECT version()", status(200, "24.3.1.1\n"));
    ch.on("FROM endless_rows", endless(head, rows));
    ch.on("FROM long_row", endless(head, std::string(1 << 20, 'x')));
    ch.on("SELECT huge_error", endless("Code: 62. DB::Exception: ", std::string(1 << 20, 'e'), 500));
    ch.on("SELECT deep", deep_answer());
    ch.on("FROM drip", endless(head, "1\n", 200, 50ms));
    ch.on("KILL QUERY", status(200, ""));
    ch.on("SELECT 42", status(200, "x\nUInt8\n42\n"));
  }

  Json call(int id, const std::string& cmd, const Json& args, std::chrono::milliseconds timeout = 120s) {
    ipc.send({{"id", id}, {"cmd", cmd}, {"args", args}});
    return ipc.answer(id, timeout);
  }
  std::string connect(int id, const Json& form) {
    Json created = call(id, "connections_create", {{"data", form}});
    if (!created.contains("ok")) return {};
    const std::string cid = created["ok"]["id"];
    Json connected = call(id + 1, "connections_connect", {{"id", cid}});
    EXPECT_TRUE(connected.contains("ok")) << connected.dump().substr(0, 300);
    return cid;
  }

  FakeClickHouse ch;
  tds::Server tds{tds_script};
  TempDir dir;
  IpcProcess ipc{dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes};
};

TEST_F(HostilePeersTest, EveryCallAnswersInTimeAndTheProcessLivesOn) {
  const std::string clickhouse = connect(
      10, {{"name", "ch"},
           {"type", "clickhouse"},
           {"config",
            {{"type", "clickhouse"},
             {"host", "127.0.0.1"},
             {"port", ch.port()},
             {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}}}}});
  const std::string mssql = connect(
      20, {{"name", "ms"},
           {"type", "mssql"},
           {"config",
            {{"type", "mssql"},
             {"host", "127.0.0.1"},
             {"port", tds.port()},
             {"database", "master"},
             {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
             {"ssl", {{"mode", "disable"}}}}}});
  ASSERT_FALSE(clickhouse.empty());
  ASSERT_FALSE(mssql.empty());
  const std::size_t rss_before = ipc.rss_kb();

  struct Case {
    std::string name;
    const std::string* connection;
    std::string query;
    bool with_query_id;
    // The rows the automatic limit keeps, or the error code and a piece of its message.
    std::size_t rows;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"ClickHouse endless rows", &clickhouse, "SELECT n FROM endless_rows", true, 500, "", ""},
      {"ClickHouse endless rows, paged", &clickhouse, "SELECT n FROM endless_rows", false, 500, "", ""},
      {"ClickHouse endless row", &clickhouse, "SELECT n FROM long_row", true, 0, "QUERY_001", "longer than"},
      {"ClickHouse huge error", &clickhouse, "SELECT huge_error", true, 0, "QUERY_001", "ClickHouse error (500)"},
      // Nesting deeper than the reader goes is the server's text.
      {"ClickHouse deep nesting", &clickhouse, "SELECT deep", true, 1, "", ""},
      {"SQL Server endless rows", &mssql, "SELECT n FROM endless", true, 500, "", ""},
      {"SQL Server endless rows, paged", &mssql, "SELECT n FROM endless", false, 500, "", ""},
      // A hint the limit cannot be written in front of: the rows past it are not kept.
      {"SQL Server endless rows with a query hint", &mssql, "SELECT n FROM endless OPTION (MAXDOP 1)", true, 500, "",
       ""},
      // A procedure's rows keep to the limit too: the attention goes out there.
      {"SQL Server endless procedure", &mssql, "EXEC endless", true, 500, "", ""},
      {"SQL Server endless procedure, untracked", &mssql, "EXEC endless", false, 500, "", ""},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json options = Json::object();
    if (c.with_query_id) options["queryId"] = "q" + std::to_string(id);
    // Endless input: an answer at all shows the bound held.
    Json a = call(++id, "db_queries_execute", {{"connectionId", *c.connection}, {"query", c.query}, {"options", options}});
    ASSERT_TRUE(a.is_object()) << "no answer";
    if (c.code.empty()) {
      ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
      EXPECT_EQ(a["ok"]["rows"].size(), c.rows);
    } else {
      ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
      EXPECT_EQ(a["err"]["code"], c.code);
      const std::string message = a["err"]["message"];
      EXPECT_NE(message.find(c.message_part), std::string::npos) << message.substr(0, 200);
      EXPECT_LT(message.size(), 70u * 1024);
    }
    ASSERT_TRUE(ipc.alive());
  }

  // Without the automatic limit an endless procedure stops at the ceiling of one answer: the
  // attention has gone out before the answer comes, and the connection goes on.
  ASSERT_TRUE(call(++id, "settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(8u << 20)}})
                  .contains("ok"));
  for (const bool with_query_id : {false, true}) {
    SCOPED_TRACE(with_query_id ? "tracked" : "untracked");
    Json options = {{"autoLimit", {{"mode", "disabled"}}}};
    if (with_query_id) options["queryId"] = "ceiling" + std::to_string(id);
    const int attentions = tds.attentions();
    Json a = call(++id, "db_queries_execute", {{"connectionId", mssql}, {"query", "EXEC endless"}, {"options", options}});
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    EXPECT_EQ(a["err"]["code"], "QUERY_001");
    EXPECT_NE(a["err"]["message"].get<std::string>().find("(setting query.max_result_bytes)"), std::string::npos)
        << a.dump().substr(0, 300);
    EXPECT_EQ(tds.attentions(), attentions + 1);
    Json next = call(++id, "db_queries_execute",
                     {{"connectionId", mssql}, {"query", "SELECT 1"}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_TRUE(next.contains("ok")) << next.dump().substr(0, 300);
    EXPECT_EQ(next["ok"]["rows"][0][0], 1);
  }

  // A drip and an endless procedure (without the automatic limit, under the default ceiling): a
  // cancel answers, and so does the statement, at once.
  ASSERT_TRUE(call(++id, "settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(1u << 30)}})
                  .contains("ok"));
  for (const auto& [connection, query] : std::vector<std::pair<const std::string*, std::string>>{
           {&clickhouse, "SELECT n FROM drip"}, {&mssql, "EXEC endless"}}) {
    SCOPED_TRACE(query);
    const std::string query_id = "cancel" + std::to_string(++id);
    const int execute_id = ++id;
    const int attentions = tds.attentions();
    auto procedures_seen = [&] {
      std::size_t n = 0;
      for (const tds::Request& r : tds.requests()) n += r.sql == query ? 1 : 0;
      return n;
    };
    const std::size_t seen = procedures_seen();
    Json options = {{"queryId", query_id}};
    if (connection == &mssql) options["autoLimit"] = {{"mode", "disabled"}};
    ipc.send({{"id", execute_id},
              {"cmd", "db_queries_execute"},
              {"args", {{"connectionId", *connection}, {"query", query}, {"options", options}}}});
    // The procedure is running on the server before the cancel.
    for (int i = 0; connection == &mssql && procedures_seen() == seen && i < 6000; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(700ms);
    // The statement never ends by itself: its answer comes only through the cancel.
    Json cancel = call(++id, "db_queries_cancel", {{"queryId", query_id}}, 60s);
    ASSERT_TRUE(cancel.contains("ok")) << cancel.dump();
    Json a = ipc.answer(execute_id, 60s);
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    EXPECT_EQ(a["err"]["code"], "QUERY_002");
    if (connection != &mssql) continue;
    // The attention went out before the answer, and the connection is not left reading.
    EXPECT_GT(tds.attentions(), attentions);
    Json next = call(++id, "db_queries_execute",
                     {{"connectionId", mssql}, {"query", "SELECT 1"}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_TRUE(next.contains("ok")) << next.dump().substr(0, 300);
    EXPECT_EQ(next["ok"]["rows"][0][0], 1);
  }

  // MongoDB: a document nested 1000 levels deep.
  if (mongo::mockupdb_available()) {
    mongo::WirePeer peer("standalone");
    const std::string mongodb = connect(
        30, {{"name", "mongo"}, {"type", "mongodb"}, {"config", {{"type", "mongodb"}, {"connectionString", peer.uri()}}}});
    ASSERT_FALSE(mongodb.empty());
    Json a = call(++id, "db_queries_execute", {{"connectionId", mongodb}, {"query", "db.deep.find({})"}});
    ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
    EXPECT_NE(a["err"]["message"].get<std::string>().find("nests deeper"), std::string::npos) << a.dump();
    EXPECT_TRUE(call(++id, "db_queries_execute", {{"connectionId", mongodb}, {"query", "db.items.find({})"}})
                    .contains("ok"));
  }

  // The next call works; the memory the hostile answers took has gone back.
  Json again = call(++id, "db_queries_execute", {{"connectionId", clickhouse}, {"query", "SELECT 42"}});
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  EXPECT_EQ(again["ok"]["rows"][0][0], 42);
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
    EXPECT_LT(ipc.rss_kb(), rss_before + 96 * 1024) << "before " << rss_before << " KiB";
  }
  EXPECT_EQ(ipc.finish(), 0);
}

// A PostgreSQL peer that answers the session's set-up statement with rows that never end: the
// connect is refused in bounded memory, at once, and the process goes on.
TEST_F(HostilePeersTest, APostgreSqlPeerAnsweringTheSetUpWithEndlessRowsIsRefused) {
  EndlessPgPeer peer("client_encoding");
  Json created = call(10, "connections_create", peer_form(peer.port()));
  ASSERT_TRUE(created.contains("ok")) << created.dump().substr(0, 300);
  Json connected = call(11, "connections_connect", {{"id", created["ok"]["id"]}}, 60s);
  ASSERT_TRUE(connected.is_object()) << "no answer";
  ASSERT_TRUE(connected.contains("err")) << connected.dump().substr(0, 300);
  EXPECT_GE(peer.endless_answers(), 1);
  EXPECT_TRUE(ipc.alive());
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
  }
  Json again = call(12, "settings_get", {{"key", "query.max_result_bytes"}});
  EXPECT_TRUE(again.is_object() && (again.contains("ok") || again.contains("err")));
  EXPECT_EQ(ipc.finish(), 0);
}

// A PostgreSQL peer that lets the login through and then stops answering at one message of the
// session's set-up (its settings, the preparation of the program's own statements, the session
// probe), silent or trickling a byte at a time: every connect answers an error once the connect
// time-out has passed, instead of waiting for the set-up for ever.
TEST_F(HostilePeersTest, APostgreSqlPeerStoppingAtAnySetUpMessageFailsTheConnect) {
  // The set-up's messages, as a peer that answers them all receives them before the connect answers.
  int setup_messages = 0;
  {
    EndlessPgPeer peer("never");
    Json created = call(10, "connections_create", peer_form(peer.port()));
    ASSERT_TRUE(created.contains("ok")) << created.dump().substr(0, 300);
    Json connected = call(11, "connections_connect", {{"id", created["ok"]["id"]}}, 60s);
    ASSERT_TRUE(connected.contains("ok")) << connected.dump().substr(0, 300);
    setup_messages = peer.messages();
    // The preparations of the program's own statements are among them.
    const auto log = peer.message_log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& m) { return m.rfind("P ", 0) == 0; }));
  }
  ASSERT_GT(setup_messages, 0);
  // One peer for each message and manner, all connected at once.
  struct Stop {
    int at;
    bool trickle;
    std::unique_ptr<EndlessPgPeer> peer;
    int call = 0;
  };
  std::vector<Stop> stops;
  for (int at = 0; at < setup_messages; ++at) {
    for (bool trickle : {false, true}) {
      Stop s{at, trickle, std::make_unique<EndlessPgPeer>("never"), 0};
      s.peer->stop_after(at, trickle);
      stops.push_back(std::move(s));
    }
  }
  int next = 100;
  for (Stop& s : stops) {
    Json form = peer_form(s.peer->port());
    form["data"]["name"] = "pg" + std::to_string(next);
    form["data"]["config"]["connectionString"] =
        "postgresql://u:p@127.0.0.1:" + std::to_string(s.peer->port()) + "/db?connect_timeout=2";
    Json created = call(next++, "connections_create", form);
    ASSERT_TRUE(created.contains("ok")) << created.dump().substr(0, 300);
    s.call = next++;
    ipc.send({{"id", s.call}, {"cmd", "connections_connect"}, {"args", {{"id", created["ok"]["id"]}}}});
  }
  for (Stop& s : stops) {
    SCOPED_TRACE("stopped at message " + std::to_string(s.at) + (s.trickle ? ", trickling" : ", silent"));
    const Json connected = ipc.answer(s.call, 60s);
    ASSERT_TRUE(connected.is_object()) << "no answer";
    ASSERT_TRUE(connected.contains("err")) << connected.dump().substr(0, 300);
    EXPECT_NE(connected["err"]["message"].get<std::string>().find("did not answer the session set-up"), std::string::npos)
        << connected["err"]["message"];
    EXPECT_EQ(s.peer->messages(), s.at + 1);
  }
  EXPECT_EQ(ipc.finish(), 0);
}

// A PostgreSQL peer that answers a page's wrapped LIMIT with rows that never end: the page comes
// back with the rows the limit asked for, in bounded memory, and the next one does too.
TEST_F(HostilePeersTest, APostgreSqlPeerSendingMoreRowsThanThePageAsksForIsCutAtThePage) {
  EndlessPgPeer peer("endless");
  Json created = call(10, "connections_create", peer_form(peer.port()));
  ASSERT_TRUE(created.contains("ok")) << created.dump().substr(0, 300);
  const Json id = created["ok"]["id"];
  ASSERT_TRUE(call(11, "connections_connect", {{"id", id}}).contains("ok"));
  for (int i = 0; i < 2; ++i) {
    Json a = call(20 + i, "db_queries_execute", {{"connectionId", id}, {"query", "SELECT n FROM endless"}}, 60s);
    ASSERT_TRUE(a.is_object()) << "no answer";
    ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
    EXPECT_EQ(a["ok"]["rows"].size(), 500u);
  }
  EXPECT_GE(peer.endless_answers(), 2);
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
  }
  EXPECT_EQ(ipc.finish(), 0);
}

// Endless rows for a read in a session's open transaction, in a transaction batch and outside
// any: each answers the ceiling's error in bounded memory. The peer ignores the cancel, so the
// transaction's connection is closed and the answer says the transaction was rolled back; the
// session is then outside any transaction, and the connection answers the next statement.
TEST_F(HostilePeersTest, EndlessRowsInsideATransactionAnswerTheCeilingAndSayTheTransactionEnded) {
  EndlessPgPeer peer("endless");
  Json created = call(10, "connections_create", peer_form(peer.port()));
  ASSERT_TRUE(created.contains("ok")) << created.dump().substr(0, 300);
  const std::string id = created["ok"]["id"];
  ASSERT_TRUE(call(11, "connections_connect", {{"id", id}}).contains("ok"));
  ASSERT_TRUE(call(12, "settings_set", {{"key", "query.max_result_bytes"}, {"value", "3000000"}}).contains("ok"));
  const std::string endless = "SELECT n FROM endless LIMIT 10";
  int next = 20;
  for (const char* where : {"session", "batch", "autocommit"}) {
    SCOPED_TRACE(where);
    const std::string w = where;
    if (w == "session") {
      ASSERT_TRUE(call(++next, "sessions_create", {{"sessionId", "tx"}}).contains("ok"));
      ASSERT_TRUE(call(++next, "sessions_set_connection", {{"sessionId", "tx"}, {"connectionId", id}}).contains("ok"));
      ASSERT_TRUE(call(++next, "sessions_begin_transaction", {{"sessionId", "tx"}}).contains("ok"));
      Json a = call(++next, "sessions_execute_query", {{"sessionId", "tx"}, {"query", endless}}, 60s);
      ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
      EXPECT_EQ(a["err"]["code"], "QUERY_001");
      EXPECT_EQ(a["err"]["context"]["transaction"], "rolledBack");
      EXPECT_NE(a["err"]["message"].get<std::string>().find("The open transaction was rolled back"), std::string::npos);
      Json open = call(++next, "sessions_is_in_transaction", {{"sessionId", "tx"}});
      ASSERT_TRUE(open.contains("ok")) << open.dump().substr(0, 300);
      EXPECT_FALSE(open["ok"].get<bool>());
    } else if (w == "batch") {
      Json a = call(++next, "db_queries_execute_in_transaction",
                    {{"connectionId", id}, {"queries", {"SELECT 1", endless}}}, 60s);
      ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
      EXPECT_FALSE(a["ok"]["success"].get<bool>());
      EXPECT_NE(a["ok"]["error"].get<std::string>().find("[QUERY_001]"), std::string::npos) << a["ok"]["error"];
    } else {
      Json a = call(++next, "db_queries_execute",
                    {{"connectionId", id}, {"query", endless}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}}, 60s);
      ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
      EXPECT_EQ(a["err"]["code"], "QUERY_001");
    }
    Json after = call(++next, "db_queries_execute", {{"connectionId", id}, {"query", "SELECT 1"}});
    EXPECT_TRUE(after.contains("ok")) << after.dump().substr(0, 300);
  }
  EXPECT_GE(peer.endless_answers(), 3);
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
  }
  EXPECT_EQ(ipc.finish(), 0);
}

// SQL Server under the ceiling of one answer: a batch whose procedure sends endless rows after
// its first result, one endless nvarchar(max) value, and a server that ignores the attention.
// Each answer keeps only what it answers for, in bounded memory, and the connection answers the
// next statement (a new one when the old was closed).
TEST_F(HostilePeersTest, SqlServerKeepsOnlyItsAnswerForEveryBatchShape) {
  const std::string mssql = connect(
      20, {{"name", "ms"},
           {"type", "mssql"},
           {"config",
            {{"type", "mssql"},
             {"host", "127.0.0.1"},
             {"port", tds.port()},
             {"database", "master"},
             {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
             {"ssl", {{"mode", "disable"}}}}}});
  ASSERT_FALSE(mssql.empty());
  ASSERT_TRUE(call(30, "settings_set", {{"key", "query.max_result_bytes"}, {"value", std::to_string(8u << 20)}})
                  .contains("ok"));
  int id = 100;
  auto select_one = [&] {
    Json next = call(++id, "db_queries_execute",
                     {{"connectionId", mssql}, {"query", "SELECT 1"}, {"options", {{"autoLimit", {{"mode", "disabled"}}}}}});
    ASSERT_TRUE(next.contains("ok")) << next.dump().substr(0, 300);
    EXPECT_EQ(next["ok"]["rows"][0][0], 1);
  };
  struct Case {
    std::string name;
    std::string query;
    bool acknowledged;
    // The rows of the answer, or its error code and a piece of its message.
    std::size_t rows;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"endless procedure after a first result", "SELECT 1; EXEC endless", true, 1, "", ""},
      {"endless nvarchar(max) value", "SELECT big FROM endless_cell", true, 0, "QUERY_001",
       "(setting query.max_result_bytes)"},
      {"ignored attention", "EXEC endless", false, 0, "QUERY_001", "(setting query.max_result_bytes)"},
  };
  for (const Case& c : cases) {
    for (const bool with_query_id : {false, true}) {
      SCOPED_TRACE(c.name + (with_query_id ? ", tracked" : ""));
      tds.set_ack_attention(c.acknowledged);
      Json options = {{"autoLimit", {{"mode", "disabled"}}}};
      if (with_query_id) options["queryId"] = "shape" + std::to_string(id);
      const int attentions = tds.attentions();
      const int connections = tds.connections();
      Json a = call(++id, "db_queries_execute", {{"connectionId", mssql}, {"query", c.query}, {"options", options}});
      ASSERT_TRUE(a.is_object()) << "no answer";
      if (c.code.empty()) {
        ASSERT_TRUE(a.contains("ok")) << a.dump().substr(0, 300);
        EXPECT_EQ(a["ok"]["rows"].size(), c.rows);
      } else {
        ASSERT_TRUE(a.contains("err")) << a.dump().substr(0, 300);
        EXPECT_EQ(a["err"]["code"], c.code);
        EXPECT_NE(a["err"]["message"].get<std::string>().find(c.message_part), std::string::npos)
            << a.dump().substr(0, 300);
      }
      // The attention went out before the answer came.
      EXPECT_EQ(tds.attentions(), attentions + 1);
      tds.set_ack_attention(true);
      select_one();
      // A connection whose attention was never acknowledged was closed, and another one opened.
      if (!c.acknowledged) {
        EXPECT_GT(tds.connections(), connections);
      }
      ASSERT_TRUE(ipc.alive());
    }
  }
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
  }
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
