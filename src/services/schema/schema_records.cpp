/*
 * Turns schema values into JSON and reads tables and routines back from it, key by key. The
 * writers go through put_opt and the list helpers, so an unset optional leaves no key. The readers
 * go through read_key and read_opt_key, which put the key in front of whatever error the called
 * reader raises, so a fault deep inside a table arrives with its path of keys.
 * database_schema_from_objects applies those readers to one provider answer and stamps the result
 * with its build time.
 */
#include "services/schema/schema_records.hpp"

#include <utility>

#include "support/json_read.hpp"

namespace qv {

namespace {

// The test is on the optional, not on what it holds: false, 0 and empty text are written, and only
// an unset value leaves the key out.
template <typename T>
void put_opt(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Prefixes add up, because a nested failure passes through here again at each enclosing key: a
// column without a name gives "columns: name: missing field `name`" when its table is read.
[[noreturn]] void fail_key(std::string_view key, const std::string& reason) {
  throw JsonReadError(std::string(key) + ": " + reason);
}

// The label stands in for a key in the message, since none is known at this level. The result
// refers to the argument and must not outlive it.
const Json& require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) fail_key(what, "invalid type: " + describe_json_value(value) + ", expected a map");
  return value;
}

// Null means the key is missing; a key that holds JSON null gives a pointer to that null, and the
// two callers treat the difference in their own ways.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Only absence is decided here. A JSON null goes to the reader like any other value.
template <typename F>
auto read_key(const Json& object, std::string_view key, F&& reader) -> decltype(reader(object)) {
  const Json* v = member(object, key);
  // Stands outside the try block, so the key is put in front once and not twice.
  if (v == nullptr) fail_key(key, "missing field `" + std::string(key) + "`");
  try {
    return reader(*v);
  } catch (const JsonReadError& e) {
    fail_key(key, e.what());
  }
}

// Absent and null give nullopt without calling the reader. A present value of the wrong type still
// fails and is not dropped.
template <typename F>
auto read_opt_key(const Json& object, std::string_view key, F&& reader)
    -> std::optional<decltype(reader(object))> {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  try {
    return reader(*v);
  } catch (const JsonReadError& e) {
    fail_key(key, e.what());
  }
}

std::vector<std::string> read_strings(const Json& value) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(read_json_string(item));
  return out;
}

// T is named by the caller, as it cannot be deduced. One bad item fails the whole list, and its
// position is not part of the error.
template <typename T, typename F>
std::vector<T> read_list(const Json& value, F&& item_reader) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(item_reader(item));
  return out;
}

Json strings_json(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

// to_json is chosen by the element type, so one template writes columns, foreign keys, tables and
// routines.
template <typename T>
Json list_json(const std::vector<T>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

}  // namespace

Json to_json(const ColumnSchema& column) {
  Json j = Json::object();
  j["name"] = column.name;
  j["type"] = column.type;
  j["nullable"] = column.nullable;
  put_opt(j, "isPrimaryKey", column.is_primary_key);
  put_opt(j, "isForeignKey", column.is_foreign_key);
  put_opt(j, "isUnique", column.is_unique);
  put_opt(j, "defaultValue", column.default_value);
  put_opt(j, "comment", column.comment);
  put_opt(j, "position", column.position);
  return j;
}

Json to_json(const ForeignKeySchema& key) {
  Json j = Json::object();
  j["columns"] = strings_json(key.columns);
  j["referencedTable"] = key.referenced_table;
  j["referencedColumns"] = strings_json(key.referenced_columns);
  put_opt(j, "name", key.name);
  return j;
}

Json to_json(const TableSchema& table) {
  Json j = Json::object();
  j["name"] = table.name;
  put_opt(j, "schema", table.schema);
  // Only View is tested for, so a further TableKind would be written as "table" until it gets a
  // case here.
  j["type"] = table.type == TableKind::View ? "view" : "table";
  j["columns"] = list_json(table.columns);
  // A set but empty index list is written as []. Foreign keys have no unset state, so for them an
  // empty list drops the key.
  if (table.indexes) j["indexes"] = strings_json(*table.indexes);
  if (!table.foreign_keys.empty()) j["foreignKeys"] = list_json(table.foreign_keys);
  put_opt(j, "comment", table.comment);
  return j;
}

Json to_json(const RoutineSchema& routine) {
  Json j = Json::object();
  j["name"] = routine.name;
  put_opt(j, "schema", routine.schema);
  if (routine.parameters) j["parameters"] = strings_json(*routine.parameters);
  put_opt(j, "returnType", routine.return_type);
  put_opt(j, "comment", routine.comment);
  return j;
}

Json to_json(const DatabaseSchema& schema) {
  Json j = Json::object();
  j["connectionId"] = schema.connection_id;
  j["databaseName"] = schema.database_name;
  j["tables"] = list_json(schema.tables);
  if (schema.views) j["views"] = list_json(*schema.views);
  if (schema.functions) j["functions"] = list_json(*schema.functions);
  if (schema.procedures) j["procedures"] = list_json(*schema.procedures);
  j["lastUpdated"] = schema.last_updated;
  put_opt(j, "version", schema.version);
  return j;
}

// Stops at the first bad key in reading order and ignores keys it does not know. Since nullable is
// required, the struct's default of true does not reach a column read here.
ColumnSchema column_schema_from_json(const Json& value) {
  const Json& o = require_object(value, "column");
  ColumnSchema c;
  c.name = read_key(o, "name", read_json_string);
  c.type = read_key(o, "type", read_json_string);
  c.nullable = read_key(o, "nullable", read_json_bool);
  c.is_primary_key = read_opt_key(o, "isPrimaryKey", read_json_bool);
  c.is_foreign_key = read_opt_key(o, "isForeignKey", read_json_bool);
  c.is_unique = read_opt_key(o, "isUnique", read_json_bool);
  c.default_value = read_opt_key(o, "defaultValue", read_json_string);
  c.comment = read_opt_key(o, "comment", read_json_string);
  c.position = read_opt_key(o, "position", read_json_i32);
  return c;
}

ForeignKeySchema foreign_key_schema_from_json(const Json& value) {
  const Json& o = require_object(value, "foreign key");
  ForeignKeySchema k;
  k.columns = read_key(o, "columns", read_strings);
  k.referenced_table = read_key(o, "referencedTable", read_json_string);
  k.referenced_columns = read_key(o, "referencedColumns", read_strings);
  k.name = read_opt_key(o, "name", read_json_string);
  return k;
}

TableSchema table_schema_from_json(const Json& value) {
  const Json& o = require_object(value, "table");
  TableSchema t;
  t.name = read_key(o, "name", read_json_string);
  t.schema = read_opt_key(o, "schema", read_json_string);
  std::string kind = read_key(o, "type", read_json_string);
  if (kind == "view") {
    t.type = TableKind::View;
  } else if (kind == "table") {
    t.type = TableKind::Table;
  } else {
    // Names are matched exactly, so "VIEW" fails the table instead of being taken for a plain one.
    fail_key("type", "unknown variant `" + kind + "`, expected `table` or `view`");
  }
  t.columns = read_key(o, "columns", [](const Json& v) { return read_list<ColumnSchema>(v, column_schema_from_json); });
  t.indexes = read_opt_key(o, "indexes", read_strings);
  // Absent, null and [] all end as an empty vector, which to_json leaves out again.
  if (auto keys = read_opt_key(o, "foreignKeys", [](const Json& v) {
        return read_list<ForeignKeySchema>(v, foreign_key_schema_from_json);
      })) {
    t.foreign_keys = std::move(*keys);
  }
  t.comment = read_opt_key(o, "comment", read_json_string);
  return t;
}

RoutineSchema routine_schema_from_json(const Json& value) {
  const Json& o = require_object(value, "routine");
  RoutineSchema r;
  r.name = read_key(o, "name", read_json_string);
  r.schema = read_opt_key(o, "schema", read_json_string);
  r.parameters = read_opt_key(o, "parameters", read_strings);
  r.return_type = read_opt_key(o, "returnType", read_json_string);
  r.comment = read_opt_key(o, "comment", read_json_string);
  return r;
}

// Only a final Z is replaced: 2025-01-02T03:04:05Z becomes 2025-01-02T03:04:05+00:00, and any
// other ending passes unchanged. Emptiness is tested first because back() needs at least one
// character.
std::string schema_time_text(UtcTime t) {
  std::string text = format_rfc3339(t);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// One unreadable entry gives up the whole schema, so a caller does not get part of a listing.
// SchemaService fills in connection_id afterwards.
DatabaseSchema database_schema_from_objects(const SchemaObjects& objects, std::string_view database,
                                            UtcTime built_at) {
  DatabaseSchema schema;
  schema.database_name = std::string(database);
  schema.tables.reserve(objects.tables.size());
  for (const Json& t : objects.tables) schema.tables.push_back(table_schema_from_json(t));
  // Views go through the table reader, so each entry must carry its own type key; the kind is not
  // taken from the list it stands in.
  auto tables = [](const std::vector<Json>& list) {
    std::vector<TableSchema> out;
    out.reserve(list.size());
    for (const Json& t : list) out.push_back(table_schema_from_json(t));
    return out;
  };
  auto routines = [](const std::vector<Json>& list) {
    std::vector<RoutineSchema> out;
    out.reserve(list.size());
    for (const Json& r : list) out.push_back(routine_schema_from_json(r));
    return out;
  };
  // The flag decides, not the size: views listed but empty give an empty vector, views not listed
  // give nullopt.
  if (objects.has_views) schema.views = tables(objects.views);
  if (objects.has_functions) schema.functions = routines(objects.functions);
  if (objects.has_procedures) schema.procedures = routines(objects.procedures);
  schema.last_updated = schema_time_text(built_at);
  return schema;
}

}  // namespace qv
