/*
 * Keeps saved queries and their folders in two SQLite tables and converts both to and from JSON.
 * Requests enter through the JsonReader specialisations, which yield form and update data; records
 * leave through to_json. Row mappers read columns by index and check their types, so the SELECT
 * lists, the mappers and the numbered binds have to agree. Work that reads and then writes a query
 * shares one transaction, and folder changes check the parent chain under the same hold of the
 * store as the write.
 */
#include "repositories/saved_queries/saved_query_store.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <limits>
#include <unordered_set>

#include "domain/connections/host_key_prompt.hpp"
#include "repositories/store/app_database.hpp"
#include "support/errors/errors.hpp"
#include "support/sqlite/sqlite.hpp"
#include "support/json/json_input.hpp"

namespace qv {

namespace {

// The position of a text equals the numeric value of its QueryLanguage, and casts go both ways on
// that basis. A new language needs the same place in the enum and here, and a place in the error
// text of read_language.
constexpr std::array<std::string_view, 5> kLanguages{"sql", "mongodb", "redis", "cql", "elasticsearch"};

// The order fixes the indexes 0 to 13 used by map_saved_query_row. The trailing space matters,
// because callers append their WHERE or ORDER BY directly.
constexpr const char* kQueryColumns =
    "SELECT id, name, database, query, query_language, description, folder_id, position, tags, "
    "last_executed_at, execution_count, average_execution_time, created_at, updated_at FROM saved_queries ";
constexpr const char* kFolderColumns =
    "SELECT id, name, parent_id, connection_id, position, expanded, description, color, icon, created_at, "
    "updated_at FROM query_folders ";

const char* type_name(SqliteType t) {
  switch (t) {
    case SqliteType::Integer: return "Integer";
    case SqliteType::Float: return "Real";
    case SqliteType::Text: return "Text";
    case SqliteType::Blob: return "Blob";
    case SqliteType::Null: return "Null";
  }
  // Reached only for a value outside the enumerators; without it such a value would run off the
  // end of the function.
  return "Null";
}

// A number stored in the id column, for example, gives "Invalid column type Integer at index: 0,
// name: id".
[[noreturn]] void column_error(const Statement& st, int col) {
  throw make_app_error(ErrorCode::SYS_004, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                       type_name(st.column_type(col)), col, st.column_name(col)));
}

// The type is checked first because SQLite would otherwise convert a number to text silently and
// hide a malformed row.
std::string req_text(const Statement& st, int col) {
  if (st.column_type(col) != SqliteType::Text) column_error(st, col);
  return st.column_text(col);
}

// Only NULL counts as absent: an empty text comes back as an empty string, and a value of another
// type still throws.
std::optional<std::string> opt_text(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return req_text(st, col);
}

std::optional<std::int64_t> opt_int(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  if (st.column_type(col) != SqliteType::Integer) column_error(st, col);
  return st.column_int(col);
}

std::optional<std::int32_t> opt_i32(const Statement& st, int col) {
  auto v = opt_int(st, col);
  if (!v) return std::nullopt;
  // The range is checked before the cast, which would otherwise change the value: 2147483648 is
  // refused here instead of turning into -2147483648.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    throw make_app_error(ErrorCode::SYS_004, fmt::format("Integer {} out of range at index {}", *v, col));
  }
  return static_cast<std::int32_t>(*v);
}

UtcTime req_time(const Statement& st, int col) {
  std::string text = req_text(st, col);
  auto t = parse_time_text(text);
  if (!t) {
    throw make_app_error(ErrorCode::SYS_004,
                         fmt::format("Conversion error from type Text at index: {}, input contains invalid characters", col));
  }
  return *t;
}

std::optional<UtcTime> opt_time(const Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return req_time(st, col);
}

// Lenient about the shape of the JSON: a value that is not an array gives no tags, and elements
// that are not strings are skipped, so ["a",1,"b"] yields a and b.
std::vector<std::string> tags_from_text(const std::string& text) {
  std::vector<std::string> out;
  Json parsed = parse_json_bounded(text);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// An empty list becomes the text [] and not NULL, which matters because map_saved_query_row
// requires text in the tags column.
std::string tags_text(const std::vector<std::string>& tags) {
  Json array = Json::array();
  for (const auto& t : tags) array.push_back(t);
  return array.dump();
}

SavedQuery map_saved_query_row(const Statement& st) {
  SavedQuery q;
  q.id = req_text(st, 0);
  q.name = req_text(st, 1);
  (void)opt_text(st, 2);
  q.query = req_text(st, 3);
  std::optional<std::string> language;
  // Unlike the other columns, a value that is not text raises no error here; it leaves language
  // empty, and query_language_from_store then picks sql.
  if (st.column_type(4) == SqliteType::Text) language = st.column_text(4);
  q.query_language = query_language_from_store(language);
  q.description = opt_text(st, 5);
  q.folder_id = opt_text(st, 6);
  q.position = opt_i32(st, 7);
  q.tags = tags_from_text(req_text(st, 8));
  q.last_executed_at = opt_time(st, 9);
  q.execution_count = opt_i32(st, 10);
  q.average_execution_time = opt_i32(st, 11);
  q.created_at = req_time(st, 12);
  q.updated_at = req_time(st, 13);
  return q;
}

QueryFolder map_query_folder_row(const Statement& st) {
  QueryFolder f;
  f.id = req_text(st, 0);
  f.name = req_text(st, 1);
  f.parent_id = opt_text(st, 2);
  f.connection_id = opt_text(st, 3);
  f.position = opt_i32(st, 4);
  // NULL leaves expanded absent, 0 is false and any other integer is true.
  if (auto e = opt_int(st, 5)) f.expanded = *e != 0;
  f.description = opt_text(st, 6);
  f.color = opt_text(st, 7);
  f.icon = opt_text(st, 8);
  f.created_at = req_time(st, 9);
  f.updated_at = req_time(st, 10);
  return f;
}

void bind_opt_i32(Statement& st, int index, const std::optional<std::int32_t>& v) {
  if (v) {
    st.bind(index, static_cast<std::int64_t>(*v));
  } else {
    st.bind_null(index);
  }
}

void bind_opt_time(Statement& st, int index, const std::optional<UtcTime>& t) {
  if (t) {
    st.bind(index, format_store_time(*t));
  } else {
    st.bind_null(index);
  }
}

// Parameter n is column n-1 of kQueryColumns, since SQLite counts parameters from 1 and columns
// from 0. This numbering fits the INSERT only; rewrite_query_row numbers its own parameters.
void bind_query_values(Statement& st, const SavedQuery& q) {
  st.bind(1, q.id);
  st.bind(2, q.name);
  // The database column is written as NULL on every insert and rewrite, so a text that was there
  // is lost when the row is rewritten.
  st.bind_null(3);
  st.bind(4, q.query);
  st.bind(5, query_language_text(q.query_language));
  st.bind(6, q.description);
  st.bind(7, q.folder_id);
  bind_opt_i32(st, 8, q.position);
  st.bind(9, tags_text(q.tags));
  bind_opt_time(st, 10, q.last_executed_at);
  bind_opt_i32(st, 11, q.execution_count);
  bind_opt_i32(st, 12, q.average_execution_time);
  st.bind(13, format_store_time(q.created_at));
  st.bind(14, format_store_time(q.updated_at));
}

void insert_query_row(SqliteConnection& c, const SavedQuery& q) {
  auto st = c.prepare(
      "INSERT INTO saved_queries (id, name, database, query, query_language, description, folder_id, position, "
      "tags, last_executed_at, execution_count, average_execution_time, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  bind_query_values(st, q);
  st.run();
}

// Steps the statement to its end, so it must be bound before the call. An exception from map drops
// the rows read so far, and one malformed row therefore fails the whole list.
template <typename T, typename Map>
std::vector<T> read_all(Statement& st, Map map) {
  std::vector<T> out;
  while (st.step()) out.push_back(map(st));
  return out;
}

// Clauses are joined to the SQL as they stand, so callers pass fixed text and hand values over
// through bind. The rows are copied out before the statement and the hold on the store end.
std::vector<SavedQuery> query_list(AppDatabase& db, const std::string& clauses,
                                   const std::function<void(Statement&)>& bind = {}) {
  return db.with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(kQueryColumns + clauses);
    if (bind) bind(st);
    return read_all<SavedQuery>(st, map_saved_query_row);
  });
}

// Nullopt means either that the folder has no parent or that there is no such folder; for the walk
// in refuse_cycle both are the top of the chain.
std::optional<std::string> parent_of(SqliteConnection& c, const std::string& id) {
  auto st = c.prepare("SELECT parent_id FROM query_folders WHERE id = ?1");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return opt_text(st, 0);
}

// Refuses a parent that would make the folder its own ancestor: the folder itself, or a folder
// whose chain of parents reaches it. A loop already in the store ends the walk.
void refuse_cycle(SqliteConnection& c, std::string_view id, const std::optional<std::string>& parent) {
  if (!parent) return;
  if (*parent == id) throw make_app_error(ErrorCode::QUERY_009, "Cannot move folder to itself");
  std::unordered_set<std::string> seen;
  std::optional<std::string> at = parent;
  while (at && seen.insert(*at).second) {
    if (*at == id) throw make_app_error(ErrorCode::QUERY_009, "Cannot move folder into its own subfolder");
    at = parent_of(c, *at);
  }
}

// The folder and its descendants, each before its own descendants; a folder met twice (a loop
// in the store) is taken once.
std::vector<std::string> collect_folder_ids(SqliteConnection& c, const std::string& id) {
  std::vector<std::string> out;
  // Seeding the set with the start folder keeps a loop that leads back to it from adding it a
  // second time.
  std::unordered_set<std::string> seen{id};
  std::vector<std::string> stack{id};
  auto children = c.prepare("SELECT id FROM query_folders WHERE parent_id = ?1");
  while (!stack.empty()) {
    std::string at = std::move(stack.back());
    stack.pop_back();
    out.push_back(at);
    // One prepared statement serves every folder; SQLite refuses new bindings on a statement that
    // has been stepped until it is reset.
    children.reset();
    children.bind(1, at);
    std::vector<std::string> found;
    while (children.step()) {
      std::string child = req_text(children, 0);
      if (seen.insert(child).second) found.push_back(std::move(child));
    }
    // Reversed onto the stack, so the children come out in the store's order.
    for (auto it = found.rbegin(); it != found.rend(); ++it) stack.push_back(std::move(*it));
  }
  return out;
}

// An absent key and an explicit null both give nullopt, so readers built on this cannot tell
// "leave out" from "clear". A value of another type goes to read_json_string.
std::optional<std::string> read_opt_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return read_json_string(*it);
}

std::optional<std::int32_t> read_opt_i32(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return read_json_i32(*it);
}

std::optional<bool> read_opt_bool(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return read_json_bool(*it);
}

// Stricter than tags_from_text: input that is not an array is refused, and each element goes
// through read_json_string instead of being skipped.
std::vector<std::string> read_tags(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(read_json_string(t));
  return out;
}

// Accepts the name as a string or as an object with that single key and a null value: "redis" and
// {"redis":null} mean the same, while {"redis":1} and {} are type errors. Names are compared
// exactly, so "Redis" is an unknown variant.
QueryLanguage read_language(const Json& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    text = v.begin().key();
  } else {
    throw_invalid_type(v, "enum QueryLanguage");
  }
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (text == kLanguages[i]) return static_cast<QueryLanguage>(i);
  }
  throw JsonReadError(fmt::format("unknown variant `{}`, expected one of `sql`, `mongodb`, `redis`, `cql`, "
                                  "`elasticsearch`",
                                  text));
}

const Json& require_object(const Json& v, std::string_view what) {
  if (!v.is_object()) throw_invalid_type(v, fmt::format("struct {}", what));
  return v;
}

// Only an absent key is reported as missing; an explicit null is handed to read_json_string like
// any other value.
std::string required_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw JsonReadError(fmt::format("missing field `{}`", key));
  return read_json_string(*it);
}

// Shared by the create and update readers of folders. Name is optional here, and the create reader
// enforces it afterwards.
QueryFolderUpdateData read_folder_data(const Json& o) {
  QueryFolderUpdateData d;
  d.name = read_opt_string(o, "name");
  d.parent_id = read_opt_string(o, "parentId");
  d.connection_id = read_opt_string(o, "connectionId");
  d.position = read_opt_i32(o, "position");
  d.expanded = read_opt_bool(o, "expanded");
  d.description = read_opt_string(o, "description");
  d.color = read_opt_string(o, "color");
  d.icon = read_opt_string(o, "icon");
  return d;
}

}  // namespace

// The view points into a string literal and stays valid for the whole run. The index is not
// range-checked, so language must be one of the five enumerators.
std::string_view query_language_text(QueryLanguage language) {
  return kLanguages[static_cast<std::size_t>(language)];
}

// Matching is exact and never fails, which keeps a row with an unfamiliar language readable. Such
// a row reads as sql, and a later rewrite stores sql in its place.
QueryLanguage query_language_from_store(const std::optional<std::string>& text) {
  if (text) {
    for (std::size_t i = 0; i < kLanguages.size(); ++i) {
      if (*text == kLanguages[i]) return static_cast<QueryLanguage>(i);
    }
  }
  return QueryLanguage::Sql;
}

Json to_json(const SavedQuery& q) {
  Json j = Json::object();
  j["id"] = q.id;
  j["name"] = q.name;
  j["query"] = q.query;
  j["queryLanguage"] = query_language_text(q.query_language);
  if (q.description) j["description"] = *q.description;
  if (q.folder_id) j["folderId"] = *q.folder_id;
  if (q.position) j["position"] = *q.position;
  // Tags are written even when there are none, as an empty array, in contrast to the optional
  // members.
  j["tags"] = Json::array();
  for (const auto& t : q.tags) j["tags"].push_back(t);
  if (q.last_executed_at) j["lastExecutedAt"] = format_rfc3339_offset(*q.last_executed_at);
  if (q.execution_count) j["executionCount"] = *q.execution_count;
  if (q.average_execution_time) j["averageExecutionTime"] = *q.average_execution_time;
  j["createdAt"] = format_rfc3339_offset(q.created_at);
  j["updatedAt"] = format_rfc3339_offset(q.updated_at);
  return j;
}

Json to_json(const QueryFolder& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  if (f.parent_id) j["parentId"] = *f.parent_id;
  if (f.connection_id) j["connectionId"] = *f.connection_id;
  if (f.position) j["position"] = *f.position;
  if (f.expanded) j["expanded"] = *f.expanded;
  if (f.description) j["description"] = *f.description;
  if (f.color) j["color"] = *f.color;
  if (f.icon) j["icon"] = *f.icon;
  j["createdAt"] = format_rfc3339_offset(f.created_at);
  j["updatedAt"] = format_rfc3339_offset(f.updated_at);
  return j;
}

QueryFormData JsonReader<QueryFormData>::read(const Json& v) {
  const Json& o = require_object(v, "QueryFormData");
  QueryFormData d;
  d.name = required_string(o, "name");
  d.query = required_string(o, "query");
  // A null here is not the same as an absent key: read_language refuses it, just as read_tags
  // refuses a null below. The update reader skips both nulls.
  if (auto it = o.find("queryLanguage"); it != o.end()) d.query_language = read_language(*it);
  d.description = read_opt_string(o, "description");
  d.folder_id = read_opt_string(o, "folderId");
  d.position = read_opt_i32(o, "position");
  if (auto it = o.find("tags"); it != o.end()) d.tags = read_tags(*it);
  return d;
}

QueryUpdateData JsonReader<QueryUpdateData>::read(const Json& v) {
  const Json& o = require_object(v, "QueryUpdateData");
  QueryUpdateData d;
  d.name = read_opt_string(o, "name");
  d.query = read_opt_string(o, "query");
  if (auto it = o.find("queryLanguage"); it != o.end() && !it->is_null()) d.query_language = read_language(*it);
  d.description = read_opt_string(o, "description");
  d.folder_id = read_opt_string(o, "folderId");
  d.position = read_opt_i32(o, "position");
  if (auto it = o.find("tags"); it != o.end() && !it->is_null()) d.tags = read_tags(*it);
  return d;
}

QueryFolderFormData JsonReader<QueryFolderFormData>::read(const Json& v) {
  const Json& o = require_object(v, "QueryFolderFormData");
  QueryFolderFormData d;
  // Fills the base part of d, which holds all its members. The name set here is then replaced by
  // the required read, which throws when the key is absent.
  static_cast<QueryFolderUpdateData&>(d) = read_folder_data(o);
  d.name = required_string(o, "name");
  return d;
}

QueryFolderUpdateData JsonReader<QueryFolderUpdateData>::read(const Json& v) {
  return read_folder_data(require_object(v, "QueryFolderUpdateData"));
}

std::string generate_uuid() { return new_uuid_v4(); }

// ---- saved queries ----

std::optional<SavedQuery> find_saved_query(AppDatabase& db, std::string_view id) {
  // The return type is spelled out because the two returns, nullopt and a SavedQuery, have
  // different types and deduction would fail.
  return db.with_connection([&](SqliteConnection& c) -> std::optional<SavedQuery> {
    auto st = c.prepare(std::string(kQueryColumns) + "WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return map_saved_query_row(st);
  });
}

SavedQuery insert_saved_query(AppDatabase& db, SavedQuery query) {
  return db.transaction([&](SqliteConnection& c) {
    if (query.id.empty()) query.id = generate_uuid();
    // One clock reading serves both members, so a new row starts with equal times; whatever times
    // the caller set are overwritten.
    query.created_at = query.updated_at = utc_now();
    insert_query_row(c, query);
    return query;
  });
}

namespace {

// The UPDATE of a whole row, updated_at now; QUERY_007 when there is no such row.
void rewrite_query_row(SqliteConnection& c, SavedQuery& query) {
  query.updated_at = utc_now();
  auto st = c.prepare(
      "UPDATE saved_queries SET name = ?1, database = ?2, query = ?3, query_language = ?4, description = ?5, "
      "folder_id = ?6, position = ?7, tags = ?8, last_executed_at = ?9, execution_count = ?10, "
      "average_execution_time = ?11, updated_at = ?12 WHERE id = ?13");
  st.bind(1, query.name);
  st.bind_null(2);
  st.bind(3, query.query);
  st.bind(4, query_language_text(query.query_language));
  st.bind(5, query.description);
  st.bind(6, query.folder_id);
  bind_opt_i32(st, 7, query.position);
  st.bind(8, tags_text(query.tags));
  bind_opt_time(st, 9, query.last_executed_at);
  bind_opt_i32(st, 10, query.execution_count);
  bind_opt_i32(st, 11, query.average_execution_time);
  st.bind(12, format_store_time(query.updated_at));
  st.bind(13, query.id);
  st.run();
  // SQLite counts matched rows even if their values stay the same, so 0 means that the id has no
  // row. The count belongs to the latest write, so it has to be read before another one runs.
  if (c.changes() == 0) throw app_error_from_code(ErrorCode::QUERY_007);
}

}  // namespace

SavedQuery update_saved_query(AppDatabase& db, SavedQuery query) {
  return db.transaction([&](SqliteConnection& c) {
    rewrite_query_row(c, query);
    return query;
  });
}

std::optional<SavedQuery> edit_saved_query(AppDatabase& db, std::string_view id,
                                           const std::function<void(SavedQuery&)>& edit) {
  return db.transaction([&](SqliteConnection& c) -> std::optional<SavedQuery> {
    auto st = c.prepare(std::string(kQueryColumns) + "WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    SavedQuery query = map_saved_query_row(st);
    // Ends the read before the callback and the UPDATE, so no SELECT is left open on the row while
    // it is rewritten.
    st.reset();
    // Runs inside the open transaction, so it should be brief. The UPDATE finds its row by
    // query.id, so edit must leave the id alone; a change to created_at is not stored.
    edit(query);
    rewrite_query_row(c, query);
    return query;
  });
}

SavedQuery duplicate_saved_query(AppDatabase& db, std::string_view id, const std::optional<std::string>& new_name) {
  return db.transaction([&](SqliteConnection& c) {
    auto st = c.prepare(std::string(kQueryColumns) + "WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) throw app_error_from_code(ErrorCode::RES_001);
    SavedQuery source = map_saved_query_row(st);
    // Starting from a full copy carries over folder, position, tags, language and description, so
    // a favourite's copy has the same position. Only the members reset below differ.
    SavedQuery copy = source;
    copy.id = generate_uuid();
    copy.name = new_name ? *new_name : source.name + " (Copy)";
    copy.last_executed_at.reset();
    copy.execution_count.reset();
    copy.average_execution_time.reset();
    copy.created_at = utc_now();
    copy.updated_at = utc_now();
    insert_query_row(c, copy);
    return copy;
  });
}

// An id without a row changes nothing and raises no error, unlike delete_saved_query.
void move_saved_query(AppDatabase& db, std::string_view id, const std::optional<std::string>& folder_id) {
  db.with_connection([&](SqliteConnection& c) {
    auto st = c.prepare("UPDATE saved_queries SET folder_id = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind(1, id);
    st.bind(2, folder_id);
    st.bind(3, format_store_time(utc_now()));
    st.run();
  });
}

void delete_saved_query(AppDatabase& db, std::string_view id) {
  db.transaction([&](SqliteConnection& c) {
    auto st = c.prepare("DELETE FROM saved_queries WHERE id = ?1");
    st.bind(1, id);
    st.run();
    if (c.changes() == 0) throw app_error_from_code(ErrorCode::QUERY_007);
  });
}

// A set position marks a favourite. The CASE decides and writes in one statement, so no separate
// read is needed. The old number is not kept: 5 becomes NULL, and the next toggle gives 1.
void toggle_saved_query_favorite(AppDatabase& db, std::string_view id) {
  const std::string now = format_store_time(utc_now());
  db.with_connection([&](SqliteConnection& c) {
    auto st = c.prepare(
        "UPDATE saved_queries SET position = CASE WHEN position IS NULL THEN 1 ELSE NULL END, updated_at = ?2 "
        "WHERE id = ?1");
    st.bind(1, id);
    st.bind(2, now);
    st.run();
  });
}

std::vector<SavedQuery> list_all_saved_queries(AppDatabase& db) {
  // SQLite sorts NULL first in ascending order, so queries without a position come before the
  // positioned ones, newest first among themselves.
  return query_list(db, "ORDER BY position, updated_at DESC");
}

std::vector<SavedQuery> list_favorite_saved_queries(AppDatabase& db) {
  // Positions of 100 and above are left out although they are set; 0 and negative ones are
  // included.
  return query_list(db, "WHERE position IS NOT NULL AND position < 100 ORDER BY position, name");
}

// Matches the given folder only; queries in its subfolders are not included.
std::vector<SavedQuery> list_saved_queries_in_folder(AppDatabase& db, std::string_view folder_id) {
  return query_list(db, "WHERE folder_id = ?1 ORDER BY position, name", [&](Statement& st) { st.bind(1, folder_id); });
}

std::vector<SavedQuery> list_recent_saved_queries(AppDatabase& db, std::uint64_t limit) {
  // Beyond this bound the cast would give a negative number, and SQLite takes a negative LIMIT as
  // no limit at all. A limit of 0 is passed on and returns no rows.
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw make_app_error(ErrorCode::SYS_004, "number too large to fit in target type");
  }
  return query_list(db, "ORDER BY updated_at DESC LIMIT ?1",
                    [&](Statement& st) { st.bind(1, static_cast<std::int64_t>(limit)); });
}

std::vector<SavedQuery> search_saved_queries(AppDatabase& db, std::string_view term) {
  // The term is bound as a value, but % and _ in it still act as LIKE wildcards, so a_b also finds
  // axb. An empty term gives %%, which matches any text. Tags are searched in their JSON form, so
  // brackets and quotes can match too.
  const std::string pattern = "%" + std::string(term) + "%";
  return query_list(db,
                    "WHERE name LIKE ?1 OR query LIKE ?1 OR description LIKE ?1 OR tags LIKE ?1 "
                    "ORDER BY updated_at DESC",
                    [&](Statement& st) { st.bind(1, pattern); });
}

// ---- folders ----

std::optional<QueryFolder> find_query_folder(AppDatabase& db, std::string_view id) {
  return db.with_connection([&](SqliteConnection& c) -> std::optional<QueryFolder> {
    auto st = c.prepare(std::string(kFolderColumns) + "WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return map_query_folder_row(st);
  });
}

QueryFolder insert_query_folder(AppDatabase& db, QueryFolder folder) {
  return db.transaction([&](SqliteConnection& c) {
    if (folder.id.empty()) folder.id = generate_uuid();
    folder.created_at = folder.updated_at = utc_now();
    auto st = c.prepare(
        "INSERT INTO query_folders (id, name, parent_id, connection_id, position, expanded, description, color, "
        "icon, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    st.bind(1, folder.id);
    st.bind(2, folder.name);
    st.bind(3, folder.parent_id);
    st.bind(4, folder.connection_id);
    bind_opt_i32(st, 5, folder.position);
    // Absent is stored as false, so a later read gives false, while the record returned here keeps
    // the member absent.
    st.bind(6, folder.expanded.value_or(false));
    st.bind(7, folder.description);
    st.bind(8, folder.color);
    st.bind(9, folder.icon);
    st.bind(10, format_store_time(folder.created_at));
    st.bind(11, format_store_time(folder.updated_at));
    st.run();
    return folder;
  });
}

// Can be called repeatedly: an existing folder is left as it is, including a changed name or
// position, and the values below apply only when it has to be made.
std::string ensure_default_folder(AppDatabase& db) {
  std::optional<QueryFolder> found;
  // An AppError in this lookup is treated like a missing folder. The insert is then tried, and if
  // that fails too, the second lookup decides whether an error reaches the caller.
  try {
    found = find_query_folder(db, kDefaultFolderId);
  } catch (const AppError&) {
  }
  if (found) return std::string(kDefaultFolderId);
  QueryFolder f;
  f.id = std::string(kDefaultFolderId);
  f.name = "Uncategorized";
  f.description = "Default folder for uncategorized queries";
  f.position = 0;
  f.expanded = true;
  try {
    insert_query_folder(db, f);
  } catch (const AppError&) {
    // Another caller may have made it between the lookup and the insert: then it is there.
    if (!find_query_folder(db, kDefaultFolderId)) throw;
  }
  return std::string(kDefaultFolderId);
}

// A folder without a connection belongs to every connection's list. An empty string is still a
// given connection_id and filters by it; only nullopt lists everything.
std::vector<QueryFolder> list_query_folders(AppDatabase& db, const std::optional<std::string>& connection_id) {
  return db.with_connection([&](SqliteConnection& c) {
    if (connection_id) {
      auto st = c.prepare(std::string(kFolderColumns) +
                          "WHERE connection_id = ?1 OR connection_id IS NULL ORDER BY position, name");
      st.bind(1, *connection_id);
      return read_all<QueryFolder>(st, map_query_folder_row);
    }
    auto st = c.prepare(std::string(kFolderColumns) + "ORDER BY position, name");
    return read_all<QueryFolder>(st, map_query_folder_row);
  });
}

QueryFolder update_query_folder(AppDatabase& db, QueryFolder folder) {
  return db.transaction([&](SqliteConnection& c) {
    // Checked before the write and in the same transaction, so another writer cannot alter the
    // parent chain in between. A refused parent is reported even when the folder's own row is
    // missing.
    refuse_cycle(c, folder.id, folder.parent_id);
    folder.updated_at = utc_now();
    auto st = c.prepare(
        "UPDATE query_folders SET name = ?1, parent_id = ?2, connection_id = ?3, position = ?4, expanded = ?5, "
        "description = ?6, color = ?7, icon = ?8, updated_at = ?9 WHERE id = ?10");
    st.bind(1, folder.name);
    st.bind(2, folder.parent_id);
    st.bind(3, folder.connection_id);
    bind_opt_i32(st, 4, folder.position);
    st.bind(5, folder.expanded.value_or(false));
    st.bind(6, folder.description);
    st.bind(7, folder.color);
    st.bind(8, folder.icon);
    st.bind(9, format_store_time(folder.updated_at));
    st.bind(10, folder.id);
    st.run();
    if (c.changes() == 0) throw app_error_from_code(ErrorCode::QUERY_008);
    return folder;
  });
}

void move_query_folder(AppDatabase& db, std::string_view id, const std::optional<std::string>& parent_id) {
  // Catches the plainest case before the store is taken; refuse_cycle below repeats the test and
  // adds the walk up the chain.
  if (parent_id && *parent_id == id) throw make_app_error(ErrorCode::QUERY_009, "Cannot move folder to itself");
  db.with_connection([&](SqliteConnection& c) {
    // A throw here leaves the row untouched, as the UPDATE comes after it. Only one statement
    // writes, so there is nothing to roll back.
    refuse_cycle(c, id, parent_id);
    auto st = c.prepare("UPDATE query_folders SET parent_id = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind(1, id);
    st.bind(2, parent_id);
    st.bind(3, format_store_time(utc_now()));
    st.run();
  });
}

// An unknown id raises no error. Saved queries that still carry it as their folder_id are deleted
// all the same, because collect_folder_ids returns the id itself.
void delete_query_folder(AppDatabase& db, std::string_view id) {
  if (id == kDefaultFolderId) {
    throw make_app_error(ErrorCode::RES_008, "Cannot delete the default Uncategorized folder");
  }
  db.transaction([&](SqliteConnection& c) {
    // The whole list is gathered before the first DELETE, since the walk needs the parent links
    // that the deletes remove.
    const std::vector<std::string> ids = collect_folder_ids(c, std::string(id));
    auto queries = c.prepare("DELETE FROM saved_queries WHERE folder_id = ?1");
    for (const auto& f : ids) {
      queries.reset();
      queries.bind(1, f);
      queries.run();
    }
    auto folders = c.prepare("DELETE FROM query_folders WHERE id = ?1");
    // Backwards through the list, so each folder goes after its descendants: A, B, D, C is deleted
    // as C, D, B, A. Queries are already gone by then, so no remaining row of this subtree points
    // at a deleted folder.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      folders.reset();
      folders.bind(1, *it);
      folders.run();
    }
  });
}

// Opening or closing a folder also moves its updated_at. An id without a row is ignored without an
// error.
void set_query_folder_expanded(AppDatabase& db, std::string_view id, bool expanded) {
  const std::string now = format_store_time(utc_now());
  db.with_connection([&](SqliteConnection& c) {
    auto st = c.prepare("UPDATE query_folders SET expanded = ?2, updated_at = ?3 WHERE id = ?1");
    st.bind(1, id);
    st.bind(2, expanded);
    st.bind(3, now);
    st.run();
  });
}

}  // namespace qv
