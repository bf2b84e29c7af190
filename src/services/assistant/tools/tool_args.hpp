#pragma once
// Argument reading and messages shared by the tools (a private header of this folder).
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/assistant/tools/assistant_tool.hpp"
#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv::assistant {

// The member, or null when args is no object or lacks it.
const Json* arg(const Json& args, std::string_view key);
// The member when it is a JSON string.
std::optional<std::string> string_arg(const Json& args, std::string_view key);
// The member when it is a non-negative JSON integer (any size; a huge one saturates).
std::optional<std::uint64_t> count_arg(const Json& args, std::string_view key);
// A count clamped to [min, max]: 0 gives min; absent or not a count gives fallback.
std::uint32_t clamped_count(const Json& args, std::string_view key, std::uint32_t min, std::uint32_t max,
                            std::uint32_t fallback);
// The "database" argument when it is a string, else the context's.
std::optional<std::string> database_arg(const Json& args, const ToolContext& context);
// The schema of that argument.
Json database_property();
// "{tool} failed [{code}]: {message}".
std::string port_failure(std::string_view tool, const AppError& error);
// Runs the port call; an AppError becomes the failure message of the tool, and anything else
// thrown a failure of its own, so nothing escapes a run.
ToolOutput run_port(std::string_view tool, const std::function<ToolOutput()>& call);
// "{"type": ..., "description": ...}" and the like: a schema object built key by key.
Json input_schema(Json properties, std::initializer_list<std::string_view> required);

// The tools of each family (defined beside their runs).
std::shared_ptr<const AssistantTool> make_get_current_database();
std::shared_ptr<const AssistantTool> make_list_databases();
std::shared_ptr<const AssistantTool> make_list_tables();
std::shared_ptr<const AssistantTool> make_get_table_schema();
std::shared_ptr<const AssistantTool> make_search_columns();
std::shared_ptr<const AssistantTool> make_get_sample_values();
std::shared_ptr<const AssistantTool> make_explain_statement();
std::shared_ptr<const AssistantTool> make_execute_statement();
std::shared_ptr<const AssistantTool> make_list_collections();
std::shared_ptr<const AssistantTool> make_sample_documents();
std::shared_ptr<const AssistantTool> make_find_documents();
std::shared_ptr<const AssistantTool> make_list_keys();
std::shared_ptr<const AssistantTool> make_get_key();

}  // namespace qv::assistant

namespace qv::assistant {
// The checks of the document and key-value tools: a message, or none when acceptable.
std::optional<std::string> check_collection_name(const std::string& name);
std::optional<std::string> find_javascript_operator(std::string_view argument, const Json& value);
std::optional<std::string> check_key_text(std::string_view field, const std::string& text);
}  // namespace qv::assistant
