/*
 * Decides whether a statement may run, needs the user's approval or is refused. The engine's
 * profile selects the guard: without an SQL dialect everything is refused, otherwise the parser's
 * judgement and the keyword scan look at the same text and the more severe result stands. The
 * parser path accepts exactly one statement, checks the functions it calls and its lock hints, and
 * then judges it by type. A type that no case places ends in a rejection. Guards hold just their
 * dialect and lexer options, so classifying one text leaves nothing behind for the next.
 */
#include "services/assistant/guards/statement_guard.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "services/assistant/guards/keyword_scan.hpp"
#include "services/assistant/tools/assistant_tool.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/lexer.hpp"
#include "support/sql/parser.hpp"
#include "support/sql/side_effects.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {

// Ranks the kinds for comparison: a rewritten statement counts as allowed, and a kind outside the
// two first groups ranks as a rejection.
int StatementVerdict::severity() const {
  switch (kind) {
    case Kind::Allowed:
    case Kind::AllowedRewritten: return 0;
    case Kind::NeedsApproval: return 1;
    case Kind::Rejected: break;
  }
  return 2;
}

// On a tie the first argument is kept. SqlGuard passes the parser's verdict first, so its message
// is shown when the scan is equally severe.
StatementVerdict more_severe_verdict(StatementVerdict a, StatementVerdict b) {
  return b.severity() > a.severity() ? std::move(b) : std::move(a);
}

namespace {

class UnsupportedEngineGuard final : public StatementGuard {
 public:
  explicit UnsupportedEngineGuard(DatabaseType type) : type_(type) {}
  StatementVerdict classify(std::string_view) const override {
    return StatementVerdict::rejected("AI assistant does not yet support database type '" +
                                      std::string(database_type_name(type_)) +
                                      "'. Tool execution disabled. Use propose-only flow.");
  }

 private:
  DatabaseType type_;
};

class SqlGuard final : public StatementGuard {
 public:
  SqlGuard(ParserDialect dialect, sql::LexOptions lex) : dialect_(dialect), lex_(lex) {}
  StatementVerdict classify(std::string_view text) const override {
    // Parser and scan work independently, so a construct one of them reads differently is still
    // judged by the other.
    StatementVerdict v = classify_with_parser(text, dialect_, lex_);
    // A MySQL session whose backslash reading is known is scanned that way only.
    const bool known = dialect_ == ParserDialect::MySql && lex_.mysql_backslashes != sql::BackslashEscapes::Unknown;
    const bool escapes = lex_.mysql_backslashes == sql::BackslashEscapes::On;
    if (known) return more_severe_verdict(std::move(v), classify_keyword_tokens(scan_keywords(text, escapes), dialect_));
    // The backslash reading is not known here, so both are tried and the stricter wins. In SELECT
    // '\' DROP' the plain scan closes the literal at the second quote and sees DROP, while the
    // escaped scan keeps DROP inside the literal; the result is a rejection.
    StatementVerdict plain = classify_keyword_tokens(scan_keywords(text, false), dialect_);
    StatementVerdict escaped = classify_keyword_tokens(scan_keywords(text, true), dialect_);
    return more_severe_verdict(std::move(v), more_severe_verdict(std::move(plain), std::move(escaped)));
  }

 private:
  ParserDialect dialect_;
  sql::LexOptions lex_;
};

}  // namespace

std::unique_ptr<StatementGuard> build_statement_guard(DatabaseType type, sql::LexOptions lex) {
  const EngineProfile profile = engine_profile(type);
  // Checked by dialect rather than by type, so an engine whose profile gains a dialect moves to
  // SqlGuard without a change here.
  if (profile.sql_dialect == ParserDialect::None) return std::make_unique<UnsupportedEngineGuard>(type);
  return std::make_unique<SqlGuard>(profile.sql_dialect, lex);
}

namespace {

using sql::ParsedStatement;
using sql::StatementType;
using sql::Token;
using sql::TokenKind;

constexpr std::string_view kUnrecognised =
    "Statement type not recognised by AI assistant classifier. Blocked (fail-closed).";

// The three messages ClickHouse and Oracle word with a plain hyphen.
bool hyphen_wording(ParserDialect d) { return d == ParserDialect::ClickHouse || d == ParserDialect::Oracle; }

std::string dml_message(ParserDialect d) {
  return hyphen_wording(d) ? "Write statement (DML). Propose as text - user will confirm and run via UI."
                           : "Write statement (DML). Propose as text — user will confirm and run via UI.";
}

// One statement's tokens, for the few distinctions the statement types do not carry.
struct StatementTokens {
  // A view of the caller's text cut to one statement. Token positions count from the start of this
  // cut, and the text must outlive the struct.
  std::string_view text;
  std::vector<Token> tokens;

  // An index past the end gives an empty view, so callers can look ahead without checking the
  // length first.
  std::string_view at(std::size_t i) const {
    return i < tokens.size() ? sql::token_text(text, tokens[i]) : std::string_view();
  }
  // The token must be a bare word: a quoted identifier spelled ROLE does not match.
  bool word(std::size_t i, std::string_view w) const {
    return i < tokens.size() && tokens[i].kind == TokenKind::Word && ascii_iequals(at(i), w);
  }
};

StatementTokens tokens_of(std::string_view text, const ParsedStatement& st, ParserDialect dialect,
                          sql::LexOptions lex) {
  StatementTokens out;
  // The statement's begin and end must refer to this same text, so callers pass the very string
  // that was parsed.
  out.text = text.substr(st.begin, st.end - st.begin);
  out.tokens = sql::lex_sql(out.text, dialect, lex).tokens;
  return out;
}

// The last part of a called name as written, quotes removed.
std::string last_part(std::string_view written) {
  // Remembers the last dot outside quotes. In db."a.b".[f] the dots at 2 and 8 count and the one
  // at 5 does not, so the part is [f] and the result f.
  std::size_t cut = std::string_view::npos;
  char quote = 0;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '.') {
      cut = i;
    }
  }
  std::string_view part = cut == std::string_view::npos ? written : written.substr(cut + 1);
  part = trim_white_space(part);
  if (part.size() >= 2 && (part.front() == '"' || part.front() == '`' || part.front() == '[')) {
    return std::string(part.substr(1, part.size() - 2));
  }
  return std::string(part);
}

struct NamedAt {
  std::uint32_t at = 0;
  std::string name;
};

// Function calls, table functions, OPERATOR(schema.name) parts and seq.nextval forms, in the
// order they are written; the first blocked one.
std::optional<std::string> find_blocked_function(const ParsedStatement& st, const StatementTokens& t,
                                                 ParserDialect dialect) {
  // The position of a name settles which blocked one is reported, not whether one is found, since
  // the final loop tests the names until one is blocked.
  std::vector<NamedAt> names;
  std::size_t search_from = 0;
  for (const sql::FunctionCall& call : st.functions) {
    // The call's text sits in the statement; its position orders it among the other names.
    std::size_t pos = t.text.find(call.text, search_from);
    if (pos == std::string_view::npos) pos = t.text.find(call.text);
    // The next search starts one past this match, so a second call with the same text gets its own
    // position. If nothing follows, the line above searches again from the start, as the calls
    // need not be listed in written order.
    if (pos != std::string_view::npos) search_from = pos + 1;
    names.push_back({static_cast<std::uint32_t>(pos == std::string_view::npos ? 0 : pos), last_part(call.text)});
  }
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    const Token& tok = t.tokens[i];
    // seq.nextval has no parentheses and so is not a call; it is recognised by the dot before the
    // word.
    if (tok.kind == TokenKind::Dot && i + 1 < t.tokens.size() && t.tokens[i + 1].kind == TokenKind::Word &&
        ascii_iequals(t.at(i + 1), "nextval")) {
      names.push_back({t.tokens[i + 1].begin, std::string(t.at(i + 1))});
    }
    if (t.word(i, "OPERATOR") && i + 1 < t.tokens.size() && t.tokens[i + 1].kind == TokenKind::LParen) {
      // The schema and the name are both collected, quoted or not, up to the first closing
      // parenthesis. Symbols such as + are neither kind of token and are passed over.
      for (std::size_t j = i + 2; j < t.tokens.size() && t.tokens[j].kind != TokenKind::RParen; ++j) {
        if (t.tokens[j].kind == TokenKind::Word || t.tokens[j].kind == TokenKind::QuotedIdentifier) {
          names.push_back({t.tokens[j].begin, last_part(t.at(j))});
        }
      }
    }
  }
  // Stable, so names at the same position keep the order in which they were collected.
  std::stable_sort(names.begin(), names.end(), [](const NamedAt& a, const NamedAt& b) { return a.at < b.at; });
  for (const NamedAt& n : names) {
    if (sql::is_blocked_function(n.name, dialect)) return n.name;
  }
  return std::nullopt;
}

// SQL Server: a WITH (...) table hint that takes a pessimistic lock, as written.
std::optional<std::string> find_locking_table_hint(const StatementTokens& t) {
  static constexpr std::string_view kHints[] = {"updlock", "xlock", "holdlock", "tablockx", "paglock", "rowlock"};
  for (std::size_t i = 0; i + 1 < t.tokens.size(); ++i) {
    // A common table expression has a name after WITH, not a parenthesis, so it is not mistaken
    // for a hint list.
    if (!t.word(i, "WITH") || t.tokens[i + 1].kind != TokenKind::LParen) continue;
    // Stopping at the matching parenthesis keeps a column that happens to be called rowlock
    // elsewhere in the query from counting as a hint.
    const std::int32_t close = t.tokens[i + 1].match;
    for (std::size_t j = i + 2; j < t.tokens.size() && static_cast<std::int32_t>(j) < close; ++j) {
      if (t.tokens[j].kind != TokenKind::Word) continue;
      for (std::string_view h : kHints) {
        if (ascii_iequals(t.at(j), h)) return std::string(t.at(j));
      }
    }
  }
  return std::nullopt;
}

// CREATE and ALTER forms outside this list are handled by their own cases in judge_statement or
// end in its final rejection.
bool is_ddl(StatementType type) {
  switch (type) {
    case StatementType::Truncate: case StatementType::CreateTable: case StatementType::CreateView:
    case StatementType::CreateIndex: case StatementType::CreateSchema: case StatementType::CreateDatabase:
    case StatementType::CreateFunction: case StatementType::CreateExtension: case StatementType::CreateSequence:
    case StatementType::CreateType: case StatementType::AlterTable: case StatementType::AlterIndex:
    case StatementType::AlterView: case StatementType::Drop: case StatementType::DropFunction:
      return true;
    default: return false;
  }
}

StatementVerdict judge_query(const ParsedStatement& st) {
  const sql::QueryNode* root = st.root_query();
  // A query without a root or a body cannot be examined, so it is refused rather than taken for a
  // read.
  if (root == nullptr || root->body < 0) return StatementVerdict::rejected(std::string(kUnrecognised));
  // Both this check and the next ask for approval; the order decides just which message a
  // statement matching both receives.
  if (query_has_write(st, st.query)) {
    return StatementVerdict::needs_approval(
        "CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text — user will confirm and run via UI.");
  }
  if (set_expr_has_select_into(st, root->body) || st.any_select_into()) {
    return StatementVerdict::needs_approval(
        "SELECT … INTO creates and populates a table (a write). Propose as text — user will confirm and run via UI.");
  }
  return StatementVerdict::allowed();
}

StatementVerdict judge_statement(const ParsedStatement& st, std::string_view text, ParserDialect dialect,
                                 sql::LexOptions lex) {
  const StatementTokens t = tokens_of(text, st, dialect, lex);
  // Functions come before the statement type, so an INSERT that calls a blocked function is
  // rejected outright instead of being offered for approval.
  std::optional<std::string> blocked = find_blocked_function(st, t, dialect);
  // The read-only gate's scan as well: it also refuses a PostgreSQL U&"..." name called as a
  // function, whose escapes may spell any function.
  if (!blocked && dialect == ParserDialect::PostgreSql) blocked = sql::find_side_effect_call(t.text, dialect);
  if (auto name = blocked) {
    return StatementVerdict::rejected("Function '" + *name +
                                      "' is blocked: side effect or DoS risk. See safe_functions for the full list.");
  }
  if (dialect == ParserDialect::SqlServer) {
    if (auto hint = find_locking_table_hint(t)) {
      return StatementVerdict::rejected("Table hint '" + *hint +
                                        "' takes a pessimistic lock that blocks other work. Blocked — remove the "
                                        "WITH (...) locking hint.");
    }
  }
  const bool sqlite = dialect == ParserDialect::Sqlite;
  switch (st.type) {
    case StatementType::AnalyzeTable: return StatementVerdict::rejected("ANALYZE writes statistics. Blocked.");
    case StatementType::Query: return judge_query(st);
    case StatementType::Insert: case StatementType::Update: case StatementType::Delete: case StatementType::Merge:
      return StatementVerdict::needs_approval(dml_message(dialect));
    case StatementType::Call:
      return StatementVerdict::rejected(hyphen_wording(dialect)
                                            ? "Stored procedure call. Side effects unknown - blocked."
                                            : "Stored procedure call. Side effects unknown — blocked.");
    // Both ways out of this case reject: the break leads to the unrecognised message, the
    // fall-through to the session state one.
    case StatementType::SetVariable:
      // SET ROLE, SET TIME ZONE and SET NAMES are other statements.
      if (t.word(1, "ROLE") || t.word(1, "NAMES") || (t.word(1, "TIME") && t.word(2, "ZONE"))) break;
      [[fallthrough]];
    case StatementType::Use:
      if (sqlite) return StatementVerdict::rejected("Session state mutation (SET/USE). Blocked.");
      return StatementVerdict::rejected(hyphen_wording(dialect)
                                            ? "Session state mutation (SET/USE). Blocked - would pollute connection."
                                            : "Session state mutation (SET/USE). Blocked — would pollute connection.");
    // Besides plain queries and two SHOW forms, these are the types allowed directly.
    case StatementType::ShowSetting: case StatementType::ShowCreate: case StatementType::ShowColumns:
    case StatementType::ShowTables: case StatementType::ExplainTable:
      return StatementVerdict::allowed();
    case StatementType::ShowOther: {
      // SHOW FUNCTIONS and SHOW [GLOBAL | SESSION] STATUS read; the other SHOW forms are not placed.
      std::size_t i = 1;
      if (t.word(i, "GLOBAL") || t.word(i, "SESSION")) ++i;
      // The token count must match exactly, so nothing may follow. SHOW GLOBAL STATUS has i at 2
      // and three tokens and is allowed; SHOW STATUS LIKE 'x' has i at 1 and more than two tokens
      // and is refused. FUNCTIONS takes no scope word, hence i == 1.
      if ((i == 1 && t.word(i, "FUNCTIONS") && t.tokens.size() == 2) ||
          (t.word(i, "STATUS") && t.tokens.size() == i + 1)) {
        return StatementVerdict::allowed();
      }
      break;
    }
    case StatementType::StartTransaction: case StatementType::SetTransaction: case StatementType::Commit:
    case StatementType::Rollback: case StatementType::Savepoint: case StatementType::ReleaseSavepoint:
      return StatementVerdict::rejected("Transaction control statement. Tool calls must be self-contained.");
    case StatementType::Grant: case StatementType::Revoke:
      return StatementVerdict::rejected(sqlite ? "Privilege statement. Blocked."
                                               : "Privilege statement (GRANT/REVOKE). Blocked.");
    case StatementType::Explain: {
      if (!st.explained) break;
      // The inner statement's positions refer to the same text, so it is passed on whole and cut
      // again inside.
      StatementVerdict inner = judge_statement(*st.explained, text, dialect, lex);
      // Plain EXPLAIN keeps the inner verdict, so explaining an INSERT still needs approval. With
      // ANALYZE the statement really runs, and anything above Allowed becomes a rejection.
      if (st.explain_analyze && inner.severity() > 0) {
        return StatementVerdict::rejected("EXPLAIN ANALYZE on non-read statement actually executes it. Blocked.");
      }
      return inner;
    }
    case StatementType::Copy:
      if (dialect == ParserDialect::PostgreSql) return StatementVerdict::rejected("COPY is file I/O on the server. Blocked.");
      break;
    case StatementType::AttachDatabase:
      if (sqlite) return StatementVerdict::rejected("ATTACH DATABASE accesses the file system. Blocked.");
      break;
    case StatementType::Pragma:
      if (sqlite) {
        return StatementVerdict::rejected(
            "PRAGMA statements are blocked. Use get_table_schema for read-only schema access.");
      }
      break;
    // ROLE and USER get the DDL wording; other forms of this type leave for the general rejection.
    case StatementType::CreateOther:
      if (t.word(1, "ROLE") || t.word(1, "USER")) return StatementVerdict::rejected("DDL statement. Blocked.");
      break;
    case StatementType::AlterOther:
      if (t.word(1, "ROLE") || t.word(1, "USER")) return StatementVerdict::rejected("DDL statement. Blocked.");
      break;
    default:
      if (is_ddl(st.type)) return StatementVerdict::rejected("DDL statement. Blocked.");
      // ANALYZE t (not only ANALYZE TABLE t) writes statistics.
      if (st.type == StatementType::Other && (t.word(0, "ANALYZE") || t.word(0, "ANALYSE"))) {
        return StatementVerdict::rejected("ANALYZE writes statistics. Blocked.");
      }
      break;
  }
  // Reached by each break above. A statement type added to the parser is refused here until a case
  // places it.
  return StatementVerdict::rejected(std::string(kUnrecognised));
}

// Whether any query of the statement carries a ClickHouse SETTINGS clause.
bool statement_has_settings(const StatementTokens& t) {
  // Tokens are searched rather than the outermost query's clauses, so a clause inside a subquery
  // is found too. An unquoted name spelled like the keyword also counts if the lexer marks it so.
  for (std::size_t i = 0; i < t.tokens.size(); ++i) {
    if (t.tokens[i].kind == TokenKind::Word && t.tokens[i].keyword == sql::Keyword::SETTINGS) return true;
  }
  return false;
}

}  // namespace

StatementVerdict classify_with_parser(std::string_view text, ParserDialect dialect, sql::LexOptions lex) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return StatementVerdict::rejected("Empty statement.");
  sql::ParseResult parsed = sql::parse_sql(trimmed, dialect, lex);
  // The parse result is tested before its statements are counted, so a syntax error is reported as
  // such and not as an empty statement.
  if (!parsed.ok) return StatementVerdict::rejected("Parse error: " + parsed.error);
  if (parsed.statements.empty()) return StatementVerdict::rejected("Empty statement after parse.");
  // SELECT 1; SELECT 2 is refused although both parts read, because the judgement below looks at
  // the first statement alone.
  if (parsed.statements.size() > 1) {
    return StatementVerdict::rejected("Multi-statement input not allowed. Send one statement per tool call.");
  }
  const ParsedStatement& st = parsed.statements.front();
  // This has to come before judge_statement, which judges a query by its writes and calls and does
  // not look for this clause.
  if (dialect == ParserDialect::ClickHouse && statement_has_settings(tokens_of(trimmed, st, dialect, lex))) {
    return StatementVerdict::rejected("A SETTINGS clause changes the session limits. Blocked.");
  }
  // The trimmed text is passed because the parser's positions count from it. With two leading
  // spaces, the untrimmed text would put each cut two characters off.
  return judge_statement(st, trimmed, dialect, lex);
}

}  // namespace qv::assistant
