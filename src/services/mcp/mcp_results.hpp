#pragma once
// What an outside agent receives from one MCP tool call: the error classes and their text form,
// the success and error results, the mapping of application errors, the redaction of error
// texts, and the caps on result size. Pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/text/redact.hpp"

namespace qv {

class AppError;
struct ConnectionConfig;

enum class McpErrorClass : std::uint8_t {
  UnknownConnection,
  UnsupportedForEngine,
  Rejected,
  NeedsApproval,
  TxActive,
  Busy,
  Timeout,
  InvalidArgument,
  ConnectionFailed,
  QueryFailed,
  ToolFailed,
  TooManyPending,
  ApprovalPending,
  Denied,
  ApprovalExpired,
  Revoked,
  UnknownApproval,
  Abandoned,
};

std::string_view mcp_error_class_name(McpErrorClass c);

struct McpToolError {
  McpErrorClass error_class = McpErrorClass::QueryFailed;
  std::string message;
};

McpToolError mcp_tool_error(McpErrorClass c, std::string_view text);
// "Error [CLASS]: message".
std::string format_tool_error(const McpToolError& error);

// The tools/call result objects: one text content, isError as given.
Json tool_text_result(std::string text, bool is_error);
Json tool_error_result(const McpToolError& error);
// The compact JSON text of the value as the one text content.
Json tool_value_result(const Json& value);

// The redaction of one call, from the connection's configuration with its secrets opened.
using RedactionSet = ToolTextRedaction;
RedactionSet build_redaction_set(const ConnectionConfig& decrypted);

McpToolError map_app_error(const AppError& error, const RedactionSet& redaction);

inline constexpr std::uint64_t kMcpResponseLimit = 1048576;
inline constexpr std::uint64_t kMcpTrimReserve = 256;
inline constexpr std::uint64_t kDefaultMaxCellChars = 200;
inline constexpr std::uint64_t kLargestMaxCellChars = 4000;

// The row count a result reports, read before any capping.
std::optional<std::int64_t> result_row_count(const Json& value);
// Long texts under the payload keys become their first `limit` characters and a note.
void cap_result_cells(Json& value, std::uint64_t limit);
// Bytes of the compact JSON text; the largest value when it cannot be written.
std::uint64_t result_json_size(const Json& value);
Json truncated_result_placeholder(std::uint64_t dropped);
// A value that fits the response limit: payload arrays kept as prefixes, or the placeholder.
Json fit_tool_result(Json value);
// A text over `limit` bytes cut to limit - 256 (at a character boundary) with a note.
std::string cap_text_result(std::string text, std::uint64_t limit, std::string_view label);

}  // namespace qv
