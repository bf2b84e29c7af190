#pragma once
// The options of one statement execution, as the statement runner reads them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/bind_value.hpp"

namespace qv {

class StartGate;

enum class AutoLimitKind : std::uint8_t { FromPreference, Explicit, Disabled };

struct AutoLimitPolicy {
  AutoLimitKind kind = AutoLimitKind::FromPreference;
  std::uint64_t value = 0;  // Explicit only
};

struct QueryTableContext {
  std::string database;
  std::string table;
};

struct ExecuteOptions {
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  AutoLimitPolicy auto_limit;
  std::vector<QueryParamInput> params;
  std::optional<std::string> tab_id;
  std::optional<QueryTableContext> table_context;
  std::optional<std::string> database;  // the Redis console's database
  std::optional<std::string> query_id;
  bool save_to_history = false;
  // Hand query_id to the provider's tracked operations; never set from the interface.
  bool tracked = false;
  // The statement as the user wrote it, when the text that runs is a rewritten form of it (the
  // automatic limit written in); the row estimate and the column completion read this one.
  // Never set from the interface.
  std::optional<std::string> source_text;
  std::optional<std::string> session_id;
  bool user_authored = false;
  // Claimed under the provider's lock right before the statement reaches the engine, and again
  // once a pooled connection is held; a cancel that came first keeps the statement from running
  // (QUERY_002). Never from the interface.
  std::shared_ptr<StartGate> start_gate;
  // The statement as the user wrote it, logged instead of a rewritten text the runner was given.
  std::optional<std::string> logged_text;
  // The most rows the caller keeps of a tracked read (the automatic limit written into the
  // text); the engine may stop reading there. Never from the interface.
  std::optional<std::uint64_t> row_cap;
  // The caller only writes the rows out: a plain read may hand them over as JSON text
  // (QueryResult::row_text). Never from the interface.
  bool rows_as_text = false;
  // The result is only written out as the answer of one statement: a whole read without an
  // automatic limit may come back with its rows as text in pieces (QueryResult::rows_text),
  // before rows_as_text is looked at. Never from the interface.
  bool whole_rows_as_text = false;
  // The bytes left for this statement's result when it is one part of a larger answer (a
  // batch): its read keeps under the least of this and the ceiling of one answer. Never from
  // the interface.
  std::optional<std::uint64_t> max_result_bytes;
};

}  // namespace qv
