/*
 * Translates chats into Gemini's request format and its answers back into the program's events and
 * responses. gemini_body builds the JSON for both the plain and the tool-aware calls, and
 * model_url the address. The streaming calls meet in stream, which feeds each decoded chunk to a
 * GeminiStreamParser and calls finish once the stream has ended. The parser gathers the response
 * id, usage and finish reason across chunks for the closing DoneEvent, while text and tool calls
 * go out as they arrive.
 */
#include "providers/ai/gemini_provider.hpp"

#include <map>

#include "support/text/percent.hpp"
#include "support/json/json_input.hpp"
#include "support/strict_json.hpp"

namespace qv::ai {

namespace {

std::string gemini_role(const std::string& role) { return role == "assistant" ? "model" : role; }

TokenUsage gemini_usage(const Json& meta) {
  TokenUsage u;
  u.prompt_tokens = json_count(meta, "promptTokenCount");
  u.completion_tokens = json_count(meta, "candidatesTokenCount");
  u.total_tokens = json_count(meta, "totalTokenCount");
  return u;
}

}  // namespace

// Tool results name only the id of their call, while Gemini wants the function's name, so the
// names are first collected from the whole conversation.
std::string gemini_body(const std::vector<ChatMessage>& messages, std::optional<std::uint32_t> max_tokens,
                        const std::vector<ToolDefinition>& tools, bool with_blocks) {
  const auto tool_names = tool_names_by_id(messages);
  Json contents = Json::array();
  std::optional<std::string> system;
  for (const auto& m : messages) {
    if (m.role == "system") {
      // System text has no place in contents; the first system message is held back for
      // systemInstruction.
      if (!system) system = m.content;
      continue;
    }
    // Without with_blocks the plain content is sent even when the message has blocks, so tool
    // calls and results never reach a request that declares no tools.
    if (!with_blocks || !m.content_blocks) {
      contents.push_back(Json{{"role", gemini_role(m.role)}, {"parts", Json::array({Json{{"text", m.content}}})}});
      continue;
    }
    Json parts = Json::array();
    for (const auto& b : *m.content_blocks) {
      if (b.kind == ContentBlock::Kind::Text) {
        if (!b.text.empty()) parts.push_back(Json{{"text", b.text}});
      } else if (b.kind == ContentBlock::Kind::ToolUse) {
        Json call{{"name", b.tool_use.name}, {"args", b.tool_use.input}};
        if (!b.tool_use.id.empty()) call["id"] = b.tool_use.id;
        parts.push_back(Json{{"functionCall", std::move(call)}});
      } else {
        const auto& r = b.tool_result;
        auto it = tool_names.find(r.tool_use_id);
        Json response;
        // The response has to be a JSON object. An object goes through unchanged; anything else is
        // wrapped, so the text ok becomes {"result":"ok"} and the array [1,2] becomes
        // {"result":[1,2]}.
        if (r.content.kind == ToolResultContent::Kind::Text) {
          response = Json{{"result", r.content.text}};
        } else if (r.content.json.is_object()) {
          response = r.content.json;
        } else {
          response = Json{{"result", r.content.json}};
        }
        Json fr{{"name", it != tool_names.end() ? it->second : ""}, {"response", std::move(response)}};
        if (!r.tool_use_id.empty()) fr["id"] = r.tool_use_id;
        parts.push_back(Json{{"functionResponse", std::move(fr)}});
      }
    }
    // A message whose blocks gave no parts, such as one with a single empty text, is left out
    // rather than sent with an empty list.
    if (!parts.empty()) contents.push_back(Json{{"role", gemini_role(m.role)}, {"parts", std::move(parts)}});
  }
  Json body = Json::object();
  body["contents"] = std::move(contents);
  if (system) body["systemInstruction"] = Json{{"parts", Json::array({Json{{"text", *system}}})}};
  if (max_tokens) body["generationConfig"] = Json{{"maxOutputTokens", *max_tokens}};
  if (!tools.empty()) {
    Json decls = Json::array();
    for (const auto& t : tools) {
      decls.push_back(Json{{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}});
    }
    body["tools"] = Json::array({Json{{"functionDeclarations", std::move(decls)}}});
  }
  return strict::dump_compact(body);
}

// For example, models/gemini-pro gives gemini-pro, gemini-pro stays as it is, and
// models/embedding-001 gives none. Removing the prefix matters because model_url adds its own
// /models/ segment.
std::optional<std::string> gemini_model_name(const std::string& name) {
  std::string_view rest = name;
  if (rest.size() >= 7 && rest.substr(0, 7) == "models/") rest.remove_prefix(7);
  if (rest.size() >= 6 && rest.substr(0, 6) == "gemini") return std::string(rest);
  return std::nullopt;
}

void GeminiStreamParser::parse_chunk(const Json& chunk, const ChatEventSink& emit) {
  fail_on_stream_error(chunk);
  // The first id seen is kept for the whole answer.
  if (!response_id_) {
    if (const std::string* id = json_text(chunk, "responseId")) response_id_ = *id;
  }
  // Read before the return for missing candidates, so a chunk that holds nothing but usage still
  // counts. Later figures replace earlier ones and are not added to them.
  if (const Json* meta = json_member(chunk, "usageMetadata"); meta != nullptr && meta->is_object()) {
    usage_ = gemini_usage(*meta);
  }
  const Json* first = json_first(chunk, "candidates");
  if (first == nullptr) return;
  const Json& candidate = *first;
  const Json* content = json_member(candidate, "content");
  const Json* parts = content != nullptr ? json_member(*content, "parts") : nullptr;
  if (parts != nullptr && parts->is_array()) {
    // A first pass reserves the ids the service gave anywhere in this chunk. Were it merged with
    // the loop below, an id made up for an early call could equal one given to a later call.
    for (const Json& part : *parts) {
      const Json* call = json_member(part, "functionCall");
      if (call == nullptr) continue;
      if (const std::string* given = json_text(*call, "id")) ids_.reserve(*given);
    }
    for (const Json& part : *parts) {
      if (const std::string* text = json_text(part, "text"); text != nullptr && !text->empty()) {
        emit(DeltaEvent{*text});
      }
      const Json* call = json_member(part, "functionCall");
      if (call == nullptr) continue;
      saw_tool_call_ = true;
      // Both tally checks come before the first event of this call, so a call past the bounds
      // fails the answer without having been announced. Calls emitted before it stay emitted.
      tally_.open();
      const std::string* name = json_text(*call, "name");
      const Json* args = json_member(*call, "args");
      Json input = args != nullptr ? *args : Json::object();
      // The text has to be made before input is moved into the complete event.
      const std::string text = compact_json(input, "{}");
      tally_.add(text.size());
      const std::string id = ids_.take(json_text(*call, "id"));
      emit(ToolUseStartEvent{id, name ? *name : ""});
      // A call without arguments gets no delta. Arguments {"a":1} give start, delta and complete;
      // missing or empty ones give just start and complete, the latter with an empty object.
      if (!text.empty() && text != "{}") emit(ToolUseInputDeltaEvent{id, text});
      emit(ToolUseCompleteEvent{id, name ? *name : "", std::move(input)});
    }
  }
  if (const std::string* reason = json_text(candidate, "finishReason")) finish_reason_ = *reason;
}

// The guard makes a second call harmless: one DoneEvent per answer.
void GeminiStreamParser::finish(const ChatEventSink& emit) {
  if (finished_) return;
  finished_ = true;
  std::optional<StopReason> stop;
  // A tool call outranks the reported reason, so a turn that made one and also ended with
  // MAX_TOKENS is still ToolUse. Without a call, MAX_TOKENS gives MaxTokens and other reasons,
  // such as STOP, give EndTurn. With neither a call nor a reason, stop stays empty.
  if (saw_tool_call_) {
    stop = StopReason::ToolUse;
  } else if (finish_reason_) {
    stop = *finish_reason_ == "MAX_TOKENS" ? StopReason::MaxTokens : StopReason::EndTurn;
  }
  emit(DoneEvent{response_id_.value_or(""), usage_, stop});
}

GoogleAiProvider::GoogleAiProvider(std::string api_key, std::shared_ptr<const AiHttpClient> client,
                                   std::string base_url)
    : api_key_(std::move(api_key)), client_(std::move(client)), base_url_(std::move(base_url)) {}

// The suffix is added after encoding because its colon, question mark and equals sign must stay as
// they are.
std::string GoogleAiProvider::model_url(const std::string& model, const char* suffix) const {
  return base_url_ + "/models/" + percent_encode(model) + suffix;
}

ChatResponse GoogleAiProvider::chat(std::vector<ChatMessage> messages, const std::string& model,
                                    std::optional<std::uint32_t> max_tokens) const {
  HttpRequest request;
  request.method = "POST";
  request.url = model_url(model, ":generateContent");
  request.headers = {{"x-goog-api-key", api_key_}, {"Content-Type", "application/json"}};
  request.body = gemini_body(messages, max_tokens, {}, false);
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "Request failed (" + status_text(answer.status) + "): " + answer.body);
  }
  const Json value = json_body_or_throw(answer);
  ChatResponse r;
  r.model = model;
  // Each level is checked before going deeper, so an answer without candidates or parts gives an
  // empty content and not an error.
  const Json* candidates = json_member(value, "candidates");
  if (candidates != nullptr && candidates->is_array() && !candidates->empty()) {
    const Json* content = json_member((*candidates)[0], "content");
    const Json* parts = content != nullptr ? json_member(*content, "parts") : nullptr;
    if (parts != nullptr && parts->is_array() && !parts->empty()) {
      if (const std::string* text = json_text((*parts)[0], "text")) r.content = *text;
    }
  }
  if (const Json* meta = json_member(value, "usageMetadata")) r.usage = gemini_usage(*meta);
  return r;
}

// One parser serves one request and lives on this stack frame; the callback refers to it and to
// on_event, so both outlive the reading.
void GoogleAiProvider::stream(std::string url, std::string body, MadeUpCallIds ids, const ChatEventSink& on_event,
                              const CancelSignal* cancel) const {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"x-goog-api-key", api_key_}, {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.cancel = cancel;
  GeminiStreamParser parser(std::move(ids), client_->settings().tool_calls);
  stream_lines(*client_, request, [&](std::string_view line) {
    // Lines without an event payload and payloads that are not valid JSON are passed over. The
    // callback always asks for more, so the end of the answer is the end of the stream.
    if (const auto payload = sse_data(line)) {
      const Json chunk = parse_json_bounded(*payload);
      if (!chunk.is_discarded()) parser.parse_chunk(chunk, on_event);
    }
    return true;
  });
  // Reached only when reading ended without an exception; a failed call therefore sends no
  // DoneEvent.
  parser.finish(on_event);
}

void GoogleAiProvider::chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                                   std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                                   const CancelSignal* cancel) const {
  // The alt=sse parameter makes Gemini send server-sent events, which sse_data expects, instead of
  // one long JSON array. The messages are read by two arguments whose evaluation order is not
  // fixed, so neither may move them.
  stream(model_url(model, ":streamGenerateContent?alt=sse"), gemini_body(messages, max_tokens, {}, false),
         MadeUpCallIds(messages), on_event,
         cancel);
}

void GoogleAiProvider::chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                                              std::optional<std::uint32_t> max_tokens,
                                              std::vector<ToolDefinition> tools, ChatEventSink on_event,
                                              const CancelSignal* cancel) const {
  // Unlike chat_stream, this passes the tools and sends content blocks as parts, so earlier calls
  // and their results reach the model.
  stream(model_url(model, ":streamGenerateContent?alt=sse"), gemini_body(messages, max_tokens, tools, true),
         MadeUpCallIds(messages), on_event, cancel);
}

std::vector<std::string> GoogleAiProvider::list_models() const {
  HttpRequest request;
  request.url = base_url_ + "/models";
  request.headers = {{"x-goog-api-key", api_key_}};
  request.probe = true;
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "List models failed (" + status_text(answer.status) + "): " + answer.body);
  }
  const Json value = json_body_or_throw(answer);
  std::vector<std::string> names;
  // The listing also holds models of other families; names that gemini_model_name rejects are
  // dropped here.
  for (const auto& name : listed_texts(value, "models", "name")) {
    if (auto kept = gemini_model_name(name)) names.push_back(std::move(*kept));
  }
  return names;
}

ProviderTestResult GoogleAiProvider::test_connection() const {
  // Taken before the request is prepared and handed on with it; a steady clock is not disturbed by
  // changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request;
  request.url = base_url_ + "/models";
  request.headers = {{"x-goog-api-key", api_key_}};
  request.probe = true;
  return finish_connection_test(*client_, request, start);
}

}  // namespace qv::ai
