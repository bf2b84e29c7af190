#pragma once
// The tool catalogue of tools/list: the assistant's database tools with the MCP arguments added,
// then list_connections and get_approval. Rebuilt on every call; pure.
#include <string_view>

#include "domain/connections/database_type.hpp"
#include "support/json.hpp"

namespace qv {

Json build_tool_catalogue();
// Adds "connection", "max_cell_chars" (and for a writing tool "reason") to a tool's input schema.
Json mcp_input_schema(const Json& schema, bool can_write);
// "sql", "document", "key_value" or "unsupported".
std::string_view tool_family_name_of(DatabaseType type);

}  // namespace qv
