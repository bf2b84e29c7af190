#pragma once
// The read-only statement guard: judges one statement text that a tool would run on its own
// authority. A parse-based classifier of the engine's dialect and a keyword scan (run with and
// without backslash escapes) always both run; the more severe verdict wins. Fail-closed: what
// the parser cannot place is rejected. Pure; guards are cheap and built per statement.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "domain/connections/database_type.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/lexer.hpp"

namespace qv::assistant {

struct StatementVerdict {
  enum class Kind : std::uint8_t { Allowed, AllowedRewritten, NeedsApproval, Rejected };
  Kind kind = Kind::Allowed;
  std::string text;  // the replacement statement (AllowedRewritten) or the reason

  static StatementVerdict allowed() { return {}; }
  static StatementVerdict needs_approval(std::string reason) { return {Kind::NeedsApproval, std::move(reason)}; }
  static StatementVerdict rejected(std::string reason) { return {Kind::Rejected, std::move(reason)}; }
  // 0 for the two allowed kinds, 1 for NeedsApproval, 2 for Rejected.
  int severity() const;
  bool operator==(const StatementVerdict&) const = default;
};

// b when it is strictly more severe than a, else a.
StatementVerdict more_severe_verdict(StatementVerdict a, StatementVerdict b);

class StatementGuard {
 public:
  virtual ~StatementGuard() = default;
  // Never throws; every problem is a verdict.
  virtual StatementVerdict classify(std::string_view text) const = 0;
};

// The SQL guard of the engine's dialect, or the guard that rejects everything for an engine
// without one. `lex` says how the connection's server reads literals (a MySQL session's
// NO_BACKSLASH_ESCAPES, see DatabaseProvider::sql_lex_options): when known, the parser and the
// keyword scan read the text the server's way only; when unknown, a literal whose end depends on
// it is refused and the scan runs both ways.
std::unique_ptr<StatementGuard> build_statement_guard(DatabaseType type, sql::LexOptions lex = {});

// The parse-based half of a dialect's guard alone.
StatementVerdict classify_with_parser(std::string_view text, ParserDialect dialect, sql::LexOptions lex = {});

}  // namespace qv::assistant
