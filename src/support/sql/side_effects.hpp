#pragma once
// Function calls whose effect a read-only transaction does not hold back: they reach other
// sessions (terminating or cancelling backends), the server's files and programs, other
// databases (dblink), session state that outlives the statement (settings, advisory locks), or
// run SQL given as text, which no classifier can see into. A connection marked read-only
// refuses statements that call them, whatever the statement's classification says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/sql/dialect.hpp"

namespace qv::sql {

// The first call of such a function in the text, as its lower-cased name, or none. The scan is
// by token (any name directly followed by "("), so a call hidden in a subquery, a CTE, a FROM
// item or behind a comment is found as well. A PostgreSQL U& identifier before "(" cannot be
// read by name and is answered with its text. On ClickHouse a table function is answered unless
// it is one known to read nothing outside the query (numbers, zeros, values, generateRandom,
// null, view, ...): an unknown one counts as acting outside.
std::optional<std::string> find_side_effect_call(std::string_view sql, ParserDialect dialect);

// Whether the text may call a stored function of the database: a qualified call, a call of a
// name that is not one of the dialect's common built-in functions, or a built-in's name with a
// space, a tab, a newline or a comment before its "(" (the server then calls the current
// database's function of that name) unless `ignore_space` says the session's sql_mode has
// IGNORE_SPACE. Such a function can do what the text does not show (take a user lock that
// outlives the statement); false is answered only for texts whose every call is a known
// built-in. MySQL dialect only; false for the others.
bool may_call_stored_function(std::string_view sql, ParserDialect dialect, bool ignore_space = false);

// Whether a statement of this text may leave its MySQL session changed for the next statement on
// it: anything but one plain query or row change (SET, LOCK, HANDLER, PREPARE, CALL, DO, USE,
// DDL, ...), a call that may reach a stored function, a user-variable assignment (":=", INTO @v),
// several statements, or text the lexer cannot read with certainty (executable comments among
// it). What the server does behind a plain text (a view's or trigger's function) is not seen
// here. On PostgreSQL: anything but plain queries, row changes and transaction control, several
// statements, or a call of a function that is neither a plain built-in nor the server's own
// (pg_catalog-qualified or named pg_...), nor one that acts outside the transaction. False for
// the other dialects.
// `ignore_space` as for may_call_stored_function.
bool may_change_session(std::string_view sql, ParserDialect dialect, bool ignore_space = false);

// What a PostgreSQL text may do to its session, by the rule of may_change_session.
enum class SessionEffect : std::uint8_t {
  None,                // one plain query or row change
  TransactionControl,  // one transaction-control statement (it may open a transaction block)
  MayChange,           // what may_change_session answers true for
};
SessionEffect postgres_session_effect(std::string_view sql);

// Whether a function of this lower-cased name is one of them on the dialect's engine. The one
// table: the read-only gate and the assistant's statement guard both ask it, the guard's lists
// (sleeps, advisory locks, sequences, server files, other servers, statistics resets, programs)
// included.
bool is_side_effect_function(std::string_view name, ParserDialect dialect);
// The same for a name in any letter case: only ASCII letters are lower-cased first (a name that
// only Unicode lower-casing would turn into a listed one is not listed).
bool is_blocked_function(std::string_view name, ParserDialect dialect);

}  // namespace qv::sql
