#pragma once
// The records that cross the chat-provider interface: messages with their content blocks, tool
// definitions, answers, streamed events and connection-test results, with their written forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace qv::ai {

enum class AiProviderType : std::uint8_t {
  OpenAi,
  Anthropic,
  GoogleAi,
  OpenRouter,
  DeepSeek,
  GithubCopilot,
  Ollama,
  Custom,
};
std::string_view provider_type_text(AiProviderType type);
// Throws AppError VALID_001 "Unknown provider type: <text>" for any other text.
AiProviderType parse_provider_type(std::string_view text);

struct ToolUse {
  std::string id;
  std::string name;
  Json input = Json::object();
};

struct ToolResultContent {
  enum class Kind : std::uint8_t { Text, Json } kind = Kind::Text;
  std::string text;
  Json json;
};

struct ToolResult {
  std::string tool_use_id;
  ToolResultContent content;
  bool is_error = false;
};

struct ContentBlock {
  enum class Kind : std::uint8_t { Text, ToolUse, ToolResult } kind = Kind::Text;
  std::string text;
  ToolUse tool_use;
  ToolResult tool_result;

  static ContentBlock of_text(std::string text);
  static ContentBlock of_tool_use(ToolUse use);
  static ContentBlock of_tool_result(ToolResult result);
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" (others pass through)
  std::string content;
  std::optional<std::vector<ContentBlock>> content_blocks;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
};

struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  bool operator==(const TokenUsage&) const = default;
};

struct ChatResponse {
  std::string content;
  std::string model;
  std::optional<TokenUsage> usage;
};

enum class StopReason : std::uint8_t { EndTurn, MaxTokens, ToolUse, StopSequence, Cancelled };
std::string_view stop_reason_text(StopReason reason);

struct DeltaEvent {
  std::string content;
};
struct ToolUseStartEvent {
  std::string id;
  std::string name;
};
struct ToolUseInputDeltaEvent {
  std::string id;
  std::string partial_json;
};
struct ToolUseCompleteEvent {
  std::string id;
  std::string name;
  Json input;
};
struct DoneEvent {
  std::string message_id;
  std::optional<TokenUsage> usage;
  std::optional<StopReason> stop_reason;
};
struct ErrorEvent {
  std::string message;
};
using ChatStreamEvent = std::variant<DeltaEvent, ToolUseStartEvent, ToolUseInputDeltaEvent,
                                     ToolUseCompleteEvent, DoneEvent, ErrorEvent>;

struct ProviderTestResult {
  bool success = false;
  std::uint64_t response_time_ms = 0;
  std::optional<std::string> error;
};

// Written forms: content blocks and tool results tagged by "kind", events tagged by "type"
// ("usage" null when absent, "stop_reason" left out when absent), usage and test results with
// their field names.
Json content_block_json(const ContentBlock& block);
Json content_blocks_json(const std::vector<ContentBlock>& blocks);
// Reads a stored array of content blocks; throws JsonReadError on any other shape.
std::vector<ContentBlock> content_blocks_from_json(const Json& value);
Json token_usage_json(const TokenUsage& usage);
Json chat_stream_event_json(const ChatStreamEvent& event);
// Its compact text, as the value's dump with invalid UTF-8 replaced gives it; a delta is written
// straight, without a value around it.
std::string chat_stream_event_text(const ChatStreamEvent& event);
Json provider_test_result_json(const ProviderTestResult& result);

// The text a provider sends for a tool result: the text itself, or the compact JSON of a JSON
// result (`unserialisable` when that cannot be written).
std::string tool_result_text(const ToolResultContent& content, std::string_view unserialisable = "");

}  // namespace qv::ai
