#pragma once
// Saved queries and their folders in the application store (tables saved_queries and
// query_folders): the records with their JSON forms, and every read and write of the two tables.
//
// Thread-safety: every function takes the store's lock for its own statements (a write for its
// whole transaction) and may be called from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/json_read.hpp"
#include "support/time.hpp"

namespace qv {

class AppDatabase;

inline constexpr std::string_view kDefaultFolderId = "default-uncategorized";

enum class QueryLanguage : std::uint8_t { Sql, MongoDb, Redis, Cql, Elasticsearch };
std::string_view query_language_text(QueryLanguage language);
// The store's text: an unknown text (or none) is sql.
QueryLanguage query_language_from_store(const std::optional<std::string>& text);

struct SavedQuery {
  std::string id;
  std::string name;
  std::string query;
  QueryLanguage query_language = QueryLanguage::Sql;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::vector<std::string> tags;
  std::optional<UtcTime> last_executed_at;
  std::optional<std::int32_t> execution_count;
  std::optional<std::int32_t> average_execution_time;
  UtcTime created_at{};
  UtcTime updated_at{};
};

struct QueryFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  UtcTime created_at{};
  UtcTime updated_at{};
};

// Absent optional members are left out, never null.
Json to_json(const SavedQuery& query);
Json to_json(const QueryFolder& folder);

// The "data" of queries_create; absent keys as their defaults.
struct QueryFormData {
  std::string name;
  std::string query;
  QueryLanguage query_language = QueryLanguage::Sql;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::vector<std::string> tags;
};

// The "data" of queries_update: null is the same as absent.
struct QueryUpdateData {
  std::optional<std::string> name;
  std::optional<std::string> query;
  std::optional<QueryLanguage> query_language;
  std::optional<std::string> description;
  std::optional<std::string> folder_id;
  std::optional<std::int32_t> position;
  std::optional<std::vector<std::string>> tags;
};

// The "data" of queries_folders_create (name required) and queries_folders_update (all optional).
struct QueryFolderUpdateData {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  std::optional<std::string> connection_id;
  std::optional<std::int32_t> position;
  std::optional<bool> expanded;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
};
struct QueryFolderFormData : QueryFolderUpdateData {};

template <>
struct JsonReader<QueryFormData> {
  static QueryFormData read(const Json& v);
};
template <>
struct JsonReader<QueryUpdateData> {
  static QueryUpdateData read(const Json& v);
};
template <>
struct JsonReader<QueryFolderFormData> {
  static QueryFolderFormData read(const Json& v);
};
template <>
struct JsonReader<QueryFolderUpdateData> {
  static QueryFolderUpdateData read(const Json& v);
};

// A new random version-4 UUID, lower-case and hyphenated.
std::string generate_uuid();

// ---- saved queries ----

std::optional<SavedQuery> find_saved_query(AppDatabase& db, std::string_view id);
// Stores a new row: a fresh id when the id is empty, both timestamps now.
SavedQuery insert_saved_query(AppDatabase& db, SavedQuery query);
// Overwrites the row of the id, updated_at now; QUERY_007 when there is no such row.
SavedQuery update_saved_query(AppDatabase& db, SavedQuery query);
// Reads the row of the id, lets `edit` change it and overwrites it (updated_at now), in one
// transaction, so that no write in between is lost. Nullopt when there is no such row; what
// `edit` throws rolls back.
std::optional<SavedQuery> edit_saved_query(AppDatabase& db, std::string_view id,
                                           const std::function<void(SavedQuery&)>& edit);
// Copies the row in one transaction (RES_001 when missing): new id, the name given or
// "<name> (Copy)", no execution figures.
SavedQuery duplicate_saved_query(AppDatabase& db, std::string_view id, const std::optional<std::string>& new_name);
void move_saved_query(AppDatabase& db, std::string_view id, const std::optional<std::string>& folder_id);
// QUERY_007 when there is no such row.
void delete_saved_query(AppDatabase& db, std::string_view id);
// A position becomes absent, an absent one 1; updated_at now.
void toggle_saved_query_favorite(AppDatabase& db, std::string_view id);

std::vector<SavedQuery> list_all_saved_queries(AppDatabase& db);
std::vector<SavedQuery> list_favorite_saved_queries(AppDatabase& db);
std::vector<SavedQuery> list_saved_queries_in_folder(AppDatabase& db, std::string_view folder_id);
// SYS_004 for a limit beyond the signed 64-bit range.
std::vector<SavedQuery> list_recent_saved_queries(AppDatabase& db, std::uint64_t limit);
// SQL LIKE '%term%' over name, query, description and the tags text; newest first.
std::vector<SavedQuery> search_saved_queries(AppDatabase& db, std::string_view term);

// ---- folders ----

std::optional<QueryFolder> find_query_folder(AppDatabase& db, std::string_view id);
// Stores a new row: a fresh id when the id is empty, both timestamps now.
QueryFolder insert_query_folder(AppDatabase& db, QueryFolder folder);
// The default folder's id, after inserting it when it is missing.
std::string ensure_default_folder(AppDatabase& db);
// Every folder, or the folders of the connection and those of no connection; by position, name.
std::vector<QueryFolder> list_query_folders(AppDatabase& db, const std::optional<std::string>& connection_id);
// Overwrites the row (updated_at now) in one transaction that first refuses, with QUERY_009, a
// parent that is the folder itself or inside its subtree; QUERY_008 when the row is gone.
QueryFolder update_query_folder(AppDatabase& db, QueryFolder folder);
// Sets the parent (none: top level), with the same refusal as the update, under one lock.
void move_query_folder(AppDatabase& db, std::string_view id, const std::optional<std::string>& parent_id);
// Deletes the folder, its subtree and their saved queries in one transaction.
void delete_query_folder(AppDatabase& db, std::string_view id);
void set_query_folder_expanded(AppDatabase& db, std::string_view id, bool expanded);

}  // namespace qv
