#pragma once
// Runs the assistant's tools on a connection opened through the IPC harness, the way the chat
// loop and the MCP server do: a context from build_tool_context over the program's services.
#include <string>

#include <gtest/gtest.h>

#include "services/assistant/tools/assistant_tool.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {

inline assistant::ToolContext tool_context(IpcHarness& ipc, const std::string& id, DatabaseType type,
                                           std::optional<std::string> database = std::nullopt) {
  return assistant::build_tool_context(ipc.app().services(), id, type, std::move(database));
}

inline assistant::ToolOutput run_tool(const std::string& tool, const Json& args, const assistant::ToolContext& c) {
  auto found = assistant::find_tool(assistant::all_tools_registry(), tool);
  EXPECT_NE(found, nullptr) << tool;
  return found->run(args, c);
}

// The JSON of a successful run; a failed run fails the test.
inline Json tool_json(const std::string& tool, const Json& args, const assistant::ToolContext& c) {
  assistant::ToolOutput out = run_tool(tool, args, c);
  EXPECT_FALSE(out.is_error) << tool << " " << args.dump() << ": " << out.content.text;
  return out.content.json;
}

// The message of a failed run; a successful run fails the test.
inline std::string tool_error(const std::string& tool, const Json& args, const assistant::ToolContext& c) {
  assistant::ToolOutput out = run_tool(tool, args, c);
  EXPECT_TRUE(out.is_error) << tool << " " << args.dump() << ": " << out.content.json.dump();
  return out.content.text;
}

}  // namespace qv::test
