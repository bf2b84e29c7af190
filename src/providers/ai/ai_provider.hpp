#pragma once
// The one interface of every chat-model client.
//
// Thread-safety: an instance is shared and may serve several calls at once from different
// threads; it changes nothing between calls (the Copilot session cache aside). Every call blocks
// its thread until done.
//
// Streaming: `on_event` runs on the calling thread, one event at a time, in the order the events
// are produced, while the body is read (the body is not read while it runs, so it must not block
// for long). A successful stream ends with exactly one DoneEvent after every other event; a
// failed one throws AppError (AI_005), the events already delivered stand and no DoneEvent
// follows. Providers never produce ErrorEvent. An exception thrown by `on_event` ends the call
// and is passed on unchanged. A fired `cancel` abandons the request (AI_005 "Cancelled").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_records.hpp"

namespace qv {
class CancelSignal;
}

namespace qv::ai {

using ChatEventSink = std::function<void(ChatStreamEvent)>;

class AiProvider {
 public:
  virtual ~AiProvider() = default;

  virtual ChatResponse chat(std::vector<ChatMessage> messages, const std::string& model,
                            std::optional<std::uint32_t> max_tokens) const = 0;
  virtual void chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                           std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                           const CancelSignal* cancel) const = 0;
  // Never throws: every failure is folded into the record.
  virtual ProviderTestResult test_connection() const = 0;
  virtual std::vector<std::string> list_models() const = 0;
  virtual AiProviderType provider_type() const = 0;
  virtual bool supports_tools() const = 0;
  virtual bool works_without_api_key() const = 0;
  virtual void chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                                      std::optional<std::uint32_t> max_tokens,
                                      std::vector<ToolDefinition> tools, ChatEventSink on_event,
                                      const CancelSignal* cancel) const = 0;
};

}  // namespace qv::ai
