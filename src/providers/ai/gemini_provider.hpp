#pragma once
// The client of Google's Gemini API: contents made of parts, the assistant's role as "model",
// function calls whole in one chunk (ids made up when the service sends none).
//
// Thread-safety: immutable once built; any number of calls at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_http.hpp"
#include "providers/ai/ai_provider.hpp"

namespace qv::ai {

inline constexpr const char* kGeminiRoot = "https://generativelanguage.googleapis.com/v1beta";

// The body: "contents", ["systemInstruction"], ["generationConfig"], ["tools"]; `with_blocks`
// sends content blocks as parts.
std::string gemini_body(const std::vector<ChatMessage>& messages, std::optional<std::uint32_t> max_tokens,
                        const std::vector<ToolDefinition>& tools, bool with_blocks);
// A listed name without "models/" when it names a Gemini model; none otherwise.
std::optional<std::string> gemini_model_name(const std::string& name);

// One streamed answer. A chunk carrying "error" fails the call with AI_005 and its message.
class GeminiStreamParser {
 public:
  GeminiStreamParser() = default;
  // Tool calls past `bounds` fail the call with AI_005.
  explicit GeminiStreamParser(MadeUpCallIds ids, ToolCallBounds bounds = {}) : ids_(std::move(ids)), tally_(bounds) {}
  void parse_chunk(const Json& chunk, const ChatEventSink& emit);
  void finish(const ChatEventSink& emit);

 private:
  std::optional<std::string> finish_reason_;
  std::optional<std::string> response_id_;
  std::optional<TokenUsage> usage_;
  MadeUpCallIds ids_;
  ToolCallTally tally_;
  bool saw_tool_call_ = false;
  bool finished_ = false;
};

class GoogleAiProvider final : public AiProvider {
 public:
  GoogleAiProvider(std::string api_key, std::shared_ptr<const AiHttpClient> client, std::string base_url = kGeminiRoot);

  ChatResponse chat(std::vector<ChatMessage> messages, const std::string& model,
                    std::optional<std::uint32_t> max_tokens) const override;
  void chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                   std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                   const CancelSignal* cancel) const override;
  ProviderTestResult test_connection() const override;
  std::vector<std::string> list_models() const override;
  AiProviderType provider_type() const override { return AiProviderType::GoogleAi; }
  bool supports_tools() const override { return true; }
  bool works_without_api_key() const override { return false; }
  void chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                              std::optional<std::uint32_t> max_tokens, std::vector<ToolDefinition> tools,
                              ChatEventSink on_event, const CancelSignal* cancel) const override;

 private:
  // "{base_url}/models/{model, percent-encoded as one segment}{suffix}"
  std::string model_url(const std::string& model, const char* suffix) const;
  void stream(std::string url, std::string body, MadeUpCallIds ids, const ChatEventSink& on_event,
              const CancelSignal* cancel) const;

  std::string api_key_;
  std::shared_ptr<const AiHttpClient> client_;
  std::string base_url_;
};

}  // namespace qv::ai
