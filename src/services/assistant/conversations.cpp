/*
 * Reads and writes the ai_conversations rows. Reading goes in two steps: a strict column mapping
 * gives a Row whose provider type is still text, then that text is parsed into the finished
 * Conversation. Listing and deleting take the AppDatabase and obtain the connection themselves,
 * while the other statements run on a connection the caller already holds, so several of them can
 * share one transaction.
 */
#include "services/assistant/conversations.hpp"

#include "repositories/store/app_database.hpp"
#include "support/errors/errors.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv::assistant {

namespace {

// The column order is a contract with map_conversation_row, which reads by index 0 to 7. A column
// added in the middle shifts the later indexes there.
constexpr const char* kColumns =
    "SELECT id, provider_type, model, title, connection_id, database, created_at, updated_at FROM ai_conversations";

struct Row {
  Conversation c;
  std::string provider_type;
};

Row map_conversation_row(const Statement& st) {
  Row r;
  r.c.id = text_column(st, 0);
  r.provider_type = text_column(st, 1);
  r.c.model = text_column(st, 2);
  r.c.title = text_column(st, 3);
  // NULL is tested first because text_column throws on anything but text; these two columns may be
  // empty, the other six may not.
  if (!st.is_null(4)) r.c.connection_id = text_column(st, 4);
  if (!st.is_null(5)) r.c.database = text_column(st, 5);
  r.c.created_at = time_column(st, 6);
  r.c.updated_at = time_column(st, 7);
  return r;
}

Conversation conversation_from_row(Row&& r) {
  r.c.provider_type = stored_provider_type(r.provider_type);
  return std::move(r.c);
}

}  // namespace

ai::AiProviderType stored_provider_type(const std::string& text) {
  try {
    return ai::parse_provider_type(text);
  } catch (const AppError&) {
    // The parser's own error is replaced, so callers see RES_007 with the stored text whatever
    // code parsing raised.
    throw make_app_error(ErrorCode::RES_007, "Unknown provider type: " + text);
  }
}

std::string text_column(const Statement& st, int col) {
  if (st.column_type(col) != SqliteType::Text) {
    throw make_app_error(ErrorCode::SYS_004, "Invalid column type at index " + std::to_string(col) + ", name \"" +
                                                 st.column_name(col) + "\"");
  }
  return st.column_text(col);
}

UtcTime time_column(const Statement& st, int col) {
  // A column of another type and text that does not parse both fall through to the same throw.
  if (st.column_type(col) == SqliteType::Text) {
    if (auto t = parse_time_text(st.column_text_view(col))) return *t;
  }
  throw make_app_error(ErrorCode::SYS_004, "Conversion error from type Text at index: " + std::to_string(col) +
                                               ", input contains invalid characters");
}

Json conversation_json(const Conversation& c) {
  Json out = Json::object();
  out["id"] = c.id;
  out["provider_type"] = ai::provider_type_text(c.provider_type);
  out["model"] = c.model;
  out["title"] = c.title;
  if (c.connection_id) out["connection_id"] = *c.connection_id;
  if (c.database) out["database"] = *c.database;
  out["created_at"] = format_rfc3339(c.created_at);
  out["updated_at"] = format_rfc3339(c.updated_at);
  return out;
}

std::vector<Conversation> list_conversations(AppDatabase& db, const std::optional<std::string>& connection_id,
                                             const std::optional<std::string>& database) {
  return db.with_connection([&](SqliteConnection& conn) {
    std::string sql = kColumns;
    // A database without a connection adds no filter, so it lists everything. The bindings below
    // repeat these conditions: ?1 exists when a connection is given, ?2 when both are.
    if (connection_id && database) {
      sql += " WHERE (connection_id = ?1 OR connection_id IS NULL) AND (database = ?2 OR database IS NULL)";
    } else if (connection_id) {
      sql += " WHERE connection_id = ?1 OR connection_id IS NULL";
    }
    sql += " ORDER BY updated_at DESC";
    Statement st = conn.cached(sql);
    if (connection_id) st.bind(1, *connection_id);
    if (connection_id && database) st.bind(2, *database);
    std::vector<Row> rows;
    while (st.step()) rows.push_back(map_conversation_row(st));
    // Provider types are parsed after the last row is read, so a bad column in a later row is
    // reported before an unknown provider in an earlier one. Either error fails the whole list.
    std::vector<Conversation> out;
    out.reserve(rows.size());
    for (Row& r : rows) out.push_back(conversation_from_row(std::move(r)));
    return out;
  });
}

void delete_conversation(AppDatabase& db, const std::string& id) {
  db.transaction([&](SqliteConnection& c) { c.cached("DELETE FROM ai_conversations WHERE id = ?1").bind(1, id).run(); });
}

std::optional<Conversation> find_conversation(SqliteConnection& c, const std::string& id) {
  Statement st = c.cached(std::string(kColumns) + " WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return conversation_from_row(map_conversation_row(st));
}

void insert_conversation(SqliteConnection& c, const Conversation& v) {
  c.cached(
       "INSERT INTO ai_conversations (id, provider_type, model, title, connection_id, database, created_at, "
       "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
      .bind(1, v.id)
      .bind(2, ai::provider_type_text(v.provider_type))
      .bind(3, v.model)
      .bind(4, v.title)
      .bind(5, v.connection_id)
      .bind(6, v.database)
      .bind(7, format_store_time(v.created_at))
      .bind(8, format_store_time(v.updated_at))
      .run();
}

void set_conversation_title(SqliteConnection& c, const std::string& id, const std::string& title) {
  // datetime('now') is UTC in whole seconds, so two changes within one second get equal times and
  // their order in the list is not fixed.
  c.cached("UPDATE ai_conversations SET title = ?2, updated_at = datetime('now') WHERE id = ?1")
      .bind(1, id)
      .bind(2, title)
      .run();
}

void touch_conversation(SqliteConnection& c, const std::string& id) {
  c.cached("UPDATE ai_conversations SET updated_at = datetime('now') WHERE id = ?1").bind(1, id).run();
}

}  // namespace qv::assistant
