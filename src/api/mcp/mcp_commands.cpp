/*
 * Registers the commands that read and change the state of the MCP server and settle its pending
 * approvals. Each handler gets the lifecycle object through one helper, which fails the call with
 * SYS_010 when there is none, and leaves the work to it. The approvals are reached through that
 * same object. Listing them is open to any window that can make the call, but answering one is
 * accepted from the main window only.
 */
#include "api/commands.hpp"
#include "services/mcp/approvals.hpp"
#include "services/mcp/mcp_lifecycle.hpp"
#include "services/mcp/mcp_settings.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

std::shared_ptr<McpLifecycle> lifecycle_of(CallContext& c) {
  auto lifecycle = c.lifecycle();
  if (!lifecycle) throw make_app_error(ErrorCode::SYS_010, "The MCP server is not available");
  return lifecycle;
}

}  // namespace

void register_mcp_commands(CommandTable& t) {
  t.add("mcp_get_status", RunMode::Task, [](CallContext& c) -> Json { return to_json(lifecycle_of(c)->status()); });
  t.add("mcp_set_enabled", RunMode::Task, [](CallContext& c) -> Json {
    auto lifecycle = lifecycle_of(c);
    bool enabled = c.arg<bool>("enabled");
    return to_json(lifecycle->set_enabled(enabled));
  });
  t.add("mcp_set_port", RunMode::Task, [](CallContext& c) -> Json {
    auto lifecycle = lifecycle_of(c);
    std::uint16_t port = c.arg<std::uint16_t>("port");
    return to_json(lifecycle->set_port(port));
  });
  t.add("mcp_get_token", RunMode::Task, [](CallContext& c) -> Json {
    std::string token = lifecycle_of(c)->get_token();
    // The answer takes its copy before the local string is wiped; in the other order the caller
    // would not get the token.
    Json out = token;
    wipe_secret(token);
    return out;
  });
  t.add("mcp_rotate_token", RunMode::Task, [](CallContext& c) -> Json { return to_json(lifecycle_of(c)->rotate_token()); });
  t.add("mcp_approvals_list", RunMode::Task, [](CallContext& c) -> Json {
    Json out = Json::array();
    for (const auto& r : lifecycle_of(c)->approvals()->list_pending_approvals()) out.push_back(to_json(r));
    return out;
  });
  t.add("mcp_approvals_answer", RunMode::Task, [](CallContext& c) -> Json {
    auto lifecycle = lifecycle_of(c);
    auto id = c.arg<std::string>("id");
    auto decision = c.arg<std::string>("decision");
    // Only the two exact words pass. The answer below is reduced to a comparison with "approve",
    // so without this check a misspelling such as "Approve" would silently count as a denial.
    if (decision != "approve" && decision != "deny") {
      c.fail_arg("decision", "unknown variant `" + decision + "`, expected `approve` or `deny`");
    }
    // This stands before the answer is given, so a call from another window leaves the approval
    // pending.
    if (c.window_label() != kMainWindowLabel) throw app_error_from_code(ErrorCode::MCP_005);
    lifecycle->approvals()->answer(id, decision == "approve");
    return nullptr;
  });
}

}  // namespace qv
