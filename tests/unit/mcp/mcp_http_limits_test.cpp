// The MCP listener's bounds on what clients send, with raw loopback sockets: endless heads and
// bodies (chunked and length-less) on every route, requests that drip in, pipelined and bursting
// requests, connection limits, the backlog, too many header fields. Against qv-ipc as a child
// process: its memory stays near idle and its threads stay few while real calls and IPC commands
// answer. Against the listener itself where a bound is set small.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/worker_pool.hpp"
#include "services/mcp/mcp_http_server.hpp"
#include "services/mcp/mcp_lifecycle.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/mcp_client.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMemorySlackKb = 64 * 1024;

// A loopback TCP connection; `source` picks the client address (another 127.x.y.z).
class Raw {
 public:
  explicit Raw(std::uint16_t port, const char* source = nullptr, bool nonblocking = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    if (nonblocking) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    timeval hang{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &hang, sizeof hang);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // Whether a non-blocking connect has completed (waits up to `wait`).
  bool established(std::chrono::milliseconds wait) {
    if (connected_) return true;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    connected_ = error == 0;
    return connected_;
  }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 60000) != 1) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether anything came from the peer (an answer, a close), looking without waiting.
  bool heard_from_peer() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // Reads until the peer closes or resets (true) or `hang` passes (false); keeps the first MiB.
  bool read_to_close(std::string& out, std::chrono::seconds hang = 60s) {
    const auto until = std::chrono::steady_clock::now() + hang;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      if (n > 0 && out.size() < (1u << 20)) out.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  // Reads one answer with a Content-Length body; false when none came.
  bool read_answer(std::string& head, std::string& body, std::chrono::seconds hang = 60s) {
    const auto until = std::chrono::steady_clock::now() + hang;
    char buffer[65536];
    for (;;) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = pending_.substr(0, end);
        std::size_t length = 0;
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        if (pending_.size() >= end + 4 + length) {
          body = pending_.substr(end + 4, length);
          pending_.erase(0, end + 4 + length);
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) != 1) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n > 0) pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The status codes of the answers in what a connection received, in order.
std::vector<int> statuses(const std::string& bytes) {
  std::vector<int> out;
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) {
    if (at + 12 <= bytes.size()) out.push_back(std::atoi(bytes.substr(at + 9, 3).c_str()));
  }
  return out;
}

int status_of(const std::string& head) { return head.size() >= 12 ? std::atoi(head.substr(9, 3).c_str()) : 0; }

std::string healthz_request(std::uint16_t port) {
  return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string auth_headers(std::uint16_t port, const std::string& token) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
}

std::string ping_request(std::uint16_t port, const std::string& token, int id) {
  const std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})";
  return "POST /mcp HTTP/1.1\r\n" + auth_headers(port, token) + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One SDK client session (initialize and tools/list); empty when the peers are not installed.
std::string sdk_tools_list(std::uint16_t port, const std::string& token, TempDir& files, int& status) {
  std::string why;
  status = 0;
  if (!mcp_peers_available(why)) return {};
  const std::string input = (files.path() / "no-calls.json").string();
  std::ofstream(input) << "[]";
  std::string output;
  status = run_command("cd " + mcp_peers_dir() + " && node sdk_client.mjs http://127.0.0.1:" + std::to_string(port) +
                           "/mcp " + token + " < " + input,
                       output);
  return output;
}

// qv-ipc in a child process with its MCP server on.
class McpEndpointLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_loopback_port();
    ipc.ok("mcp_set_port", {{"port", port}});
    ASSERT_TRUE(ipc.ok("mcp_set_enabled", {{"enabled", true}})["running"].get<bool>());
    token = ipc.ok("mcp_get_token", Json::object()).get<std::string>();
    // Warm: the first answers build what every later one reuses.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(mcp_call(port, token, "ping").status, 200);
      ASSERT_EQ(mcp_call(port, token, "tools/list").status, 200);
      ASSERT_EQ(http_request(port, "GET", "/healthz", {{"Host", "127.0.0.1:" + std::to_string(port)}}).status, 200);
    }
    idle_kb = ipc.rss_kb();
    idle_threads = ipc.threads();
  }

  void expect_memory_near_idle() {
    if (kMemoryLimitsWaived) return;
    EXPECT_LT(ipc.peak_rss_kb(), idle_kb + kMemorySlackKb) << "idle " << idle_kb << " KiB";
  }

  TempDir dir;
  IpcProcess ipc{dir.path() / "data", dir.path() / "stderr.txt"};
  std::uint16_t port = 0;
  std::string token;
  std::size_t idle_kb = 0;
  std::size_t idle_threads = 0;
};

TEST_F(McpEndpointLimitsTest, EndlessHeadsAndBodiesAreRefusedAndClosedOnEveryRoute) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string chunk = "2000\r\n" + std::string(8192, '{') + "\r\n";
  std::string header_line = "X-Fill: " + std::string(8180, 'a') + "\r\n";
  std::string bare = std::string(8192, 'a');
  struct Case {
    std::string name;
    std::string head;
    const std::string* filler;  // sent again and again after the head
    std::vector<int> answers;   // the status codes the connection gets before it closes
  } cases[] = {
      {"endless header lines on /mcp", "POST /mcp HTTP/1.1\r\n" + host, &header_line, {431}},
      {"endless chunked body on /healthz", "POST /healthz HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       &chunk, {413}},
      {"endless chunked body on /mcp",
       "POST /mcp HTTP/1.1\r\n" + auth_headers(port, token) + "Transfer-Encoding: chunked\r\n\r\n", &chunk, {413}},
      {"endless chunked body on an unknown path",
       "POST /other HTTP/1.1\r\n" + auth_headers(port, token) + "Transfer-Encoding: chunked\r\n\r\n", &chunk, {413}},
      // Without a length a request has no body: what follows is read as the next request line,
      // which the connection's memory bounds.
      {"length-less body on /healthz", "POST /healthz HTTP/1.1\r\n" + host + "\r\n", &bare, {405, 414}},
      {"length-less body on /mcp", "POST /mcp HTTP/1.1\r\n" + auth_headers(port, token) + "\r\n", &bare, {400, 414}},
      {"length-less body on an unknown path", "POST /other HTTP/1.1\r\n" + auth_headers(port, token) + "\r\n", &bare,
       {404, 414}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(port);
    ASSERT_TRUE(conn.connected());
    std::atomic<bool> writer_failed{false};
    std::thread writer([&] {
      if (!conn.send_all(c.head)) {
        writer_failed = true;
        return;
      }
      // A bounded loop: far more than any bound lets through.
      for (std::size_t sent = 0; sent < (256u << 20); sent += c.filler->size()) {
        if (!conn.send_all(*c.filler)) {
          writer_failed = true;
          return;
        }
      }
    });
    std::string received;
    const bool closed = conn.read_to_close(received);
    ::shutdown(conn.fd(), SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(closed) << "the connection stayed open";
    EXPECT_TRUE(writer_failed.load()) << "everything was taken in";
    EXPECT_EQ(statuses(received), c.answers) << received.substr(0, 300);
  }
  EXPECT_EQ(mcp_call(port, token, "ping").status, 200);
  expect_memory_near_idle();
}

TEST_F(McpEndpointLimitsTest, TooManyHeaderFieldsGet431AndAClose) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < 99; ++i) head += "X-Field-" + std::to_string(i) + ": v\r\n";
  {
    Raw fits(port);
    ASSERT_TRUE(fits.send_all(head + "\r\n"));
    std::string h, body;
    ASSERT_TRUE(fits.read_answer(h, body));
    EXPECT_EQ(status_of(h), 200);
  }
  Raw over(port);
  ASSERT_TRUE(over.send_all(head + "X-One-More: v\r\n\r\n"));
  std::string received;
  EXPECT_TRUE(over.read_to_close(received));
  EXPECT_EQ(statuses(received), std::vector<int>{431});
}

TEST_F(McpEndpointLimitsTest, DrippingSocketsHoldNeitherRealCallsNorCommands) {
  constexpr int kDrippers = 600;
  std::vector<std::unique_ptr<Raw>> drippers;
  for (int i = 0; i < kDrippers; ++i) {
    drippers.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(drippers.back()->connected()) << i;
    ASSERT_TRUE(drippers.back()->send_all("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                          "\r\nX-Drip: "));
  }
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    while (dripping) {
      for (auto& d : drippers) (void)::send(d->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 10 && dripping; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  // While every dripper is held: real calls, an SDK client and an IPC command answer.
  EXPECT_EQ(mcp_call(port, token, "ping").status, 200);
  auto listed = mcp_call(port, token, "tools/list");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["result"]["tools"].size(), 15u);
  EXPECT_EQ(http_request(port, "GET", "/healthz", {{"Host", "127.0.0.1:" + std::to_string(port)}}).body, "ok");
  EXPECT_EQ(ipc.ok("mcp_get_status", Json::object())["running"], true);
  int still_held = 0;
  for (auto& d : drippers) still_held += d->heard_from_peer() ? 0 : 1;
  EXPECT_EQ(still_held, kDrippers) << "the calls waited for the drippers' time-out";
  // An SDK client's session too, while the drippers drip on (or are being timed out).
  int sdk_status = 0;
  const std::string sdk = sdk_tools_list(port, token, dir, sdk_status);
  EXPECT_EQ(sdk_status, 0) << sdk;
  if (!sdk.empty()) {
    EXPECT_NE(sdk.find("\"list_connections\""), std::string::npos) << sdk;
  }
  // The drippers hold no thread each.
  EXPECT_LT(ipc.threads(), idle_threads + 40) << "idle " << idle_threads;

  // Then each dripper is told its request took too long, and closed.
  int timed_out = 0;
  for (auto& d : drippers) {
    std::string received;
    if (d->read_to_close(received) && statuses(received) == std::vector<int>{408}) ++timed_out;
  }
  dripping = false;
  drip.join();
  EXPECT_EQ(timed_out, kDrippers);
  EXPECT_EQ(mcp_call(port, token, "ping").status, 200);
  expect_memory_near_idle();
}

// Floods past the connection cap from 127.0.0.1: sockets dripping their heads and sockets that
// never send. The waiting ones make room, so a real call is answered before any of them times
// out, and the program's own store still opens files.
TEST_F(McpEndpointLimitsTest, FloodsPastTheConnectionCapLeaveRealCallsAndTheStoreWorking) {
  constexpr int kDrippers = 1000;
  constexpr int kIdle = 1100;
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Drip: ";
  std::vector<std::unique_ptr<Raw>> drippers;
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < kDrippers; ++i) drippers.push_back(std::make_unique<Raw>(port, nullptr, true));
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<Raw>(port, nullptr, true));
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    std::vector<char> started(kDrippers, 0);
    while (dripping) {
      for (int i = 0; i < kDrippers; ++i) {
        if (started[i] == 0) {
          if (!drippers[i]->established(0ms)) continue;
          started[i] = 1;
          (void)::send(drippers[i]->fd(), head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } else {
          (void)::send(drippers[i]->fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      for (int i = 0; i < 10 && dripping; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  struct StopDripping {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~StopDripping() {
      flag = false;
      if (thread.joinable()) thread.join();
    }
  } stop_dripping{dripping, drip};

  auto listed = mcp_call(port, token, "tools/list");
  EXPECT_EQ(listed.status, 200) << listed.body << listed.failure;
  const Json tools = listed.json();
  EXPECT_TRUE(tools.is_object() && tools.contains("result") && tools["result"]["tools"].size() == 15u) << listed.body;
  // Answered before the request time-out of any flooding socket: none has been told 408.
  int timed_out = 0;
  for (auto& d : drippers) {
    char peek[12] = {};
    if (::recv(d->fd(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) == 12 && std::string(peek, 12) == "HTTP/1.1 408") {
      ++timed_out;
    }
  }
  EXPECT_EQ(timed_out, 0);
  for (int i = 0; i < 4; ++i) {
    const std::string name = "flood-" + std::to_string(i);
    Json form = {{"name", name},
                 {"type", "sqlite"},
                 {"config", {{"type", "sqlite"}, {"filePath", (dir.path() / (name + ".db")).string()}}}};
    Json created = ipc.ok("connections_create", {{"data", form}});
    EXPECT_TRUE(created.contains("id")) << created.dump();
  }
  dripping = false;
  drip.join();
  drippers.clear();
  idle.clear();
  EXPECT_EQ(mcp_call(port, token, "ping").status, 200);
}

TEST_F(McpEndpointLimitsTest, PipelinedAndBurstingRequestsAreAllAnswered) {
  // Three pings in one write: three answers, in order.
  {
    Raw conn(port);
    ASSERT_TRUE(conn.send_all(ping_request(port, token, 1) + ping_request(port, token, 2) + ping_request(port, token, 3)));
    for (int id = 1; id <= 3; ++id) {
      std::string head, body;
      ASSERT_TRUE(conn.read_answer(head, body)) << "answer " << id;
      EXPECT_EQ(status_of(head), 200);
      EXPECT_EQ(parse_json_bounded(body)["id"], id) << body;
    }
  }
  // 200 connects at once, then a request on each: every one answered.
  constexpr int kBurst = 200;
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<Raw>(port, nullptr, true));
  int answered = 0;
  for (auto& conn : burst) {
    if (!conn->established(60s) || !conn->send_all(healthz_request(port))) continue;
    std::string head, body;
    if (conn->read_answer(head, body) && status_of(head) == 200 && body == "ok") ++answered;
  }
  EXPECT_EQ(answered, kBurst);
  expect_memory_near_idle();
}

// The listener on its own, with bounds set small.
class McpListenerTest : public ::testing::Test {
 protected:
  McpListenerTest() {
    SetupOptions o;
    o.reveal_fallback = false;
    ipc = std::make_unique<IpcHarness>(o);
  }
  ~McpListenerTest() override { stop(); }

  std::unique_ptr<McpHttpServer> bind(const McpHttpLimits& limits) {
    port = free_loopback_port();
    {
      std::unique_lock lock(auth->mutex);
      auth->port = port;
    }
    set_access_token(*auth, std::string(64, 'a'));
    std::string error;
    auto server = McpHttpServer::bind(port, auth, ipc->app().state()->lifecycle()->tool_server(), requests, limits, error);
    EXPECT_TRUE(server) << error;
    return server;
  }
  void serve(std::unique_ptr<McpHttpServer> s) {
    server = std::move(s);
    loop = std::thread([this] { server->serve(); });
  }
  void stop() {
    if (server) server->stop();
    if (loop.joinable()) loop.join();
    server.reset();
  }

  std::unique_ptr<IpcHarness> ipc;
  std::shared_ptr<McpAuthState> auth = std::make_shared<McpAuthState>();
  std::shared_ptr<WorkerPool> requests = std::make_shared<WorkerPool>(WorkerPool::Options{"test requests", 4});
  std::unique_ptr<McpHttpServer> server;
  std::thread loop;
  std::uint16_t port = 0;
};

TEST_F(McpListenerTest, ABurstOfConnectsWaitsInTheBacklogUntilServed) {
  auto s = bind(McpHttpLimits{});
  ASSERT_TRUE(s);
  // Nothing accepts yet: the kernel completes as many handshakes as the backlog holds.
  constexpr int kBurst = 200;
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(std::make_unique<Raw>(port, nullptr, true));
  int queued = 0;
  for (auto until = std::chrono::steady_clock::now() + 30s; queued < 128 && std::chrono::steady_clock::now() < until;) {
    queued = 0;
    for (auto& conn : burst) queued += conn->established(0ms) ? 1 : 0;
    if (queued < 128) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(queued, 128);
  serve(std::move(s));
  int answered = 0;
  for (auto& conn : burst) {
    if (!conn->established(60s) || !conn->send_all(healthz_request(port))) continue;
    std::string head, body;
    if (conn->read_answer(head, body) && body == "ok") ++answered;
  }
  EXPECT_EQ(answered, kBurst);
}

// At the cap, the oldest connections without a whole request make room (503, closed), whatever
// address they come from; the younger ones stay and the new request is answered.
TEST_F(McpListenerTest, AtTheConnectionCapTheOldestWaitingConnectionsMakeRoom) {
  McpHttpLimits limits;
  limits.max_connections = 8;
  limits.request_timeout = 120s;  // nothing goes by time-out here
  serve(bind(limits));
  const char* sources[] = {"127.0.0.1", "127.0.0.2"};
  std::vector<std::unique_ptr<Raw>> partial;
  for (int i = 0; i < 8; ++i) {
    partial.push_back(std::make_unique<Raw>(port, sources[i % 2]));
    ASSERT_TRUE(partial.back()->connected()) << i;
    ASSERT_TRUE(partial.back()->send_all("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"));
    std::this_thread::sleep_for(20ms);  // taken in one after the other: their order is known
  }
  auto fresh = std::make_unique<Raw>(port, "127.0.0.3");
  std::string head, body;
  ASSERT_TRUE(fresh->send_all(healthz_request(port)) && fresh->read_answer(head, body));
  EXPECT_EQ(body, "ok");
  // A quarter of the room was made: the two oldest were told and closed, the others are held.
  for (int i = 0; i < 8; ++i) {
    if (i < 2) {
      std::string received;
      EXPECT_TRUE(partial[i]->read_to_close(received)) << i;
      EXPECT_EQ(statuses(received), std::vector<int>{503}) << i << ": " << received;
    } else {
      EXPECT_FALSE(partial[i]->heard_from_peer()) << i;
    }
  }
  // A held one still finishes its request.
  ASSERT_TRUE(partial[7]->send_all("\r\n") && partial[7]->read_answer(head, body));
  EXPECT_EQ(body, "ok");
}

TEST_F(McpListenerTest, ARequestThatTakesTooLongGets408AndAClose) {
  McpHttpLimits limits;
  limits.request_timeout = 300ms;
  serve(bind(limits));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string token(64, 'a');
  const std::string auth = host + "Authorization: Bearer " + token +
                           "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string sent;
    std::vector<int> answers;
  } cases[] = {
      {"nothing sent", "", {408}},
      {"half a request line", "GET /heal", {408}},
      {"a head without its end", "GET /healthz HTTP/1.1\r\n" + host, {408}},
      {"a body short of its length", "POST /mcp HTTP/1.1\r\n" + auth + "Content-Length: 100\r\n\r\n{\"jsonrpc\"", {408}},
      {"a chunked body without its end", "POST /other HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
       {408}},
      // After an answer, a kept-alive connection with nothing begun just closes.
      {"idle after an answer", healthz_request(port), {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw conn(port);
    ASSERT_TRUE(conn.send_all(c.sent));
    std::string received;
    EXPECT_TRUE(conn.read_to_close(received));
    EXPECT_EQ(statuses(received), c.answers) << received.substr(0, 300);
  }
}

}  // namespace
}  // namespace qv::test
