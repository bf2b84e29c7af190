#pragma once
// The assistant's messages: the record with its content blocks, their stored JSON form, and the
// table ai_messages (one insert, one load per conversation).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/ai/ai_records.hpp"
#include "support/time.hpp"

namespace qv {
class AppDatabase;
class SqliteConnection;
}  // namespace qv

namespace qv::assistant {

enum class MessageRole : std::uint8_t { User, Assistant, System };
std::string_view role_text(MessageRole role);

struct ChatMessage {
  std::string id;
  std::string conversation_id;
  MessageRole role = MessageRole::User;
  std::string content;
  std::optional<std::vector<ai::ContentBlock>> content_blocks;
  UtcTime created_at{};
};

// The compact JSON array of the blocks, every member written.
std::string write_content_blocks(const std::vector<ai::ContentBlock>& blocks);
void append_content_blocks(std::string& out, const std::vector<ai::ContentBlock>& blocks);
// Reads the stored array: "kind" anywhere in a tagged object, unknown members skipped, a known
// member given twice refused. Throws JsonReadError whose text ends with the line and column.
std::vector<ai::ContentBlock> read_content_blocks(std::string_view text);

// Content is the texts of the text blocks joined by "\n\n".
ChatMessage message_from_blocks(std::string id, std::string conversation_id, MessageRole role,
                                std::vector<ai::ContentBlock> blocks, UtcTime created_at);

// On a connection its caller has locked (inside the caller's transaction). SYS_004 on failure.
void insert_message(SqliteConnection& connection, const ChatMessage& message);
// Every message of the conversation, oldest first: all rows are read, then mapped. SYS_004 for
// a store failure, RES_007 "Unknown role: {role}" / "Failed to parse content_blocks JSON: ...".
std::vector<ChatMessage> load_messages(AppDatabase& db, const std::string& conversation_id);

// The message object of the messages list: id, conversation_id, role, content, [blocks],
// created_at (RFC 3339 UTC).
Json message_json(const ChatMessage& message);
// The same written straight as compact JSON text.
void append_message_json(std::string& out, const ChatMessage& message);

// The plain record a model client takes.
ai::ChatMessage to_model_message(const ChatMessage& message);

}  // namespace qv::assistant
