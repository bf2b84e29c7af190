#pragma once
// The chat command's records: the request with its schema context, and the reply.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_records.hpp"
#include "support/json.hpp"

namespace qv::assistant {

struct ColumnContext {
  std::string name;
  std::string data_type;
  bool is_nullable = false;
  bool is_primary_key = false;
};
struct TableContext {
  std::string name;
  std::vector<ColumnContext> columns;
};
struct SchemaContext {
  std::string database;
  std::vector<TableContext> tables;
};

struct ChatRequest {
  std::optional<std::string> conversation_id;
  std::string stream_id;
  ai::AiProviderType provider_type = ai::AiProviderType::OpenAi;
  std::optional<std::string> provider_config_id;
  std::string model;
  std::string message;
  std::optional<SchemaContext> context;
  std::optional<std::string> system_prompt;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> connection_id;
  std::optional<std::string> database;
};

struct ChatResponse {
  std::string conversation_id;
  std::string message_id;
  std::string content;
  std::string model;
  std::optional<ai::TokenUsage> usage;
};

// Strict reading (snake_case keys, unknown keys skipped). Throws JsonReadError.
ChatRequest read_chat_request(const Json& value);
Json schema_context_json(const SchemaContext& context);
Json chat_response_json(const ChatResponse& response);
// The same written straight as compact text (a long reply is the answer's bulk).
std::string chat_response_text(const ChatResponse& response);

}  // namespace qv::assistant

namespace qv {
class SchemaService;
}

namespace qv::assistant {
// The cached schema's tables named in `table_names` (all when empty), in schema order.
SchemaContext get_schema_context(SchemaService& schemas, const std::string& connection_id,
                                 const std::string& database_name, const std::vector<std::string>& table_names);
}  // namespace qv::assistant
