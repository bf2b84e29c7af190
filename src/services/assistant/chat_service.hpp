#pragma once
// The assistant service: the chat with its agent loop, streamed to the window on
// "assistant://stream/{stream_id}", the stream registry, the provider configurations and the
// conversations.
//
// Threads: a chat blocks its command worker from start to end; the model call runs under the
// chat's cancel signal, which assistant_streams_cancel fires from another worker. The store lock
// is taken per step, never across a model call or a tool run.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_records.hpp"
#include "services/assistant/chat_parts.hpp"
#include "services/assistant/chat_records.hpp"
#include "services/assistant/provider_configs.hpp"

namespace qv {
class EventEmitter;
}

namespace qv::assistant {

struct ToolCallOutput {
  ai::ToolResultContent content;
  bool is_error = false;
};

// The database tools of one chat's connection.
class ChatToolSet {
 public:
  virtual ~ChatToolSet() = default;
  // In byte-wise name order.
  virtual std::vector<ai::ToolDefinition> definitions() const = 0;
  // None when no tool has that exact name. Failures come back as error outputs.
  virtual std::optional<ToolCallOutput> run(const std::string& name, const Json& input) const = 0;
};

struct ChatToolMode {
  std::optional<std::string> engine;  // the engine's display name
  ToolFamilyHint family = ToolFamilyHint::None;
  std::shared_ptr<const ChatToolSet> tools;
};

// Opens tool mode on a connection: the engine (errors end the chat), the tools of its family and
// their context on the database (the request's when not blank, else the connection's default).
class ChatToolSource {
 public:
  virtual ~ChatToolSource() = default;
  virtual ChatToolMode open(const std::string& connection_id, const std::optional<std::string>& database) = 0;
};

inline constexpr int kMaxToolTurns = 8;

class AssistantService {
 public:
  AssistantService(ProviderConfigService configs, std::shared_ptr<EventEmitter> events,
                   std::shared_ptr<ChatToolSource> tools);

  ChatResponse chat_stream(const ChatRequest& request);
  bool cancel_stream(const std::string& stream_id) { return streams_.cancel(stream_id); }

  const ProviderConfigService& configs() const { return configs_; }
  StreamRegistry& streams() { return streams_; }
  void set_tool_source(std::shared_ptr<ChatToolSource> tools) { tools_ = std::move(tools); }

 private:
  ProviderConfigService configs_;
  std::shared_ptr<EventEmitter> events_;
  std::shared_ptr<ChatToolSource> tools_;
  StreamRegistry streams_;
};

// Runs a turn's tool calls one after another and appends one user message with their results.
void dispatch_tool_calls(const std::vector<ai::ToolUse>& calls, const ChatToolSet& tools,
                         std::vector<ai::ChatMessage>& transcript);

}  // namespace qv::assistant
