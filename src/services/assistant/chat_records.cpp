/*
 * Converts the chat's records between their JSON and C++ forms and builds the schema context from
 * a connection's stored schema. The RecordSpec specialisations drive strict::read_value, which
 * read_chat_request calls once for the whole request, nested context included. Writing is done by
 * hand, with key names spelled out again, so a renamed or added key has to be changed on both
 * sides. None of these functions keeps state between calls.
 */
#include "services/assistant/chat_records.hpp"

#include <algorithm>
#include <array>

#include "services/assistant/provider_type_json.hpp"
#include "services/schema/schema_service.hpp"
#include "support/json/json_text.hpp"
#include "support/strict_json.hpp"

namespace qv::strict {

using namespace qv::assistant;

// A specialisation has to appear before the first read that would instantiate it, so these stand
// above read_chat_request and in the namespace of the primary template. Each entry ties a member
// to its JSON key.
template <>
struct RecordSpec<ColumnContext> {
  static constexpr std::string_view name = "ColumnContext";
  static const auto& fields() {
    // The array's type is deduced from its entries, so every helper used here must return the same
    // type whatever member it names. The table is built on the first call and then shared.
    static const std::array kFields{required_field<&ColumnContext::name>("name"),
                                    required_field<&ColumnContext::data_type>("data_type"),
                                    required_field<&ColumnContext::is_nullable>("is_nullable"),
                                    required_field<&ColumnContext::is_primary_key>("is_primary_key")};
    return kFields;
  }
};
template <>
struct RecordSpec<TableContext> {
  static constexpr std::string_view name = "TableContext";
  static const auto& fields() {
    static const std::array kFields{required_field<&TableContext::name>("name"),
                                    required_field<&TableContext::columns>("columns")};
    return kFields;
  }
};
template <>
struct RecordSpec<SchemaContext> {
  static constexpr std::string_view name = "SchemaContext";
  static const auto& fields() {
    static const std::array kFields{required_field<&SchemaContext::database>("database"),
                                    required_field<&SchemaContext::tables>("tables")};
    return kFields;
  }
};
template <>
struct RecordSpec<ChatRequest> {
  static constexpr std::string_view name = "ChatRequest";
  static const auto& fields() {
    // Optional entries map to std::optional members, so code can tell an absent conversation_id,
    // which starts a new conversation, from a given one.
    static const std::array kFields{optional_field<&ChatRequest::conversation_id>("conversation_id"),
                                    required_field<&ChatRequest::stream_id>("stream_id"),
                                    required_field<&ChatRequest::provider_type>("provider_type"),
                                    optional_field<&ChatRequest::provider_config_id>("provider_config_id"),
                                    required_field<&ChatRequest::model>("model"),
                                    required_field<&ChatRequest::message>("message"),
                                    optional_field<&ChatRequest::context>("context"),
                                    optional_field<&ChatRequest::system_prompt>("system_prompt"),
                                    optional_field<&ChatRequest::max_tokens>("max_tokens"),
                                    optional_field<&ChatRequest::connection_id>("connection_id"),
                                    optional_field<&ChatRequest::database>("database")};
    return kFields;
  }
};

}  // namespace qv::strict

namespace qv::assistant {

ChatRequest read_chat_request(const Json& value) { return strict::read_value<ChatRequest>(value); }

// Uses the same keys as the specs above, so the result has the shape that a request's "context" is
// read from. A table without columns still gets an empty array.
Json schema_context_json(const SchemaContext& context) {
  Json tables = Json::array();
  for (const auto& t : context.tables) {
    Json columns = Json::array();
    for (const auto& c : t.columns) {
      Json col = Json::object();
      col["name"] = c.name;
      col["data_type"] = c.data_type;
      col["is_nullable"] = c.is_nullable;
      col["is_primary_key"] = c.is_primary_key;
      columns.push_back(std::move(col));
    }
    Json table = Json::object();
    table["name"] = t.name;
    table["columns"] = std::move(columns);
    tables.push_back(std::move(table));
  }
  Json out = Json::object();
  out["database"] = context.database;
  out["tables"] = std::move(tables);
  return out;
}

Json chat_response_json(const ChatResponse& r) {
  Json out = Json::object();
  out["conversation_id"] = r.conversation_id;
  out["message_id"] = r.message_id;
  out["content"] = r.content;
  out["model"] = r.model;
  // The key is written even without usage, as null, so a reader finds the same five keys in each
  // reply.
  out["usage"] = r.usage ? ai::token_usage_json(*r.usage) : Json(nullptr);
  return out;
}

// Must keep the keys and the null rule of chat_response_json. Without usage the text ends in
// "usage":null} and with it the object from token_usage_json stands there. Strings go through
// append_string, never straight into the text, because content may hold quotes or line breaks.
std::string chat_response_text(const ChatResponse& r) {
  std::string out = R"({"conversation_id":)";
  json::append_string(out, r.conversation_id);
  out += R"(,"message_id":)";
  json::append_string(out, r.message_id);
  out += R"(,"content":)";
  json::append_string(out, r.content);
  out += R"(,"model":)";
  json::append_string(out, r.model);
  out += R"(,"usage":)";
  if (r.usage) {
    json::append_value(out, ai::token_usage_json(*r.usage));
  } else {
    json::append_null(out);
  }
  out += '}';
  return out;
}

}  // namespace qv::assistant

namespace qv::assistant {

SchemaContext get_schema_context(SchemaService& schemas, const std::string& connection_id,
                                 const std::string& database_name, const std::vector<std::string>& table_names) {
  const DatabaseSchema schema = schemas.get_for_database(connection_id, database_name);
  SchemaContext out;
  out.database = database_name;
  for (const TableSchema& t : schema.tables) {
    // The schema drives the loop, not the list of names: with tables a, b, c and names {b, a, b,
    // z} the result is a, b. A repeated name adds nothing and an unknown one is skipped without an
    // error. The comparison is exact, case included.
    if (!table_names.empty() && std::find(table_names.begin(), table_names.end(), t.name) == table_names.end()) continue;
    TableContext table;
    table.name = t.name;
    for (const ColumnSchema& c : t.columns) {
      // A column whose key status is not known counts as not being a primary key.
      table.columns.push_back(ColumnContext{c.name, c.type, c.nullable, c.is_primary_key.value_or(false)});
    }
    out.tables.push_back(std::move(table));
  }
  return out;
}

}  // namespace qv::assistant
