/*
 * Converts the chat records to JSON and back, and maps their enums to wire names. Content blocks
 * travel both ways, while token usage, stream events and test results are only written. Reading
 * goes through one strict member lookup, so a missing field or unknown tag throws and the caller
 * gets no partial list. A change to how a block or tool result is written needs the same change in
 * its reader.
 */
#include "providers/ai/ai_records.hpp"

#include <array>

#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/json_read.hpp"

namespace qv::ai {

namespace {

// A name's position is the numeric value of its AiProviderType, in both directions: "google_ai" at
// index 2 is read as value 2, and value 2 is printed as "google_ai". Reordering this list without
// the enum would silently swap providers.
constexpr std::array<std::string_view, 8> kProviderTypes{
    "openai", "anthropic", "google_ai", "openrouter", "deepseek", "github_copilot", "ollama", "custom"};
// Indexed by the numeric value of StopReason, so a new reason needs its name at the same position.
constexpr std::array<std::string_view, 5> kStopReasons{"end_turn", "max_tokens", "tool_use",
                                                       "stop_sequence", "cancelled"};

// The returned reference points into `object` and lasts no longer than it does. Only an absent key
// counts as missing; a member that is present but null is returned like any other value.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) throw_invalid_type(object, "a map");
  auto it = object.find(key);
  if (it == object.end()) throw JsonReadError(std::string("missing field `") + key + "`");
  return *it;
}

ToolResultContent read_result_content(const Json& value) {
  const std::string kind = read_json_string(member(value, "kind"));
  ToolResultContent content;
  if (kind == "text") {
    // `kind` is not set here, so this branch relies on a new ToolResultContent starting as Text.
    content.text = read_json_string(member(value, "text"));
  } else if (kind == "json") {
    content.kind = ToolResultContent::Kind::Json;
    // Taken as it stands, whatever its JSON kind, so null is a valid result.
    content.json = member(value, "json");
  } else {
    throw JsonReadError("unknown variant `" + kind + "`, expected `text` or `json`");
  }
  return content;
}

Json result_content_json(const ToolResultContent& content) {
  Json out = Json::object();
  if (content.kind == ToolResultContent::Kind::Text) {
    out["kind"] = "text";
    out["text"] = content.text;
  } else {
    out["kind"] = "json";
    out["json"] = content.json;
  }
  return out;
}

}  // namespace

std::string_view provider_type_text(AiProviderType type) {
  return kProviderTypes[static_cast<std::size_t>(type)];
}

// The match is exact and case-sensitive: "ollama" gives index 6, "Ollama" fails with VALID_001.
AiProviderType parse_provider_type(std::string_view text) {
  for (std::size_t i = 0; i < kProviderTypes.size(); ++i) {
    if (kProviderTypes[i] == text) return static_cast<AiProviderType>(i);
  }
  throw make_app_error(ErrorCode::VALID_001, "Unknown provider type: " + std::string(text));
}

std::string_view stop_reason_text(StopReason reason) {
  return kStopReasons[static_cast<std::size_t>(reason)];
}

// Relies on Text being the default kind of a new block.
ContentBlock ContentBlock::of_text(std::string text) {
  ContentBlock b;
  b.text = std::move(text);
  return b;
}

ContentBlock ContentBlock::of_tool_use(ToolUse use) {
  ContentBlock b;
  b.kind = Kind::ToolUse;
  b.tool_use = std::move(use);
  return b;
}

ContentBlock ContentBlock::of_tool_result(ToolResult result) {
  ContentBlock b;
  b.kind = Kind::ToolResult;
  b.tool_result = std::move(result);
  return b;
}

// Only the payload that `kind` selects is written, under a member named after the kind, as in
// {"kind":"text","text":"hi"}; whatever the other payload fields hold is dropped.
Json content_block_json(const ContentBlock& block) {
  Json out = Json::object();
  switch (block.kind) {
    case ContentBlock::Kind::Text:
      out["kind"] = "text";
      out["text"] = block.text;
      break;
    case ContentBlock::Kind::ToolUse:
      out["kind"] = "tool_use";
      out["tool_use"] = Json{{"id", block.tool_use.id}, {"name", block.tool_use.name},
                             {"input", block.tool_use.input}};
      break;
    case ContentBlock::Kind::ToolResult: {
      out["kind"] = "tool_result";
      Json r = Json::object();
      r["tool_use_id"] = block.tool_result.tool_use_id;
      r["content"] = result_content_json(block.tool_result.content);
      r["is_error"] = block.tool_result.is_error;
      out["tool_result"] = std::move(r);
      break;
    }
  }
  return out;
}

Json content_blocks_json(const std::vector<ContentBlock>& blocks) {
  Json out = Json::array();
  for (const auto& b : blocks) out.push_back(content_block_json(b));
  return out;
}

// Keeps the order of the array, and an empty array gives an empty list. One bad block fails the
// whole read.
std::vector<ContentBlock> content_blocks_from_json(const Json& value) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<ContentBlock> blocks;
  for (const Json& item : value) {
    const std::string kind = read_json_string(member(item, "kind"));
    if (kind == "text") {
      blocks.push_back(ContentBlock::of_text(read_json_string(member(item, "text"))));
    } else if (kind == "tool_use") {
      const Json& u = member(item, "tool_use");
      // The braces fill ToolUse by position, so their order must follow its fields. They are
      // evaluated left to right: with both "id" and "name" absent, the error names `id`.
      blocks.push_back(ContentBlock::of_tool_use(
          {read_json_string(member(u, "id")), read_json_string(member(u, "name")), member(u, "input")}));
    } else if (kind == "tool_result") {
      const Json& r = member(item, "tool_result");
      // "is_error" is required even when false, which is why the writer puts it out every time.
      blocks.push_back(ContentBlock::of_tool_result({read_json_string(member(r, "tool_use_id")),
                                                     read_result_content(member(r, "content")),
                                                     read_json_bool(member(r, "is_error"))}));
    } else {
      throw JsonReadError("unknown variant `" + kind + "`, expected one of `text`, `tool_use`, `tool_result`");
    }
  }
  return blocks;
}

Json token_usage_json(const TokenUsage& usage) {
  return Json{{"prompt_tokens", usage.prompt_tokens},
              {"completion_tokens", usage.completion_tokens},
              {"total_tokens", usage.total_tokens}};
}

Json chat_stream_event_json(const ChatStreamEvent& event) {
  Json out = Json::object();
  std::visit(
      [&out](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DeltaEvent>) {
          out["type"] = "delta";
          out["content"] = e.content;
        } else if constexpr (std::is_same_v<T, ToolUseStartEvent>) {
          out["type"] = "tool_use_start";
          out["id"] = e.id;
          out["name"] = e.name;
        } else if constexpr (std::is_same_v<T, ToolUseInputDeltaEvent>) {
          out["type"] = "tool_use_input_delta";
          out["id"] = e.id;
          out["partial_json"] = e.partial_json;
        } else if constexpr (std::is_same_v<T, ToolUseCompleteEvent>) {
          out["type"] = "tool_use_complete";
          out["id"] = e.id;
          out["name"] = e.name;
          out["input"] = e.input;
        } else if constexpr (std::is_same_v<T, DoneEvent>) {
          out["type"] = "done";
          out["message_id"] = e.message_id;
          // Absent usage is written as null, whereas an absent stop reason leaves its key out, so
          // readers must handle both forms.
          out["usage"] = e.usage ? token_usage_json(*e.usage) : Json(nullptr);
          if (e.stop_reason) out["stop_reason"] = std::string(stop_reason_text(*e.stop_reason));
        } else {
          // Takes every alternative not named above; a new event type with a `message` member
          // would compile and be sent as "error" unless it gets its own branch.
          out["type"] = "error";
          out["message"] = e.message;
        }
      },
      event);
  return out;
}

// Deltas are written straight into a string without building a Json value first. The members here
// must stay in step with the delta branch of chat_stream_event_json.
std::string chat_stream_event_text(const ChatStreamEvent& event) {
  if (const auto* delta = std::get_if<DeltaEvent>(&event)) {
    std::string out = R"({"type":"delta","content":)";
    // Has to supply the surrounding quotes as well as the escapes, since none are added here.
    json::append_string(out, delta->content);
    out += '}';
    return out;
  }
  // Compact output; ill-formed UTF-8 becomes U+FFFD, where the default handler would throw in the
  // middle of a stream.
  return chat_stream_event_json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json provider_test_result_json(const ProviderTestResult& result) {
  Json out = Json::object();
  out["success"] = result.success;
  out["response_time_ms"] = result.response_time_ms;
  if (result.error) out["error"] = *result.error;
  return out;
}

std::string tool_result_text(const ToolResultContent& content, std::string_view unserialisable) {
  if (content.kind == ToolResultContent::Kind::Text) return content.text;
  try {
    // With the default strict handler, ill-formed UTF-8 in a string throws, and the caller's
    // `unserialisable` text is returned instead. A JSON string keeps its quotes here, unlike a
    // Text result.
    return content.json.dump();
  } catch (const std::exception&) {
    return std::string(unserialisable);
  }
}

}  // namespace qv::ai
