/*
 * Turns assistant messages into stored rows and JSON text and back again. On the way in,
 * insert_message serialises the blocks and binds them beside the plain content. On the way out,
 * load_messages copies the raw rows, then maps each one, sending its block text through the strict
 * reader into loose records that to_block checks and converts. append_content_blocks writes both
 * the stored column and the "blocks" member of append_message_json, so a change to its format
 * reaches both, and read_content_blocks must still accept it. Nothing is kept between calls.
 */
#include "services/assistant/assistant_messages.hpp"

#include <array>
#include <utility>

#include "repositories/store/app_database.hpp"
#include "services/assistant/conversations.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/strict_json.hpp"

namespace qv::assistant {

namespace {

// A role's index here is the value of its MessageRole: role_text indexes the array and
// map_message_row casts the index back, so the order must follow the enum ("system" at 2 is
// MessageRole::System). The texts also stand in stored rows, so renaming one makes existing rows
// fail to load.
constexpr std::array<std::string_view, 3> kRoles{"user", "assistant", "system"};

enum class BlockKind : std::uint8_t { Text, ToolUse, ToolResult };
enum class ResultKind : std::uint8_t { Text, Json };

// Both payloads are optional because the one that is needed depends on kind, which may be read
// after them; to_block makes the choice once the record is complete.
struct ResultContentRecord {
  ResultKind kind = ResultKind::Text;
  std::optional<std::string> text;
  std::optional<Json> json;
};
struct ToolResultRecord {
  std::string tool_use_id;
  ResultContentRecord content;
  bool is_error = false;
};
// A block as read, before its kind is checked against its payload. Unlike ai::ContentBlock it can
// hold no payload or several, so it should not leave this file.
struct BlockRecord {
  BlockKind kind = BlockKind::Text;
  std::optional<std::string> text;
  std::optional<ai::ToolUse> tool_use;
  std::optional<ToolResultRecord> tool_result;
};

}  // namespace

}  // namespace qv::assistant

namespace qv::strict {

using qv::assistant::BlockKind;
using qv::assistant::BlockRecord;
using qv::assistant::ResultContentRecord;
using qv::assistant::ResultKind;
using qv::assistant::ToolResultRecord;

// The texts stand in the order of the enumerators, and nothing else ties the two together, so a
// new kind must take the same place in both. They must also match the literals in
// append_content_blocks.
template <>
struct EnumTexts<BlockKind> {
  static constexpr std::array<std::string_view, 3> texts{"text", "tool_use", "tool_result"};
};
template <>
struct EnumTexts<ResultKind> {
  static constexpr std::array<std::string_view, 2> texts{"text", "json"};
};

// The writer puts out all three members, even for a call with an empty input, so its text meets
// these requirements.
template <>
struct RecordSpec<ai::ToolUse> {
  static constexpr std::string_view name = "ToolUse";
  static const auto& fields() {
    static const std::array kFields{required_field<&ai::ToolUse::id>("id"),
                                    required_field<&ai::ToolUse::name>("name"),
                                    required_field<&ai::ToolUse::input>("input")};
    return kFields;
  }
};

template <>
struct RecordSpec<ResultContentRecord> {
  static constexpr std::string_view name = "ToolResultContent";
  static const auto& fields() {
    // "json" takes any value, null included; its absence is checked against the kind.
    static const std::array kFields{
        required_field<&ResultContentRecord::kind>("kind"),
        optional_field<&ResultContentRecord::text>("text"),
        Field<ResultContentRecord>{"json", Presence::Defaulted,
                                   [](ResultContentRecord& r, Cursor& c) { r.json = c.read_any(); }}};
    return kFields;
  }
};

template <>
struct RecordSpec<ToolResultRecord> {
  static constexpr std::string_view name = "ToolResult";
  static const auto& fields() {
    static const std::array kFields{required_field<&ToolResultRecord::tool_use_id>("tool_use_id"),
                                    required_field<&ToolResultRecord::content>("content"),
                                    required_field<&ToolResultRecord::is_error>("is_error")};
    return kFields;
  }
};

template <>
struct RecordSpec<BlockRecord> {
  static constexpr std::string_view name = "ContentBlock";
  static const auto& fields() {
    static const std::array kFields{required_field<&BlockRecord::kind>("kind"),
                                    optional_field<&BlockRecord::text>("text"),
                                    optional_field<&BlockRecord::tool_use>("tool_use"),
                                    optional_field<&BlockRecord::tool_result>("tool_result")};
    return kFields;
  }
};

}  // namespace qv::strict

namespace qv::assistant {

namespace {

// Being noreturn, it lets to_block dereference an optional straight after the check.
[[noreturn]] void missing(strict::TextState& state, std::string_view field) {
  state.fail_here("missing field `" + std::string(field) + "`");
}

// Picks the payload that kind names and drops any other: a "text" block that also carries
// "tool_use" becomes a plain text block. Only absence is refused, so an empty text is accepted.
ai::ContentBlock to_block(BlockRecord&& r, strict::TextState& state) {
  switch (r.kind) {
    case BlockKind::Text:
      if (!r.text) missing(state, "text");
      return ai::ContentBlock::of_text(std::move(*r.text));
    case BlockKind::ToolUse:
      if (!r.tool_use) missing(state, "tool_use");
      return ai::ContentBlock::of_tool_use(std::move(*r.tool_use));
    case BlockKind::ToolResult:
      // This kind carries a second choice, text or JSON, and is handled after the switch, which
      // leaves every path ending in a return.
      break;
  }
  if (!r.tool_result) missing(state, "tool_result");
  ai::ToolResult result;
  result.tool_use_id = std::move(r.tool_result->tool_use_id);
  result.is_error = r.tool_result->is_error;
  ResultContentRecord& c = r.tool_result->content;
  if (c.kind == ResultKind::Text) {
    if (!c.text) missing(state, "text");
    result.content.kind = ai::ToolResultContent::Kind::Text;
    result.content.text = std::move(*c.text);
  } else {
    // A JSON null passes, since the optional then holds a value; just an absent member fails.
    if (!c.json) missing(state, "json");
    result.content.kind = ai::ToolResultContent::Kind::Json;
    result.content.json = std::move(*c.json);
  }
  return ai::ContentBlock::of_tool_result(std::move(result));
}

struct RawRow {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content;
  std::optional<std::string> blocks;
  UtcTime created_at{};
};

// Throws on the first problem, the role before the blocks, and so never yields a half-filled
// message. Roles match exactly: "User" is unknown. A row without block text leaves content_blocks
// unset, which differs from a stored "[]", read as an empty list.
ChatMessage map_message_row(RawRow&& row) {
  ChatMessage m;
  bool known = false;
  for (std::size_t i = 0; i < kRoles.size(); ++i) {
    if (kRoles[i] == row.role) {
      m.role = static_cast<MessageRole>(i);
      known = true;
    }
  }
  if (!known) throw make_app_error(ErrorCode::RES_007, "Unknown role: " + row.role);
  if (row.blocks) {
    try {
      m.content_blocks = read_content_blocks(*row.blocks);
    } catch (const JsonReadError& e) {
      throw make_app_error(ErrorCode::RES_007, std::string("Failed to parse content_blocks JSON: ") + e.what());
    }
  }
  m.id = std::move(row.id);
  m.conversation_id = std::move(row.conversation_id);
  m.content = std::move(row.content);
  m.created_at = row.created_at;
  return m;
}

}  // namespace

// Indexes without a range check, so the role must be one of the three enumerators.
std::string_view role_text(MessageRole role) { return kRoles[static_cast<std::size_t>(role)]; }

// Appends to out without clearing it. Each case leaves its block's outer brace open, and the
// shared line after the switch closes it. A tool call thus ends in two braces: one from its case
// for "tool_use", one from there for the block.
void append_content_blocks(std::string& out, const std::vector<ai::ContentBlock>& blocks) {
  out += '[';
  bool first = true;
  for (const auto& b : blocks) {
    if (!first) out += ',';
    first = false;
    switch (b.kind) {
      case ai::ContentBlock::Kind::Text:
        out += R"({"kind":"text","text":)";
        json::append_string(out, b.text);
        break;
      case ai::ContentBlock::Kind::ToolUse:
        out += R"({"kind":"tool_use","tool_use":{"id":)";
        json::append_string(out, b.tool_use.id);
        out += R"(,"name":)";
        json::append_string(out, b.tool_use.name);
        out += R"(,"input":)";
        json::append_value(out, b.tool_use.input);
        out += '}';
        break;
      case ai::ContentBlock::Kind::ToolResult: {
        const ai::ToolResult& r = b.tool_result;
        out += R"({"kind":"tool_result","tool_result":{"tool_use_id":)";
        json::append_string(out, r.tool_use_id);
        if (r.content.kind == ai::ToolResultContent::Kind::Text) {
          out += R"(,"content":{"kind":"text","text":)";
          json::append_string(out, r.content.text);
        } else {
          out += R"(,"content":{"kind":"json","json":)";
          json::append_value(out, r.content.json);
        }
        // The leading brace closes "content", so is_error lands beside it inside "tool_result".
        out += R"(},"is_error":)";
        json::append_bool(out, r.is_error);
        out += '}';
        break;
      }
    }
    out += '}';
  }
  out += ']';
}

// An empty list gives "[]", not an empty string.
std::string write_content_blocks(const std::vector<ai::ContentBlock>& blocks) {
  std::string out;
  append_content_blocks(out, blocks);
  return out;
}

std::vector<ai::ContentBlock> read_content_blocks(std::string_view text) {
  strict::TextState state(text);
  strict::Cursor cursor(state);
  // Receives the elements one at a time and converts each before the next is read, so the first
  // bad block stops the reading. It refers to the same state as the cursor, which lets to_block
  // report its errors through the reader.
  struct Target final : strict::SequenceTarget {
    explicit Target(strict::TextState& s) : state(s) {}
    void read_element(strict::Cursor& element) override {
      BlockRecord record = strict::Read<BlockRecord>::read(element);
      out.push_back(to_block(std::move(record), state));
    }
    strict::TextState& state;
    std::vector<ai::ContentBlock> out;
  } target(state);
  cursor.read_sequence(target);
  state.finish();
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(target.out);
}

// The content must be built before blocks is moved into the message. Texts "A" and "B" with a tool
// call between them give "A\n\nB"; a list without text blocks gives empty content. content_blocks
// is set even when the list is empty.
ChatMessage message_from_blocks(std::string id, std::string conversation_id, MessageRole role,
                                std::vector<ai::ContentBlock> blocks, UtcTime created_at) {
  ChatMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conversation_id);
  m.role = role;
  bool first = true;
  for (const auto& b : blocks) {
    if (b.kind != ai::ContentBlock::Kind::Text) continue;
    // The flag, not the emptiness of content, decides on the separator: texts "" and "B" give
    // "\n\nB".
    if (!first) m.content += "\n\n";
    m.content += b.text;
    first = false;
  }
  m.content_blocks = std::move(blocks);
  m.created_at = created_at;
  return m;
}

void insert_message(SqliteConnection& connection, const ChatMessage& message) {
  Statement st = connection.cached(
      "INSERT INTO ai_messages (id, conversation_id, role, content, content_blocks, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  st.bind(1, message.id).bind(2, message.conversation_id).bind(3, role_text(message.role)).bind(4, message.content);
  if (message.content_blocks) {
    st.bind(5, write_content_blocks(*message.content_blocks));
  } else {
    // NULL records that the message has no block list, and load_messages brings it back as unset.
    st.bind_null(5);
  }
  // load_messages sorts by this column, so the stored form must sort in time order.
  st.bind(6, format_store_time(message.created_at));
  st.run();
}

// A conversation without rows gives an empty list, not an error. One row that cannot be mapped
// fails the whole load. As mapping starts after the last row is read, a store failure at row three
// is reported even when row one has an unknown role.
std::vector<ChatMessage> load_messages(AppDatabase& db, const std::string& conversation_id) {
  return db.with_connection([&](SqliteConnection& c) {
    Statement st = c.cached(
        "SELECT id, conversation_id, role, content, content_blocks, created_at FROM ai_messages "
        "WHERE conversation_id = ?1 ORDER BY created_at ASC");
    st.bind(1, conversation_id);
    std::vector<RawRow> rows;
    while (st.step()) {
      RawRow r;
      r.id = text_column(st, 0);
      r.conversation_id = text_column(st, 1);
      r.role = text_column(st, 2);
      r.content = text_column(st, 3);
      if (!st.is_null(4)) r.blocks = text_column(st, 4);
      r.created_at = time_column(st, 5);
      rows.push_back(std::move(r));
    }
    std::vector<ChatMessage> out;
    out.reserve(rows.size());
    for (RawRow& r : rows) out.push_back(map_message_row(std::move(r)));
    return out;
  });
}

// Must stay in step with message_json in member names, order and the omission of "blocks" when the
// list is unset.
void append_message_json(std::string& out, const ChatMessage& message) {
  out += R"({"id":)";
  json::append_string(out, message.id);
  out += R"(,"conversation_id":)";
  json::append_string(out, message.conversation_id);
  out += R"(,"role":)";
  json::append_string(out, role_text(message.role));
  out += R"(,"content":)";
  json::append_string(out, message.content);
  if (message.content_blocks) {
    out += R"(,"blocks":)";
    append_content_blocks(out, *message.content_blocks);
  }
  out += R"(,"created_at":)";
  json::append_string(out, format_rfc3339(message.created_at));
  out += '}';
}

Json message_json(const ChatMessage& message) {
  Json out = Json::object();
  out["id"] = message.id;
  out["conversation_id"] = message.conversation_id;
  out["role"] = role_text(message.role);
  out["content"] = message.content;
  if (message.content_blocks) out["blocks"] = ai::content_blocks_json(*message.content_blocks);
  out["created_at"] = format_rfc3339(message.created_at);
  return out;
}

// The id, conversation and time are left behind; content and blocks are copied, so the stored
// message stays usable.
ai::ChatMessage to_model_message(const ChatMessage& message) {
  return ai::ChatMessage{std::string(role_text(message.role)), message.content, message.content_blocks};
}

}  // namespace qv::assistant
