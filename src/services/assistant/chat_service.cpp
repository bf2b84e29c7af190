/*
 * Runs one chat request from start to end: it stores the user's message, has the model answer,
 * with or without tools, stores the answer and reports progress as events. chat_stream prepares
 * everything and hands over to finish_chat, which picks run_plain or run_tools. Both give the
 * provider a sink that gathers the reply in a TurnAccumulator and forwards events as they arrive.
 * A failure travels as an AppError, while a cancel counts as a normal end whose partial answer is
 * stored. The user's message is committed before the model is called, so it stays stored when the
 * model fails.
 */
#include "services/assistant/chat_service.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include "domain/connections/host_key_prompt.hpp"
#include "domain/events/events.hpp"
#include "repositories/store/app_database.hpp"
#include "services/assistant/conversations.hpp"
#include "services/settings/settings_service.hpp"
#include "support/errors/errors.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {

namespace {

// What a finished model conversation leaves: an error, or the answer.
struct LoopOutcome {
  // When set, finish_chat throws it and stores no answer. A cancel leaves it empty and sets
  // stop_reason instead.
  std::optional<AppError> error;
  // In tool mode the text of all turns joined without a separator; it becomes the reply's content.
  std::string final_text;
  std::vector<ai::ContentBlock> blocks;  // tool mode: every block the loop added
  std::optional<ai::TokenUsage> usage;
  std::optional<ai::StopReason> stop_reason;
};

// State of a single model call, written by the sink and read once the call has returned, both
// under the mutex. run_tools makes a fresh one for each turn, so the text and argument caps start
// again from zero every time.
struct TurnAccumulator {
  std::mutex mutex;
  std::string text;
  std::vector<ai::ToolUse> tool_calls;
  std::map<std::string, std::uint64_t> tool_input_bytes;  // by call id
  std::optional<ai::TokenUsage> usage;
  std::optional<ai::StopReason> stop_reason;
};

// What one model reply may hold before the chat stops it.
struct ReplyCaps {
  std::uint64_t text_bytes = kDefaultMaxReplyTextBytes;
  std::uint64_t tool_input_bytes = kDefaultMaxToolInputBytes;
  ai::ToolCallBounds tool_calls;  // enforced by the provider while it reads
  std::chrono::milliseconds reply_timeout = ai::kDefaultReplyTimeout;  // "ai.reply_timeout_ms"
};

// Reads the settings anew for each chat, so a change takes effect with the next one. A result of 0
// leaves the default in place, which means a cap can't be switched off by setting it to 0.
ReplyCaps reply_caps(AppDatabase& db) {
  ReplyCaps caps;
  if (std::uint64_t v = byte_bound_setting(db, "ai.max_reply_text_bytes")) caps.text_bytes = v;
  if (std::uint64_t v = byte_bound_setting(db, "ai.max_tool_input_bytes")) caps.tool_input_bytes = v;
  if (std::uint64_t v = byte_bound_setting(db, "ai.max_reply_tool_calls")) caps.tool_calls.max_calls = v;
  if (std::uint64_t v = byte_bound_setting(db, "ai.max_reply_tool_input_bytes")) caps.tool_calls.max_input_bytes = v;
  if (std::uint64_t v = byte_bound_setting(db, "ai.reply_timeout_ms")) {
    // The limit of 2^40 ms, about 34 years, keeps a huge unsigned setting from turning negative in
    // the signed millisecond count.
    caps.reply_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(v, std::uint64_t{1} << 40));
  }
  return caps;
}

// Sends events to the listener of one stream. A missing emitter or a failing send is ignored,
// because the answer must still be finished and stored when nobody listens.
class StreamForwarder {
 public:
  StreamForwarder(std::shared_ptr<EventEmitter> events, std::string name)
      : events_(std::move(events)), name_(std::move(name)) {}
  void emit(const ai::ChatStreamEvent& event) const {
    // The provider's own done is dropped: finish_chat sends one later that carries the stored
    // message's id and, in tool mode, the usage of all turns. Letting this one through would close
    // the stream after the first turn.
    if (std::holds_alternative<ai::DoneEvent>(event) || !events_) return;
    try {
      events_->emit_text("", name_, ai::chat_stream_event_text(event));
    } catch (...) {
      // The listener is gone: there is no one left to tell, and the chat goes on.
    }
  }
  void emit_json(const Json& payload) const {
    if (!events_) return;
    try {
      events_->emit_json(name_, payload);
    } catch (...) {
      // The listener is gone: there is no one left to tell, and the chat goes on.
    }
  }

 private:
  std::shared_ptr<EventEmitter> events_;
  std::string name_;
};

// Records what a model call produces and forwards the rest: delta text (forwarded too), completed
// tool calls when `calls` (forwarded too), the usage and stop reason of done (never forwarded).
// Past a cap, or once cancelled, it throws, which ends the call: nothing more is read or kept.
ai::ChatEventSink turn_sink(TurnAccumulator& acc, const StreamForwarder& forward, bool calls, const ReplyCaps& caps,
                            const CancelSignal& cancel) {
  // The accumulator, forwarder and cancel signal are captured by reference and must outlive the
  // sink; the caps are copied. Each branch frees the mutex before the event is forwarded, so a
  // slow listener doesn't hold it.
  return [&acc, &forward, calls, caps, &cancel](ai::ChatStreamEvent event) {
    if (cancel.fired()) throw make_app_error(ErrorCode::AI_005, "Cancelled");
    if (auto* d = std::get_if<ai::DeltaEvent>(&event)) {
      std::lock_guard lock(acc.mutex);
      // Compares with the room left instead of adding sizes, and the min keeps the subtraction
      // from wrapping below zero. With a cap of 10 and 8 bytes held, a piece of 2 still fits and a
      // piece of 3 throws before anything is added.
      if (d->content.size() > caps.text_bytes - std::min<std::uint64_t>(acc.text.size(), caps.text_bytes)) {
        throw make_app_error(ErrorCode::AI_005,
                             "The reply was stopped: its text passed " + std::to_string(caps.text_bytes) +
                                 " bytes (setting ai.max_reply_text_bytes)");
      }
      acc.text += d->content;
    } else if (auto* in = std::get_if<ai::ToolUseInputDeltaEvent>(&event)) {
      std::lock_guard lock(acc.mutex);
      // The first piece for an id creates its count at 0. Calls whose pieces arrive interleaved
      // are therefore measured apart, each against the full cap.
      std::uint64_t& seen = acc.tool_input_bytes[in->id];
      if (in->partial_json.size() > caps.tool_input_bytes - std::min(seen, caps.tool_input_bytes)) {
        throw make_app_error(ErrorCode::AI_005,
                             "The reply was stopped: the arguments of a tool call passed " +
                                 std::to_string(caps.tool_input_bytes) + " bytes (setting ai.max_tool_input_bytes)");
      }
      seen += in->partial_json.size();
    } else if (auto* c = std::get_if<ai::ToolUseCompleteEvent>(&event); c != nullptr && calls) {
      std::lock_guard lock(acc.mutex);
      acc.tool_calls.push_back(ai::ToolUse{c->id, c->name, c->input});
    } else if (auto* done = std::get_if<ai::DoneEvent>(&event)) {
      std::lock_guard lock(acc.mutex);
      acc.usage = done->usage;
      acc.stop_reason = done->stop_reason;
      return;
    }
    forward.emit(event);
  };
}

// Text comes before the calls, and the calls keep the order in which they completed. A reply with
// neither gives an empty list.
std::vector<ai::ContentBlock> turn_blocks(const std::string& text, const std::vector<ai::ToolUse>& calls) {
  std::vector<ai::ContentBlock> blocks;
  if (!text.empty()) blocks.push_back(ai::ContentBlock::of_text(text));
  for (const auto& c : calls) blocks.push_back(ai::ContentBlock::of_tool_use(c));
  return blocks;
}

// Goes through a ChatMessage so that a live turn takes the same conversion as other messages. The
// ids and time stay blank because this message exists only in the transcript.
ai::ChatMessage assistant_turn(std::vector<ai::ContentBlock> blocks) {
  ChatMessage m = message_from_blocks("", "", MessageRole::Assistant, std::move(blocks), UtcTime{});
  return to_model_message(m);
}

// The model conversation without tools.
LoopOutcome run_plain(const ai::AiProvider& provider, const ChatRequest& request, std::vector<ai::ChatMessage> transcript,
                      const StreamForwarder& forward, const ReplyCaps& caps, const CancelSignal& cancel) {
  TurnAccumulator acc;
  LoopOutcome out;
  const ai::ChatEventSink sink = turn_sink(acc, forward, false, caps, cancel);
  std::optional<AppError> failure;
  try {
    provider.chat_stream(std::move(transcript), request.model, request.max_tokens, sink, &cancel);
  } catch (const AppError& e) {
    // Kept rather than thrown on, because the sink itself throws AI_005 on a cancel and only the
    // check below can tell that from a real failure.
    failure = e;
  }
  std::lock_guard lock(acc.mutex);
  out.final_text = acc.text;
  out.usage = acc.usage;
  // A cancel seen after the call wins over whatever the call ended with.
  if (cancel.fired()) {
    // If "Hel" had arrived before the cancel, the outcome is "Hel" without an error, and
    // finish_chat stores it as the answer.
    out.stop_reason = ai::StopReason::Cancelled;
    return out;
  }
  if (failure) {
    out.error = std::move(failure);
    return out;
  }
  out.stop_reason = acc.stop_reason;
  return out;
}

// The agent loop: at most kMaxToolTurns model turns, each followed by its tool runs.
LoopOutcome run_tools(const ai::AiProvider& provider, const ChatRequest& request, std::vector<ai::ChatMessage> transcript,
                      const ChatToolSet& tools, const StreamForwarder& forward, const ReplyCaps& caps,
                      const CancelSignal& cancel) {
  LoopOutcome out;
  const std::vector<ai::ToolDefinition> definitions = tools.definitions();
  // Marks where this chat's own turns begin. Blocks before it come from the history and are
  // already stored, so collecting them would store them twice.
  const std::size_t initial_count = transcript.size();
  // Flattens the added turns, tool results included, into one list that is stored as a single
  // assistant message. build_transcript cuts it into separate messages again for the next request.
  // It runs only on the paths that end without an error.
  auto collect_blocks = [&] {
    for (std::size_t i = initial_count; i < transcript.size(); ++i) {
      if (!transcript[i].content_blocks) continue;
      for (const auto& b : *transcript[i].content_blocks) out.blocks.push_back(b);
    }
  };
  int iterations = 0;
  while (true) {
    // Catches a cancel that came while the tools were running. The finished turns are already in
    // the transcript, so there is only their collection left to do.
    if (cancel.fired()) {
      out.stop_reason = ai::StopReason::Cancelled;
      collect_blocks();
      return out;
    }
    // The counter rises before the test, so exactly kMaxToolTurns model calls are possible, and
    // the next pass fails without making another.
    if (++iterations > kMaxToolTurns) {
      out.error = make_app_error(ErrorCode::AI_005, "Agentic loop exceeded " + std::to_string(kMaxToolTurns) +
                                                        " iterations without converging.");
      return out;
    }
    TurnAccumulator acc;
    const ai::ChatEventSink sink = turn_sink(acc, forward, true, caps, cancel);
    std::optional<AppError> failure;
    try {
      // chat_stream chooses tool mode only for a provider that supports it; this check turns a
      // broken precondition into an ordinary error.
      if (!provider.supports_tools()) {
        throw make_app_error(ErrorCode::AI_009, "Provider " + std::string(ai::provider_type_text(provider.provider_type())) +
                                                    " does not support tool-calling. Caller should have gated on "
                                                    "`supports_tools()`.");
      }
      provider.chat_stream_with_tools(transcript, request.model, request.max_tokens, definitions, sink, &cancel);
    } catch (const AppError& e) {
      failure = e;
    }
    std::lock_guard lock(acc.mutex);
    if (cancel.fired()) {
      out.final_text += acc.text;
      out.usage = merge_usage(out.usage, acc.usage);
      std::vector<ai::ContentBlock> blocks = turn_blocks(acc.text, acc.tool_calls);
      // A cancelled turn may end with tool calls that never ran. They are kept without results,
      // and repair_orphan_tool_calls supplies error results when the history is next loaded.
      if (!blocks.empty()) transcript.push_back(assistant_turn(std::move(blocks)));
      out.stop_reason = ai::StopReason::Cancelled;
      collect_blocks();
      return out;
    }
    if (failure) {
      out.error = std::move(failure);
      return out;
    }
    out.final_text += acc.text;
    // Adds up over the turns: 100 prompt and 20 completion tokens, then 150 and 30, give 250, 50
    // and a total of 300.
    out.usage = merge_usage(out.usage, acc.usage);
    // Must come before the dispatch, because the results have to follow the assistant turn whose
    // calls they answer.
    transcript.push_back(assistant_turn(turn_blocks(acc.text, acc.tool_calls)));
    // Tools run only when the model stopped for them. With any other stop reason, or none, the
    // loop ends, even if calls were gathered.
    if (acc.stop_reason == ai::StopReason::ToolUse) {
      if (acc.tool_calls.empty()) {
        out.error = make_app_error(ErrorCode::AI_005, "Provider reported stop_reason=tool_use with no tool blocks.");
        return out;
      }
      dispatch_tool_calls(acc.tool_calls, tools, transcript);
      continue;
    }
    out.stop_reason = acc.stop_reason;
    collect_blocks();
    return out;
  }
}

}  // namespace

// Runs the calls one after another and appends a single user message with one result per call, in
// call order. tool_use_id links each result to its call.
void dispatch_tool_calls(const std::vector<ai::ToolUse>& calls, const ChatToolSet& tools,
                         std::vector<ai::ChatMessage>& transcript) {
  std::vector<ai::ContentBlock> results;
  results.reserve(calls.size());
  for (const auto& call : calls) {
    ai::ToolResult r;
    r.tool_use_id = call.id;
    if (std::optional<ToolCallOutput> output = tools.run(call.name, call.input)) {
      r.content = std::move(output->content);
      r.is_error = output->is_error;
    } else {
      std::string names;
      for (const auto& d : tools.definitions()) names += (names.empty() ? "" : ", ") + d.name;
      // An unknown name becomes an error result rather than an exception, so the chat goes on and
      // the model can choose again. With tools a and b, a call to x yields "Unknown tool 'x'.
      // Available: a, b."
      r.content.text = "Unknown tool '" + call.name + "'. Available: " + names + ".";
      r.is_error = true;
    }
    results.push_back(ai::ContentBlock::of_tool_result(std::move(r)));
  }
  transcript.push_back(to_model_message(message_from_blocks("", "", MessageRole::User, std::move(results), UtcTime{})));
}

namespace {

// The model conversation, the stored answer and its done event (`closed` is set just before it
// goes out).
ChatResponse finish_chat(AppDatabase& db, const ai::AiProvider& provider, const ChatRequest& request,
                         std::vector<ai::ChatMessage> transcript, const std::optional<ChatToolMode>& tool_mode,
                         const StreamForwarder& forward, const ReplyCaps& caps, const CancelSignal& cancel,
                         const std::string& conversation_id, bool is_new, const std::string& title, bool& closed) {
  // 9, 10.
  LoopOutcome outcome = tool_mode && tool_mode->tools
                            ? run_tools(provider, request, std::move(transcript), *tool_mode->tools, forward, caps, cancel)
                            : run_plain(provider, request, std::move(transcript), forward, caps, cancel);

  // 11.
  if (outcome.error) throw *outcome.error;
  ChatMessage answer;
  // Plain mode, and a tool run that ended without blocks, store the text as content instead.
  if (!outcome.blocks.empty()) {
    answer = message_from_blocks(new_uuid_v4(), conversation_id, MessageRole::Assistant, std::move(outcome.blocks),
                                 utc_now());
  } else {
    answer.id = new_uuid_v4();
    answer.conversation_id = conversation_id;
    answer.role = MessageRole::Assistant;
    answer.content = outcome.final_text;
    answer.created_at = utc_now();
  }
  // The message and the conversation's updates are committed together, so a failure leaves neither
  // behind and the chat closes with an error event.
  db.transaction([&](SqliteConnection& c) {
    insert_message(c, answer);
    touch_conversation(c, conversation_id);
    if (is_new) set_conversation_title(c, conversation_id, title);
  });

  ChatResponse reply{conversation_id, answer.id, std::move(outcome.final_text), request.model, outcome.usage};
  ai::DoneEvent done{answer.id, outcome.usage, outcome.stop_reason};
  Json event = ai::chat_stream_event_json(done);
  // Set after the event is built but before it is sent. A failure while building still leads to an
  // error event, while nothing later can add a second closing one.
  closed = true;
  forward.emit_json(event);
  return reply;
}

}  // namespace

// Both events and tools may be null: the chat then runs without sending events, or in plain mode.
AssistantService::AssistantService(ProviderConfigService configs, std::shared_ptr<EventEmitter> events,
                                   std::shared_ptr<ChatToolSource> tools)
    : configs_(std::move(configs)), events_(std::move(events)), tools_(std::move(tools)) {}

ChatResponse AssistantService::chat_stream(const ChatRequest& request) {
  // 1. Registration, removed (only this chat's token) however the chat ends.
  auto registration = streams_.register_stream(request.stream_id);
  // Refers to the token held by the registration, which is declared first and so is destroyed
  // last, after everything that uses the signal.
  const CancelSignal& cancel = registration->token();
  AppDatabase& db = *configs_.db;

  // 2. The provider.
  const AiProviderConfig config = configs_.config_for_chat(request.provider_type, request.provider_config_id);
  const AiProviderConfig plain = decrypt_provider_config(configs_.cipher.get(), config);
  const ReplyCaps caps = reply_caps(db);
  std::shared_ptr<const ai::AiProvider> provider = create_ai_provider(plain, configs_.endpoints, caps.tool_calls, caps.reply_timeout);

  // 3. The conversation and the user message.
  const bool is_new = !request.conversation_id;
  const std::string conversation_id = is_new ? new_uuid_v4() : *request.conversation_id;
  if (!is_new) {
    std::optional<Conversation> stored =
        db.with_connection([&](SqliteConnection& c) { return find_conversation(c, conversation_id); });
    if (stored) {
      // A conflict needs a value on both sides: a conversation stored without a connection accepts
      // any. The check comes before the first write, so a refused request leaves nothing stored.
      if (stored->connection_id && request.connection_id && *stored->connection_id != *request.connection_id) {
        throw make_app_error(ErrorCode::AI_010, "Conversation '" + conversation_id + "' is scoped to connection '" +
                                                    *stored->connection_id +
                                                    "'. Start a new conversation to chat with connection '" +
                                                    *request.connection_id + "'.");
      }
      if (stored->database && request.database && *stored->database != *request.database) {
        throw make_app_error(ErrorCode::AI_010, "Conversation '" + conversation_id + "' is scoped to database '" +
                                                    *stored->database +
                                                    "'. Start a new conversation to chat with database '" +
                                                    *request.database + "'.");
      }
    }
  }
  const std::string title = conversation_title(request.message);
  {
    ChatMessage user;
    user.id = new_uuid_v4();
    user.conversation_id = conversation_id;
    user.role = MessageRole::User;
    user.content = request.message;
    user.created_at = utc_now();
    // For a new conversation both rows are written in one transaction, so no conversation remains
    // without its first message. The model gets this message through the history loaded below,
    // which is why the commit has to come first.
    db.transaction([&](SqliteConnection& c) {
      if (is_new) {
        Conversation conv;
        conv.id = conversation_id;
        conv.provider_type = request.provider_type;
        conv.model = request.model;
        conv.title = title;
        conv.connection_id = request.connection_id;
        conv.database = request.database;
        conv.created_at = conv.updated_at = user.created_at;
        insert_conversation(c, conv);
      }
      insert_message(c, user);
    });
  }

  // 4. History, repaired in memory.
  std::vector<ChatMessage> history = repair_orphan_tool_calls(load_messages(db, conversation_id));

  // 5, 6. Mode and engine.
  std::optional<ChatToolMode> tool_mode;
  if (request.connection_id && provider->supports_tools() && tools_) {
    std::optional<std::string> database;
    // A blank name counts as no database when the tools are opened.
    if (request.database && !is_white_space_only(*request.database)) database = request.database;
    tool_mode = tools_->open(*request.connection_id, database);
  }

  // 7, 8. Prompt and transcript; events may go out from here on.
  const std::string prompt = tool_mode ? build_tool_prompt(request, tool_mode->engine, tool_mode->family)
                                       : build_plain_prompt(request);
  std::vector<ai::ChatMessage> transcript = build_transcript(prompt, history);
  const StreamForwarder forward(events_, "assistant://stream/" + request.stream_id);

  // From the first model call on, every end of the chat sends exactly one closing event: done
  // once the answer is stored, else error (an internal failure included).
  bool closed = false;
  // Does nothing once a closing event is out, and lets no exception escape, so the original error
  // is the one that reaches the caller.
  auto close_with_error = [&](const AppError& error) {
    if (closed) return;
    closed = true;
    try {
      Json event = Json::object();
      event["type"] = "error";
      event["message"] = format_app_error(error);
      forward.emit_json(event);
    } catch (...) {
      // The error event could not be built or sent: the call's own answer still carries it.
    }
  };
  try {
    return finish_chat(db, *provider, request, std::move(transcript), tool_mode, forward, caps, cancel, conversation_id,
                       is_new, title, closed);
  } catch (const AppError& e) {
    close_with_error(e);
    throw;
  } catch (const std::exception& e) {
    // Gives other exceptions an error code, so the listener and the caller see the same SYS_010
    // error. An AppError passes on unchanged.
    const AppError error = make_app_error(ErrorCode::SYS_010, std::string("Internal error: ") + e.what());
    close_with_error(error);
    throw error;
  }
}

}  // namespace qv::assistant
