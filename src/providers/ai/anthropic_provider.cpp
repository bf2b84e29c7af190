#include "providers/ai/anthropic_provider.hpp"

#include "support/json/json_input.hpp"
#include "support/strict_json.hpp"
#include "support/text/unicode.hpp"

namespace qv::ai {

namespace {

constexpr std::uint32_t kDefaultMaxTokens = 2048;

std::optional<std::uint32_t> non_negative(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::uint64_t block_index(const Json& event) {
  const Json* v = json_member(event, "index");
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  return 0;  // absent, negative or fractional
}

Json block_json(const ContentBlock& b) {
  switch (b.kind) {
    case ContentBlock::Kind::Text:
      return Json{{"type", "text"}, {"text", b.text}};
    case ContentBlock::Kind::ToolUse:
      return Json{{"type", "tool_use"}, {"id", b.tool_use.id}, {"name", b.tool_use.name}, {"input", b.tool_use.input}};
    case ContentBlock::Kind::ToolResult:
      break;
  }
  return Json{{"type", "tool_result"},
              {"tool_use_id", b.tool_result.tool_use_id},
              {"content", tool_result_text(b.tool_result.content, "<unserialisable>")},
              {"is_error", b.tool_result.is_error}};
}

std::string body_text(const std::string& model, const AnthropicMessages& m, std::optional<std::uint32_t> max_tokens,
                      bool stream, const std::vector<ToolDefinition>& tools) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = m.messages;
  body["max_tokens"] = max_tokens.value_or(kDefaultMaxTokens);
  if (stream) body["stream"] = true;
  if (m.system) body["system"] = *m.system;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools) {
      list.push_back(Json{{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    }
    body["tools"] = std::move(list);
  }
  return strict::dump_compact(body);
}

}  // namespace

AnthropicMessages to_anthropic_messages(const std::vector<ChatMessage>& messages) {
  AnthropicMessages out;
  for (const auto& m : messages) {
    if (m.role == "system") {
      out.system = m.content;
      continue;
    }
    Json content;
    if (!m.content_blocks) {
      content = m.content;
    } else {
      content = Json::array();
      for (const auto& b : *m.content_blocks) content.push_back(block_json(b));
    }
    out.messages.push_back(Json{{"role", m.role}, {"content", std::move(content)}});
  }
  return out;
}

void AnthropicStreamParser::merge_usage(const Json& usage) {
  if (!usage.is_object()) return;
  const auto input = non_negative(usage, "input_tokens");
  const auto output = non_negative(usage, "output_tokens");
  if (!input && !output) return;
  TokenUsage u;
  u.prompt_tokens = input ? *input : usage_ ? usage_->prompt_tokens : 0;
  u.completion_tokens = output ? *output : usage_ ? usage_->completion_tokens : 0;
  u.total_tokens = u.prompt_tokens + u.completion_tokens;
  usage_ = u;
}

void AnthropicStreamParser::parse_event(const Json& event, const ChatEventSink& emit) {
  const std::string* kind = json_text(event, "type");
  if (kind == nullptr) return;
  if (*kind == "message_start") {
    if (const Json* message = json_member(event, "message")) {
      if (const std::string* id = json_text(*message, "id")) message_id_ = *id;
      if (const Json* usage = json_member(*message, "usage")) merge_usage(*usage);
    }
  } else if (*kind == "content_block_start") {
    const Json* block = json_member(event, "content_block");
    const std::string* type = block != nullptr ? json_text(*block, "type") : nullptr;
    if (type == nullptr || *type != "tool_use") return;
    const std::string* id = json_text(*block, "id");
    const std::string* name = json_text(*block, "name");
    tally_.open();
    Pending p{id ? *id : "", name ? *name : "", ""};
    tool_uses_[block_index(event)] = p;
    emit(ToolUseStartEvent{p.id, p.name});
  } else if (*kind == "content_block_delta") {
    const Json* delta = json_member(event, "delta");
    const std::string* type = delta != nullptr ? json_text(*delta, "type") : nullptr;
    if (type == nullptr) return;
    if (*type == "text_delta") {
      const std::string* text = json_text(*delta, "text");
      if (text != nullptr && !text->empty()) emit(DeltaEvent{*text});
    } else if (*type == "input_json_delta") {
      const std::string* fragment = json_text(*delta, "partial_json");
      auto it = tool_uses_.find(block_index(event));
      if (fragment == nullptr || it == tool_uses_.end()) return;
      tally_.add(fragment->size());
      it->second.partial_json += *fragment;
      emit(ToolUseInputDeltaEvent{it->second.id, *fragment});
    }
  } else if (*kind == "content_block_stop") {
    auto it = tool_uses_.find(block_index(event));
    if (it == tool_uses_.end()) return;
    Pending p = std::move(it->second);
    tool_uses_.erase(it);
    Json input = Json::object();
    if (!p.partial_json.empty()) {
      Json parsed = parse_json_bounded(p.partial_json);
      if (!parsed.is_discarded()) input = std::move(parsed);
    }
    emit(ToolUseCompleteEvent{p.id, p.name, std::move(input)});
  } else if (*kind == "message_delta") {
    if (const Json* delta = json_member(event, "delta")) {
      if (const std::string* reason = json_text(*delta, "stop_reason")) {
        if (*reason == "end_turn") {
          stop_reason_ = StopReason::EndTurn;
        } else if (*reason == "max_tokens") {
          stop_reason_ = StopReason::MaxTokens;
        } else if (*reason == "tool_use") {
          stop_reason_ = StopReason::ToolUse;
        } else if (*reason == "stop_sequence") {
          stop_reason_ = StopReason::StopSequence;
        } else {
          stop_reason_.reset();
        }
      }
    }
    if (const Json* usage = json_member(event, "usage")) merge_usage(*usage);
  } else if (*kind == "message_stop") {
    stopped_ = true;
    emit(DoneEvent{message_id_.value_or(""), usage_, stop_reason_});
  } else if (*kind == "error") {
    const Json* error = json_member(event, "error");
    throw make_app_error(ErrorCode::AI_005, error != nullptr ? service_error_message(*error) : "Stream error");
  }
}

void AnthropicStreamParser::parse_text(std::string_view payload, const ChatEventSink& emit) {
  using Kind = JsonQuickReader::Kind;
  // What parse_event does with a text delta.
  if (quick_.read(payload) && quick_[0].kind == Kind::String && quick_[0].text == "content_block_delta" &&
      quick_[1].kind == Kind::String && quick_[1].text == "text_delta" && quick_[2].kind == Kind::String) {
    if (!quick_[2].text.empty()) emit(DeltaEvent{std::string(quick_[2].text)});
    return;
  }
  const Json event = parse_json_bounded(payload);
  if (!event.is_discarded()) parse_event(event, emit);
}

AnthropicProvider::AnthropicProvider(std::string api_key, std::string base_url,
                                     std::shared_ptr<const AiHttpClient> client)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)), client_(std::move(client)) {}

HeaderList AnthropicProvider::headers(bool json_body) const {
  HeaderList h{{"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}};
  if (json_body) h.emplace_back("Content-Type", "application/json");
  return h;
}

ChatResponse AnthropicProvider::chat(std::vector<ChatMessage> messages, const std::string& model,
                                     std::optional<std::uint32_t> max_tokens) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/v1/messages";
  request.headers = headers(true);
  request.body = body_text(model, to_anthropic_messages(messages), max_tokens, false, {});
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (answer.status == 401) throw make_app_error(ErrorCode::AI_002, "Authentication failed: " + answer.body);
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "Request failed (" + status_text(answer.status) + "): " + answer.body);
  }
  const Json value = json_body_or_throw(answer);
  ChatResponse r;
  r.model = model;
  const Json* content = json_member(value, "content");
  if (content != nullptr && content->is_array() && !content->empty()) {
    if (const std::string* text = json_text((*content)[0], "text")) r.content = *text;
  }
  if (const Json* usage = json_member(value, "usage")) {
    TokenUsage u;
    u.prompt_tokens = non_negative(*usage, "input_tokens").value_or(0);
    u.completion_tokens = non_negative(*usage, "output_tokens").value_or(0);
    u.total_tokens = u.prompt_tokens + u.completion_tokens;
    r.usage = u;
  }
  return r;
}

void AnthropicProvider::chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                                    std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                                    const CancelSignal* cancel) const {
  chat_stream_with_tools(std::move(messages), model, max_tokens, {}, std::move(on_event), cancel);
}

void AnthropicProvider::chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                                               std::optional<std::uint32_t> max_tokens,
                                               std::vector<ToolDefinition> tools, ChatEventSink on_event,
                                               const CancelSignal* cancel) const {
  HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/v1/messages";
  request.headers = headers(true);
  request.body = body_text(model, to_anthropic_messages(messages), max_tokens, true, tools);
  request.cancel = cancel;
  AnthropicStreamParser parser(client_->settings().tool_calls);
  stream_lines(*client_, request, [&](std::string_view line) {
    if (const auto payload = sse_data(line)) parser.parse_text(*payload, on_event);
    return true;
  });
  if (!parser.complete()) {
    throw make_app_error(ErrorCode::AI_005, "The stream ended before the reply was complete");
  }
}

std::vector<std::string> AnthropicProvider::list_models() const {
  HttpRequest request;
  request.url = base_url_ + "/v1/models?limit=1000";
  request.headers = headers(false);
  request.probe = true;
  HttpAnswer answer = fetch(*client_, request, ErrorCode::AI_003);
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "Failed to list Anthropic models: " + answer.body);
  }
  const Json value = json_body_or_throw(answer);
  return listed_texts(value, "data", "id");
}

ProviderTestResult AnthropicProvider::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  HttpRequest request;
  request.url = base_url_ + "/v1/models?limit=1";
  request.headers = headers(false);
  request.probe = true;
  return finish_connection_test(*client_, request, start);
}

std::shared_ptr<AnthropicProvider> create_anthropic_provider(const std::string& api_key,
                                                             const std::optional<std::string>& base_url,
                                                             AiHttpSettings settings, std::string root) {
  return std::make_shared<AnthropicProvider>(std::string(trim_white_space(api_key)),
                                             normalized_base_url(base_url).value_or(std::move(root)),
                                             build_ai_http_client(std::move(settings)));
}

}  // namespace qv::ai
