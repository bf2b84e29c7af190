#pragma once
// How a write travels so that every statement's affected count reaches the client: a batch of
// plain writes goes as a SQL batch, where each statement ends with its own DONE and its count,
// with its parameters declared as variables of the batch; anything else through sp_executesql.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mssql/tds_connection.hpp"

namespace qv::ms {

// The batch to send instead of sp_executesql when the text is two or more INSERT, UPDATE, DELETE
// or MERGE statements (with or without semicolons between them) and nothing else: such statements run the same in the session's scope as
// inside the procedure (they set no option, open no transaction and create nothing that
// outlives them). Parameters are declared in front as @P1, @P2 ... Anything else, or a text the
// parser is not sure of, answers none and goes through sp_executesql.
std::optional<std::string> mssql_counted_write_batch(std::string_view sql, const std::vector<TdsParam>& params);

// Starts a write on the connection in the form chosen above. Throws TdsException.
void mssql_start_write(TdsConnection& conn, std::string_view sql, const std::vector<TdsParam>& params);

}  // namespace qv::ms
