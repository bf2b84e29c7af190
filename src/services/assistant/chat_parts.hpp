#pragma once
// The small parts of a chat: system prompts, history repair, titles, the transcript sent to the
// model, the stream registry and the usage merge.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/ai/ai_records.hpp"
#include "runtime/cancel_signal.hpp"
#include "services/assistant/assistant_messages.hpp"
#include "services/assistant/chat_records.hpp"

namespace qv::assistant {

enum class ToolFamilyHint : std::uint8_t { Sql, Document, KeyValue, None };

// Plain mode: the base text and the request's schema context. Tool mode: the workflow prompt
// naming the engine ("connected" without one). The request's own prompt is appended when not
// blank.
std::string build_plain_prompt(const ChatRequest& request);
std::string build_tool_prompt(const ChatRequest& request, const std::optional<std::string>& engine,
                              ToolFamilyHint family);

// Gives every tool call without a result anywhere in the history an error result, in a user
// message placed right after the assistant message. Nothing is stored.
std::vector<ChatMessage> repair_orphan_tool_calls(std::vector<ChatMessage> messages);

// Trimmed; at most 50 bytes, then "..." (never splitting a character).
std::string conversation_title(std::string_view text);

// A system message with the prompt, then the history; an assistant message with blocks is cut
// into runs (tool results as user messages, the rest as assistant messages).
std::vector<ai::ChatMessage> build_transcript(const std::string& system_prompt, const std::vector<ChatMessage>& history);

// One present: that one; both: summed counts, total = prompt + completion.
std::optional<ai::TokenUsage> merge_usage(const std::optional<ai::TokenUsage>& a, const std::optional<ai::TokenUsage>& b);

// Running chats by stream id. A stream id names every chat registered under it; cancelling it
// cancels each; a chat that ends removes only its own token.
class StreamRegistry {
 public:
  class Registration {
   public:
    Registration(StreamRegistry* registry, std::string id, CancelSignalPtr token)
        : registry_(registry), id_(std::move(id)), token_(std::move(token)) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    const CancelSignal& token() const { return *token_; }

   private:
    StreamRegistry* registry_;
    std::string id_;
    CancelSignalPtr token_;
  };

  std::unique_ptr<Registration> register_stream(const std::string& stream_id);
  // True when at least one chat is registered under the id; each is cancelled.
  bool cancel(const std::string& stream_id);
  // Cancels every registered chat (the program's exit).
  void cancel_all();
  std::size_t size() const;

 private:
  void remove(const std::string& stream_id, const CancelSignal* token);
  mutable std::mutex mutex_;
  std::multimap<std::string, CancelSignalPtr> entries_;
};

}  // namespace qv::assistant
