#pragma once
// ClickHouse SQL text routines: literal and identifier quoting, qualified names, positional
// parameters bound as literals, the UPDATE/DELETE shapes that become mutations, and the checks
// that decide whether a statement may be streamed. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/provider_records.hpp"

namespace qv::ch {

// A backslash before every quote and backslash; no quotes added.
std::string escape_ch_literal(std::string_view text);
// 'text' escaped.
std::string quote_ch_string(std::string_view text);
// `name` with backslashes before backticks and backslashes.
std::string quote_ch_identifier(std::string_view name);
// Trimmed, then "..." or `...` quotes removed (doubled quotes undone).
std::string unquote_identifier(std::string_view part);
// At the first dot outside quotes: (first part, second part), each unquoted.
std::pair<std::optional<std::string>, std::string> split_qualified_name(std::string_view name);
// `db`.`t`; a dotted table name names its own database; an empty database is left out.
std::string qualified_ch_name(std::string_view database, std::string_view table);

// A catalogue column's own type text, for the literals of parameters compared with it.
class ChTypeDetails : public ColumnEngineDetails {
 public:
  explicit ChTypeDetails(std::string type_text) : type(std::move(type_text)) {}
  std::string type;
};

// The arguments inside a type's parentheses, split at depth-0 commas (quotes respected), trimmed.
std::vector<std::string_view> split_type_args(std::string_view inner);

// Whether the column's values are String or FixedString (Nullable and LowCardinality removed):
// bytes, which may not be UTF-8.
bool holds_text_bytes(std::string_view column_type);
// A cell of an Array, Tuple or Map column (Nullable, LowCardinality around it) as the server's
// VALUES literal of that type, on one line, and an aggregate function's state as the quoted
// string of its bytes; none for a column of another type or a cell that is no such value.
std::optional<std::string> export_cell_literal(const Json& cell, std::string_view column_type);
// unhex('...') of the bytes.
std::string unhex_literal(std::string_view bytes);

// The literal of one parameter. RES_002 for a decimal text that is not a plain number. A text
// given for a numeric column (`column_type`) that is a plain number is cast to the column's type,
// so that it compares and is stored by that type (the form 64-bit cells are shown in). The forms
// the results show are taken back for the column's type: float texts ("nan", "inf", exponents),
// arrays and tuples as JSON lists. Doubles are written as the shortest text that reads back as
// the same value. A text in the "binary:" form of bytes that are not UTF-8, given for a String
// or FixedString column, is those bytes. For a mutation (`mutation`), whose rewrite takes no untyped array (`[]` is
// Array(Nothing)) and no cast to a Nullable type, arrays and tuples are their text cast to the
// column's type and other casts name the type inside Nullable.
std::string ch_param_literal(const BindValue& value, std::string_view column_type = {}, bool mutation = false);
// Replaces each `?` outside quotes and comments by the next parameter's literal, typed by its
// hint when there is one. VALID_001 when the counts differ.
std::string bind_params(std::string_view sql, const std::vector<BindValue>& params,
                        const ParamTypeHints* hints = nullptr, bool mutation = false);

// Digits with an optional sign and at most one dot.
bool plain_decimal_text(std::string_view text);

// Whether the statement is an INSERT.
bool is_insert_statement(std::string_view sql);
// Whether the statement is an INSERT whose rows are in its own text (VALUES or FORMAT), not
// read by a SELECT.
bool insert_carries_rows(std::string_view sql);
// The "written_rows" of an X-ClickHouse-Summary header, if it holds one.
std::optional<std::uint64_t> written_rows(std::string_view summary);

// A standard UPDATE or DELETE that can be run as a mutation, as its parts' source text.
struct MutationShape {
  bool is_delete = false;
  std::string table;        // as written
  std::string assignments;  // UPDATE only
  std::string condition;
};
// Exactly one UPDATE t SET ... WHERE ... or DELETE FROM t WHERE ... on a plain table name.
std::optional<MutationShape> parse_mutation(std::string_view sql);
// The assignments of an UPDATE's SET list: each column's name (unquoted) and its value's text.
// None when the list does not read as `column = value, ...`.
std::optional<std::vector<std::pair<std::string, std::string>>> mutation_assignments(std::string_view assignments);
// The table of an ALTER TABLE t UPDATE/DELETE ... statement (a mutation), as written.
std::optional<std::string> altered_mutation_table(std::string_view sql);

// Whether a streamed read goes without the streaming settings: a FORMAT clause at depth 0, text that
// cannot be tokenised, or text naming one of the streaming settings as a bare word.
bool needs_fallback(std::string_view sql);
// Whether an error body refuses one of the streaming settings.
bool is_stream_settings_refusal(std::string_view body);

inline constexpr const char* kStreamSettings[] = {
    "http_write_exception_in_output_format", "readonly",
    "cancel_http_readonly_queries_on_client_close"};

}  // namespace qv::ch
