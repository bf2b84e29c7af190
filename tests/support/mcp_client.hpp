#pragma once
// Raw HTTP requests to the MCP server of a test program: a free loopback port, JSON-RPC posts
// with the token, and requests with any headers.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/ipc_harness.hpp"
#include "support/json.hpp"

namespace qv::test {

// A loopback port nobody listens on now.
std::uint16_t free_loopback_port();

struct HttpReply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string failure;  // with no answer: why, as the client says
  std::map<std::string, std::string> headers;
  Json json() const;
};

// One request; headers replace the client's own (Host included).
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& path,
                       const std::map<std::string, std::string>& headers, const std::string& body = "");

// The headers of an authorised MCP POST.
std::map<std::string, std::string> mcp_headers(std::uint16_t port, const std::string& token);

// A JSON-RPC request with the token; the "result" or "error" of the answer in `reply`.
HttpReply mcp_call(std::uint16_t port, const std::string& token, const std::string& method,
                   const Json& params = Json::object(), const Json& id = 1);

// A tools/call and its result object.
Json mcp_tool(std::uint16_t port, const std::string& token, const std::string& name, const Json& arguments);

}  // namespace qv::test

namespace qv::test {

// The folder of the npm peers (tests/mcp_peers), and whether node and the pinned packages are
// there; when they are not, `why` says what is missing.
std::string mcp_peers_dir();
bool mcp_peers_available(std::string& why);

// Runs a command line and answers its exit status and standard output (standard error merged).
int run_command(const std::string& command, std::string& output);

}  // namespace qv::test

namespace qv::test {

// The MCP server of a harness, switched on at a free port.
struct McpEndpoint {
  std::uint16_t port = 0;
  std::string token;
};
McpEndpoint enable_mcp(IpcHarness& ipc);

// One execute_statement call. A write that comes to wait for the user's approval is handed to
// `while_waiting` (what may be checked while nothing ran), then denied; `waited` says whether it
// did. The call's result.
Json mcp_statement_denying_writes(IpcHarness& ipc, const McpEndpoint& mcp, const std::string& connection,
                                  const std::string& statement, const std::function<void()>& while_waiting,
                                  bool& waited);

// "Error [<CLASS>]: ..." of an error result: the class; empty for a success.
std::string mcp_error_class(const Json& result);

}  // namespace qv::test
