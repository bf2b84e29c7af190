/*
 * Speaks Ollama's native chat API, turning conversations into its message format and its
 * line-by-line JSON answers into chat events. Plain calls flatten the messages with
 * to_plain_messages, tool-aware ones keep calls and results through to_ollama_messages, and
 * ollama_body wraps either. Both streaming calls run through stream, where an OllamaStreamParser
 * handles one JSON object per line and stops the reading at the line marked done. The stream also
 * calls finish after the last line, so an answer cut short without that mark is still closed.
 */
#include "providers/ai/ollama_provider.hpp"

#include <map>

#include "support/json/json_input.hpp"
#include "support/strict_json.hpp"

namespace qv::ai {

namespace {

TokenUsage ollama_usage(const Json& answer) {
  TokenUsage u;
  u.prompt_tokens = json_count(answer, "prompt_eval_count");
  u.completion_tokens = json_count(answer, "eval_count");
  // The total is summed here, not read from the answer: 26 prompt and 298 completion tokens give
  // 324.
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  return u;
}

}  // namespace

// One message can become several, because Ollama takes each tool result as a message of its own
// with the role tool. Order is kept between messages, while inside a user message the results come
// first.
Json to_ollama_messages(const std::vector<ChatMessage>& messages) {
  const auto tool_names = tool_names_by_id(messages);
  Json out = Json::array();
  for (const auto& m : messages) {
    if (!m.content_blocks) {
      out.push_back(Json{{"role", m.role}, {"content", m.content}});
      continue;
    }
    const auto& blocks = *m.content_blocks;
    if (m.role == "user") {
      // Results go out ahead of the user's text so that they directly follow the assistant message
      // that made the calls. A user message with two results and a text becomes three messages:
      // tool, tool, user.
      for (const auto& b : blocks) {
        if (b.kind != ContentBlock::Kind::ToolResult) continue;
        Json msg{{"role", "tool"}, {"content", tool_result_text(b.tool_result.content)}};
        if (!b.tool_result.tool_use_id.empty()) msg["tool_call_id"] = b.tool_result.tool_use_id;
        auto it = tool_names.find(b.tool_result.tool_use_id);
        // The name is set only if the conversation holds the call with this id; otherwise the
        // result goes without one.
        if (it != tool_names.end()) msg["name"] = it->second;
        out.push_back(std::move(msg));
      }
      bool any_text = false;
      std::string text = joined_text_blocks(blocks, &any_text);
      // A message made of results alone adds no empty user turn.
      if (any_text) out.push_back(Json{{"role", "user"}, {"content", std::move(text)}});
    } else if (m.role == "assistant") {
      // The assistant message is sent even when it has no text, since it has to carry the calls
      // that the following tool messages answer.
      Json msg{{"role", "assistant"}, {"content", joined_text_blocks(blocks)}};
      Json calls = Json::array();
      for (const auto& b : blocks) {
        if (b.kind != ContentBlock::Kind::ToolUse) continue;
        // The arguments stay a JSON value. Ollama expects an object here, not the string of
        // encoded JSON that the chat-completions protocol uses.
        calls.push_back(Json{{"function", Json{{"name", b.tool_use.name}, {"arguments", b.tool_use.input}}}});
      }
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
    } else {
      // For other roles, such as system, the plain content stands for the message and its blocks
      // are not looked at.
      out.push_back(Json{{"role", m.role}, {"content", m.content}});
    }
  }
  return out;
}

std::string ollama_body(const std::string& model, Json messages, bool stream, std::optional<std::uint32_t> max_tokens,
                        const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  // Written even when false, because Ollama streams if the field is absent and chat expects one
  // whole JSON answer.
  body["stream"] = stream;
  if (max_tokens) body["options"] = Json{{"num_predict", *max_tokens}};
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      list.push_back(Json{{"type", "function"},
                          {"function", Json{{"name", t.name}, {"description", t.description},
                                            {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(list);
  }
  return strict::dump_compact(body);
}

// Returns whether to go on reading: false only after the line whose done is the boolean true.
// Lines that are not objects are ignored.
bool OllamaStreamParser::parse_line(const Json& line, const ChatEventSink& emit) {
  if (!line.is_object()) return true;
  fail_on_stream_error(line);
  const Json* done = json_member(line, "done");
  const bool last = done != nullptr && done->is_boolean() && done->get<bool>();
  if (last) {
    TokenUsage u = ollama_usage(line);
    // The counts come from the closing line. If both are zero, usage stays empty, so the DoneEvent
    // reports no usage rather than a false zero.
    if (u.prompt_tokens != 0 || u.completion_tokens != 0) usage_ = u;
  }
  if (const Json* message = json_member(line, "message"); message != nullptr && message->is_object()) {
    if (const std::string* content = json_text(*message, "content"); content != nullptr && !content->empty()) {
      emit(DeltaEvent{*content});
    }
    const Json* calls = json_member(*message, "tool_calls");
    if (calls != nullptr && calls->is_array()) {
      // All ids given in this line are reserved before the next loop makes up any, so a made-up id
      // can't clash with one that a later call brings.
      for (const Json& call : *calls) {
        if (const std::string* given = json_text(call, "id")) ids_.reserve(*given);
      }
      for (const Json& call : *calls) {
        const Json* fn = json_member(call, "function");
        const std::string* name = fn != nullptr && fn->is_object() ? json_text(*fn, "name") : nullptr;
        // A call without a function name can't be run; it is skipped before the tally opens and so
        // doesn't count towards the bounds.
        if (name == nullptr || name->empty()) continue;
        // The bounds are applied before any event of this call goes out, so a call that breaks
        // them is never partly announced.
        tally_.open();
        const Json* args = json_member(*fn, "arguments");
        Json input = args != nullptr ? *args : Json::object();
        // Serialized before input is moved away below. Missing arguments become an empty object,
        // for which no delta is sent.
        const std::string text = compact_json(input, "{}");
        tally_.add(text.size());
        const std::string id = ids_.take(json_text(call, "id"));
        saw_tool_call_ = true;
        emit(ToolUseStartEvent{id, *name});
        if (!text.empty() && text != "{}") emit(ToolUseInputDeltaEvent{id, text});
        emit(ToolUseCompleteEvent{id, *name, std::move(input)});
      }
    }
  }
  // Comes after the message was handled, because the closing line may itself carry text or calls,
  // and these must precede the DoneEvent.
  if (last) finish(emit);
  return !last;
}

// Runs from parse_line at the closing line and again when stream ends; the flag lets only the
// first call emit. The id is empty, and the stop reason depends solely on whether a named tool
// call was seen.
void OllamaStreamParser::finish(const ChatEventSink& emit) {
  if (finished_) return;
  finished_ = true;
  emit(DoneEvent{"", usage_, saw_tool_call_ ? StopReason::ToolUse : StopReason::EndTurn});
}

OllamaProvider::OllamaProvider(std::string base_url, std::shared_ptr<const AiHttpClient> client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

ChatResponse OllamaProvider::chat(std::vector<ChatMessage> messages, const std::string& model,
                                  std::optional<std::uint32_t> max_tokens) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/api/chat";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = ollama_body(model, to_plain_messages(messages), false, max_tokens, {});
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (!is_success(answer.status)) throw make_app_error(ErrorCode::AI_003, "Request failed: " + answer.body);
  const Json value = json_body_or_throw(answer);
  ChatResponse r;
  r.model = model;
  // An answer without a message or its text leaves the content empty and raises no error.
  if (const Json* message = json_member(value, "message")) {
    if (const std::string* content = json_text(*message, "content")) r.content = *content;
  }
  r.usage = ollama_usage(value);
  return r;
}

// The tool-call bounds come from the client's settings. An exception while reading skips finish,
// so a failed call ends without a DoneEvent.
void OllamaProvider::stream(std::string body, MadeUpCallIds ids, const ChatEventSink& on_event,
                            const CancelSignal* cancel) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/api/chat";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.cancel = cancel;
  OllamaStreamParser parser(std::move(ids), client_->settings().tool_calls);
  stream_lines(*client_, request, [&](std::string_view line) {
    if (line.empty()) return true;
    const Json value = parse_json_bounded(line);
    // A line that can't be parsed is passed over and reading goes on; for a parsed one, the
    // parser's result decides whether to continue.
    return value.is_discarded() || parser.parse_line(value, on_event);
  });
  parser.finish(on_event);
}

void OllamaProvider::chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                                 std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                                 const CancelSignal* cancel) const {
  // The messages are read here by two arguments in no fixed order, so neither may move from them.
  stream(ollama_body(model, to_plain_messages(messages), true, max_tokens, {}), MadeUpCallIds(messages), on_event, cancel);
}

void OllamaProvider::chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                                            std::optional<std::uint32_t> max_tokens,
                                            std::vector<ToolDefinition> tools, ChatEventSink on_event,
                                            const CancelSignal* cancel) const {
  // Differs from chat_stream in keeping tool calls and results as structured messages and in
  // declaring the tools.
  stream(ollama_body(model, to_ollama_messages(messages), true, max_tokens, tools), MadeUpCallIds(messages), on_event,
         cancel);
}

std::vector<std::string> OllamaProvider::list_models() const {
  HttpRequest request;
  request.url = base_url_ + "/api/tags";
  request.probe = true;
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "List models failed (" + status_text(answer.status) + ")");
  }
  const Json value = json_body_or_throw(answer);
  // The names are returned as listed, tags included and unfiltered, so they can be passed back as
  // the model.
  return listed_texts(value, "models", "name");
}

ProviderTestResult OllamaProvider::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request;
  request.url = base_url_ + "/api/tags";
  request.probe = true;
  return finish_connection_test(*client_, request, start);
}

// The default address is used only if normalized_base_url yields none. No key is taken, as the
// requests here carry no authorization.
std::shared_ptr<OllamaProvider> create_ollama_provider(const std::optional<std::string>& base_url,
                                                       AiHttpSettings settings, std::string default_url) {
  return std::make_shared<OllamaProvider>(normalized_base_url(base_url).value_or(std::move(default_url)),
                                          build_ai_http_client(std::move(settings)));
}

}  // namespace qv::ai
