#pragma once
// The checks an outside agent's statement passes before anything reaches a database: a parse in
// the connection's dialect, an allow-list of built-in functions, and for a write the rules that
// keep what the user is asked to approve readable. Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/mcp/mcp_results.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

inline constexpr std::size_t kMaxWriteStatementBytes = 65536;

struct FunctionNamePart {
  std::string text;  // as written (quoted parts with their quotes)
  bool quoted = false;
};

// Allowed, or the name to report (the parts joined by dots, as written).
std::optional<std::string> check_called_function(const std::vector<FunctionNamePart>& parts, ParserDialect dialect);

// The parse in the dialect (every statement of the text) and the function allow-list.
std::optional<McpToolError> check_statement_functions(std::string_view statement, ParserDialect dialect);

// The rules of a write: the connection is writable, no format character, at most 65536 bytes.
std::optional<McpToolError> check_write_statement(std::string_view statement, bool read_only_connection);

}  // namespace qv
