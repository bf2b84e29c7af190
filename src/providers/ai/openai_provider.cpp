/*
 * Turns chat messages into the protocol's JSON, sends the request, and reads the answer whole or
 * as a stream of server-sent events. When streaming, stream_openai_sse feeds the data payloads to
 * an OpenAiStreamParser, which emits text at once, joins tool calls from their fragments and keeps
 * id, usage and stop reason until finish emits the closing events. The parser holds the state of a
 * single answer, so one is made per request, while the provider's methods are const.
 */
#include "providers/ai/openai_provider.hpp"

#include <algorithm>

#include "support/json/json_input.hpp"
#include "support/strict_json.hpp"

namespace qv::ai {

namespace {

// Gives nothing when the index is missing, negative, fractional or not a number; parse_chunk skips
// such an element, as it could not tell which call a fragment belongs to. So 2 gives 2, while -1
// and 1.5 give nothing.
std::optional<std::uint32_t> tool_index(const Json& element) {
  const Json* v = json_member(element, "index");
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// A message with blocks may become several messages or none, so the output's length need not match
// the input's. A user message with two tool results and a text block becomes three: tool, tool,
// user.
Json to_openai_messages(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (!m.content_blocks) {
      out.push_back(Json{{"role", m.role}, {"content", m.content}});
      continue;
    }
    const auto& blocks = *m.content_blocks;
    if (m.role == "user") {
      // Tool results go out before the user's text, because the protocol expects them directly
      // after the assistant message that made the calls.
      for (const auto& b : blocks) {
        if (b.kind != ContentBlock::Kind::ToolResult) continue;
        out.push_back(Json{{"role", "tool"},
                           {"tool_call_id", b.tool_result.tool_use_id},
                           {"content", tool_result_text(b.tool_result.content)}});
      }
      bool any_text = false;
      std::string text = joined_text_blocks(blocks, &any_text);
      if (any_text) out.push_back(Json{{"role", "user"}, {"content", std::move(text)}});
    } else if (m.role == "assistant") {
      bool any_text = false;
      std::string text = joined_text_blocks(blocks, &any_text);
      Json msg = Json::object();
      msg["role"] = "assistant";
      // A turn made of tool calls alone gets a null content, which the protocol accepts beside
      // tool_calls.
      msg["content"] = any_text ? Json(std::move(text)) : Json(nullptr);
      Json calls = Json::array();
      for (const auto& b : blocks) {
        if (b.kind != ContentBlock::Kind::ToolUse) continue;
        // The arguments are a string holding JSON text, not a nested object: {"city":"Rome"} is
        // sent as "{\"city\":\"Rome\"}". For streamed calls, finish parses such text back into an
        // object.
        calls.push_back(Json{{"id", b.tool_use.id},
                             {"type", "function"},
                             {"function", Json{{"name", b.tool_use.name},
                                               {"arguments", compact_json(b.tool_use.input)}}}});
      }
      if (!calls.empty()) msg["tool_calls"] = std::move(calls);
      out.push_back(std::move(msg));
    } else {
      out.push_back(Json{{"role", m.role}, {"content", m.content}});
    }
  }
  return out;
}

std::string openai_body(const std::string& model, Json messages, bool stream,
                        std::optional<std::uint32_t> max_tokens, const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  if (stream) body["stream"] = true;
  if (max_tokens) body["max_tokens"] = *max_tokens;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      list.push_back(Json{{"type", "function"},
                          {"function", Json{{"name", t.name},
                                            {"description", t.description},
                                            {"parameters", t.input_schema}}}});
    }
    body["tools"] = std::move(list);
  }
  return strict::dump_compact(body);
}

TokenUsage openai_usage(const Json& usage) {
  TokenUsage u;
  u.prompt_tokens = json_count(usage, "prompt_tokens");
  u.completion_tokens = json_count(usage, "completion_tokens");
  u.total_tokens = json_count(usage, "total_tokens");
  return u;
}

// Folds one chunk into the answer's state and emits what is already certain. A reported error has
// to be handled first, so that a failing chunk changes nothing.
void OpenAiStreamParser::parse_chunk(const Json& chunk, const ChatEventSink& emit) {
  fail_on_stream_error(chunk);
  if (!response_id_) {
    if (const std::string* id = json_text(chunk, "id")) response_id_ = *id;
  }
  // Read ahead of the early return below, because a service may send the usage in a last chunk
  // whose choices list is empty. A null usage leaves the stored counts alone.
  if (const Json* usage = json_member(chunk, "usage"); usage != nullptr && usage->is_object()) {
    usage_ = openai_usage(*usage);
  }
  const Json* first = json_first(chunk, "choices");
  if (first == nullptr) return;
  const Json& choice = *first;
  const Json* delta = json_member(choice, "delta");
  if (delta != nullptr) {
    if (const std::string* content = json_text(*delta, "content"); content != nullptr && !content->empty()) {
      emit(DeltaEvent{*content});
    }
    const Json* calls = json_member(*delta, "tool_calls");
    if (calls != nullptr && calls->is_array()) {
      for (const Json& element : *calls) {
        const auto index = tool_index(element);
        if (!index) continue;
        // try_emplace stores the position the new entry is about to take, so the push_back below
        // must follow when added is true. Indices arriving as 0, 2, 0 map to positions 0, 1, 0;
        // the third element finds its entry again.
        auto [slot, added] = by_index_.try_emplace(*index, pending_.size());
        if (added) {
          tally_.open();
          pending_.push_back(Pending{{}, {}, {}, *index, false});
        }
        // Taken after push_back, which may move the entries to new storage, and used for this
        // element alone.
        Pending* it = &pending_[slot->second];
        if (const std::string* id = json_text(element, "id"); id != nullptr && it->id.empty()) it->id = *id;
        const std::string* fragment = nullptr;
        if (const Json* fn = json_member(element, "function"); fn != nullptr && fn->is_object()) {
          if (const std::string* name = json_text(*fn, "name"); name != nullptr && it->name.empty()) {
            it->name = *name;
          }
          fragment = json_text(*fn, "arguments");
          if (fragment != nullptr) {
            tally_.add(fragment->size());
            it->arguments += *fragment;
          }
        }
        // The start event waits until both id and name are known, which may take several chunks.
        // When one chunk brings id, name and a first fragment, the listener gets the start before
        // the fragment.
        if (!it->started && !it->id.empty() && !it->name.empty()) {
          it->started = true;
          emit(ToolUseStartEvent{it->id, it->name});
        }
        if (fragment != nullptr && !fragment->empty()) emit(ToolUseInputDeltaEvent{it->id, *fragment});
      }
    }
  }
  if (const std::string* reason = json_text(choice, "finish_reason")) set_finish_reason(*reason);
}

// A reason outside this list, such as content_filter, clears the stored one, so DoneEvent then
// carries no stop reason rather than an earlier value.
void OpenAiStreamParser::set_finish_reason(std::string_view reason) {
  if (reason == "stop") {
    stop_reason_ = StopReason::EndTurn;
  } else if (reason == "length") {
    stop_reason_ = StopReason::MaxTokens;
  } else if (reason == "tool_calls" || reason == "function_call") {
    stop_reason_ = StopReason::ToolUse;
  } else {
    stop_reason_.reset();
  }
}

namespace {
// These values index quick_, so their order must match the path list that initialises it in the
// class: kContent is 3 because choices/0/delta/content is the fourth path. Change both together.
enum QuickRoute : std::size_t { kError, kId, kUsage, kContent, kToolCalls, kFinishReason };
}  // namespace

// Returns false before it has emitted or stored anything, so parse_text can give the same payload
// to the full parser without text appearing twice. The refusals must stay above the first
// assignment.
bool OpenAiStreamParser::parse_text_chunk(const ChatEventSink& emit) {
  using Kind = JsonQuickReader::Kind;
  // What parse_chunk does with a chunk that has text, no error, no usage and no tool calls.
  if (quick_[kContent].kind != Kind::String) return false;
  if (quick_[kError].kind != Kind::Missing && quick_[kError].kind != Kind::Null) return false;
  // A null usage or null tool_calls holds nothing to read, so the quick path goes on; an object or
  // an array there needs parse_chunk.
  if (quick_[kUsage].kind == Kind::Object || quick_[kToolCalls].kind == Kind::Array) return false;
  if (!response_id_ && quick_[kId].kind == Kind::String) response_id_ = std::string(quick_[kId].text);
  if (!quick_[kContent].text.empty()) emit(DeltaEvent{std::string(quick_[kContent].text)});
  if (quick_[kFinishReason].kind == Kind::String) set_finish_reason(quick_[kFinishReason].text);
  return true;
}

void OpenAiStreamParser::parse_text(std::string_view payload, const ChatEventSink& emit) {
  if (quick_.read(payload) && parse_text_chunk(emit)) return;
  const Json chunk = parse_json_bounded(payload);
  if (!chunk.is_discarded()) parse_chunk(chunk, emit);
}

// Runs at "[DONE]" and again once the body has ended; finished_ turns the second call into a
// no-op, so the listener gets a single DoneEvent.
void OpenAiStreamParser::finish(const ChatEventSink& emit) {
  if (finished_) return;
  finished_ = true;
  // The map holds positions in pending_, which the sort is about to change, so it is emptied
  // first.
  by_index_.clear();
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.index < b.index; });
  for (auto& p : pending_) {
    if (p.id.empty() && p.name.empty() && p.arguments.empty()) continue;
    // The input stays an empty object when no arguments came, as for a tool without parameters, or
    // when their joined text does not parse, as with {"q":1 cut off before its brace.
    Json input = Json::object();
    if (!p.arguments.empty()) {
      Json parsed = parse_json_bounded(p.arguments);
      if (!parsed.is_discarded()) input = std::move(parsed);
    }
    emit(ToolUseCompleteEvent{p.id, p.name, std::move(input)});
  }
  emit(DoneEvent{response_id_.value_or(""), usage_, stop_reason_});
}

void stream_openai_sse(const AiHttpClient& client, const std::string& url, const std::string& authorization,
                       const HeaderList& extra, std::string body, const ChatEventSink& on_event,
                       const CancelSignal* cancel, const std::function<void(long)>& on_refused) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", authorization}, {"Content-Type", "application/json"}};
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  request.body = std::move(body);
  request.cancel = cancel;
  OpenAiStreamParser parser(client.settings().tool_calls);
  stream_lines(
      client, request,
      [&](std::string_view line) {
        const auto payload = sse_data(line);
        if (!payload) return true;
        if (*payload == "[DONE]") {
          parser.finish(on_event);
          return false;
        }
        parser.parse_text(*payload, on_event);
        return true;
      },
      on_refused);
  // Closes the answer when the body ended without "[DONE]". An exception from stream_lines skips
  // this line, so a call that fails midway gets no DoneEvent.
  parser.finish(on_event);
}

// Missing parts are tolerated: without choices, message or text the content stays empty and no
// error is raised here. The model is the requested name, not the one in the answer.
ChatResponse openai_chat_answer(const Json& answer, const std::string& model) {
  ChatResponse r;
  r.model = model;
  if (!answer.is_object()) return r;
  const Json* choices = json_member(answer, "choices");
  if (choices != nullptr && choices->is_array() && !choices->empty()) {
    if (const Json* message = json_member((*choices)[0], "message")) {
      if (const std::string* content = json_text(*message, "content")) r.content = *content;
    }
  }
  if (const Json* usage = json_member(answer, "usage")) r.usage = openai_usage(*usage);
  return r;
}

// ---- provider ----

OpenAiProvider::OpenAiProvider(std::string api_key, std::string base_url, std::string models_path,
                               std::shared_ptr<const AiHttpClient> client, AiProviderType type,
                               std::string default_root)
    : api_key_(std::move(api_key)),
      base_url_(std::move(base_url)),
      models_path_(std::move(models_path)),
      client_(std::move(client)),
      type_(type),
      default_root_(std::move(default_root)) {}

// A custom provider pointed at a local server gives true; one created without a base URL has
// default_root as its address and gives false.
bool OpenAiProvider::works_without_api_key() const {
  return type_ == AiProviderType::Custom && base_url_ != default_root_;
}

ChatResponse OpenAiProvider::chat(std::vector<ChatMessage> messages, const std::string& model,
                                  std::optional<std::uint32_t> max_tokens) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.body = openai_body(model, to_plain_messages(messages), false, max_tokens, {});
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  // Tested ahead of the general check, so that a rejected key is reported as AI_002 and not as
  // AI_003 like other refusals.
  if (answer.status == 401) throw make_app_error(ErrorCode::AI_002, "Authentication failed: " + answer.body);
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003,
                         "Request failed (" + status_text(answer.status) + "): " + answer.body);
  }
  return openai_chat_answer(json_body_or_throw(answer), model);
}

void OpenAiProvider::chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                                 std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                                 const CancelSignal* cancel) const {
  stream_openai_sse(*client_, base_url_ + "/chat/completions", "Bearer " + api_key_, {},
                    openai_body(model, to_plain_messages(messages), true, max_tokens, {}), on_event, cancel);
}

void OpenAiProvider::chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                                            std::optional<std::uint32_t> max_tokens,
                                            std::vector<ToolDefinition> tools, ChatEventSink on_event,
                                            const CancelSignal* cancel) const {
  stream_openai_sse(*client_, base_url_ + "/chat/completions", "Bearer " + api_key_, {},
                    openai_body(model, to_openai_messages(messages), true, max_tokens, tools), on_event, cancel);
}

std::vector<std::string> OpenAiProvider::list_models() const {
  HttpRequest request;
  request.url = base_url_ + "/models";
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.probe = true;
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (!is_success(answer.status)) throw make_app_error(ErrorCode::AI_003, "Failed to list models: " + answer.body);
  const Json value = json_body_or_throw(answer);
  return listed_texts(value, "data", "id");
}

ProviderTestResult OpenAiProvider::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request;
  request.url = base_url_ + models_path_;
  request.headers = {{"Authorization", "Bearer " + api_key_}};
  request.probe = true;
  return finish_connection_test(*client_, request, start);
}

std::shared_ptr<OpenAiProvider> create_openai_provider(std::string api_key, std::optional<std::string> base_url,
                                                       AiHttpSettings settings, std::string openai_root) {
  // The root is copied here because it is moved into default_root below; without a base URL the
  // two are equal.
  std::string url = base_url.value_or(openai_root);
  return std::make_shared<OpenAiProvider>(std::move(api_key), std::move(url), "/models",
                                          build_ai_http_client(std::move(settings)), AiProviderType::OpenAi,
                                          std::move(openai_root));
}

std::shared_ptr<OpenAiProvider> create_openrouter_provider(std::string api_key, AiHttpSettings settings,
                                                           std::string root) {
  // The connection test asks /key, while list_models still asks /models. The type is OpenAi, so
  // works_without_api_key gives false.
  return std::make_shared<OpenAiProvider>(std::move(api_key), std::move(root), "/key",
                                          build_ai_http_client(std::move(settings)), AiProviderType::OpenAi);
}

std::shared_ptr<OpenAiProvider> create_deepseek_provider(std::string api_key, AiHttpSettings settings,
                                                         std::string root) {
  return std::make_shared<OpenAiProvider>(std::move(api_key), std::move(root), "/models",
                                          build_ai_http_client(std::move(settings)), AiProviderType::OpenAi);
}

std::shared_ptr<OpenAiProvider> create_custom_provider(std::string api_key, std::optional<std::string> base_url,
                                                       HeaderList custom_headers, AiHttpSettings settings,
                                                       std::string openai_root) {
  for (auto& [name, value] : custom_headers) {
    // Has to run before settings is moved into the client. Accepted pairs are added after the
    // default headers already present.
    if (valid_header(name, value)) settings.default_headers.emplace_back(std::move(name), std::move(value));
  }
  std::string url = base_url.value_or(openai_root);
  return std::make_shared<OpenAiProvider>(std::move(api_key), std::move(url), "/models",
                                          build_ai_http_client(std::move(settings)), AiProviderType::Custom,
                                          std::move(openai_root));
}

}  // namespace qv::ai
