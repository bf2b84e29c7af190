#pragma once
// Conversations in the store (ai_conversations): the record, its row mapping and JSON form, and
// the statements the chat and the conversation commands run.
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_records.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace qv {
class AppDatabase;
class SqliteConnection;
class Statement;
}  // namespace qv

namespace qv::assistant {

struct Conversation {
  std::string id;
  ai::AiProviderType provider_type = ai::AiProviderType::OpenAi;
  std::string model;
  std::string title;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
  UtcTime created_at{};
  UtcTime updated_at{};
};

// The stored kind's text parsed strictly: RES_007 "Unknown provider type: {text}".
ai::AiProviderType stored_provider_type(const std::string& text);
// A store text column (SYS_004 for another type) and a date-time one (also for unreadable text).
std::string text_column(const Statement& st, int col);
UtcTime time_column(const Statement& st, int col);

Json conversation_json(const Conversation& conversation);

// Filters: none lists all; a connection lists its own and the unbound ones; with a database,
// also those of that database or none. Newest updated_at first.
std::vector<Conversation> list_conversations(AppDatabase& db, const std::optional<std::string>& connection_id,
                                             const std::optional<std::string>& database);
// Removes the conversation and, through the cascade, its messages.
void delete_conversation(AppDatabase& db, const std::string& id);

// On a locked connection.
std::optional<Conversation> find_conversation(SqliteConnection& c, const std::string& id);
void insert_conversation(SqliteConnection& c, const Conversation& conversation);
void set_conversation_title(SqliteConnection& c, const std::string& id, const std::string& title);
void touch_conversation(SqliteConnection& c, const std::string& id);

}  // namespace qv::assistant
