/*
 * Prepares tool descriptions for MCP clients: one function extends an existing tool's input
 * schema, the other writes two fixed descriptors. Both build fresh JSON values and keep no state
 * between calls. The schema passed in is copied, so the caller's value stays as it was.
 */
#include "services/mcp/tool_catalogue.hpp"

namespace qv {

Json mcp_input_schema(const Json& schema, bool can_write) {
  // A schema that is not an object, null for instance, counts as empty, so the result is an object
  // schema in every case.
  Json out = schema.is_object() ? schema : Json::object();
  out["type"] = "object";
  Json properties = Json::object();
  if (auto it = out.find("properties"); it != out.end()) {
    // Moved out before the erase, which invalidates `it`. A "properties" that is not an object is
    // dropped.
    if (it->is_object()) properties = std::move(*it);
    out.erase("properties");
  }
  // Assigning replaces a property of the same name that the tool already declares.
  properties["connection"] = Json{{"type", "string"}, {"description", "An exposed connection's id or name, from list_connections."}};
  properties["max_cell_chars"] = Json{{"type", "integer"},
                                      {"minimum", 1},
                                      {"maximum", 4000},
                                      {"description", "Max characters per returned value. Defaults to 200."}};
  if (can_write) {
    properties["reason"] = Json{{"type", "string"},
                                {"maxLength", 1000},
                                {"description", "For a write: why it is needed, shown to the user next to the statement."}};
  }
  out["properties"] = std::move(properties);
  Json required = Json::array();
  if (auto it = out.find("required"); it != out.end() && it->is_array()) required = *it;
  bool has_connection = false;
  // "connection" goes in front unless already listed: ["sql"] becomes ["connection", "sql"], while
  // ["sql", "connection"] stays. The other added arguments remain optional.
  for (const auto& r : required) has_connection = has_connection || r == "connection";
  if (!has_connection) required.insert(required.begin(), "connection");
  out["required"] = std::move(required);
  return out;
}

Json own_tool_descriptors() {
  Json tools = Json::array();
  tools.push_back(Json{
      {"name", "list_connections"},
      {"description",
       "List the database connections the user exposed to agents: id, name, engine and tool_family (sql, document "
       "or key_value). Pass an id or name as `connection` to the other tools; a tool outside the connection's family "
       "returns UNSUPPORTED_FOR_ENGINE."},
      {"inputSchema", {{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}},
      {"annotations", {{"readOnlyHint", true}, {"destructiveHint", false}}}});
  // Hinted as destructive because an approved write runs inside this call.
  tools.push_back(Json{
      {"name", "get_approval"},
      {"description",
       "Wait for the user's answer to a write that returned APPROVAL_PENDING, up to 45 s. Approved meanwhile, the "
       "statement runs now and its result comes back; otherwise DENIED, APPROVAL_EXPIRED, REVOKED, or "
       "APPROVAL_PENDING again. A write that already ran reports its result again."},
      {"inputSchema",
       {{"type", "object"},
        {"properties", {{"id", {{"type", "string"}, {"description", "The approval id an APPROVAL_PENDING answer gave."}}}}},
        {"required", Json::array({"id"})},
        {"additionalProperties", false}}},
      {"annotations", {{"readOnlyHint", false}, {"destructiveHint", true}}}});
  return tools;
}

}  // namespace qv
