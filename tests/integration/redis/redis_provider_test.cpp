// The Redis provider against the Redis 7 test server, plain with a password and over TLS with
// its CA: connecting, commands as tables, cancellation and lost connections, transactions, the
// key operations, paged reads, key creation, the catalogue and pub/sub.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "providers/database/redis/redis_client.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "support/process_table.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_servers.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Folds an error into one string, code, space, message, so a single comparison checks both.
// Exceptions other than AppError pass through, and the text "no error" stands for success, which
// lets a test compare against it directly.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

// The ids of this process's pub/sub clients on the server.
std::set<std::string> pubsub_ids(const std::function<std::string(const std::string&)>& run) {
  // The caller supplies `run`, so the listing can go over whichever connection the test has at
  // hand; the helper then narrows the server's text to the ids wanted.
  return test::own_redis_client_ids(run("CLIENT LIST TYPE pubsub"));
}

// Database 9 holds the keys of these tests, each under a prefix of its own process; the
// flushing tests own database 14 and 15.
constexpr int kDb = 9;

struct Server {
  std::string host, port, tls_port, password, ca;
  // The user part before the colon stays empty, so the server authenticates the password alone;
  // the path carries the database, as in ".../9".
  std::string url(int db = kDb) const { return "redis://:" + password + "@" + host + ":" + port + "/" + std::to_string(db); }
  // The "#insecure" fragment asks for TLS without certificate checks; without it the server's
  // certificate has to verify.
  std::string tls_url(int db = kDb, bool insecure = false) const {
    return "rediss://:" + password + "@" + host + ":" + tls_port + "/" + std::to_string(db) + (insecure ? "#insecure" : "");
  }
};

// Gives each test a connected provider and a key prefix of its own. The server is shared with
// other tests and processes, so a test has to build its key names with k() or remove them itself.
class RedisProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(s_.host, "QV_TEST_REDIS_HOST");
    QV_REQUIRE_SERVER(s_.port, "QV_TEST_REDIS_PORT");
    QV_REQUIRE_SERVER(s_.password, "QV_TEST_REDIS_PASSWORD");
    QV_REQUIRE_SERVER(s_.tls_port, "QV_TEST_REDIS_TLS_PORT");
    QV_REQUIRE_SERVER(s_.ca, "QV_TEST_REDIS_CA");
    // Process id plus test name, for example "qvt:4242:CreatesKeysOnlyWhereNoneExists:", keeps
    // parallel runs apart. It holds no glob characters, so prefix plus "*" matches just these
    // keys.
    prefix_ = "qvt:" + std::to_string(::getpid()) + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    // Built only after the server settings were found, so a test that stops earlier leaves p_
    // null; TearDown relies on that.
    p_ = std::make_unique<RedisProvider>(default_provider_options());
    p_->connect(s_.url());
  }
  // GoogleTest runs this even when SetUp ended early, hence the null check. An AppError while
  // cleaning is dropped, so a connection broken by the test does not turn its result into a
  // failure.
  void TearDown() override {
    if (!p_) return;
    try {
      // The pass count is bounded, so a scan that kept reporting more pages could not hang the
      // run.
      for (int i = 0; i < 1000; ++i) {
        // Scans from cursor 0 on each pass instead of following the cursor, because the keys of
        // the page before have been deleted by then.
        auto page = p_->scan_keys_paged(std::to_string(kDb), prefix_ + "*", 0, 1000);
        for (const auto& k : page.items) p_->delete_key(std::to_string(kDb), k.name);
        if (page.items.empty() && !page.next_cursor) break;
        if (!page.next_cursor) break;
      }
    } catch (const AppError&) {
    }
    p_->disconnect();
  }
  std::string k(const std::string& name) const { return prefix_ + name; }
  // The choice between r and w also decides the error a test sees: a failing read reports
  // QUERY_001 "Redis query failed", a failing write QUERY_004 "Redis update failed".
  QueryResult r(const std::string& cmd, const std::vector<BindValue>& params = {}) { return p_->execute_read(cmd, params); }
  std::uint64_t w(const std::string& cmd, const std::vector<BindValue>& params = {}) { return p_->execute_write(cmd, params); }
  // The CA is set either way and only the flag differs, so a test can tell the effect of a given
  // CA from that of the verification flag.
  ProviderOptions tls_options(bool verify) const {
    ProviderOptions o = default_provider_options();
    o.tls = TlsMaterial{};
    o.tls->ca_cert = s_.ca;
    o.tls->verify_certificates = verify;
    return o;
  }

  Server s_;
  std::string prefix_;
  std::unique_ptr<RedisProvider> p_;
};

TEST_F(RedisProviderTest, ConnectsPlainAndOverTlsAndReportsRefusals) {
  EXPECT_TRUE(p_->ping());
  EXPECT_EQ(p_->current_database(), std::to_string(kDb));  // the URL's database

  // One way of connecting and its expected outcome. Each case gets a provider of its own, so a
  // refusal leaves nothing behind for the next.
  struct Case {
    const char* name;
    std::string url;
    ProviderOptions options;
    std::string error_prefix;  // empty: connects
  };
  ProviderOptions plain = default_provider_options();
  ProviderOptions wrong_ca = default_provider_options();
  wrong_ca.tls = TlsMaterial{};
  // The system bundle does not contain the test server's CA. Verification is switched off as well,
  // so a handshake failure here can only come from the CA having been given.
  wrong_ca.tls->ca_cert = "/etc/ssl/certs/ca-certificates.crt";
  wrong_ca.tls->verify_certificates = false;
  // The refusals come from different stages: a bad URL and a plain URL with TLS files fail while
  // the client is created, the others while connecting or authenticating. The expected prefixes
  // keep those stages apart.
  const std::vector<Case> cases = {
      {"tls verified with the CA", s_.tls_url(), tls_options(true), ""},
      {"tls, mode require, CA given", s_.tls_url(kDb, true), tls_options(false), ""},
      {"tls without verification", s_.tls_url(kDb, true), plain, ""},
      {"tls against the system roots", s_.tls_url(), plain, "CONN_001 Failed to connect to Redis: TLS handshake failed"},
      // A given CA verifies in modes prefer and require too.
      {"tls, mode require, another CA", s_.tls_url(kDb, true), wrong_ca, "CONN_001 Failed to connect to Redis: TLS handshake failed"},
      {"wrong password", "redis://:nope@" + s_.host + ":" + s_.port, plain, "CONN_001 Failed to connect to Redis: WRONGPASS"},
      {"no password", "redis://" + s_.host + ":" + s_.port, plain, "CONN_012 Redis authentication failed: NOAUTH"},
      {"nothing listening", "redis://127.0.0.1:1", plain, "CONN_001 Failed to connect to Redis: cannot connect"},
      {"a bad URL", "redis://:pw@h:notaport", plain, "CONN_001 Failed to create Redis client: invalid port"},
      {"plain URL with TLS files", s_.url(), tls_options(true), "CONN_001 Failed to create Redis TLS client"},
  };
  for (const auto& c : cases) {
    // Built with defaults on purpose: the options handed to connect_with_config are the ones under
    // test.
    RedisProvider q(default_provider_options());
    const std::string got = error_of([&] { q.connect_with_config(c.url, c.options); });
    if (c.error_prefix.empty()) {
      EXPECT_EQ(got, "no error") << c.name;
      // A PING shows that the connection carries commands, not merely that connecting raised no
      // error.
      EXPECT_EQ(q.execute_read("PING", {}).rows[0][0], "PONG") << c.name;
    } else {
      // rfind with position 0 can match only at the start of the text, so a result of 0 means
      // "begins with this prefix". The tests below use the same idiom where the server words the
      // rest of a message.
      EXPECT_EQ(got.rfind(c.error_prefix, 0), 0u) << c.name << ": " << got;
    }
  }
}

TEST_F(RedisProviderTest, ConnectTimesOutOnAServerThatNeverAnswers) {
  // A listening socket that is never accepted from completes TCP but never answers TLS.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, so the kernel picks a free one at bind; getsockname
  // then reads back which it was, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The backlog lets the kernel finish the TCP handshake with nobody calling accept, so the client
  // gets as far as waiting for the TLS answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ProviderOptions o = default_provider_options();
  // Short, to keep the test quick. The message counts whole seconds, so 300 ms shows as "0
  // seconds" in the expected text.
  o.connect_timeout = 300ms;
  RedisProvider q(o);
  EXPECT_EQ(error_of([&] { q.connect_with_config("rediss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "#insecure", o); }),
            "CONN_001 Redis connection timeout after 0 seconds");
  ::close(fd);
}

TEST_F(RedisProviderTest, RunsCommandsAsTablesInTheCurrentDatabase) {
  // The quotes make "a b" one argument. A write returns a count: the OK of SET counts as 1, while
  // an integer reply is passed on as it is, so RPUSH of three elements gives 3 and DEL of two keys
  // gives 2.
  EXPECT_EQ(w("SET " + k("s") + " \"a b\""), 1u);
  EXPECT_EQ(r("get " + k("s")).rows[0][0], "a b");
  // A nil reply is a table with one null cell, not a table without rows, so rows[0][0] may be read
  // for a missing key.
  EXPECT_TRUE(r("GET " + k("missing")).rows[0][0].is_null());
  EXPECT_EQ(w("RPUSH " + k("l") + " a b c"), 3u);
  EXPECT_EQ(w("INCR " + k("n")), 1u);
  EXPECT_EQ(w("DEL " + k("n") + " " + k("s")), 2u);
  // Bind values are one argument each; a value never turns into options.
  EXPECT_EQ(w("SET", {BindValue(k("b")), BindValue("x EX 1")}), 1u);
  // TTL answers -1 for a key without expiry. Had the bound text "x EX 1" been split into words,
  // the key would expire after a second and this would read otherwise.
  EXPECT_EQ(r("TTL " + k("b")).rows[0][0], -1);
  EXPECT_EQ(r("GET", {BindValue(k("b"))}).rows[0][0], "x EX 1");
  EXPECT_EQ(w("HSET " + k("h") + " f1 v1 f2 v2"), 2u);
  QueryResult h = r("HGETALL " + k("h"));
  // A hash reply becomes one row per field, with the field names also given as the row keys.
  EXPECT_EQ(h.row_keys, (std::vector<std::string>{"f1", "f2"}));
  // Limit 2 and offset 1 over the list a, b, c leave b and c, so the first cell is "b".
  QueryResult page = p_->execute_read_with_pagination("LRANGE " + k("l") + " 0 -1", {}, 2, 1);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0][0], "b");
  EXPECT_EQ(r("INFO server").columns.size(), 2u);
  // The same kind of server refusal carries QUERY_001 through a read and QUERY_004 through a
  // write, as the next check shows.
  EXPECT_EQ(error_of([&] { r("LRANGE " + k("h") + " 0 -1"); }).rfind("QUERY_001 Redis query failed: WRONGTYPE", 0), 0u);
  EXPECT_EQ(error_of([&] { w("NOSUCHCMD"); }).rfind("QUERY_004 Redis update failed: ERR", 0), 0u);
  EXPECT_EQ(error_of([&] { r("   "); }), "QUERY_001 Empty command");
  EXPECT_EQ(error_of([&] { r("GET", {BindValue(BindJson{Json::object()})}); }), "RES_002 Redis does not support param kind Json");

  // Another operation selects a database; a command that names none still runs in the current one.
  p_->flush_database("14");
  // The list lives in database 9. Had the flush of 14 left the connection there, EXISTS would
  // answer 0.
  EXPECT_EQ(r("EXISTS " + k("l")).rows[0][0], 1);
  // "db14", "14" and "+9" are all accepted as names, and current_database() reports the plain
  // number.
  p_->switch_database("db14");
  EXPECT_EQ(p_->current_database(), "14");
  EXPECT_EQ(r("EXISTS " + k("l")).rows[0][0], 0);
  p_->switch_database("+9");
  EXPECT_EQ(r("EXISTS " + k("l")).rows[0][0], 1);
  // The server refuses the index, and the provider must still hold its former database: the check
  // after this expects 9, not 200.
  EXPECT_EQ(error_of([&] { p_->switch_database("db200"); }).rfind("SCHEMA_004 Failed to switch to database 200: ", 0), 0u);
  EXPECT_EQ(p_->current_database(), "9");
}

TEST_F(RedisProviderTest, ListsKeysWithMetadataWhateverTheirBytes) {
  p_->hset_field("9", k("h"), "a", "1");
  p_->hset_field("9", k("h"), "b", "2");
  p_->hset_field("9", k("h"), "c", "3");
  p_->set_string("9", k("long"), std::string(300, 'x'));
  p_->set_string("9", k("t"), "v");
  p_->set_ttl("9", k("t"), 42);
  // This key, "qvt:b" plus the byte 0xff, lies outside the test's prefix. The listing must not
  // show it, and TearDown would not find it, so the test deletes it by hand below.
  w("SET", {BindValue(BindBytes{{'q', 'v', 't', ':', 'b', 0xff}}), BindValue("bin")});
  // Under the prefix but not valid UTF-8, so it has no direct form as JSON text; the listing has
  // to give it another name.
  w("SET", {BindValue(k(std::string("\xfe\xff", 2))), BindValue("odd key")});
  // KEYS_WITH_METADATA is no Redis command: the provider answers it itself, taking a pattern and a
  // limit of 50 keys.
  QueryResult all = r("KEYS_WITH_METADATA " + prefix_ + "* 50");
  ASSERT_EQ(all.columns.size(), 5u);
  std::map<std::string, ResultRow> rows;
  // Keying the rows by name folds repeats, as a Redis scan may return a key more than once. The
  // four distinct names are h, long, t and the odd key.
  for (const auto& row : all.rows) rows[row[0].get<std::string>()] = row;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[k("h")][1], "Hash with 3 fields");
  EXPECT_EQ(rows[k("h")][3], "No expiry");
  // The preview keeps the first 100 of the 300 bytes and says in its marker how much was cut.
  EXPECT_EQ(rows[k("long")][1], std::string(100, 'x') + "\u2026[truncated, 100 of 300 bytes]");
  EXPECT_EQ(rows[k("t")][3], "42 seconds");
  bool binary_listed = false;
  // The odd key appears under a "binary:" name. Matching its value as well proves that the row
  // belongs to that key.
  for (const auto& [name, row] : rows) binary_listed |= name.rfind("binary:", 0) == 0 && row[1] == "odd key";
  EXPECT_TRUE(binary_listed);
  w("DEL", {BindValue(BindBytes{{'q', 'v', 't', ':', 'b', 0xff}})});

  // Four keys match, so two rows show that the limit is kept. The database comes first here, ahead
  // of the pattern.
  QueryResult two = p_->console_exec("9", "SELECT_DB_AND_KEYS 9 " + prefix_ + "* 2", {}, std::nullopt);
  EXPECT_EQ(two.rows.size(), 2u);
  EXPECT_EQ(error_of([&] { p_->console_exec("9", "SELECT_DB_AND_KEYS", {}, std::nullopt); }),
            "QUERY_001 SELECT_DB_AND_KEYS requires a database");
  EXPECT_EQ(error_of([&] { p_->console_exec("x9", "PING", {}, std::nullopt); }), "QUERY_001 Invalid Redis database name: x9");

  // A binary key from the listing is accepted back by the key operations.
  for (const auto& [name, row] : rows) {
    if (name.rfind("binary:", 0) == 0) {
      EXPECT_EQ(p_->read_key("9", name).second, "odd key");
      p_->delete_key("9", name);
    }
  }
}

// What the server lists of one client: its line of CLIENT LIST, empty once it is gone.
std::string client_line(redis::RedisConnection& watch, std::int64_t id) {
  // An absolute deadline 30 s ahead, counted from each call, so repeated polling does not use up a
  // shared one.
  return watch.command({"CLIENT", "LIST", "ID", std::to_string(id)}, std::chrono::steady_clock::now() + 30s).text;
}

bool blocked_on_server(redis::RedisConnection& watch, std::int64_t id) {
  // The spaces on both sides demand that the flags are exactly "b", Redis's mark for a client
  // waiting in a blocking command. A client that is gone gives an empty line and so counts as not
  // blocked.
  return client_line(watch, id).find(" flags=b ") != std::string::npos;
}

// Waits until the server shows the client blocked in a command (or, with `blocked` false, no
// longer); false when that never came within a minute.
bool await_blocked(redis::RedisConnection& watch, std::int64_t id, bool blocked) {
  // 6000 polls of 10 ms make the minute, not counting the time the queries take.
  for (int i = 0; i < 6000; ++i) {
    if (blocked_on_server(watch, id) == blocked) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(RedisProviderTest, CancelAndDeadlinesReopenTheConnection) {
  // A second connection is needed to look on, since the provider's own is stuck in the blocking
  // pop meanwhile.
  auto watch = redis::RedisConnection::open(redis::parse_redis_url(s_.url()));
  // Asked before the pop starts: this id is how the watcher finds the provider's connection on the
  // server.
  const auto id = r("CLIENT ID").rows[0][0].get<std::int64_t>();
  auto handle = p_->cancel_handle();
  // The pop has a time-out of 0, which to Redis means waiting for ever, and nothing is pushed to
  // the key, so the cancellation is what ends it. It runs on another thread to leave this one free
  // to cancel.
  auto blocked = std::async(std::launch::async, [&] {
    return error_of([&] { p_->execute_read_tracked("q-blpop", "BLPOP " + k("never") + " 0", {}); });
  });
  // The pop waits on the server: it is tracked by then.
  EXPECT_TRUE(await_blocked(*watch, id, true));
  // An id nobody tracks is reported as such and must not disturb the running pop, which the next
  // line still finds.
  EXPECT_EQ(handle->cancel("other").outcome, CancelOutcome::NotTracked);
  EXPECT_EQ(handle->cancel("q-blpop").outcome, CancelOutcome::Requested);
  ASSERT_EQ(blocked.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "QUERY_002 Query was cancelled");
  // Cancelling cost the connection. The next command has to work without an explicit connect, and
  // in database 9 as before.
  EXPECT_EQ(r("PING").rows[0][0], "PONG");
  EXPECT_EQ(p_->current_database(), "9");

  // The reopened connection has a new id on the server, so the one read earlier no longer serves
  // for the deadline check.
  const auto reopened = r("CLIENT ID").rows[0][0].get<std::int64_t>();
  p_->set_command_timeout(300ms);
  EXPECT_EQ(error_of([&] { w("BLPOP " + k("never") + " 0"); }).rfind("QUERY_004 Redis update failed: timed out", 0), 0u);
  // Raised again so that the checks that follow do not run into the short limit on a slow machine.
  p_->set_command_timeout(60s);
  // The pop that met the deadline no longer waits on the server (once the server has taken in
  // the connection's end): an element pushed by another client now stays in the list.
  ASSERT_TRUE(await_blocked(*watch, reopened, false)) << client_line(*watch, reopened);
  RedisProvider other(default_provider_options());
  other.connect(s_.url());
  other.execute_write("RPUSH " + k("never") + " kept", {});
  // A pop still waiting on the server would have taken the pushed element and left a length of 0.
  EXPECT_EQ(other.execute_read("LLEN " + k("never"), {}).rows[0][0], 1);
  EXPECT_EQ(r("PING").rows[0][0], "PONG");
  EXPECT_TRUE(p_->health_check());
}

TEST_F(RedisProviderTest, AKilledConnectionIsLostThenReopened) {
  const auto id = r("CLIENT ID").rows[0][0].get<std::int64_t>();
  RedisProvider killer(default_provider_options());
  killer.connect(s_.url());
  // Killed from a second client, so the provider under test learns of it only when it next uses
  // its connection.
  killer.execute_write("CLIENT KILL ID " + std::to_string(id), {});
  // The first command after the loss reports it instead of being repeated silently; the second one
  // finds a reopened connection.
  EXPECT_EQ(error_of([&] { r("PING"); }), "CONN_011 Connection lost \u2014 the Redis server is unreachable");
  EXPECT_EQ(r("PING").rows[0][0], "PONG");
  // Redis does not hand out a client id twice while it runs, so a different id proves a new
  // connection.
  EXPECT_NE(r("CLIENT ID").rows[0][0].get<std::int64_t>(), id);
}

// A server that takes the bytes and never answers: every kind of operation reports the lost
// connection (CONN_011) once the connection time-out has passed, not after the command time-out;
// a blocking command keeps its whole time-out and stays a failed command.
// Reopens a lost connection with a PING, then runs the case's set-up on it, with a few tries: what
// the test shows is the loss.
void reopen(RedisProvider& p, const std::string& name, const std::function<void()>& then) {
  // The loop has no end condition of its own: it leaves by the return after success, or by the
  // rethrow on the fifth failure.
  for (int attempt = 1;; ++attempt) {
    try {
      EXPECT_EQ(p.execute_read("PING", {}).rows[0][0], "PONG") << name;
      then();
      return;
    } catch (const AppError&) {
      // A bare throw passes on the original error, so the test reports why the last try failed.
      if (attempt == 5) throw;
    }
  }
}

TEST_F(RedisProviderTest, ASilentServerIsLostWithinTheConnectionTimeout) {
  // The provider talks to the server through this proxy, which can go silent while the TCP
  // connection stays up; killing the client would show a closed connection instead.
  test::TcpProxy proxy(s_.host, static_cast<std::uint16_t>(std::stoi(s_.port)));
  proxy.start();
  // Both time-outs are long enough for a reopen on a loaded machine; the connection's ends the
  // wait of every case first because it is the shorter, whatever the load.
  constexpr auto kConnectTimeout = 4s;
  // Three times the connection time-out, which leaves a clear gap between the two possible ends of
  // a wait.
  constexpr auto kCommandTimeout = 12s;
  ProviderOptions options = default_provider_options();
  options.connect_timeout = kConnectTimeout;
  RedisProvider p(options);
  p.connect_with_config("redis://:" + s_.password + "@127.0.0.1:" + std::to_string(proxy.port()) + "/9", options);
  p.set_command_timeout(kCommandTimeout);
  const std::string lost = "CONN_011 Connection lost \u2014 the Redis server is unreachable";
  // The lambdas only capture here. Each runs later, in the loop, once the proxy has gone silent.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"console read", [&] { p.execute_read("GET " + k("a"), {}); }},
      {"console write", [&] { p.execute_write("SET " + k("a") + " 1", {}); }},
      {"key scan", [&] { p.scan_keys_paged("9", prefix_ + "*", 0, 10); }},
      {"hash page", [&] { p.hscan_paged("9", k("h"), 0, 10); }},
      {"list page", [&] { p.lrange_paged("9", k("l"), 0, 10); }},
      {"edit", [&] { p.set_string("9", k("s"), "v"); }},
      {"key listing", [&] { p.execute_read("KEYS_WITH_METADATA " + prefix_ + "* 10", {}); }},
  };
  for (const auto& [name, op] : cases) {
    // The order matters: let traffic through, reopen and select database 9, and only then go
    // silent. Otherwise the reopening itself would meet the silence, and the case would not show
    // its own operation's loss.
    proxy.set_silent(false);
    reopen(p, name, [&] { p.scan_keys_paged("9", prefix_ + "*", 0, 10); });  // database 9 selected
    proxy.set_silent(true);
    // The command time-out would answer QUERY_001 "timed out": the lost connection's text shows
    // that the connection time-out ended the wait.
    EXPECT_EQ(error_of(op), lost) << name;
  }
  proxy.set_silent(false);
  reopen(p, "after the cases", [&] { p.scan_keys_paged("9", prefix_ + "*", 0, 10); });
  proxy.set_silent(true);
  const auto t0 = std::chrono::steady_clock::now();
  // BLPOP may rightly be quiet for long, so silence is no sign of a lost connection here: the wait
  // lasts the 12 s of the command time-out and the error is a failed query, not CONN_011.
  EXPECT_EQ(error_of([&] { p.execute_read("BLPOP " + k("never") + " 0", {}); }).rfind("QUERY_001 Redis query failed: timed out", 0), 0u);
  // The lower bound of 11.9 s rules out an end at the 4 s connection time-out, with 100 ms allowed
  // for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kCommandTimeout - 100ms);
  proxy.set_silent(false);
  EXPECT_EQ(p.execute_read("PING", {}).rows[0][0], "PONG");
}

// Commands sent ahead (an exchange that expects no reply) leave as soon as they are written, even
// to a server that does not answer, and a later exchange reads their replies in order.
TEST_F(RedisProviderTest, CommandsSentAheadAreAnsweredInTheNextExchange) {
  std::string ahead;
  // encode_command appends to the buffer, so after the second call it holds SET and GET back to
  // back, ready for one write.
  redis::encode_command({"SET", k("ahead"), "1"}, ahead);
  redis::encode_command({"GET", k("ahead")}, ahead);

  test::TcpProxy proxy(s_.host, static_cast<std::uint16_t>(std::stoi(s_.port)));
  proxy.start();
  // Opened while the proxy still passes traffic, because logging in and selecting the database
  // need the server's answers.
  auto silent = redis::RedisConnection::open(
      redis::parse_redis_url("redis://:" + s_.password + "@127.0.0.1:" + std::to_string(proxy.port()) + "/9"));
  proxy.set_silent(true);
  // Waiting for a reply from the silent server would end in a time-out error at the deadline.
  EXPECT_NO_THROW(silent->exchange(ahead, 0, [](redis::RespValue&&) {}, std::chrono::steady_clock::now() + 120s));

  auto conn = redis::RedisConnection::open(redis::parse_redis_url(s_.url()));
  // The same bytes on a direct connection; the count of 0 leaves both replies unread for the next
  // exchange.
  conn->exchange(ahead, 0, [](redis::RespValue&&) {}, std::chrono::steady_clock::now() + 10s);
  std::vector<std::string> replies;
  // Nothing is sent this time and two replies are awaited: the "OK" of SET, then the "1" of GET.
  conn->exchange({}, 2, [&](redis::RespValue&& v) { replies.push_back(v.text); }, std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(replies, (std::vector<std::string>{"OK", "1"}));
  // A PONG here shows that no earlier reply was left in the stream; one left over would be taken
  // for this command's.
  EXPECT_EQ(conn->command({"PING"}, std::chrono::steady_clock::now() + 10s).text, "PONG");
}

// On a RESP3 connection with tracking on, the invalidation the server pushes when a read key
// changes is no command's reply: every later command gets its own.
TEST_F(RedisProviderTest, APushedFrameIsNeverTakenAsAReply) {
  // A function rather than a stored time, so every command gets its own ten seconds.
  auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };
  auto conn = redis::RedisConnection::open(redis::parse_redis_url(s_.url() + "?protocol=3"));
  // The pushed frames under test exist only in RESP3. With an older protocol the loop would prove
  // nothing, so the test stops here.
  ASSERT_EQ(conn->protocol(), 3);
  auto writer = redis::RedisConnection::open(redis::parse_redis_url(s_.url()));
  writer->command({"SET", k("tracked"), "start"}, deadline());
  EXPECT_EQ(conn->command({"CLIENT", "TRACKING", "ON"}, deadline()).text, "OK");
  for (int i = 0; i < 10; ++i) {
    const std::string value = "v" + std::to_string(i);
    // Reads what the previous round wrote: "start" at i = 0, "v2" at i = 3. The read is needed
    // each round, since Redis drops a key from its tracking table once it has announced the
    // change.
    EXPECT_EQ(conn->command({"GET", k("tracked")}, deadline()).text, i == 0 ? "start" : "v" + std::to_string(i - 1));
    // The read key changes: the server pushes an invalidation to the tracking connection.
    writer->command({"SET", k("tracked"), value}, deadline());
    // The invalidation may lie in the stream ahead of this PONG, so the reader has to step over
    // it.
    EXPECT_EQ(conn->command({"PING"}, deadline()).text, "PONG");
    // The echoed value differs in each round, so replies that had slipped by one place would be
    // noticed, which a row of equal PONGs could hide.
    EXPECT_EQ(conn->command({"ECHO", value}, deadline()).text, value);
  }
}

TEST_F(RedisProviderTest, TransactionsQueueOnTheClientAndEndOnceExecRan) {
  EXPECT_EQ(error_of([&] { p_->commit_transaction(); }), "TX_003 No transaction in progress");
  EXPECT_EQ(error_of([&] { p_->rollback_transaction(); }), "TX_004 No transaction in progress");
  // A text that is no number makes the INCR below fail when it runs, not when it is queued.
  p_->set_string("9", k("text"), "abc");
  p_->begin_transaction();
  EXPECT_EQ(error_of([&] { p_->begin_transaction(); }), "TX_002 Transaction already in progress");
  // Inside a transaction a write only joins the queue, and its count is 1 whatever the command,
  // since no reply exists yet.
  EXPECT_EQ(w("SET " + k("a") + " \"x y\""), 1u);
  EXPECT_EQ(w("INCR " + k("text")), 1u);
  EXPECT_EQ(w("RPUSH " + k("l") + " 1"), 1u);
  // Refused on the spot and kept out of the queue: the commit below speaks of 3 commands, not 4.
  EXPECT_EQ(error_of([&] { w("SET", {BindValue("k")}); }).rfind("RES_002", 0), 0u);
  EXPECT_TRUE(r("GET " + k("a")).rows[0][0].is_null());  // nothing sent yet
  p_->switch_database("14");  // the block runs in the current database, selected first
  p_->switch_database("9");
  // Redis does not undo a block in which a command fails, so the commit reports the INCR while the
  // SET and the RPUSH stay applied.
  const std::string err = error_of([&] { p_->commit_transaction(); });
  EXPECT_EQ(err.rfind("TX_003 Failed to execute transaction: 1 of 3 commands failed", 0), 0u) << err;
  EXPECT_NE(err.find("INCR"), std::string::npos);
  // The transaction is over even though the commit threw, because the block has run. Were it still
  // open, another commit would push to the list a second time; the checks below see that the
  // length stays 1.
  EXPECT_FALSE(p_->in_transaction());
  // Quotes meant the same inside the transaction; the others were applied once.
  EXPECT_EQ(r("GET " + k("a")).rows[0][0], "x y");
  EXPECT_EQ(r("LLEN " + k("l")).rows[0][0], 1);
  EXPECT_EQ(error_of([&] { p_->commit_transaction(); }), "TX_003 No transaction in progress");
  EXPECT_EQ(r("LLEN " + k("l")).rows[0][0], 1);

  p_->begin_transaction();
  w("SET " + k("rolled") + " 1");
  p_->rollback_transaction();
  EXPECT_FALSE(p_->in_transaction());
  EXPECT_EQ(r("EXISTS " + k("rolled")).rows[0][0], 0);
  // Committing with nothing queued is allowed and simply ends the transaction.
  p_->begin_transaction();
  p_->commit_transaction();  // empty
  EXPECT_FALSE(p_->in_transaction());
}

TEST_F(RedisProviderTest, KeyOperationsSendEachTextAsOneArgument) {
  // The key operations take the "db9" form as well as "9"; the other tests use the plain number.
  const std::string db = "db9";
  p_->set_string(db, k("s"), "v EX 1");
  EXPECT_EQ(p_->read_key(db, k("s")), (std::pair<std::string, Json>{"string", "v EX 1"}));
  // The list goes p, then p q, then o p q after the left push, back to p q after the left pop, and
  // p Q once index -1, the last element, is set.
  p_->rpush(db, k("l"), "p");
  p_->rpush(db, k("l"), "q");
  p_->lpush(db, k("l"), "o");
  p_->lpop(db, k("l"));
  p_->lset_at(db, k("l"), -1, "Q");
  EXPECT_EQ(p_->read_key(db, k("l")).second, Json::parse(R"(["p","Q"])"));
  // Popping from a key that does not exist is no error, whereas setting an index past the end, 10
  // in a list of two, is.
  p_->rpop(db, k("empty"));
  EXPECT_EQ(error_of([&] { p_->lset_at(db, k("l"), 10, "x"); }).rfind("QUERY_001 Redis command failed: ERR", 0), 0u);
  p_->sadd(db, k("set"), "m");
  // Adding a member twice and removing one that is absent are both accepted quietly, so callers
  // need not look first.
  p_->sadd(db, k("set"), "m");
  p_->srem(db, k("set"), "absent");
  p_->zadd(db, k("z"), 1.5, "x");
  // Scores are given as text in the value, "1.5" and not 1.5.
  EXPECT_EQ(p_->read_key(db, k("z")).second, Json::parse(R"([{"member":"x","score":"1.5"}])"));
  // Redis accepts no NaN as a score. The rest of the message is left open by the check.
  EXPECT_EQ(error_of([&] { p_->zadd(db, k("z"), std::nan(""), "y"); }).rfind("QUERY_001 Redis command failed: ", 0), 0u);
  p_->zrem(db, k("z"), "x");
  p_->hset_field(db, k("h"), "a b", "1");
  p_->hdel_field(db, k("h"), "nope");
  EXPECT_EQ(p_->read_key(db, k("h")).second, Json::parse(R"({"a b":"1"})"));
  // With "*" the server chooses the id, of the form milliseconds-sequence, hence the search for a
  // dash. The returned id is then used to build the expected JSON.
  const std::string id = p_->xadd(db, k("x"), "*", {{"a", "1"}, {"b", "2"}});
  EXPECT_NE(id.find('-'), std::string::npos);
  EXPECT_EQ(p_->read_key(db, k("x")),
            (std::pair<std::string, Json>{"stream", Json::parse(R"([{"id":")" + id + R"(","fields":{"a":"1","b":"2"}}])")}));
  p_->xdel(db, k("x"), id);
  p_->rename_key(db, k("h"), k("h2"));
  // The first rename moved h away, so it is now a missing source key.
  EXPECT_EQ(error_of([&] { p_->rename_key(db, k("h"), k("h3")); }).rfind("QUERY_001 Redis command failed: ERR no such key", 0), 0u);
  p_->set_ttl(db, k("h2"), 60);
  // TTL rounds to the nearest second, so a key read just after setting 60 still answers 60.
  EXPECT_EQ(r("TTL " + k("h2")).rows[0][0], 60);
  // No value takes the expiry off the key, and TTL goes back to -1.
  p_->set_ttl(db, k("h2"), std::nullopt);
  EXPECT_EQ(r("TTL " + k("h2")).rows[0][0], -1);
  p_->delete_key(db, k("h2"));
  // The second delete finds no key and must still succeed. Reading a missing key is no error
  // either: it gives type "none" and a null value.
  p_->delete_key(db, k("h2"));
  EXPECT_EQ(p_->read_key(db, k("h2")), (std::pair<std::string, Json>{"none", nullptr}));
  EXPECT_EQ(error_of([&] { p_->read_key("dbx", k("h2")); }), "QUERY_001 Invalid Redis database name: dbx");
  EXPECT_EQ(p_->publish("qv-nobody-" + prefix_, "hi"), 0);

  // The probe needs no prefix, since this database belongs to the tests alone. The last check sees
  // that the flush did not reach database 9.
  p_->set_string("15", "qv-flush-probe", "1");
  p_->flush_database("db15");
  EXPECT_EQ(p_->read_key("15", "qv-flush-probe").first, "none");
  EXPECT_EQ(p_->read_key(db, k("s")).first, "string");
}

TEST_F(RedisProviderTest, PagesThroughEveryKindToTheEnd) {
  std::vector<std::vector<std::string>> seed;
  // Each list starts with the command and its key, and the loop adds 250 elements as the command's
  // further arguments.
  std::vector<std::string> hset{"HSET", k("h")}, rpush{"RPUSH", k("l")}, sadd{"SADD", k("s")}, zadd{"ZADD", k("z")};
  for (int i = 0; i < 250; ++i) {
    hset.insert(hset.end(), {"f" + std::to_string(i), std::to_string(i)});
    rpush.push_back(std::to_string(i));
    sadd.push_back("m" + std::to_string(i));
    zadd.insert(zadd.end(), {std::to_string(i), "m" + std::to_string(i)});
  }
  for (const auto& c : {hset, rpush, sadd, zadd}) {
    std::string line;
    std::vector<BindValue> binds;
    // Element 0 is the command text itself, so binding starts at 1; each collection is then
    // written by a single command.
    for (std::size_t i = 1; i < c.size(); ++i) binds.emplace_back(c[i]);
    w(c[0], binds);
  }
  for (int i = 0; i < 25; ++i) p_->xadd("9", k("x"), "*", {{"n", std::to_string(i)}});
  p_->set_string("9", k("big"), std::string(9000, 'b'));
  p_->hset_field("9", k("hb"), "f", std::string(9000, 'b'));

  // A Redis scan may return an element twice and does not keep to the asked page size, so the test
  // counts distinct fields over the whole scan and leaves page lengths alone.
  std::set<std::string> fields;
  std::uint64_t cursor = 0;
  do {
    auto page = p_->hscan_paged("9", k("h"), cursor, 10);
    EXPECT_EQ(page.total, 250u);
    for (const auto& e : page.items) fields.insert(e.field);
    // A missing next cursor is mapped to 0, which is also Redis's own mark for the end of a scan.
    cursor = page.next_cursor ? std::stoull(*page.next_cursor) : 0;
  } while (cursor != 0);
  EXPECT_EQ(fields.size(), 250u);

  std::vector<std::string> list;
  std::uint64_t start = 0;
  for (;;) {
    auto page = p_->lrange_paged("9", k("l"), start, 100);
    for (const auto& e : page.items) {
      // The index of each element must equal the number read so far, which catches both a gap and
      // an overlap between the pages at 0, 100 and 200.
      EXPECT_EQ(e.index, static_cast<std::int64_t>(list.size()));
      list.push_back(e.value);
    }
    if (!page.next_cursor) break;
    start = std::stoull(*page.next_cursor);
  }
  EXPECT_EQ(list.size(), 250u);
  // A limit of 0 gives one element from index 0 but none from index 5. Both results are pinned, so
  // a change to the range arithmetic shows up here.
  EXPECT_EQ(p_->lrange_paged("9", k("l"), 0, 0).items.size(), 1u);
  EXPECT_TRUE(p_->lrange_paged("9", k("l"), 5, 0).items.empty());

  std::set<std::string> members;
  cursor = 0;
  do {
    auto page = p_->sscan_paged("9", k("s"), cursor, 50);
    for (const auto& m : page.items) members.insert(m.member);
    cursor = page.next_cursor ? std::stoull(*page.next_cursor) : 0;
  } while (cursor != 0);
  EXPECT_EQ(members.size(), 250u);

  // Here the cursor is a rank. From 240 with a limit of 50 only m240 to m249 remain, so ten items
  // come back with no next cursor.
  auto z = p_->zrange_paged("9", k("z"), 240, 50);
  ASSERT_EQ(z.items.size(), 10u);
  EXPECT_EQ(z.items[0].member, "m240");
  EXPECT_EQ(z.items[0].score, 240.0);
  EXPECT_FALSE(z.next_cursor);

  std::vector<std::string> ids;
  std::optional<std::string> from;
  for (;;) {
    // The view passed in points into `from`, which therefore has to keep its value until the call
    // returns; it is replaced further down.
    auto page = p_->xrevrange_paged("9", k("x"), from ? std::optional<std::string_view>(*from) : std::nullopt, 10);
    for (const auto& e : page.items) ids.push_back(e.id);
    if (!page.next_cursor) break;
    from = page.next_cursor;
  }
  EXPECT_EQ(ids.size(), 25u);
  // The plain count and the distinct count must both be 25: together they show that no entry is
  // lost or repeated where one page ends and the next begins.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 25u);

  auto hb = p_->hscan_paged("9", k("hb"), 0, 10);
  ASSERT_EQ(hb.items.size(), 1u);
  // The size is that of the text handed back, marker included, not the 9000 bytes stored.
  EXPECT_EQ(hb.items[0].size, static_cast<std::int64_t>(hb.items[0].value.size()));
  EXPECT_EQ(hb.items[0].value, std::string(8192, 'b') + "\u2026[truncated, 8192 of 9000 bytes]");
  // A missing key is an empty page with a total of 0, while a key of another type is an error,
  // checked next.
  auto empty = p_->hscan_paged("9", k("none"), 0, 10);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_FALSE(empty.next_cursor);
  EXPECT_EQ(empty.total, 0u);
  EXPECT_EQ(error_of([&] { p_->hscan_paged("9", k("l"), 0, 10); }).rfind("QUERY_001 HSCAN failed: WRONGTYPE", 0), 0u);

  p_->set_ttl("9", k("big"), 30);
  std::map<std::string, RedisKeyEntry> keys;
  cursor = 0;
  do {
    auto page = p_->scan_keys_paged("9", prefix_ + "*", cursor, 10);
    // Storing by name makes a key that the scan returns twice count once.
    for (auto& e : page.items) keys[e.name] = e;
    cursor = page.next_cursor.value_or(0);
  } while (cursor != 0);
  // The seven keys are h, l, s, z, x, big and hb.
  EXPECT_EQ(keys.size(), 7u);
  EXPECT_EQ(keys[k("z")].key_type, "zset");
  EXPECT_FALSE(keys[k("z")].ttl_seconds);
  EXPECT_EQ(keys[k("big")].ttl_seconds, 30);
}

// An agent's read of one key: every type read in pages, whole under a large bound, and under a
// small one cut at the bound counted in the JSON text answered (a NUL byte writes six), marked
// truncated; what is kept is the start of the value, each element once.
TEST_F(RedisProviderTest, BoundedKeyReadsPageEveryTypeAndCountTheTextAnswered) {
  constexpr int kElements = 1000;  // five pages of the read
  std::vector<std::string> hset{"HSET", k("h")}, rpush{"RPUSH", k("l")}, sadd{"SADD", k("s")}, zadd{"ZADD", k("z")};
  for (int i = 0; i < kElements; ++i) {
    hset.insert(hset.end(), {"f" + std::to_string(i), std::to_string(i)});
    rpush.push_back(std::to_string(i));
    sadd.push_back("m" + std::to_string(i));
    zadd.insert(zadd.end(), {std::to_string(i), "m" + std::to_string(i)});
  }
  for (const auto& c : {hset, rpush, sadd, zadd}) {
    std::vector<BindValue> binds;
    for (std::size_t i = 1; i < c.size(); ++i) binds.emplace_back(c[i]);
    w(c[0], binds);
  }
  // The ids come back in the order of insertion and are kept to check which entry stands first and
  // last in the bounded read.
  std::vector<std::string> ids;
  for (int i = 0; i < 450; ++i) ids.push_back(p_->xadd("9", k("x"), "*", {{"n", std::to_string(i)}}));
  p_->set_string("9", k("nul"), std::string(1000, '\0'));

  struct Case {
    const char* key;
    const char* type;
    std::size_t elements;
  };
  for (const Case& c : {Case{"h", "hash", kElements}, Case{"l", "list", kElements}, Case{"s", "set", kElements},
                        Case{"z", "zset", kElements}, Case{"x", "stream", 450}}) {
    SCOPED_TRACE(c.key);
    // 1 << 20 is 1,048,576 bytes, far more than any of these values needs, so nothing may be cut.
    RedisBoundedKeyRead::Reading whole = p_->read_key_bounded("9", k(c.key), 1 << 20);
    EXPECT_EQ(whole.type, c.type);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.value.size(), c.elements);
    RedisBoundedKeyRead::Reading cut = p_->read_key_bounded("9", k(c.key), 2000);
    EXPECT_TRUE(cut.truncated);
    // The bound applies to the serialized text, so the size is taken from dump() and not from the
    // number of elements.
    EXPECT_LE(cut.value.dump().size(), 2000u);
    EXPECT_GT(cut.value.dump().size(), 1500u);  // cut at the bound, not before it
    if (cut.value.is_array()) {
      for (std::size_t i = 0; i < cut.value.size(); ++i) {
        // Only types with a fixed order are compared position by position. A set's scan order is
        // not guaranteed, and a hash is an object that the check above already leaves out.
        if (std::string(c.type) == "list" || std::string(c.type) == "zset" || std::string(c.type) == "stream") {
          EXPECT_EQ(cut.value[i], whole.value[i]);
        }
      }
    }
  }
  std::set<std::string> fields, members;
  const Json hash = p_->read_key_bounded("9", k("h"), 1 << 20).value;
  for (const auto& [field, value] : hash.items()) {
    // Field "f7" was stored with the value "7", so dropping the first letter gives the value
    // expected for each field.
    EXPECT_EQ(value, field.substr(1));
    fields.insert(field);
  }
  const Json set = p_->read_key_bounded("9", k("s"), 1 << 20).value;
  for (const Json& m : set) members.insert(m.get<std::string>());
  // As the names are gathered in a set, 1000 distinct ones show that none was dropped between
  // pages.
  EXPECT_EQ(fields.size(), static_cast<std::size_t>(kElements));
  EXPECT_EQ(members.size(), static_cast<std::size_t>(kElements));
  Json stream = p_->read_key_bounded("9", k("x"), 1 << 20).value;
  EXPECT_EQ(stream[0], Json::parse(R"({"id":")" + ids[0] + R"(","fields":{"n":"0"}})"));
  EXPECT_EQ(stream[449]["id"], ids[449]);
  // The scores equal the element numbers, so position 7 in score order is m7; the score is text
  // again.
  EXPECT_EQ(p_->read_key_bounded("9", k("z"), 1 << 20).value[7], Json::parse(R"({"member":"m7","score":"7"})"));

  // 1000 NUL bytes write 6,002 bytes of JSON: under 602 bytes, 100 of them.
  RedisBoundedKeyRead::Reading nul = p_->read_key_bounded("9", k("nul"), 602);
  EXPECT_TRUE(nul.truncated);
  EXPECT_EQ(nul.value, std::string(100, '\0'));
  // A bound equal to the full size, 1000 × 6 for the bytes plus 2 for the quotes, must not count
  // as truncation.
  RedisBoundedKeyRead::Reading all = p_->read_key_bounded("9", k("nul"), 6002);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.value, std::string(1000, '\0'));
  RedisBoundedKeyRead::Reading missing = p_->read_key_bounded("9", k("none"), 100);
  EXPECT_EQ(missing.type, "none");
  EXPECT_TRUE(missing.value.is_null());
  EXPECT_FALSE(missing.truncated);
}

TEST_F(RedisProviderTest, CreatesKeysOnlyWhereNoneExists) {
  struct Case {
    std::string name;
    CreateRedisKeyPayload payload;
    // Absent and 0 both mean a key without expiry, so the checks below expect -1 for either.
    std::optional<std::uint64_t> ttl;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"str", RedisCreateString{""}, std::nullopt, "string"},
      {"str-ttl", RedisCreateString{"v"}, 60, "string"},
      {"hash", RedisCreateHash{{{"a", "1"}, {"b", "2"}}}, 0, "hash"},
      {"list", RedisCreateList{{"x", "y"}}, 60, "list"},
      {"set", RedisCreateSet{{"m"}}, std::nullopt, "set"},
      {"zset", RedisCreateZset{{{"m", 2}, {"n", 0.5}}}, 60, "zset"},
      {"stream", RedisCreateStream{{{"f", "v"}, {"g", "w"}}}, std::nullopt, "stream"},
  };
  for (const auto& c : cases) {
    p_->create_key("9", k(c.name), c.ttl, c.payload);
    EXPECT_EQ(p_->read_key("9", k(c.name)).first, c.type) << c.name;
    const auto ttl = r("TTL " + k(c.name)).rows[0][0].get<std::int64_t>();
    if (c.ttl && *c.ttl > 0) EXPECT_GT(ttl, 0) << c.name;
    else EXPECT_EQ(ttl, -1) << c.name;
    // An empty list is itself an invalid payload, yet the error is that the key exists: on a taken
    // name, that answer comes first.
    EXPECT_EQ(error_of([&] { p_->create_key("9", k(c.name), std::nullopt, RedisCreateList{}); }),
              "CONN_013 Redis key '" + k(c.name) + "' already exists")
        << c.name;
  }
  // Sorted by score and not by the order given: n with 0.5 stands before m with 2.
  EXPECT_EQ(p_->read_key("9", k("zset")).second, Json::parse(R"([{"member":"n","score":"0.5"},{"member":"m","score":"2"}])"));
  EXPECT_EQ(error_of([&] { p_->create_key("9", k("nolist"), std::nullopt, RedisCreateList{}); }),
            "QUERY_001 List payload requires at least one value");
  // The refused payload must leave no key behind.
  EXPECT_EQ(p_->read_key("9", k("nolist")).first, "none");
}

TEST_F(RedisProviderTest, CatalogueListsDatabasesKeysAndKeyDetails) {
  auto dbs = p_->list_databases();
  ASSERT_EQ(dbs.size(), 16u);
  EXPECT_EQ(dbs.front(), "db0");
  EXPECT_EQ(dbs.back(), "db15");
  p_->hset_field("9", k("h"), "a", "1");
  p_->hset_field("9", k("h"), "b", "2");
  p_->hset_field("9", k("h"), "c", "3");
  p_->set_string("9", k("s"), "hello");
  p_->set_ttl("9", k("s"), 120);
  auto info = p_->database_info("db9");
  EXPECT_EQ(info.name, "db9");
  // Only a lower bound, because other tests may hold keys in database 9 at the same time.
  EXPECT_GE(info.table_count.value_or(0), 2);
  auto tables = p_->list_tables("9", false);
  EXPECT_NE(std::find_if(tables.begin(), tables.end(), [&](const TableInfo& t) { return t.name == k("h"); }), tables.end());

  // No database is named, so the key is looked up in the current one; table_structure below takes
  // the database as an argument.
  TableInfo hi = p_->table_info(k("h"));
  EXPECT_EQ(hi.type, "HASH");
  EXPECT_EQ(hi.comment, "Type: hash, No expiration");
  // The prefix ends after the first digit, so the check still holds when a second or two of the
  // 120 have passed.
  EXPECT_EQ(p_->table_info(k("s")).comment.value().rfind("Type: string, TTL: 1", 0), 0u);
  EXPECT_EQ(p_->table_info(k("gone")).comment, "Type: none, Key does not exist");

  TableStructure hs = p_->table_structure("db9", k("h"));
  EXPECT_EQ(hs.kind, TableStructureKind::KeyValue);
  EXPECT_EQ(hs.data["keyInfo"]["keyType"], "hash");
  EXPECT_EQ(hs.data["keyInfo"]["length"], 3);
  EXPECT_FALSE(hs.data.contains("stringValue"));
  TableStructure ss = p_->table_structure("9", k("s"));
  EXPECT_EQ(ss.data["stringValue"]["preview"], "hello");
  EXPECT_EQ(ss.data["stringValue"]["byteLength"], 5);
  EXPECT_EQ(error_of([&] { p_->table_structure("9", k("gone")); }), "QUERY_001 Key '" + k("gone") + "' does not exist");

  // Dropping is stricter than creating: it wants the bare number and refuses "db5", while
  // create_database takes "db14".
  EXPECT_EQ(error_of([&] { p_->drop_database("db5"); }), "SCHEMA_003 Redis database must be a number (0-15)");
  EXPECT_EQ(error_of([&] { p_->create_database("db16", {}); }), "SCHEMA_003 Database number must be between 0 and 15");
  // Redis databases exist from the start, so creating one here means writing the given init_key
  // with the value "initialized", and dropping it empties the database.
  p_->create_database("db14", {{"init_key", "qv-marker"}});
  EXPECT_EQ(p_->read_key("14", "qv-marker").second, "initialized");
  p_->drop_database("14");
  EXPECT_EQ(p_->read_key("14", "qv-marker").first, "none");
}

TEST_F(RedisProviderTest, ListenersBatchMessagesAndEndWithOneClosingEvent) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<RedisPubSubEvent>> batches;
  // Runs on the listener's thread, so the batches are touched only under the mutex, and the
  // notification wakes the wait further down.
  auto sink = [&](std::vector<RedisPubSubEvent> b) {
    std::lock_guard g(m);
    batches.push_back(std::move(b));
    cv.notify_all();
  };
  const std::string ch = prefix_ + "ch";
  auto listener = p_->subscribe("conn-1", {ch, prefix_ + "other"}, {prefix_ + "news.*"});
  ASSERT_TRUE(listener);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Fulfilled from the listener's thread once subscribing is settled: empty on success, otherwise
  // holding the error text.
  std::promise<std::optional<std::string>> ready;
  std::thread t([&] { listener->run("sub-1", stop, sink, [&](std::optional<std::string> e) { ready.set_value(e); }); });
  auto fut = ready.get_future();
  // Redis does not store published messages, so publishing before the subscription stands would
  // lose them.
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(fut.get());

  std::vector<std::vector<std::string>> burst;
  for (int i = 0; i < 1200; ++i) burst.push_back({"PUBLISH", ch, "m" + std::to_string(i)});
  auto conn = redis::RedisConnection::open(redis::parse_redis_url(s_.url()));
  conn->pipeline(burst, std::chrono::steady_clock::now() + 10s);
  conn->command({"PUBLISH", prefix_ + "news.x", std::string("bad \xff")}, std::chrono::steady_clock::now() + 5s);
  {
    std::unique_lock lock(m);
    // Counts events across batches, 1200 of the burst and one through the pattern, since how they
    // are split after the first thousand depends on timing.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      std::size_t n = 0;
      for (const auto& b : batches) n += b.size();
      return n >= 1201;
    }));
    ASSERT_GE(batches.size(), 3u);
    // A batch is full at 500 events, so 1201 events need at least three batches.
    EXPECT_EQ(batches[0].size(), 500u);
    EXPECT_EQ(batches[1].size(), 500u);
    EXPECT_EQ(batches[0][0].payload, "m0");
    EXPECT_EQ(batches[0][0].channel, ch);
    // The pattern is set just for messages that came in through a pattern subscription, as the
    // last one did.
    EXPECT_FALSE(batches[0][0].pattern);
    const auto& last = batches.back().back();
    EXPECT_EQ(last.pattern, prefix_ + "news.*");
    // The byte 0xff is not valid UTF-8 and arrives as the replacement character U+FFFD.
    EXPECT_EQ(last.payload, "bad \uFFFD");
    EXPECT_EQ(last.subscription_id, "sub-1");
    EXPECT_EQ(last.connection_id, "conn-1");
  }
  stop->store(true);
  // After the join the sink is not called again, so the closing event must already be in the
  // batches.
  t.join();
  std::lock_guard g(m);
  ASSERT_FALSE(batches.empty());
  // The closing event comes alone in the last batch, and since the stop was asked for it carries
  // no error.
  ASSERT_EQ(batches.back().size(), 1u);
  EXPECT_TRUE(batches.back()[0].closed);
  EXPECT_FALSE(batches.back()[0].error);
  std::size_t closings = 0;
  for (const auto& b : batches) {
    for (const auto& e : b) closings += e.closed ? 1 : 0;
  }
  EXPECT_EQ(closings, 1u);
}

TEST_F(RedisProviderTest, AKilledListenerEndsWithStreamEnded) {
  std::mutex m;
  std::vector<RedisPubSubEvent> events;
  auto run = [&](const std::string& c) { return r(c).rows[0][0].get<std::string>(); };
  // Taken before subscribing, so the listener started below can be told from others this process
  // may already have.
  const auto before = pubsub_ids(run);
  auto listener = p_->subscribe("c", {prefix_ + "k"}, {});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> ready;
  std::thread t([&] {
    listener->run("s", stop, [&](std::vector<RedisPubSubEvent> b) {
      std::lock_guard g(m);
      for (auto& e : b) events.push_back(std::move(e));
    }, [&](std::optional<std::string>) { ready.set_value(); });
  });
  // The listener has to be subscribed before it can show up in the server's pub/sub list.
  ready.get_future().wait();
  // Only this test's listener: other test processes listen on the same server.
  for (const auto& id : pubsub_ids(run)) {
    if (before.count(id) == 0) w("CLIENT KILL ID " + id);
  }
  t.join();
  // Nothing was published, so the one event is the closing one, this time with an error because
  // nobody asked for the stop.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].closed);
  EXPECT_EQ(events[0].error.value_or("").rfind("Stream ended: ", 0), 0u);

  p_->disconnect();
  // Without a connection subscribe returns null rather than throwing, so callers have to test the
  // pointer.
  EXPECT_FALSE(p_->subscribe("c", {"x"}, {}));
  // Connected again so that TearDown can reach the server to clean up.
  p_->connect(s_.url());
}

TEST_F(RedisProviderTest, ResptThreeRepliesAndAnAclUser) {
  ProviderOptions o = default_provider_options();
  o.extra["redis_protocol"] = "3";
  RedisProvider q(o);
  q.connect_with_config(s_.url(), o);
  q.execute_write("HSET " + k("h") + " f v", {});
  QueryResult h = q.execute_read("HGETALL " + k("h"), {});
  ASSERT_EQ(h.rows.size(), 1u);
  // RESP3 answers HGETALL with a map and RESP2 with a flat array; the row has to look the same in
  // both cases.
  EXPECT_EQ(h.rows[0], (ResultRow{"f", "v"}));
  EXPECT_EQ(q.execute_read("CONFIG GET maxmemory-policy", {}).rows[0][0].is_object(), true);

  // ACL users belong to the whole server, not to a database, so the process id keeps parallel runs
  // apart.
  const std::string user = "qv_acl_" + std::to_string(::getpid());
  // The rule enables the user, limits it to keys under this test's prefix and grants every command
  // except FLUSHDB.
  w("ACL SETUSER " + user + " on >acl-pw ~" + prefix_ + "* +@all -flushdb");
  const std::string url = "redis://" + user + ":acl-pw@" + s_.host + ":" + s_.port + "/9";
  RedisProvider acl(default_provider_options());
  acl.connect(url);
  EXPECT_EQ(acl.execute_read("ACL WHOAMI", {}).rows[0][0], user);
  // The command is allowed but the key lies outside the granted pattern, so the server answers
  // NOPERM.
  EXPECT_EQ(error_of([&] { acl.execute_read("GET someone-else", {}); }).rfind("QUERY_001 Redis query failed: NOPERM", 0), 0u);
  acl.disconnect();
  w("ACL DELUSER " + user);
}

// The database count comes from CONFIG GET databases; a server that refuses CONFIG (renamed away
// or not granted, as hosted services do) lists the default 16, and a database it does not have
// answers the server's own refusal.
TEST_F(RedisProviderTest, DatabaseCountFollowsTheServerOrDefaultsWhenConfigIsRefused) {
  std::string small_url;
  QV_REQUIRE_SERVER(small_url, "QV_TEST_REDIS_SMALL_URL");
  const std::string user = "qv_noconfig_" + std::to_string(::getpid());
  // Every key and every command except CONFIG, so the refused CONFIG is the one thing that can
  // change the listing.
  w("ACL SETUSER " + user + " on >acl-pw ~* +@all -config");
  struct Case {
    std::string name, url;
    std::size_t count;
    std::string last;
  };
  const std::vector<Case> cases{
      {"four databases", small_url, 4, "db3"},
      {"CONFIG refused", "redis://" + user + ":acl-pw@" + s_.host + ":" + s_.port + "/9", 16, "db15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisProvider p(default_provider_options());
    p.connect(c.url);
    auto dbs = p.list_databases();
    ASSERT_EQ(dbs.size(), c.count);
    EXPECT_EQ(dbs.front(), "db0");
    EXPECT_EQ(dbs.back(), c.last);
    p.disconnect();
  }
  RedisProvider small(default_provider_options());
  small.connect(small_url);
  // The name is well formed, and the refusal is the server's own text, as index 5 does not exist
  // among four databases, numbered 0 to 3.
  EXPECT_NE(error_of([&] { small.database_info("db5"); }).find("DB index is out of range"), std::string::npos);
  EXPECT_EQ(small.database_info("db3").name, "db3");
  small.disconnect();
  w("ACL DELUSER " + user);
}

}  // namespace
}  // namespace qv
