#include "services/imports/import_records.hpp"

#include <fmt/format.h>

#include "support/json_read.hpp"

namespace qv {

namespace {

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> opt_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return read_json_string(*v);
}

std::string required_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr) throw JsonReadError(fmt::format("missing field `{}`", key));
  return read_json_string(*v);
}

ConflictMode conflict_mode_from(const Json& v) {
  const std::string word = read_json_string(v);
  if (word == "ignore") return ConflictMode::Ignore;
  if (word == "replace") return ConflictMode::Replace;
  if (word == "update") return ConflictMode::Update;
  if (word == "error") return ConflictMode::Error;
  throw JsonReadError(
      fmt::format("unknown variant `{}`, expected one of `ignore`, `replace`, `update`, `error`", word));
}

}  // namespace

ImportOptions import_options_from_json(const Json& value) {
  if (!value.is_object()) throw_invalid_type(value, "struct ImportOptions");
  ImportOptions o;
  if (const Json* v = member(value, "hasHeader")) o.has_header = read_json_bool(*v);
  o.delimiter = opt_text(value, "delimiter");
  o.quote_char = opt_text(value, "quoteChar");
  o.escape_char = opt_text(value, "escapeChar");
  o.null_string = opt_text(value, "nullString");
  o.encoding = opt_text(value, "encoding");
  if (const Json* v = member(value, "batchSize"); v != nullptr && !v->is_null()) o.batch_size = read_json_u64(*v);
  if (const Json* v = member(value, "onConflict"); v != nullptr && !v->is_null()) o.on_conflict = conflict_mode_from(*v);
  if (const Json* v = member(value, "skipErrors")) o.skip_errors = read_json_bool(*v);
  return o;
}

ImportConfig import_config_from_json(const Json& value) {
  if (!value.is_object()) throw_invalid_type(value, "struct ImportConfig");
  ImportConfig c;
  c.connection_id = required_text(value, "connectionId");
  c.table_name = required_text(value, "tableName");
  c.file_path = required_text(value, "filePath");
  const std::string format = required_text(value, "format");
  auto parsed = import_format_from_name(format);
  if (!parsed) {
    throw JsonReadError(fmt::format("unknown variant `{}`, expected one of `csv`, `json`, `sql`, `excel`", format));
  }
  c.format = *parsed;
  const Json* options = member(value, "options");
  if (options == nullptr) throw JsonReadError("missing field `options`");
  c.options = import_options_from_json(*options);
  c.database = opt_text(value, "database");
  if (const Json* m = member(value, "columnMapping"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) throw_invalid_type(*m, "a map");
    std::map<std::string, std::string> mapping;
    for (const auto& [from, to] : m->items()) mapping[from] = read_json_string(to);
    c.column_mapping = std::move(mapping);
  }
  return c;
}

Json to_json(const ImportResult& result) {
  Json errors = Json::array();
  for (const auto& e : result.errors) {
    Json entry = Json::object();
    entry["row"] = e.row;
    if (e.column) entry["column"] = *e.column;
    entry["error"] = e.error;
    errors.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["success"] = result.success;
  out["rowsImported"] = result.rows_imported;
  out["rowsSkipped"] = result.rows_skipped;
  out["errors"] = std::move(errors);
  out["duration"] = result.duration_ms;
  out["wasCancelled"] = result.was_cancelled;
  return out;
}

}  // namespace qv
