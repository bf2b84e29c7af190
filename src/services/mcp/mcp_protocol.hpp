#pragma once
// The Model Context Protocol over one HTTP POST body: JSON-RPC framing, the initialize
// negotiation, the per-request protocol-version checks, and the answers to every method; tools
// are listed and called through the tool server. Stateless (no sessions): each POST is answered
// on its own. Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace qv {

class McpToolServer;

inline constexpr std::string_view kMcpServerName = "quorvanta";
inline constexpr std::string_view kMcpServerVersion = "0.14.1";
inline constexpr std::string_view kMcpLatestVersion = "2026-07-28";
extern const std::vector<std::string> kMcpKnownVersions;
extern const std::string kMcpInstructions;

// The version initialize answers for the version the client asks for.
std::string negotiate_protocol_version(const std::string& requested);

// What a request carries into the protocol handler.
struct McpPost {
  std::string body;
  std::optional<std::string> user_agent;            // the first User-Agent header
  std::optional<std::string> protocol_version_header;  // MCP-Protocol-Version
};

struct McpHttpAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

McpHttpAnswer handle_mcp_post(McpToolServer& server, const McpPost& post);

// The label of the calling agent from its User-Agent: format characters and controls dropped,
// trimmed, at most 64 characters; "unknown client" when nothing usable is left.
std::string client_label(const std::optional<std::string>& user_agent);

}  // namespace qv
