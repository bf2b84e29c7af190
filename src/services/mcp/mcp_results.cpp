/*
 * Shapes what a tool call hands back, on two paths. Failures become an error class and a message,
 * and are wrapped as a result with isError set. Values have their long cells capped, are trimmed
 * to the byte limit and are then written as text. The row count must be read before trimming, and
 * cells should be capped before fit_tool_result, so that shorter rows leave room for more of them.
 */
#include "services/mcp/mcp_results.hpp"

#include <array>
#include <limits>

#include "domain/connections/connection_config.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// Indexed by the numeric value of McpErrorClass, so the order must match the enum exactly:
// TxActive is 4 and finds TX_ACTIVE. A new enumerator needs its name at the same position.
constexpr std::array<std::string_view, 18> kClassNames = {
    "UNKNOWN_CONNECTION", "UNSUPPORTED_FOR_ENGINE", "REJECTED",        "NEEDS_APPROVAL",
    "TX_ACTIVE",          "BUSY",                   "TIMEOUT",         "INVALID_ARGUMENT",
    "CONNECTION_FAILED",  "QUERY_FAILED",           "TOOL_FAILED",     "TOO_MANY_PENDING",
    "APPROVAL_PENDING",   "DENIED",                 "APPROVAL_EXPIRED", "REVOKED",
    "UNKNOWN_APPROVAL",   "ABANDONED",
};

// The order counts: fit_tool_result spends its byte budget on these keys from left to right.
constexpr std::array<std::string_view, 4> kPayloadKeys = {"rows", "documents", "values", "value"};
constexpr std::array<std::string_view, 4> kRowCountKeys = {"rows_affected", "row_count", "returned", "count"};

void cap_cells(Json& value, std::uint64_t limit) {
  // Iterative, so a deep value cannot exhaust the stack.
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    // The stacked pointers stay valid because strings are replaced in place and no container
    // changes size during the walk.
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      // The byte size is a cheap first test that spares most short texts the character count. With
      // a limit of 200, a text of 250 characters keeps 200 and ends in "... [50 more chars]".
      if (text.size() <= limit) continue;  // never more characters than bytes
      std::size_t chars = utf8_length(text);
      if (chars <= limit) continue;
      std::size_t keep = utf8_prefix_bytes(text, limit);
      std::string capped = text.substr(0, keep);
      capped += "... [" + std::to_string(chars - limit) + " more chars]";
      *v = std::move(capped);
    } else if (v->is_array() || v->is_object()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

std::string_view mcp_error_class_name(McpErrorClass c) { return kClassNames[static_cast<std::size_t>(c)]; }

McpToolError mcp_tool_error(McpErrorClass c, std::string_view text) { return McpToolError{c, std::string(text)}; }

std::string format_tool_error(const McpToolError& error) {
  return "Error [" + std::string(mcp_error_class_name(error.error_class)) + "]: " + error.message;
}

Json tool_text_result(std::string text, bool is_error) {
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", std::move(text)}});
  return Json{{"content", std::move(content)}, {"isError", is_error}};
}

Json tool_error_result(const McpToolError& error) { return tool_text_result(format_tool_error(error), true); }

Json tool_value_result(const Json& value) {
  // The JSON text becomes a string inside the result, so its quotes are escaped once more when the
  // whole answer is written, and the body can exceed the size measured here.
  return tool_text_result(value.dump(-1, ' ', false, Json::error_handler_t::replace), false);
}

RedactionSet build_redaction_set(const ConnectionConfig& c) {
  RedactionSet set;
  std::vector<std::string> literals;
  std::vector<std::string> words;
  // Unset optional fields add nothing to either list.
  auto add = [](std::vector<std::string>& list, const std::optional<std::string>& v) {
    if (v) list.push_back(*v);
  };
  add(literals, c.file_path);
  add(literals, c.connection_string);
  if (c.auth) add(literals, c.auth->password);
  if (c.ssh_tunnel) add(literals, c.ssh_tunnel->password);
  if (c.ssl) {
    add(literals, c.ssl->ca_cert);
    add(literals, c.ssl->client_cert);
    add(literals, c.ssl->client_key);
  }
  add(words, c.host);
  if (c.auth) add(words, c.auth->username);
  if (c.ssh_tunnel) {
    words.push_back(c.ssh_tunnel->host);
    words.push_back(c.ssh_tunnel->username);
  }
  set.literals = prepare_redaction_list(std::move(literals));
  set.words = prepare_redaction_list(std::move(words));
  set.port = c.port;
  return set;
}

// Only the last branch passes on the error's own message, and it goes through redaction first. The
// earlier branches use fixed texts, with at most the error code added, so they need none.
McpToolError map_app_error(const AppError& error, const RedactionSet& redaction) {
  if (error.is(ErrorCode::TX_001)) {
    return {McpErrorClass::TxActive, "a transaction is open on this connection in Quorvanta; commit or roll it back and retry"};
  }
  if (error.is(ErrorCode::QUERY_006)) {
    return {McpErrorClass::Timeout, "the statement ran past the connection's query timeout and was stopped"};
  }
  if (error.is(ErrorCode::QUERY_010)) return {McpErrorClass::Rejected, "the connection is read-only"};
  if (error.category() == ErrorCategory::Connection) {
    return {McpErrorClass::ConnectionFailed,
            "the database could not be reached or refused the login (" + error.code() + ")"};
  }
  return {McpErrorClass::QueryFailed, redact_tool_text(redaction, error.message()) + " (" + error.code() + ")"};
}

std::optional<std::int64_t> result_row_count(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (auto key : kRowCountKeys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // Unsigned is tested first because is_number_integer is also true for unsigned numbers. One
    // too large for int64 is skipped and the next key is tried.
    if (it->is_number_unsigned()) {
      auto n = it->get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
    } else if (it->is_number_integer()) {
      return it->get<std::int64_t>();
    }
  }
  return std::nullopt;
}

void cap_result_cells(Json& value, std::uint64_t limit) {
  if (!value.is_object()) return;
  for (auto key : kPayloadKeys) {
    auto it = value.find(key);
    if (it != value.end()) cap_cells(*it, limit);
  }
}

std::uint64_t result_json_size(const Json& value) {
  try {
    return value.dump().size();
  } catch (const std::exception&) {
    // A strict dump throws on invalid UTF-8. The largest value makes such content count as over
    // any limit.
    return std::numeric_limits<std::uint64_t>::max();
  }
}

// Small and of nearly constant size, so it fits where the value itself did not.
Json truncated_result_placeholder(std::uint64_t dropped) {
  return Json{{"response_truncated",
               {{"max_bytes", kMcpResponseLimit},
                {"items_dropped", dropped},
                {"note", "the result is larger than the response limit; narrow the query"}}}};
}

Json fit_tool_result(Json value) {
  if (result_json_size(value) <= kMcpResponseLimit) return value;
  if (!value.is_object()) return truncated_result_placeholder(0);
  std::vector<std::pair<std::string, Json>> taken;
  for (auto key : kPayloadKeys) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_array()) continue;
    // The arrays are moved out and left empty, so the next measurement covers only the rest of the
    // object.
    taken.emplace_back(std::string(key), std::move(*it));
    *it = Json::array();
  }
  std::uint64_t rest = result_json_size(value);
  std::uint64_t budget = rest >= kMcpResponseLimit ? 0 : kMcpResponseLimit - rest;
  // The reserve pays for the response_truncated member added at the end. If the rest takes 576
  // bytes, 1048576 - 576 - 256 leaves 1047744 for elements.
  budget = budget >= kMcpTrimReserve ? budget - kMcpTrimReserve : 0;
  std::uint64_t dropped = 0;
  for (auto& [key, array] : taken) {
    Json kept = Json::array();
    for (auto& element : array) {
      std::uint64_t size = dropped == 0 ? result_json_size(element) : 0;
      // Each element costs its size plus a comma, so 20000 rows of 99 bytes keep 10477 and drop
      // 9523. After the first drop nothing more is measured or kept, in later arrays too, so what
      // remains is a prefix. The test against the largest value prevents size + 1 from wrapping to
      // 0.
      if (dropped == 0 && size != std::numeric_limits<std::uint64_t>::max() && size + 1 <= budget) {
        budget -= size + 1;
        kept.push_back(std::move(element));
      } else {
        ++dropped;
      }
    }
    value[key] = std::move(kept);
  }
  value["response_truncated"] = Json{{"max_bytes", kMcpResponseLimit}, {"items_dropped", dropped}};
  // Still too large when the parts outside the payload arrays fill the limit or cannot be written.
  if (result_json_size(value) <= kMcpResponseLimit) return value;
  return truncated_result_placeholder(dropped);
}

std::string cap_text_result(std::string text, std::uint64_t limit, std::string_view label) {
  if (text.size() <= limit) return text;
  // Room is kept for the note, so the label must be short enough to fit in the 256 bytes. A limit
  // of 1000 keeps at most 744 bytes of text; a limit of 256 or less keeps only the note.
  std::size_t cut = utf8_floor(text, limit > kMcpTrimReserve ? limit - kMcpTrimReserve : 0);
  text.resize(cut);
  text += "... [" + std::string(label) + " truncated at " + std::to_string(limit) + " bytes]";
  return text;
}

}  // namespace qv
