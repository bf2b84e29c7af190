// The MCP conformance suite's server scenarios against the real server, through our forwarder
// (the suite sends no token).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ipc_harness.hpp"
#include "support/mcp_client.hpp"

namespace qv::test {
namespace {

// Switches the MCP server on through IPC at a free loopback port, hands port and token to a Node
// script that runs the conformance scenarios, and expects exit status 0 and a PASS in the output
// for each one.
TEST(McpConformance, ServerScenariosPassThroughTheForwarder) {
  std::string why;
  if (!mcp_peers_available(why)) {
    // On a developer's machine missing peers only skip the test; with CI set to true they fail it,
    // so the suite cannot drop out unnoticed.
    if (const char* ci = std::getenv("CI"); ci != nullptr && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  SetupOptions o;
  o.reveal_fallback = false;
  IpcHarness ipc(o);
  auto port = free_loopback_port();
  ipc.ok("mcp_set_port", {{"port", port}});
  ipc.ok("mcp_set_enabled", {{"enabled", true}});
  const std::string token = ipc.ok("mcp_get_token").get<std::string>();
  std::string output;
  int status = run_command("cd " + mcp_peers_dir() + " && node run_conformance.mjs " + std::to_string(port) + " " + token +
                               " server-initialize tools-list ping dns-rebinding-protection",
                           output);
  EXPECT_EQ(status, 0) << output;
  for (const char* scenario : {"server-initialize", "tools-list", "ping", "dns-rebinding-protection"}) {
    EXPECT_NE(output.find(std::string(scenario) + " PASS"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace qv::test
