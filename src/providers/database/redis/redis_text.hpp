#pragma once
// The Redis provider's pure text work: the two word splitters of command lines, the command
// table behind classification and the automatic row limit, replies as JSON cells and display
// text, the cut of long values, score texts, and the table shapes of formatted replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "providers/database/redis/resp.hpp"
#include "support/json.hpp"
#include "support/sql/classify.hpp"
#include "support/text/unicode.hpp"

namespace qv::redis {

// Quotes group (either kind, no escapes), Unicode White_Space separates outside quotes.
std::vector<std::string> tokenize_command_line(std::string_view text);
// Unicode White_Space separates; quotes mean nothing.
std::vector<std::string> split_command_words(std::string_view text);

StatementClassification classify_command(std::string_view text);
// The whole command as it is sent: its words (the tokenized text, then each bind value as one
// more argument). A command not known to be a read is not read-only.
StatementClassification classify_command_words(const std::vector<std::string>& words);
StatementClassification classify_command_with_binds(std::string_view text, const std::vector<BindValue>& binds);
// Commands that change the mode of the connection they run on (a transaction block or a watch,
// the monitor stream, a subscription, replies switched off or tracked, another protocol or user,
// a reset or a quit, a replication stream or handshake, a kill that may reach the connection
// itself): typed by the user they would poison the provider's one shared connection.
// `protocol` and `user` are the connection's own (HELLO with them and AUTH as that user pass).
// Throws AppError(VALID_001) for them; the session transaction (queued, sent as one MULTI/EXEC
// block) and redis_subscribe are the ways to get what they offer.
void refuse_connection_mode_command(const std::vector<std::string>& words, int protocol, std::string_view user);
// A bind value as the command argument it is sent as. Throws AppError for kinds Redis refuses.
std::string bind_argument(const BindValue& value);
// Eligible: whole-range LRANGE/ZRANGE/ZREVRANGE; NotEligible: listings the service cuts
// afterwards; AlreadyLimited otherwise.
AutoLimitEligibility command_limit_eligibility(std::string_view text);
// The range read rewritten for a window, or none for any other statement.
std::optional<std::string> rewrite_range_for_page(std::string_view text, std::uint64_t limit,
                                                  std::uint64_t offset);

// A command that waits by design or may keep the server busy for long: it is given the whole
// command time-out, where any other must be answered within the connection time-out.
bool may_run_long(const std::vector<std::string>& args);

// Invalid UTF-8 replaced, with a fast path for ASCII (most keys and payloads).
std::string repaired_utf8(std::string_view bytes);

// A string's bytes as text: itself when valid UTF-8, else "binary:" and Base64.
std::string text_or_binary(std::string_view bytes);
// A key, field or member name as text: itself when valid UTF-8 that does not begin with
// "binary:", else "binary:" and Base64, so that every name has one form and no two share it.
std::string name_text(std::string_view bytes);
// The inverse of name_text for arguments coming back from the interface; any other text is
// sent as it is.
std::string argument_bytes(std::string_view text);

Json reply_to_json(const RespValue& reply);
std::string reply_to_text(const RespValue& reply);
// A text of at most limit bytes unchanged; else the characters that begin before the limit and
// "…[truncated, <kept> of <total> bytes]".
std::string truncate_value(std::string_view text, std::size_t limit);
// The same cut of a text that is the start of a longer value of `total` bytes.
std::string truncate_value_of(std::string_view text, std::size_t limit, std::size_t total);
// The score as ZADD is sent it ("2.0", "0.1", "1e21", "1.5e-7", "inf", "-inf", "NaN").
std::string score_text(double score);
// The shortest text that reads back as the same double ("1", "0.25").
std::string shortest_double(double value);

// What a reply takes as held: each value's object, its texts and its list of items.
std::uint64_t reply_held_bytes(const RespValue& reply);
// The table of a reply, its shape picked by the statement's first word. With a ceiling, the
// reply as held and each row as it is made (result_row_bytes) keep under it, else the ceiling's
// error.
QueryResult format_redis_reply(std::string_view statement, const RespValue& reply, std::uint64_t ceiling = 0);
// Columns all of type STRING / primitive string.
ColumnDescriptor string_column(std::string name, bool nullable, bool primary_key, bool unique,
                               Editability editability);
// The counters and row keys every Redis table shares.
void finish_result(QueryResult& result);

// An unsigned decimal with an optional "+", nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<std::int64_t> parse_signed(std::string_view text);

}  // namespace qv::redis
