#pragma once
// The JSON forms of the query records: QueryResult and its column descriptors as the interface
// reads them, and the strict reading of ExecuteOptions and its parts.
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
