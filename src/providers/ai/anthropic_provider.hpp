#pragma once
// The client of the Anthropic Messages API: all three chat operations send content blocks; the
// streamed answer is read as server-sent events from message_start to message_stop.
//
// Thread-safety: immutable once built; any number of calls at once.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_http.hpp"
#include "providers/ai/ai_provider.hpp"
#include "support/json/json_input.hpp"

namespace qv::ai {

inline constexpr const char* kAnthropicRoot = "https://api.anthropic.com";

// The system text (the last system message) and the "messages" array.
struct AnthropicMessages {
  std::optional<std::string> system;
  Json messages = Json::array();
};
AnthropicMessages to_anthropic_messages(const std::vector<ChatMessage>& messages);

// The state of one streamed answer. An "error" event fails the call with AI_005 and the
// service's message; a body that ends before "message_stop" fails too (check `complete`).
class AnthropicStreamParser {
 public:
  // Tool calls past `bounds`, stopped or left open, fail the call with AI_005.
  explicit AnthropicStreamParser(ToolCallBounds bounds = {}) : tally_(bounds) {}
  void parse_event(const Json& event, const ChatEventSink& emit);
  // The JSON text of one "data: " line: a text delta is read quickly, any other event in full;
  // text that is not JSON is skipped.
  void parse_text(std::string_view payload, const ChatEventSink& emit);
  bool complete() const { return stopped_; }

 private:
  struct Pending {
    std::string id;
    std::string name;
    std::string partial_json;
  };
  void merge_usage(const Json& usage);

  std::optional<std::string> message_id_;
  std::optional<TokenUsage> usage_;
  std::map<std::uint64_t, Pending> tool_uses_;
  ToolCallTally tally_;
  std::optional<StopReason> stop_reason_;
  bool stopped_ = false;
  JsonQuickReader quick_{"type", "delta/type", "delta/text"};
};

class AnthropicProvider final : public AiProvider {
 public:
  AnthropicProvider(std::string api_key, std::string base_url, std::shared_ptr<const AiHttpClient> client);

  ChatResponse chat(std::vector<ChatMessage> messages, const std::string& model,
                    std::optional<std::uint32_t> max_tokens) const override;
  void chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                   std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                   const CancelSignal* cancel) const override;
  ProviderTestResult test_connection() const override;
  std::vector<std::string> list_models() const override;
  AiProviderType provider_type() const override { return AiProviderType::Anthropic; }
  bool supports_tools() const override { return true; }
  bool works_without_api_key() const override { return false; }
  void chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                              std::optional<std::uint32_t> max_tokens, std::vector<ToolDefinition> tools,
                              ChatEventSink on_event, const CancelSignal* cancel) const override;

 private:
  HeaderList headers(bool json_body) const;

  std::string api_key_;
  std::string base_url_;
  std::shared_ptr<const AiHttpClient> client_;
};

// The key trimmed of white space; the base URL normalised, or the root.
std::shared_ptr<AnthropicProvider> create_anthropic_provider(const std::string& api_key,
                                                             const std::optional<std::string>& base_url,
                                                             AiHttpSettings settings = {},
                                                             std::string root = kAnthropicRoot);

}  // namespace qv::ai
