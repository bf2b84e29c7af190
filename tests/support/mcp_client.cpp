/*
 * Talks to the program's MCP server over HTTP while steering the program through the IPC harness.
 * Tool calls go through mcp_tool, mcp_call and http_request in turn, so the time-outs and failure
 * reporting sit in one place; enable_mcp supplies the port and token they need. The approval
 * helper uses both sides at once: the HTTP call blocks on a second thread while the calling thread
 * answers the approval over IPC. The remaining helpers run shell commands and check that the npm
 * peers are installed.
 */
#include "support/mcp_client.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#ifndef CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#endif
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "support/json/json_input.hpp"

namespace qv::test {

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is not held
  // once the socket is closed, so the caller should listen on it soon.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

Json HttpReply::json() const { return parse_json_bounded(body); }

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& headers, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  // A connect waits out the kernel's SYN retries while a full backlog drains (a flood, a loaded
  // machine): longer than any time-out of the listener's own.
  client.set_connection_timeout(60);
  client.set_read_timeout(90);
  httplib::Request req;
  req.method = method;
  req.path = path;
  for (const auto& [k, v] : headers) req.set_header(k.c_str(), v);
  req.body = body;
  HttpReply out;
  const auto started = std::chrono::steady_clock::now();
  auto res = client.send(req);
  // Only a missing response ends here, with status left at 0. An HTTP error such as 401 is a
  // response and is copied below like a success.
  if (!res) {
    out.failure = httplib::to_string(res.error()) + " after " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started).count()) +
                  " ms";
    return out;
  }
  out.status = res->status;
  out.body = res->body;
  // A header name that is repeated keeps the last value copied. The map compares names by case, so
  // a lookup needs the server's spelling.
  for (const auto& [k, v] : res->headers) out.headers[k] = v;
  return out;
}

std::map<std::string, std::string> mcp_headers(std::uint16_t port, const std::string& token) {
  return {{"Host", "127.0.0.1:" + std::to_string(port)},
          {"Authorization", "Bearer " + token},
          {"Accept", "application/json, text/event-stream"},
          {"Content-Type", "application/json"}};
}

HttpReply mcp_call(std::uint16_t port, const std::string& token, const std::string& method, const Json& params,
                   const Json& id) {
  Json request = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  return http_request(port, "POST", "/mcp", mcp_headers(port, token), request.dump());
}

Json mcp_tool(std::uint16_t port, const std::string& token, const std::string& name, const Json& arguments) {
  auto reply = mcp_call(port, token, "tools/call", Json{{"name", name}, {"arguments", arguments}});
  Json body = reply.json();
  // A JSON-RPC error has no "result"; the whole body is returned then, so the caller can look at
  // its "error".
  if (body.is_object() && body.contains("result")) return body["result"];
  return body;
}

}  // namespace qv::test

namespace qv::test {

std::string mcp_peers_dir() { return std::string(QV_SOURCE_DIR) + "/tests/mcp_peers"; }

bool mcp_peers_available(std::string& why) {
  std::string out;
  // The shell exits with 127 when it cannot find node, so a missing program fails the same test as
  // a broken one.
  if (run_command("node --version", out) != 0) {
    why = "node is not installed (scripts/install-deps.sh)";
    return false;
  }
  for (const char* package : {"sdk", "conformance"}) {
    if (!std::filesystem::exists(mcp_peers_dir() + "/node_modules/@modelcontextprotocol/" + package)) {
      why = std::string("@modelcontextprotocol/") + package + " is not installed (scripts/install-mcp-peers.sh)";
      return false;
    }
  }
  return true;
}

int run_command(const std::string& command, std::string& output) {
  output.clear();
  // The redirection is appended to the text, so for a line such as "a; b" it covers b alone.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  // A shell ended by a signal has no exit status and gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qv::test

namespace qv::test {

McpEndpoint enable_mcp(IpcHarness& ipc) {
  McpEndpoint mcp;
  mcp.port = free_loopback_port();
  // The port is set first, so that it is already in place when the server is switched on.
  ipc.ok("mcp_set_port", {{"port", mcp.port}});
  ipc.ok("mcp_set_enabled", {{"enabled", true}});
  mcp.token = ipc.ok("mcp_get_token").get<std::string>();
  return mcp;
}

Json mcp_statement_denying_writes(IpcHarness& ipc, const McpEndpoint& mcp, const std::string& connection,
                                  const std::string& statement, const std::function<void()>& while_waiting,
                                  bool& waited) {
  using namespace std::chrono_literals;
  waited = false;
  // The call may not return until its approval is answered, so it needs a thread of its own.
  // Capturing by reference holds because the future is waited for before this function returns.
  auto call = std::async(std::launch::async, [&] {
    return mcp_tool(mcp.port, mcp.token, "execute_statement", {{"connection", connection}, {"statement", statement}});
  });
  // The 10 ms wait is also the polling interval for the approvals list.
  while (call.wait_for(10ms) != std::future_status::ready) {
    Json pending = ipc.ok("mcp_approvals_list");
    if (pending.empty()) continue;
    waited = true;
    // Runs before the denial is sent, while the request is still pending; it runs again if a later
    // poll finds approvals.
    if (while_waiting) while_waiting();
    for (const auto& request : pending) ipc.ok("mcp_approvals_answer", {{"id", request["id"]}, {"decision", "deny"}});
  }
  return call.get();
}

std::string mcp_error_class(const Json& result) {
  if (!result.is_object() || !result.value("isError", false)) return "";
  const std::string text = result["content"][0].value("text", "");
  if (text.rfind("Error [", 0) != 0) return "?";
  // "Error [" is 7 characters long. For "Error [QUERY]: x" the bracket is at 12, so 5 characters
  // from position 7 give "QUERY". An error text without that prefix has already given "?".
  return text.substr(7, text.find(']') - 7);
}

}  // namespace qv::test
