#pragma once
// The client of an Ollama server: /api/chat as newline-delimited JSON, tool calls whole in one
// line (ids made up when the server sends none), no authentication.
//
// Thread-safety: immutable once built; any number of calls at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_http.hpp"
#include "providers/ai/ai_provider.hpp"

namespace qv::ai {

inline constexpr const char* kOllamaDefaultUrl = "http://localhost:11434";

Json to_ollama_messages(const std::vector<ChatMessage>& messages);
std::string ollama_body(const std::string& model, Json messages, bool stream, std::optional<std::uint32_t> max_tokens,
                        const std::vector<ToolDefinition>& tools);

// One streamed answer. A line carrying "error" fails the call with AI_005 and its message.
class OllamaStreamParser {
 public:
  OllamaStreamParser() = default;
  // Tool calls past `bounds` fail the call with AI_005.
  explicit OllamaStreamParser(MadeUpCallIds ids, ToolCallBounds bounds = {}) : ids_(std::move(ids)), tally_(bounds) {}
  // False once the final ("done": true) line has been handled.
  bool parse_line(const Json& line, const ChatEventSink& emit);
  void finish(const ChatEventSink& emit);

 private:
  std::optional<TokenUsage> usage_;
  bool saw_tool_call_ = false;
  bool finished_ = false;
  MadeUpCallIds ids_;
  ToolCallTally tally_;
};

class OllamaProvider final : public AiProvider {
 public:
  OllamaProvider(std::string base_url, std::shared_ptr<const AiHttpClient> client);

  ChatResponse chat(std::vector<ChatMessage> messages, const std::string& model,
                    std::optional<std::uint32_t> max_tokens) const override;
  void chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                   std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                   const CancelSignal* cancel) const override;
  ProviderTestResult test_connection() const override;
  std::vector<std::string> list_models() const override;
  AiProviderType provider_type() const override { return AiProviderType::Ollama; }
  bool supports_tools() const override { return true; }
  bool works_without_api_key() const override { return true; }
  void chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                              std::optional<std::uint32_t> max_tokens, std::vector<ToolDefinition> tools,
                              ChatEventSink on_event, const CancelSignal* cancel) const override;

  const std::string& base_url() const { return base_url_; }

 private:
  void stream(std::string body, MadeUpCallIds ids, const ChatEventSink& on_event, const CancelSignal* cancel) const;

  std::string base_url_;
  std::shared_ptr<const AiHttpClient> client_;
};

// The configured base URL normalised, or the local default.
std::shared_ptr<OllamaProvider> create_ollama_provider(const std::optional<std::string>& base_url,
                                                       AiHttpSettings settings = {},
                                                       std::string default_url = kOllamaDefaultUrl);

}  // namespace qv::ai
