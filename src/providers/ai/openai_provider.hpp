#pragma once
// The client of the OpenAI chat-completions protocol: OpenAI itself, OpenRouter, DeepSeek and
// custom endpoints. Its streaming reader, message conversion and bodies also serve Copilot.
//
// Thread-safety: immutable once built; any number of calls at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "providers/ai/ai_http.hpp"
#include "providers/ai/ai_provider.hpp"
#include "support/json/json_input.hpp"

namespace qv::ai {

inline constexpr const char* kOpenAiRoot = "https://api.openai.com/v1";
inline constexpr const char* kOpenRouterRoot = "https://openrouter.ai/api/v1";
inline constexpr const char* kDeepSeekRoot = "https://api.deepseek.com/v1";

// Tool results as "tool" messages, assistant tool calls as "tool_calls".
Json to_openai_messages(const std::vector<ChatMessage>& messages);
// "model", "messages", ["stream": true], ["max_tokens"], ["tools"]; compact text.
std::string openai_body(const std::string& model, Json messages, bool stream,
                        std::optional<std::uint32_t> max_tokens, const std::vector<ToolDefinition>& tools);

// The state of one streamed answer: tool calls assembled by index (each fragment finds its call
// by index in constant time), the first id, the last usage and stop reason. A chunk carrying an
// error fails the call with AI_005 and the service's message, and so do tool calls past `bounds`.
class OpenAiStreamParser {
 public:
  explicit OpenAiStreamParser(ToolCallBounds bounds = {}) : tally_(bounds) {}
  void parse_chunk(const Json& chunk, const ChatEventSink& emit);
  // The JSON text of one "data: " line: a chunk of text alone is read quickly, any other chunk
  // in full; text that is not JSON is skipped.
  void parse_text(std::string_view payload, const ChatEventSink& emit);
  // The closing events (completed tool calls by index, then done), once.
  void finish(const ChatEventSink& emit);

 private:
  bool parse_text_chunk(const ChatEventSink& emit);
  void set_finish_reason(std::string_view reason);

  struct Pending {
    std::string id;
    std::string name;
    std::string arguments;
    std::uint32_t index = 0;
    bool started = false;
  };
  std::vector<Pending> pending_;
  std::unordered_map<std::uint32_t, std::size_t> by_index_;  // index -> position in pending_
  ToolCallTally tally_;
  std::optional<std::string> response_id_;
  std::optional<TokenUsage> usage_;
  std::optional<StopReason> stop_reason_;
  bool finished_ = false;
  JsonQuickReader quick_{"error", "id", "usage", "choices/0/delta/content", "choices/0/delta/tool_calls",
                         "choices/0/finish_reason"};
};

// POSTs `body` and turns the SSE answer into events until "[DONE]" or the body's end. Headers:
// Authorization, Content-Type, then `extra` in order. `on_refused` sees the status of a refused
// answer before the AI_005 failure.
void stream_openai_sse(const AiHttpClient& client, const std::string& url, const std::string& authorization,
                       const HeaderList& extra, std::string body, const ChatEventSink& on_event,
                       const CancelSignal* cancel, const std::function<void(long)>& on_refused = {});

// A chat-completions answer: the first choice's text and, when "usage" is there, the counts.
ChatResponse openai_chat_answer(const Json& answer, const std::string& model);
// "{usage}" read as counts (a non-object gives zeros).
TokenUsage openai_usage(const Json& usage);

class OpenAiProvider final : public AiProvider {
 public:
  // `default_root` is what counts as the public OpenAI root for works_without_api_key.
  OpenAiProvider(std::string api_key, std::string base_url, std::string models_path,
                 std::shared_ptr<const AiHttpClient> client, AiProviderType type,
                 std::string default_root = kOpenAiRoot);

  ChatResponse chat(std::vector<ChatMessage> messages, const std::string& model,
                    std::optional<std::uint32_t> max_tokens) const override;
  void chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                   std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                   const CancelSignal* cancel) const override;
  ProviderTestResult test_connection() const override;
  std::vector<std::string> list_models() const override;
  AiProviderType provider_type() const override { return type_; }
  bool supports_tools() const override { return true; }
  bool works_without_api_key() const override;
  void chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                              std::optional<std::uint32_t> max_tokens, std::vector<ToolDefinition> tools,
                              ChatEventSink on_event, const CancelSignal* cancel) const override;

  const std::string& base_url() const { return base_url_; }
  const std::string& models_path() const { return models_path_; }

 private:
  std::string api_key_;
  std::string base_url_;
  std::string models_path_;
  std::shared_ptr<const AiHttpClient> client_;
  AiProviderType type_;
  std::string default_root_;
};

// The instances of the four configuration kinds (the fixed roots are parameters for tests). A
// base URL is used as given (the caller trims it); none means the root.
std::shared_ptr<OpenAiProvider> create_openai_provider(std::string api_key, std::optional<std::string> base_url,
                                                       AiHttpSettings settings = {},
                                                       std::string openai_root = kOpenAiRoot);
std::shared_ptr<OpenAiProvider> create_openrouter_provider(std::string api_key, AiHttpSettings settings = {},
                                                           std::string root = kOpenRouterRoot);
std::shared_ptr<OpenAiProvider> create_deepseek_provider(std::string api_key, AiHttpSettings settings = {},
                                                         std::string root = kDeepSeekRoot);
// Custom headers become the client's default headers; invalid pairs are skipped.
std::shared_ptr<OpenAiProvider> create_custom_provider(std::string api_key, std::optional<std::string> base_url,
                                                       HeaderList custom_headers, AiHttpSettings settings = {},
                                                       std::string openai_root = kOpenAiRoot);

}  // namespace qv::ai
