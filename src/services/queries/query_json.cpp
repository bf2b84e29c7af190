/*
 * Writes query results and stream events as JSON, and reads execution options from JSON. A result
 * has two routes that must agree: to_json builds a value, while query_result_text and
 * query_result_text_parts write text through a shared head and tail. A member added to one route
 * therefore has to be added to the other, at the same place. Rows come as `rows_text`, `row_text`
 * or plain cells, and are looked for in that order. The readers in the last part build a record
 * from its members and throw on the first one that does not fit.
 */
#include "services/queries/query_json.hpp"
#include "support/json/json_input.hpp"
#include "support/text/redact.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "providers/database/common/row_keys.hpp"
#include "support/json/json_text.hpp"

namespace qv {

namespace {

// Indexed by the numeric value of `ColumnType::kind` without a range check, so the names must
// stand in the order of that enum. The two tables below depend on their enums in the same way.
constexpr std::array<std::string_view, 18> kPrimitiveNames{
    "null", "bool", "int32", "int64", "float32", "float64", "decimal", "string", "bytes",
    "date", "time", "datetime", "interval", "uuid", "inet", "array", "json", "ejson"};
constexpr std::array<std::string_view, 3> kEditability{"native", "degraded", "readonly"};
constexpr std::array<std::string_view, 6> kTypeStructure{"base", "enum", "domain", "composite", "range", "pseudo"};

// Being noreturn, it lets the readers use a pointer or iterator right after the check that calls
// it.
[[noreturn]] void missing(std::string_view key) {
  throw JsonReadError(fmt::format("missing field `{}`", key));
}

void require_object(const Json& v, std::string_view name) {
  if (!v.is_object()) throw_invalid_type(v, fmt::format("struct {}", name));
}

}  // namespace

// A variant column has no "kind"; a primitive one gives, for example, {"group": "primitive",
// "kind": "int32"}.
Json to_json(const ColumnType& type) {
  Json o = Json::object();
  if (type.variant) {
    o["group"] = "variant";
  } else {
    o["group"] = "primitive";
    o["kind"] = kPrimitiveNames[static_cast<std::size_t>(type.kind)];
  }
  return o;
}

Json to_json(const ColumnDescriptor& c) {
  Json o = Json::object();
  o["name"] = c.name;
  o["type"] = c.type;
  o["kind"] = to_json(c.kind);
  o["editability"] = kEditability[static_cast<std::size_t>(c.editability)];
  o["nullable"] = c.nullable;
  o["primaryKey"] = c.primary_key;
  o["unique"] = c.unique;
  o["autoIncrement"] = c.auto_increment;
  // The three optional members are left out when unset, not written as null.
  if (c.enum_values) o["enumValues"] = *c.enum_values;
  if (c.type_structure) o["typeStructure"] = kTypeStructure[static_cast<std::size_t>(*c.type_structure)];
  if (c.native_type_name) o["nativeTypeName"] = *c.native_type_name;
  return o;
}

Json columns_to_json(const std::vector<ColumnDescriptor>& columns) {
  Json a = Json::array();
  for (const auto& c : columns) a.push_back(to_json(c));
  return a;
}

Json rows_to_json(const std::vector<ResultRow>& rows) {
  Json a = Json::array();
  // Works on the underlying array, so that room for all rows is reserved once.
  auto& items = a.get_ref<Json::array_t&>();
  items.reserve(rows.size());
  for (const auto& row : rows) items.emplace_back(Json::array_t(row.begin(), row.end()));
  return a;
}

// The two depth bounds differ by the levels around a cell: object, rows array and row make three
// in a whole answer, while the bare rows array has two.
Json to_json(const QueryResult& r) {
  // A whole result's rows held as text: its answer read back.
  if (r.rows_text) return parse_json_bounded(query_result_text(r), kMaxWrittenJsonDepth + 3);
  Json o = Json::object();
  // Room for every key up front: growing the member list would copy the rows already in it.
  o.get_ref<Json::object_t&>().reserve(16);
  // Eleven members are always set and five are optional, which makes the sixteen reserved above; a
  // new member needs a larger reserve. Their order is also that of the written text.
  o["contractVersion"] = r.contract_version;
  o["columns"] = columns_to_json(r.columns);
  // Rows handed over as text read back as the values they were written from.
  o["rows"] = r.row_text ? parse_json_bounded("[" + r.row_text->text + "]", kMaxWrittenJsonDepth + 2)
                         : rows_to_json(r.rows);
  o["rowKeys"] = r.row_keys;
  // Null says that the count is unknown, which a reader could not tell from a plain 0.
  o["totalRows"] = r.rows_affected_known ? Json(r.total_rows) : Json(nullptr);
  o["rowsInPage"] = r.rows_in_page;
  o["page"] = r.page;
  o["pageSize"] = r.page_size;
  if (r.estimated_count) o["estimatedCount"] = *r.estimated_count;
  if (r.auto_limit_applied) o["autoLimitApplied"] = *r.auto_limit_applied;
  if (r.execution_time) o["executionTime"] = *r.execution_time;
  if (r.query_plan) o["queryPlan"] = *r.query_plan;
  o["warnings"] = r.warnings;
  // Redacted here and again in append_result_tail; both are needed, as either route can deliver
  // the error.
  if (r.error) o["error"] = redact_secrets(*r.error);
  o["kind"] = statement_kind_name(r.kind);
  o["isReadOnly"] = r.is_read_only;
  return o;
}

// No rows give "[]"; two rows of one cell give "[[1],[2]]".
void append_rows(std::string& out, const std::vector<ResultRow>& rows) {
  out.push_back('[');
  bool first = true;
  for (const ResultRow& row : rows) {
    if (!first) out.push_back(',');
    first = false;
    json::append_array(out, row);
  }
  out.push_back(']');
}

namespace {

// A rough size of a batch's text, so that the buffer grows once or twice instead of every row.
std::size_t text_size_guess(const std::vector<ResultRow>& rows) {
  // front() must not be called on an empty vector.
  if (rows.empty()) return 0;
  // Takes the first row's width for all rows, with 12 bytes a cell and 4 a row: 100 rows of 5
  // cells give 100 * (60 + 4) = 6400.
  return rows.size() * (rows.front().size() * 12 + 4);
}

// The text of a whole answer's rows and their keys as written, so that the answer's buffer is
// its size once (grown by doubling it would hold up to twice the text, old and new at each step).
std::size_t rows_and_keys_size(const std::vector<ResultRow>& rows, const std::vector<std::string>& keys) {
  // Two brackets and one comma per element for each list, so a list that is not empty is counted
  // one byte too long. For the rows [[1,2]] and no keys this makes 11 bytes, where the text takes
  // 9.
  std::size_t size = 2 + rows.size() + 2 + keys.size();
  for (const ResultRow& row : rows) {
    size += 2 + row.size();
    for (const Json& cell : row) size += json::value_size(cell);
  }
  for (const std::string& key : keys) size += json::string_size(key);
  return size;
}

// The members after the rows and their keys, from "totalRows" to the end.
void append_result_tail(std::string& out, const QueryResult& r) {
  // Starts with a comma and ends with the brace that closes the object opened in
  // append_result_head, so it must directly follow the value of "rowKeys".
  out += ",\"totalRows\":";
  if (r.rows_affected_known) {
    json::append_uint(out, r.total_rows);
  } else {
    json::append_null(out);
  }
  out += ",\"rowsInPage\":";
  json::append_uint(out, r.rows_in_page);
  out += ",\"page\":";
  json::append_uint(out, r.page);
  out += ",\"pageSize\":";
  json::append_uint(out, r.page_size);
  // Optional members are skipped under the same conditions as in to_json; otherwise the two forms
  // would differ.
  if (r.estimated_count) {
    out += ",\"estimatedCount\":";
    json::append_int(out, *r.estimated_count);
  }
  if (r.auto_limit_applied) {
    out += ",\"autoLimitApplied\":";
    json::append_uint(out, *r.auto_limit_applied);
  }
  if (r.execution_time) {
    out += ",\"executionTime\":";
    json::append_int(out, *r.execution_time);
  }
  if (r.query_plan) {
    out += ",\"queryPlan\":";
    json::append_string(out, *r.query_plan);
  }
  out += ",\"warnings\":";
  json::append_string_array(out, r.warnings);
  if (r.error) {
    out += ",\"error\":";
    json::append_string(out, redact_secrets(*r.error));
  }
  out += ",\"kind\":";
  json::append_string(out, statement_kind_name(r.kind));
  out += ",\"isReadOnly\":";
  json::append_bool(out, r.is_read_only);
  out.push_back('}');
}

// From the start of the answer up to the value of "rows".
void append_result_head(std::string& out, const QueryResult& r) {
  // Stops before the opening bracket of the rows, which the caller adds in the way its form of
  // rows needs.
  out += "{\"contractVersion\":";
  json::append_uint(out, r.contract_version);
  out += ",\"columns\":";
  json::append_value(out, columns_to_json(r.columns));
  out += ",\"rows\":";
}

}  // namespace

std::string query_result_text(const QueryResult& r) {
  std::string out;
  std::string keys;
  // Built ahead of the answer so that their size can go into the reserve below. For rows held as
  // text the keys come from that text and the columns, not from `row_keys`.
  if (r.rows_text) append_text_row_keys(keys, *r.rows_text, r.columns);
  append_result_head(out, r);
  // Room for the whole answer at once: the rows' text is its bulk. Written JSON strings take at
  // most six bytes per byte of their text.
  std::size_t rest = 512 + (r.error ? r.error->size() * 6 : 0) + (r.query_plan ? r.query_plan->size() * 6 : 0);
  // The 3 stands for two quotes and a comma. The sum only sets the reserve: too low a figure costs
  // a reallocation, not a wrong answer.
  for (const auto& w : r.warnings) rest += w.size() * 6 + 3;
  if (r.rows_text) {
    out.reserve(out.size() + r.rows_text->text_size() + keys.size() + rest);
  } else if (r.row_text) {
    // The 2 is for the brackets around the rows; passing no rows makes the helper count the keys,
    // plus two spare bytes.
    out.reserve(out.size() + r.row_text->text.size() + 2 + rows_and_keys_size({}, r.row_keys) + rest);
  } else {
    out.reserve(out.size() + rows_and_keys_size(r.rows, r.row_keys) + rest);
  }
  if (r.rows_text) {
    out.push_back('[');
    bool first = true;
    // Each row arrives as its own piece of text, so the commas between rows are added here.
    r.rows_text->for_each_row([&](std::string_view row) {
      if (!first) out.push_back(',');
      first = false;
      out += row;
    });
    out += "],\"rowKeys\":";
    out += keys;
    // Swapping with an empty string frees the keys' buffer at once; clear() would keep its
    // capacity.
    std::string().swap(keys);
  } else {
    // This text already has commas between its rows and lacks only the outer brackets.
    if (r.row_text) {
      out.push_back('[');
      out += r.row_text->text;
      out.push_back(']');
    } else {
      append_rows(out, r.rows);
    }
    out += ",\"rowKeys\":";
    json::append_string_array(out, r.row_keys);
  }
  append_result_tail(out, r);
  return out;
}


// Takes an rvalue because the row text is moved out of the result. Joined in order, the parts give
// the whole answer: the head ends in "[", the tail starts with "]", and nothing is put between the
// pieces, so they must carry their own commas.
std::vector<std::string> query_result_text_parts(QueryResult&& r) {
  std::vector<std::string> parts;
  // Rows in the other forms have no pieces to hand over, so the answer is a single part.
  if (!r.rows_text) {
    parts.push_back(query_result_text(r));
    return parts;
  }
  std::string tail = "],\"rowKeys\":";
  // The tail is finished before take_text_parts is called, since the keys are read from the row
  // text that this call gives away.
  append_text_row_keys(tail, *r.rows_text, r.columns);
  append_result_tail(tail, r);
  std::string head;
  append_result_head(head, r);
  head.push_back('[');
  parts.push_back(std::move(head));
  for (std::string& piece : r.rows_text->take_text_parts()) parts.push_back(std::move(piece));
  parts.push_back(std::move(tail));
  return parts;
}

std::string meta_event_text(const std::vector<ColumnDescriptor>& columns, std::int32_t page,
                            std::int32_t page_size, std::optional<std::int64_t> estimated_count,
                            std::optional<std::uint64_t> auto_limit_applied) {
  std::string out = "{\"type\":\"meta\",\"data\":{\"columns\":";
  json::append_value(out, columns_to_json(columns));
  out += ",\"page\":";
  json::append_int(out, page);
  out += ",\"pageSize\":";
  json::append_int(out, page_size);
  out += ",\"estimatedCount\":";
  // Unset counts are written as null here, whereas a query result leaves these members out.
  if (estimated_count) {
    json::append_int(out, *estimated_count);
  } else {
    json::append_null(out);
  }
  out += ",\"autoLimitApplied\":";
  if (auto_limit_applied) {
    json::append_uint(out, *auto_limit_applied);
  } else {
    json::append_null(out);
  }
  out += "}}";
  return out;
}

std::string rows_event_text(const std::vector<ResultRow>& rows, const std::vector<std::string>& row_keys) {
  std::string out;
  out.reserve(64 + text_size_guess(rows) + row_keys.size() * 8);
  out += "{\"type\":\"rows\",\"data\":{\"rows\":";
  append_rows(out, rows);
  out += ",\"rowKeys\":";
  json::append_string_array(out, row_keys);
  out += "}}";
  return out;
}

std::string rows_event_text(const RowText& rows, const std::vector<std::string>& row_keys) {
  std::string out;
  std::size_t key_bytes = 2;
  // Two quotes and a comma per key: "a" and "bc" give 2 + 4 + 5 = 11 for the ten bytes of
  // ["a","bc"]. Escapes are not counted, so keys that need them may make the buffer grow.
  for (const auto& key : row_keys) key_bytes += key.size() + 3;
  out.reserve(64 + rows.text.size() + key_bytes);
  out += "{\"type\":\"rows\",\"data\":{\"rows\":[";
  // Copied as it stands, so the text must already be comma-separated rows without the outer
  // brackets.
  out += rows.text;
  out += "],\"rowKeys\":";
  json::append_string_array(out, row_keys);
  out += "}}";
  return out;
}

std::string done_event_text(std::uint64_t total_streamed, std::uint64_t elapsed_ms) {
  std::string out = "{\"type\":\"done\",\"data\":{\"totalStreamed\":";
  json::append_uint(out, total_streamed);
  out += ",\"elapsedMs\":";
  json::append_uint(out, elapsed_ms);
  out += "}}";
  return out;
}

std::string error_event_text(const std::string& code, const std::string& message) {
  std::string out = "{\"type\":\"error\",\"data\":{\"code\":";
  // Written as JSON strings, so quotes or line breaks in them cannot end the event early.
  json::append_string(out, code);
  out += ",\"message\":";
  json::append_string(out, message);
  out += "}}";
  return out;
}

Json cancel_result_to_json(const CancelResult& r) {
  Json o = Json::object();
  o["outcome"] = cancel_outcome_name(r.outcome);
  o["partialExecutionPossible"] = r.partial_execution_possible;
  o["transactionRolledBack"] = r.transaction_rolled_back;
  return o;
}

AutoLimitPolicy read_auto_limit_policy(const Json& v) {
  require_object(v, "AutoLimitPolicy");
  const Json* mode = nullptr;
  const Json* value = nullptr;
  // Collects both members first, so their order does not matter; other keys are ignored.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "mode") mode = &it.value();
    if (it.key() == "value") value = &it.value();
  }
  if (mode == nullptr) missing("mode");
  std::string name;
  if (mode->is_string()) {
    name = mode->get<std::string>();
  } else if (mode->is_object() && mode->size() == 1 && mode->begin().value().is_null()) {
    name = mode->begin().key();
  } else {
    throw_invalid_type(*mode, "variant identifier");
  }
  AutoLimitPolicy p;
  if (name == "fromPreference" || name == "disabled") {
    // These modes carry no value, but an explicit null is accepted like a missing one.
    if (value != nullptr && !value->is_null()) throw_invalid_type(*value, "unit variant");
    p.kind = name == "disabled" ? AutoLimitKind::Disabled : AutoLimitKind::FromPreference;
  } else if (name == "explicit") {
    // Here the value is mandatory: {"mode": "explicit", "value": 500} gives the kind Explicit with
    // 500.
    if (value == nullptr) missing("value");
    p.kind = AutoLimitKind::Explicit;
    p.value = read_json_u64(*value);
  } else {
    throw JsonReadError(fmt::format(
        "unknown variant `{}`, expected one of `fromPreference`, `explicit`, `disabled`", name));
  }
  return p;
}

QueryParamInput read_query_param(const Json& v) {
  require_object(v, "QueryParamInput");
  QueryParamInput p;
  auto name = v.find("name");
  if (name == v.end()) missing("name");
  p.name = read_json_string(*name);
  auto value = v.find("value");
  if (value == v.end()) missing("value");
  // Taken over with whatever JSON type it has. A null is a valid parameter value, but leaving the
  // member out is an error.
  p.value = *value;
  return p;
}

std::vector<QueryParamInput> read_query_params(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<QueryParamInput> out;
  out.reserve(v.size());
  // One bad element throws, so the caller gets the whole list or nothing.
  for (const auto& e : v) out.push_back(read_query_param(e));
  return out;
}

QueryTableContext read_table_context(const Json& v) {
  require_object(v, "TableContext");
  QueryTableContext c;
  auto db = v.find("database");
  if (db == v.end()) missing("database");
  c.database = read_json_string(*db);
  auto table = v.find("table");
  if (table == v.end()) missing("table");
  c.table = read_json_string(*table);
  return c;
}

std::vector<std::string> read_string_list(const Json& v) {
  if (!v.is_array()) throw_invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read_json_string(e));
  return out;
}

// Null gives the defaults, as does an empty object. Keys that are not listed below are ignored,
// and a listed key with a wrong value throws.
ExecuteOptions read_execute_options(const Json& v) {
  ExecuteOptions o;
  if (v.is_null()) return o;
  require_object(v, "ExecuteOptions");
  // For members read through this helper or the next one, null means the same as absent.
  auto opt_text = [](const Json& value) -> std::optional<std::string> {
    if (value.is_null()) return std::nullopt;
    return read_json_string(value);
  };
  auto opt_u64 = [](const Json& value) -> std::optional<std::uint64_t> {
    if (value.is_null()) return std::nullopt;
    return read_json_u64(value);
  };
  // Goes through the members present, so an option that is not sent keeps the default of
  // ExecuteOptions.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "tabId") {
      o.tab_id = opt_text(value);
    } else if (key == "limit") {
      o.limit = opt_u64(value);
    } else if (key == "offset") {
      o.offset = opt_u64(value);
    } else if (key == "userAuthored") {
      // Goes to the reader directly, without the null handling of the optional members; the same
      // holds for "saveToHistory".
      o.user_authored = read_json_bool(value);
    } else if (key == "tableContext") {
      if (!value.is_null()) o.table_context = read_table_context(value);
    } else if (key == "params") {
      // Null is not an empty list here: read_query_params accepts arrays only.
      o.params = read_query_params(value);
    } else if (key == "saveToHistory") {
      o.save_to_history = read_json_bool(value);
    } else if (key == "queryId") {
      o.query_id = opt_text(value);
    } else if (key == "sessionId") {
      o.session_id = opt_text(value);
    } else if (key == "autoLimit") {
      // Null is refused as well, because the policy must be an object; to keep the default, the
      // key has to be left out.
      o.auto_limit = read_auto_limit_policy(value);
    } else if (key == "database") {
      o.database = opt_text(value);
    }
  }
  return o;
}

}  // namespace qv
