#pragma once
// The JSON forms of the query records: QueryResult and its column descriptors as the interface
// reads them, and the strict reading of ExecuteOptions and its parts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/execute_options.hpp"
#include "domain/database/provider_records.hpp"
#include "domain/database/query_result.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"

namespace qv {

Json to_json(const ColumnType& type);
Json to_json(const ColumnDescriptor& column);
Json columns_to_json(const std::vector<ColumnDescriptor>& columns);
Json rows_to_json(const std::vector<ResultRow>& rows);
Json to_json(const QueryResult& result);
// {outcome, partialExecutionPossible, transactionRolledBack}, in this order.
Json cancel_result_to_json(const CancelResult& result);

// The same forms written straight into compact JSON text (rows cell by cell, no JSON tree around
// them): byte for byte the dump of the JSON value above.
void append_rows(std::string& out, const std::vector<ResultRow>& rows);
std::string query_result_text(const QueryResult& result);
// The same text in parts to be written one after the other: rows held as text are handed over
// as they are, without joining them into one buffer.
std::vector<std::string> query_result_text_parts(QueryResult&& result);

// The events of a streamed query as compact JSON text: {"type": ..., "data": {...}}.
std::string meta_event_text(const std::vector<ColumnDescriptor>& columns, std::int32_t page,
                            std::int32_t page_size, std::optional<std::int64_t> estimated_count,
                            std::optional<std::uint64_t> auto_limit_applied);
std::string rows_event_text(const std::vector<ResultRow>& rows, const std::vector<std::string>& row_keys);
// The same event of rows already written as text: the bytes of rows_event_text for their values.
std::string rows_event_text(const RowText& rows, const std::vector<std::string>& row_keys);
std::string done_event_text(std::uint64_t total_streamed, std::uint64_t elapsed_ms);
std::string error_event_text(const std::string& code, const std::string& message);

// Throw JsonReadError with the reader's message.
ExecuteOptions read_execute_options(const Json& value);
AutoLimitPolicy read_auto_limit_policy(const Json& value);
QueryParamInput read_query_param(const Json& value);
std::vector<QueryParamInput> read_query_params(const Json& value);
QueryTableContext read_table_context(const Json& value);
std::vector<std::string> read_string_list(const Json& value);

template <>
struct JsonReader<ExecuteOptions> {
  static ExecuteOptions read(const Json& v) { return read_execute_options(v); }
};
template <>
struct JsonReader<std::vector<QueryParamInput>> {
  static std::vector<QueryParamInput> read(const Json& v) { return read_query_params(v); }
};

}  // namespace qv
