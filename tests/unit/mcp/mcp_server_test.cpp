// The MCP server through the IPC commands and raw HTTP on loopback: lifecycle, settings, token,
// guards, transport answers, protocol answers, approvals, autostart and the exit step.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "domain/connections/connection.hpp"
#include "services/mcp/approvals.hpp"
#include "services/mcp/mcp_lifecycle.hpp"
#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// A listener of another program on a port.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets the bind succeed while closed connections on the port are still in
    // TIME_WAIT. The autostart test needs this, because it takes over a port on which a server has
    // just stopped.
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Both calls must succeed, and `&&` skips listen after a failed bind. Listening matters as
    // well as binding: on Linux two sockets with SO_REUSEADDR can share an address as long as
    // neither of them listens.
    bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
  }
  // Closing the socket frees the port, so the port is held for exactly the scope of the object.
  ~PortHolder() { ::close(fd_); }
  bool bound = false;

 private:
  int fd_ = -1;
};

// gtest builds a new fixture for each test, so every test gets its own harness and starts with
// `port` 0 and an empty `token`. A test that talks HTTP has to call enable() first, which fills
// both.
class McpServerTest : public ::testing::Test {
 protected:
  McpServerTest() : ipc(options()) {}
  // Static, because it runs in the constructor's initialiser list before any member exists. The
  // 200 ms supervisor interval keeps the supervisor test short: its polling loops give up after
  // about 5 seconds, which leaves room for some 25 intervals.
  static SetupOptions options() {
    SetupOptions o;
    o.reveal_fallback = false;
    o.mcp_supervisor_interval = 200ms;
    return o;
  }
  // Enables the server on a free port; answers the port.
  std::uint16_t enable() {
    // The port is stored before the switch is turned on, so the server starts on the free port and
    // not on the default 5225, which may be in use on the machine running the tests.
    port = free_loopback_port();
    ipc.ok("mcp_set_port", {{"port", port}});
    Json status = ipc.ok("mcp_set_enabled", {{"enabled", true}});
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // answers the port.
    EXPECT_TRUE(status["running"].get<bool>()) << status.dump();
    // This is a copy of the token at this moment. After mcp_rotate_token the member still holds
    // the old value, which the rotation check relies on.
    token = ipc.ok("mcp_get_token").get<std::string>();
    return port;
  }
  // Answers the newest line with its time prefix still on, or an empty string when nothing has
  // been logged. Pass it through message_of() to compare the text alone.
  std::string last_log() {
    Json logs = ipc.ok("mcp_get_status")["recentLogs"];
    return logs.empty() ? "" : logs.back().get<std::string>();
  }
  // Drops the nine-character prefix, so a line such as "12:34:56 stopped" becomes "stopped". Lines
  // of nine characters or fewer come back unchanged, which keeps substr from throwing on an empty
  // log.
  static std::string message_of(const std::string& line) { return line.size() > 9 ? line.substr(9) : line; }

  IpcHarness ipc;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(McpServerTest, EnableMovePortRotateAndDisable) {
  Json initial = ipc.ok("mcp_get_status");
  // The whole object is compared, so a field added to the status or removed from it fails here as
  // well as a changed default.
  EXPECT_EQ(initial, (Json{{"enabled", false}, {"running", false}, {"port", 5225}, {"endpoint", nullptr},
                           {"lastError", nullptr}, {"recentLogs", Json::array()}}));
  enable();
  Json status = ipc.ok("mcp_get_status");
  EXPECT_EQ(status["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(status["port"], port);
  EXPECT_EQ(message_of(last_log()), "listening on http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(last_log()[2], ':');
  EXPECT_EQ(ipc.ok("mcp_get_token"), token);
  EXPECT_EQ(mcp_call(port, token, "ping").json()["result"], Json::object());

  // Below 1024: refused before anything changes.
  Json low = ipc.err("mcp_set_port", {{"port", 1023}});
  EXPECT_EQ(low["code"], "MCP_002");
  EXPECT_EQ(low["message"], "MCP server port must be between 1024 and 65535");
  EXPECT_EQ(low["context"]["port"], "1023");
  // 70000 does not fit in 16 bits and is answered with a bare string, while 1023 fits and gets the
  // coded MCP_002 object. The two checks pin down both error shapes.
  EXPECT_EQ(ipc.err("mcp_set_port", {{"port", 70000}}).is_string(), true);

  // A port another program holds: MCP_001, the old server still answers, nothing stored.
  std::uint16_t taken = free_loopback_port();
  {
    // The inner scope matters: the holder gives the port back at the closing brace, and all checks
    // on the failed move have to run while it is still held.
    PortHolder holder(taken);
    Json failed = ipc.err("mcp_set_port", {{"port", taken}});
    EXPECT_EQ(failed["code"], "MCP_001");
    EXPECT_EQ(failed["context"]["port"], std::to_string(taken));
    EXPECT_FALSE(failed["context"]["reason"].get<std::string>().empty());
    Json after = ipc.ok("mcp_get_status");
    EXPECT_EQ(after["port"], port);
    EXPECT_TRUE(after["running"].get<bool>());
    // `rfind(text, 0) == 0` is a starts-with test. What follows the prefix is the reason for the
    // failed bind, whose wording the test leaves open.
    EXPECT_EQ(after["lastError"].get<std::string>().rfind("could not bind 127.0.0.1:" + std::to_string(taken) + ": ", 0), 0u);
    EXPECT_EQ(message_of(last_log()).rfind("ERROR could not bind 127.0.0.1:", 0), 0u);
    EXPECT_EQ(mcp_call(port, token, "ping").status, 200);
  }

  // The same port again: stopped and started again.
  ipc.ok("mcp_set_port", {{"port", port}});
  Json logs = ipc.ok("mcp_get_status")["recentLogs"];
  ASSERT_GE(logs.size(), 2u);
  // Setting the unchanged port still restarts the server, so the last two lines are "stopped" and
  // then the line of the new start. The size check above keeps `size() - 2` from wrapping round.
  EXPECT_EQ(message_of(logs[logs.size() - 2]), "stopped");
  EXPECT_TRUE(ipc.ok("mcp_get_status")["lastError"].is_null());  // cleared by the start

  // A move to another free port: the old one stops answering.
  std::uint16_t moved = free_loopback_port();
  ipc.ok("mcp_set_port", {{"port", moved}});
  // Status 0 is what the client helper gives when no HTTP answer arrives, as opposed to a refusal
  // by a running server.
  EXPECT_EQ(mcp_call(port, token, "ping").status, 0);
  EXPECT_EQ(mcp_call(moved, token, "ping").status, 200);
  port = moved;

  // Rotation: the old token is refused, the new one works without a restart.
  Json rotated = ipc.ok("mcp_rotate_token");
  EXPECT_EQ(message_of(rotated["recentLogs"].back().get<std::string>()), "access token regenerated");
  std::string fresh = ipc.ok("mcp_get_token").get<std::string>();
  // `token` deliberately keeps the old value here, so that the next requests can show 401 for it
  // and 200 for `fresh` on the same running server.
  EXPECT_NE(fresh, token);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(mcp_call(port, token, "ping").status, 401);
  EXPECT_EQ(mcp_call(port, fresh, "ping").status, 200);

  Json off = ipc.ok("mcp_set_enabled", {{"enabled", false}});
  EXPECT_FALSE(off["running"].get<bool>());
  EXPECT_FALSE(off["enabled"].get<bool>());
  EXPECT_TRUE(off["endpoint"].is_null());
  EXPECT_EQ(message_of(off["recentLogs"].back().get<std::string>()), "stopped");
  EXPECT_EQ(mcp_call(port, fresh, "ping").status, 0);
}

TEST_F(McpServerTest, SupervisorRestartsADeadServeLoop) {
  enable();
  // Ends the serve loop without going through the commands, so the stored switch stays on. The
  // status on the next line must already say not running, before the supervisor has brought the
  // server back.
  ipc.app().state()->lifecycle()->break_serve_loop_for_test();
  EXPECT_FALSE(ipc.ok("mcp_get_status")["running"].get<bool>());
  bool restarted = false;
  for (int i = 0; i < 100 && !restarted; ++i) {
    std::this_thread::sleep_for(50ms);
    restarted = ipc.ok("mcp_get_status")["running"].get<bool>();
  }
  ASSERT_TRUE(restarted);
  Json logs = ipc.ok("mcp_get_status")["recentLogs"];
  bool saw_error = false;
  // The whole log is searched and not just its end, because the restart writes further lines after
  // the error.
  for (const auto& l : logs) saw_error = saw_error || message_of(l.get<std::string>()) == "ERROR MCP server stopped unexpectedly";
  EXPECT_TRUE(saw_error) << logs.dump();
  EXPECT_EQ(mcp_call(port, token, "ping").status, 200);

  // The stored switch turned off behind the commands' back: the supervisor stops the server.
  ipc.ok("settings_set", {{"key", "mcp.enabled"}, {"value", "false"}});
  bool stopped = false;
  // The supervisor acts on its own schedule, so the test polls for up to 100 x 50 ms and leaves
  // the loop as soon as the server is down.
  for (int i = 0; i < 100 && !stopped; ++i) {
    std::this_thread::sleep_for(50ms);
    stopped = !ipc.ok("mcp_get_status")["running"].get<bool>();
  }
  EXPECT_TRUE(stopped);
}

TEST_F(McpServerTest, GuardsAndTransportAnswers) {
  enable();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Despite its name this is a ping request. It is valid in itself, so any status other than 200
  // in the table comes from the headers.
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // Starts from a complete set of good headers, then overrides and finally removes entries. Each
  // case therefore lists just its difference from an accepted request, and a header named in both
  // lists ends up absent.
  auto with = [&](std::map<std::string, std::string> changes, const std::vector<std::string>& drop = {}) {
    auto h = mcp_headers(port, token);
    for (auto& [k, v] : changes) h[k] = v;
    for (const auto& k : drop) h.erase(k);
    return http_request(port, "POST", "/mcp", h, init);
  };
  // The rows fix these rules: the scheme name is matched without regard to case, exactly one space
  // precedes the token, and nothing may follow it. The 'F' token has the right length, so a length
  // check alone would not refuse it. Host must name a loopback host with the server's own port,
  // while Origin may carry any port but needs http or https and a loopback host.
  struct Case {
    std::map<std::string, std::string> headers;
    std::vector<std::string> drop;
    int status;
  } cases[] = {
      {{}, {}, 200},
      {{{"Authorization", "bearer " + token}}, {}, 200},
      {{{"Authorization", "Bearer " + std::string(token.size(), 'F')}}, {}, 401},
      {{{"Authorization", "Bearer  " + token}}, {}, 401},
      {{{"Authorization", "Bearer"}}, {}, 401},
      {{{"Authorization", "Bearer " + token + " x"}}, {}, 401},
      {{{"Authorization", "Basic " + token}}, {}, 401},
      {{}, {"Authorization"}, 401},
      {{{"Host", "localhost:" + std::to_string(port)}}, {}, 200},
      {{{"Host", "LOCALHOST:" + std::to_string(port)}}, {}, 200},
      {{{"Host", "[::1]:" + std::to_string(port)}}, {}, 200},
      {{{"Host", "localhost"}}, {}, 403},
      {{{"Host", "localhost:" + std::to_string(port + 1)}}, {}, 403},
      {{{"Host", "127.0.0.2:" + std::to_string(port)}}, {}, 403},
      {{{"Host", "a@localhost:" + std::to_string(port)}}, {}, 403},
      {{{"Origin", "http://localhost:3000"}}, {}, 200},
      {{{"Origin", "https://127.9.9.9"}}, {}, 200},
      {{{"Origin", "http://[::1]:1"}}, {}, 200},
      {{{"Origin", "http://127.1"}}, {}, 200},
      {{{"Origin", "ws://localhost"}}, {}, 403},
      {{{"Origin", "file:///x"}}, {}, 403},
      {{{"Origin", "null"}}, {}, 403},
      {{{"Origin", "http://evil.example"}}, {}, 403},
      // A forbidden origin is refused before the token is looked at.
      {{{"Origin", "http://evil.example"}, {"Authorization", "Bearer x"}}, {}, 403},
      {{{"Accept", "application/json"}}, {}, 406},
      {{{"Content-Type", "text/plain"}}, {}, 415},
  };
  for (const auto& c : cases) {
    auto reply = with(c.headers, c.drop);
    EXPECT_EQ(reply.status, c.status) << Json(c.headers).dump();
    // A 401 has to carry the WWW-Authenticate challenge, and both kinds of refusal have fixed
    // bodies that do not say which check failed.
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "Unauthorized");
      EXPECT_EQ(reply.headers["WWW-Authenticate"], "Bearer");
    }
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden");
    }
  }
  auto h = mcp_headers(port, token);
  // The headers are valid, so it is the method that gets refused. Allow tells the client that POST
  // is the one method this path takes.
  for (const char* m : {"GET", "DELETE"}) {
    auto reply = http_request(port, m, "/mcp", h);
    EXPECT_EQ(reply.status, 405) << m;
    EXPECT_EQ(reply.body, "Method Not Allowed");
    EXPECT_EQ(reply.headers["Allow"], "POST");
  }
  // 262145 is one byte over the limit of 262144. The body is all spaces and not JSON, so a 413
  // also shows that the size is judged before the content is parsed.
  auto big = http_request(port, "POST", "/mcp", h, std::string(262145, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "Payload Too Large: request body exceeds 262144 bytes");
  // Spaces after a JSON value are legal, so padding the ping makes a larger body that still has to
  // be accepted.
  auto fits = http_request(port, "POST", "/mcp", h, init + std::string(1000, ' '));
  EXPECT_EQ(fits.status, 200);

  // Host alone, with no token: the health path answers without authorisation, yet the Host and
  // Origin checks still apply to it, as the two 403 answers below show.
  std::map<std::string, std::string> local = {{"Host", host}};
  auto health = http_request(port, "GET", "/healthz", local);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  EXPECT_EQ(health.headers["Content-Type"], "text/plain; charset=utf-8");
  EXPECT_EQ(http_request(port, "HEAD", "/healthz", local).status, 200);
  EXPECT_EQ(http_request(port, "POST", "/healthz", local).status, 405);
  EXPECT_EQ(http_request(port, "GET", "/healthz", {{"Host", "127.0.0.1:1"}}).status, 403);
  EXPECT_EQ(http_request(port, "GET", "/healthz", {{"Host", host}, {"Origin", "http://evil.example"}}).status, 403);

  // Paths match exactly, so a trailing slash makes an unknown path. With a token the answer is an
  // empty 404; without one it is 401, which means the token is checked before the path is looked
  // up.
  for (const char* path : {"/mcp/", "/healthz/", "/other"}) {
    auto authorised = http_request(port, "GET", path, h);
    EXPECT_EQ(authorised.status, 404) << path;
    EXPECT_EQ(authorised.body, "") << path;
    EXPECT_EQ(http_request(port, "GET", path, {{"Host", host}}).status, 401) << path;
  }
}

TEST_F(McpServerTest, ProtocolAnswers) {
  enable();
  auto h = mcp_headers(port, token);
  // A JSON array is refused as an invalid request even when it holds a single valid call, so
  // batches are not supported.
  auto batch = http_request(port, "POST", "/mcp", h, R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
  EXPECT_EQ(batch.status, 400);
  EXPECT_EQ(batch.json()["error"]["code"], -32600);
  // A copy, so that `h` keeps its original headers for the requests that follow.
  auto hv = h;
  hv["MCP-Protocol-Version"] = "1999-01-01";
  auto version = http_request(port, "POST", "/mcp", hv, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(version.status, 400);
  EXPECT_EQ(version.json()["error"]["code"], -32022);
  EXPECT_EQ(version.json()["error"]["data"]["supported"].size(), 5u);
  hv["MCP-Protocol-Version"] = "2025-06-18";
  EXPECT_EQ(http_request(port, "POST", "/mcp", hv, R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
  // A message without an id is a notification, and JSON-RPC allows no response to it. The server
  // therefore answers 202 with an empty body.
  auto note = http_request(port, "POST", "/mcp", h, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(http_request(port, "POST", "/mcp", h, "{").json()["error"]["code"], -32700);
  // Deep nesting is refused by the bounded reader, not by the stack.
  EXPECT_EQ(http_request(port, "POST", "/mcp", h, std::string(100000, '[')).status, 400);

  // A known version is echoed back to the client. Further down, asking initialize for 2026-07-28
  // yields 2025-11-25, although that same newer version is accepted in a request's _meta.
  Json init = mcp_call(port, token, "initialize",
                       {{"protocolVersion", "2025-03-26"}, {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "t"}, {"version", "1"}}}})
                  .json()["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["capabilities"], (Json{{"tools", Json::object()}}));
  EXPECT_EQ(init["serverInfo"], (Json{{"name", "quorvanta"}, {"version", "0.14.1"}}));
  // The length stands in for the text, so any edit to the instructions that changes their size has
  // to update this number too.
  EXPECT_EQ(init["instructions"].get<std::string>().size(), 363u);
  EXPECT_EQ(mcp_call(port, token, "initialize", {{"protocolVersion", "2026-07-28"}}).json()["result"]["protocolVersion"],
            "2025-11-25");

  const std::string v = "io.modelcontextprotocol/protocolVersion";
  const std::string caps = "io.modelcontextprotocol/clientCapabilities";
  // Under the 2026-07-28 version ping does not exist, so it is answered as an unknown method, with
  // the method name as the message. Without _meta the same call succeeds elsewhere in these tests.
  EXPECT_EQ(mcp_call(port, token, "ping", {{"_meta", {{v, "2026-07-28"}, {caps, Json::object()}}}}).json()["error"],
            (Json{{"code", -32601}, {"message", "ping"}}));
  EXPECT_EQ(mcp_call(port, token, "ping", {{"_meta", {{v, "2026-07-28"}}}}).json()["error"]["message"],
            "request _meta is missing or has malformed required fields: " + caps);
  // The client capabilities are missing here too, yet the answer is the version error: an
  // unsupported version is reported ahead of missing fields.
  EXPECT_EQ(mcp_call(port, token, "ping", {{"_meta", {{v, "2020-01-01"}}}}).json()["error"]["code"], -32022);
  // server/discover requires _meta even though ping does not, and the message lists every missing
  // field in a fixed order, version first.
  EXPECT_EQ(mcp_call(port, token, "server/discover").json()["error"]["message"],
            "request _meta is missing or has malformed required fields: " + v + ", " + caps);
  Json discover =
      mcp_call(port, token, "server/discover", {{"_meta", {{v, "2025-11-25"}, {caps, Json::object()}}}}).json()["result"];
  EXPECT_EQ(discover["supportedVersions"].size(), 5u);
  EXPECT_EQ(discover["_meta"]["io.modelcontextprotocol/serverInfo"]["name"], "quorvanta");
  EXPECT_EQ(mcp_call(port, token, "prompts/get").json()["error"], (Json{{"code", -32601}, {"message", "prompts/get"}}));
  EXPECT_EQ(mcp_call(port, token, "prompts/list").json()["result"], (Json{{"prompts", Json::array()}}));
  EXPECT_EQ(mcp_call(port, token, "no/such").json()["error"]["message"], "no/such");
  // An unknown tool is a JSON-RPC error. Failures inside a known tool, such as the get_approval
  // ones below, come back as a normal result whose text starts with "Error [".
  EXPECT_EQ(mcp_call(port, token, "tools/call", {{"name", "drop_everything"}}).json()["error"],
            (Json{{"code", -32602}, {"message", "unknown tool 'drop_everything'"}}));

  Json tools = mcp_call(port, token, "tools/list").json()["result"]["tools"];
  ASSERT_GE(tools.size(), 2u);
  // These two tools close the catalogue, so a new tool has to be placed before them or this test
  // must change. The ASSERT above protects the index arithmetic.
  EXPECT_EQ(tools[tools.size() - 2]["name"], "list_connections");
  EXPECT_EQ(tools.back()["name"], "get_approval");
  EXPECT_EQ(tools.back()["inputSchema"]["required"], Json::array({"id"}));

  // list_connections: exposed ones only, in catalogue order.
  for (const auto& [name, exposed] : std::vector<std::pair<std::string, bool>>{{"one", true}, {"two", false}, {"three", true}}) {
    Json form = {{"name", name}, {"type", "sqlite"}};
    form["config"] = Json{{"type", "sqlite"}, {"filePath", "/tmp/mcp50-" + name + ".db"}, {"mcpExposed", exposed}};
    Json args = Json::object();
    args["data"] = form;
    ipc.ok("connections_create", args);
  }
  Json listed = mcp_tool(port, token, "list_connections", Json::object());
  EXPECT_FALSE(listed["isError"].get<bool>());
  // The tool's answer is JSON carried as text inside the first content item, so it needs a second
  // parse after the HTTP body's own.
  Json connections = parse_json_bounded(listed["content"][0]["text"].get<std::string>())["connections"];
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0]["name"], "one");
  EXPECT_EQ(connections[1]["name"], "three");
  EXPECT_EQ(connections[0]["engine"], "sqlite");
  // The exact key list also proves that the file path given in the configuration is not passed on
  // to the client.
  EXPECT_EQ(keys_of(connections[0]), (std::vector<std::string>{"id", "name", "engine", "tool_family"}));

  // An id made of spaces counts as missing and gets INVALID_ARGUMENT, whereas a non-blank id that
  // matches nothing gets UNKNOWN_APPROVAL.
  Json missing = mcp_tool(port, token, "get_approval", {{"id", "  "}});
  EXPECT_EQ(missing["content"][0]["text"],
            "Error [INVALID_ARGUMENT]: 'id' is required: the approval id an APPROVAL_PENDING answer gave");
  EXPECT_EQ(mcp_tool(port, token, "get_approval", {{"id", "nope"}})["content"][0]["text"],
            "Error [UNKNOWN_APPROVAL]: no approval 'nope' (an id is forgotten 10 minutes after it settles)");
}

TEST_F(McpServerTest, ApprovalAnswersFromTheWindow) {
  // The request is put straight into the approvals object, so this test needs neither a running
  // server nor a stored connection; the Connection below is filled in by hand.
  auto approvals = ipc.app().state()->lifecycle()->approvals();
  Connection c;
  c.id = "c1";
  c.name = "conn";
  c.type = DatabaseType::Sqlite;
  auto id = approvals->request_approval(c, "DELETE FROM t", std::nullopt, "agent", "tidy", CallOrigin{}, 0);
  ASSERT_TRUE(id);
  Json listed = ipc.ok("mcp_approvals_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(keys_of(listed[0]), (std::vector<std::string>{"id", "connectionId", "connectionName", "engine", "database",
                                                           "statement", "reason", "client", "requestedAt",
                                                           "expiresAt"}));
  EXPECT_EQ(as_int(listed[0]["expiresAt"]) - as_int(listed[0]["requestedAt"]), 300000);
  EXPECT_TRUE(listed[0]["database"].is_null());
  // Waits for the event of the request itself, so that it is already counted in `events_before`
  // and cannot be mistaken for one caused by the refused answer.
  ASSERT_TRUE(ipc.host->wait_for_event("mcp://approvals", 2s));

  const std::size_t events_before = ipc.host->events().size();
  // An answer from a window other than the main one is refused and raises no event. The request
  // stays open, which is why the deny further down still succeeds.
  auto other = ipc.call_from("settings", "mcp_approvals_answer", Json{{"id", *id}, {"decision", "approve"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value["code"], "MCP_005");
  EXPECT_EQ(ipc.host->events().size(), events_before);
  EXPECT_TRUE(ipc.err("mcp_approvals_answer", Json{{"id", *id}, {"decision", "maybe"}}).is_string());

  EXPECT_TRUE(ipc.ok("mcp_approvals_answer", Json{{"id", *id}, {"decision", "deny"}}).is_null());
  // The first deny settled the request, so a second answer finds nothing open and fails with
  // MCP_004.
  EXPECT_EQ(ipc.err("mcp_approvals_answer", Json{{"id", *id}, {"decision", "deny"}})["code"], "MCP_004");
  auto events = ipc.host->events();
  ASSERT_GE(events.size(), events_before + 2);
  EXPECT_EQ(events.back().name, "mcp://approvals");
  EXPECT_EQ(events.back().target, "main");
  // The event carries the list of open approvals, not just the change. With the single request
  // settled, that list is empty.
  EXPECT_EQ(events.back().payload, Json::array());
  EXPECT_EQ(ipc.ok("mcp_approvals_list"), Json::array());
}

TEST(McpAutostart, StartsWhenEnabledAndReportsATakenPort) {
  SetupOptions o;
  o.reveal_fallback = false;
  auto port = free_loopback_port();
  IpcHarness ipc(o);
  // Written through the plain settings commands, so nothing starts yet. The port has a leading
  // plus, and the endpoint check below shows that "+5300", for example, would be read as 5300.
  ipc.ok("settings_set_many", {{"settings", {{"mcp.enabled", "true"}, {"mcp.port", "+" + std::to_string(port)}}}});
  ipc.app().on_ready();
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    std::this_thread::sleep_for(20ms);
    running = ipc.ok("mcp_get_status")["running"].get<bool>();
  }
  EXPECT_TRUE(running);
  EXPECT_EQ(ipc.ok("mcp_get_status")["endpoint"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  // The server must let go of the port before PortHolder binds it.
  ipc.shut_down();

  PortHolder holder(port);
  // If the port were not held, the second launch could start normally and the loop below would
  // wait for an error that never comes.
  ASSERT_TRUE(holder.bound);
  ipc.restart(o);
  ipc.app().on_ready();
  Json status;
  // The outcome of the launch is polled for, up to 100 x 20 ms. The last status read is kept for
  // the checks after the loop.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    status = ipc.ok("mcp_get_status");
    if (!status["lastError"].is_null()) break;
  }
  EXPECT_EQ(status["lastError"], "could not start at launch: Could not start the MCP server on that port") << status.dump();
  // Strips the same nine-character time prefix as message_of(), which belongs to the fixture and
  // is out of reach in a plain TEST.
  EXPECT_EQ(status["recentLogs"].back().get<std::string>().substr(9),
            "ERROR could not start at launch: Could not start the MCP server on that port");
}

TEST(McpAutostart, DisabledStartsNothing) {
  SetupOptions o;
  o.reveal_fallback = false;
  IpcHarness ipc(o);
  // The setting is case-sensitive: "true" starts the server in the test above, while "TRUE" counts
  // as off.
  ipc.ok("settings_set", {{"key", "mcp.enabled"}, {"value", "TRUE"}});
  ipc.app().on_ready();
  // There is no event to wait for when nothing should happen, so a fixed pause gives a wrong start
  // time to show. The empty log then also rules out a start that was tried and failed.
  std::this_thread::sleep_for(100ms);
  Json status = ipc.ok("mcp_get_status");
  EXPECT_FALSE(status["running"].get<bool>());
  EXPECT_TRUE(status["recentLogs"].empty());
}

TEST(McpExit, ExecutingApprovalsEndAbandonedWithOneHistoryRow) {
  SetupOptions o;
  o.reveal_fallback = false;
  IpcHarness ipc(o);
  TempDir files;
  const std::string id = ipc.connect_sqlite("exit", (files.path() / "x.db").string());
  auto lifecycle = ipc.app().state()->lifecycle();
  auto approvals = lifecycle->approvals();
  Connection c;
  c.id = id;
  c.name = "exit";
  c.type = DatabaseType::Sqlite;
  // Two requests that differ in their statement: this one is taken on to executing, the other
  // stays unanswered, so that the exit step can be seen to treat them differently.
  auto running = approvals->request_approval(c, "DELETE FROM t", std::nullopt, "agent", std::nullopt,
                                             CallOrigin{"execute_statement", Json::object(), 200}, 0);
  auto waiting = approvals->request_approval(c, "DELETE FROM u", std::nullopt, "agent", std::nullopt,
                                             CallOrigin{"execute_statement", Json::object(), 200}, 0);
  ASSERT_TRUE(running && waiting);
  approvals->answer(*running, true);
  // The order is fixed: approve first, then mark as executing. The snapshot is built from the same
  // connection, database and statement as the request.
  ASSERT_TRUE(approvals->mark_approval_executing(*running, build_approval_snapshot(c, std::nullopt, "DELETE FROM t", 0),
                                                 60s)
                  .started);
  ipc.app().on_exit_requested();
  EXPECT_EQ(approvals->approval_status(*running)->state, ApprovalState::Abandoned);
  // The exit step leaves an unanswered request pending and writes no history for it, since its
  // statement never started.
  EXPECT_EQ(approvals->approval_status(*waiting)->state, ApprovalState::Pending);
  lifecycle->settle_approvals_on_exit();  // a second settle writes no second row
  // The test's own handles are dropped before the restart, so they do not keep the old
  // application's objects alive next to the new one.
  lifecycle.reset();
  approvals.reset();
  ipc.restart(o);
  Json rows = ipc.ok("history_list", {{"connectionId", id}, {"limit", 10}});
  // Read back after a restart, so the row must have reached storage. Exactly one is expected: none
  // for the pending request and none for the repeated settle.
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["status"], "error");
  EXPECT_EQ(rows[0]["query"], "DELETE FROM t");
  EXPECT_EQ(rows[0]["origin"], (Json{{"channel", "mcp"}, {"client", "agent"}, {"tool", "execute_statement"},
                                     {"approval", "approved"}}));
  EXPECT_EQ(rows[0]["error"],
            "Error [ABANDONED]: the approved write started but its call ended before it reported; check the data");
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// The same unknown id gives two different errors. The line naming "second" stops at the window
// check with MCP_005; the line without a window passes that check and fails on the id with
// MCP_004. This also shows that the window is checked before the id is looked up.
TEST(McpIpcDriver, CallsCountAsTheMainWindowUnlessTheLineNamesAnother) {
  Json args = {{"id", "no-such-approval"}, {"decision", "deny"}};
  auto answers = run_qv_ipc({}, {Json{{"id", 1}, {"cmd", "mcp_approvals_answer"}, {"args", args}, {"window", "second"}},
                                 Json{{"id", 2}, {"cmd", "mcp_approvals_answer"}, {"args", args}}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["err"]["code"], "MCP_005");
  EXPECT_EQ(answers[1]["err"]["code"], "MCP_004");
}

}  // namespace
}  // namespace qv::test
