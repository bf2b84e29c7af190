/*
 * Classifies SQL statements and records the outline of their queries; expressions are walked over,
 * not modelled. The text is lexed, the tokens are cut into one range per statement, and a
 * recursive-descent parser reads each range by its first word. Queries and their SELECT, VALUES
 * and set-operation bodies go into two vectors of the statement and refer to each other by index,
 * while one shared token walk finds where clauses end, descends into subqueries and rejects words
 * that would start another statement. Failure sets an error flag on the statement, with a reason
 * where one is known.
 */
#include "support/sql/parser.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include "support/text/ascii.hpp"

namespace qv::sql {
namespace {

// Bounds the recursion of nested queries: a depth of 129 marks the statement as an error instead
// of using up the stack.
constexpr int kMaxDepth = 128;

// The name inside a quoted identifier, doubled closing quotes undone.
std::string unquote_identifier(std::string_view raw) {
  if (raw.size() < 2) return std::string(raw);
  char open = raw.front();
  char close = open == '[' ? ']' : open;
  std::string_view body = raw.substr(1, raw.size() - 2);
  // Without its closing quote the identifier ran to the end of the text, so only the opening byte
  // is dropped.
  if (raw.back() != close) body = raw.substr(1);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    out.push_back(body[i]);
    // Keeps the first of two closing quotes and skips the second: "a""b" becomes a"b, and [x]]y]
    // becomes x]y.
    if (body[i] == close && i + 1 < body.size() && body[i + 1] == close) ++i;
  }
  return out;
}

// Words that begin a statement and cannot occur inside a query's clauses. Meeting one inside a
// query means the text holds more than the query (or syntax this parser does not know).
bool is_statement_starter(Keyword k) {
  // SELECT is left out because the token walk tests it separately. The list is also used to refuse
  // such words as bare names; a quoted "drop" has no keyword and passes.
  switch (k) {
    case Keyword::INSERT: case Keyword::UPDATE: case Keyword::DELETE: case Keyword::MERGE:
    case Keyword::UPSERT: case Keyword::REPLACE: case Keyword::DROP: case Keyword::CREATE:
    case Keyword::ALTER: case Keyword::TRUNCATE: case Keyword::GRANT: case Keyword::REVOKE:
    case Keyword::EXEC: case Keyword::EXECUTE: case Keyword::DECLARE: case Keyword::COPY:
    case Keyword::CALL: case Keyword::USE: case Keyword::COMMIT: case Keyword::ROLLBACK:
    case Keyword::SAVEPOINT: case Keyword::RELEASE: case Keyword::BEGIN: case Keyword::KILL:
    case Keyword::SHUTDOWN: case Keyword::VACUUM: case Keyword::REINDEX: case Keyword::ATTACH:
    case Keyword::DETACH: case Keyword::PRAGMA: case Keyword::RENAME: case Keyword::LOAD:
    case Keyword::HANDLER: case Keyword::PREPARE: case Keyword::DEALLOCATE:
    case Keyword::NOTIFY: case Keyword::LISTEN: case Keyword::UNLISTEN: case Keyword::REFRESH:
    case Keyword::RESET: case Keyword::DISCARD: case Keyword::CHECKPOINT:
    case Keyword::WAITFOR: case Keyword::RAISERROR: case Keyword::PRINT: case Keyword::THROW:
    case Keyword::WHILE: case Keyword::RETURN: case Keyword::LOCK: case Keyword::UNLOCK:
    case Keyword::DO: case Keyword::SET: case Keyword::IF:
      return true;
    default:
      return false;
  }
}

// Words directly before "(" that do not name a function.
bool is_non_call_word(std::string_view word) {
  static const std::unordered_set<std::string> words = {
      "all",     "and",       "any",     "array",   "as",        "between", "by",
      "case",    "cube",      "distinct", "else",   "except",    "exists",  "filter",
      "from",    "group",     "grouping", "having", "in",        "index",   "intersect",
      "into",    "is",        "join",    "key",     "lateral",   "like",    "limit",
      "minus",   "not",       "of",      "offset",  "on",        "or",      "over",
      "partition", "pivot",   "references", "rollup", "select",  "sets",    "some",
      "table",   "then",      "top",     "union",   "unpivot",   "using",   "values",
      "view",    "when",      "where",   "window",  "with",      "within",  "exists",
      "function", "procedure", "type",   "option",  "return",    "returns", "if",
      "primary", "unique",    "check",   "foreign", "constraint", "default", "trigger",
      "sequence", "materialized", "recursive", "ilike", "similar", "escape", "update",
      "set",     "delete",    "insert",  "replace", "fetch",     "order",   "settings",
      "format",  "do",        "conflict", "tablesample", "for",  "while",   "matched",
      "collate", "at",        "interval", "row",    "rows"};
  if (word.size() > 16) return false;
  return words.count(ascii_lower(word)) > 0;
}

// SQL Server runs statements written one after another without semicolons, so inside a query
// these words start a statement of their own.
bool is_tsql_statement_word(std::string_view word) {
  static constexpr std::array<std::string_view, 23> words = {
      "BACKUP", "BREAK",   "BULK",      "CLOSE",   "CONTINUE", "DBCC",     "DENY",  "DUMP",
      "GOTO",   "OPEN",    "READTEXT",  "RECONFIGURE", "RESTORE", "REVERT", "SETUSER",
      "UPDATETEXT", "WRITETEXT", "ENABLE", "DISABLE", "SEND",  "RECEIVE",  "MOVE",  "SAVE"};
  // These bounds are the lengths of the shortest and longest entries, such as BULK and
  // RECONFIGURE; a longer new entry needs a wider bound or it would not be found.
  if (word.size() < 4 || word.size() > 11) return false;
  for (std::string_view w : words) {
    if (ascii_iequals(word, w)) return true;
  }
  return false;
}

bool is_lock_hint(std::string_view word) {
  static constexpr std::array<std::string_view, 10> hints = {
      "UPDLOCK", "XLOCK", "HOLDLOCK", "TABLOCK", "TABLOCKX", "PAGLOCK", "ROWLOCK",
      "SERIALIZABLE", "REPEATABLEREAD", "READCOMMITTEDLOCK"};
  for (std::string_view h : hints) {
    if (ascii_iequals(word, h)) return true;
  }
  return false;
}

// Half-open token indices, end excluded. statement_ranges makes no empty range, which
// parse_statement relies on when it reads the tokens at begin and end - 1.
struct Range {
  std::size_t begin;
  std::size_t end;
};

// Keeps the text and the tokens by reference, so both must outlive it. One object can parse
// several statements in turn, provided take_reason is called in between; otherwise an old reason
// stays and hides the next one.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<Token>& tokens, ParserDialect dialect)
      : s_(text), t_(tokens), d_(dialect) {}

  // The range must hold at least one token. st_ points to the local result while the helpers run
  // and is put back before the return, so it does not stay pointing at a dead object.
  ParsedStatement parse_statement(std::size_t b, std::size_t e, int depth) {
    ParsedStatement st;
    ParsedStatement* saved = st_;
    st_ = &st;
    st.begin = t_[b].begin;
    st.end = t_[e - 1].end;
    lock_hints_ = 0;
    if (depth > kMaxDepth) {
      st.error = true;
    } else {
      statement(b, e, depth);
      // Runs for all statement types and after a failure too, as it needs only the tokens.
      collect_functions(b, e);
    }
    // Hints still waiting here were found in a SELECT whose query failed before its clauses were
    // all read. They go to the first query, the outermost one, so that any_lock still answers
    // true.
    if (lock_hints_ > 0) {
      if (st.queries.empty()) {
        st.error = true;
      } else {
        st.queries.front().locks += lock_hints_;
      }
      lock_hints_ = 0;
    }
    st_ = saved;
    return st;
  }

 private:
  // ---- token helpers ----
  Keyword kw(std::size_t i, std::size_t e) const {
    // Lookups at or past e answer None, so callers can test i + 1 or i + 2 without a bounds check
    // of their own. The end is that of the current range, which keeps a subquery from seeing
    // tokens after its ')'.
    return (i < e && t_[i].kind == TokenKind::Word) ? t_[i].keyword : Keyword::None;
  }
  bool is(std::size_t i, std::size_t e, Keyword k) const { return kw(i, e) == k; }
  bool kind_is(std::size_t i, std::size_t e, TokenKind k) const {
    return i < e && t_[i].kind == k;
  }
  std::string_view text(std::size_t i) const { return token_text(s_, t_[i]); }
  bool word_is(std::size_t i, std::size_t e, std::string_view w) const {
    return i < e && t_[i].kind == TokenKind::Word && ascii_iequals(text(i), w);
  }
  bool punct_is(std::size_t i, std::size_t e, char c) const {
    return i < e && t_[i].kind == TokenKind::Punct && s_[t_[i].begin] == c;
  }
  bool is_name(std::size_t i, std::size_t e) const {
    return i < e && (t_[i].kind == TokenKind::Word || t_[i].kind == TokenKind::QuotedIdentifier);
  }
  // The matching ")" of the "(" at i, when it lies before e.
  std::size_t close_of(std::size_t i, std::size_t e) const {
    std::int32_t m = t_[i].match;
    // Index 0 can mean no match, because a ')' comes after its '(' and so has an index of at least
    // 1. A match at or past e lies outside the range and is refused as well.
    if (m < 0 || static_cast<std::size_t>(m) >= e || static_cast<std::size_t>(m) <= i) return 0;
    return static_cast<std::size_t>(m);
  }
  // Answers false so that bool functions can return it directly; those that answer an index write
  // fail(), -1.
  bool fail() {
    st_->error = true;
    return false;
  }
  // Fails naming the word that does not belong where it stands.
  bool fail_at(std::size_t i) {
    if (reason_.empty()) reason_ = "'" + std::string(text(i)) + "' is not expected at offset " + std::to_string(t_[i].begin);
    return fail();
  }

 public:
  // What the last failing statement met where, when known; cleared by take_reason.
  std::string take_reason() { return std::exchange(reason_, std::string()); }

 private:
  bool starts_query(std::size_t i, std::size_t e) const {
    // Parentheses are unwrapped without recursion; a very deep nest counts as a query so that
    // the depth limit of query() rejects it.
    for (int guard = 0; kind_is(i, e, TokenKind::LParen); ++guard) {
      if (guard > kMaxDepth) return true;
      std::size_t m = close_of(i, e);
      if (m == 0) return false;
      // Moving e to the ')' keeps the next check inside the pair: ((SELECT 1)) takes two rounds
      // and ends at SELECT.
      e = m;
      ++i;
    }
    Keyword k = kw(i, e);
    return k == Keyword::SELECT || k == Keyword::WITH || k == Keyword::VALUES ||
           k == Keyword::TABLE;
  }
  bool is_dml(Keyword k) const {
    return k == Keyword::INSERT || k == Keyword::UPDATE || k == Keyword::DELETE ||
           k == Keyword::MERGE || k == Keyword::REPLACE || k == Keyword::UPSERT;
  }

  // ---- statements ----
  void statement(std::size_t b, std::size_t e, int depth) {
    const Keyword k = kw(b, e);
    ParsedStatement& st = *st_;
    if (kind_is(b, e, TokenKind::LParen) || k == Keyword::SELECT || k == Keyword::WITH ||
        k == Keyword::VALUES || (k == Keyword::TABLE && d_ != ParserDialect::SqlServer)) {
      // The type stays Query for WITH x AS (...) DELETE FROM t as well; that the statement writes
      // shows in the kind of the query's body.
      st.type = StatementType::Query;
      std::int32_t q = query(b, e, depth, true);
      st_->query = q;
      if (q < 0) st_->error = true;
      return;
    }
    switch (k) {
      case Keyword::INSERT:
      case Keyword::REPLACE:
      case Keyword::UPSERT:
        st.type = StatementType::Insert;
        st.returning = dml_returning(b, e);
        return;
      case Keyword::UPDATE:
        st.type = StatementType::Update;
        st.returning = dml_returning(b, e);
        return;
      case Keyword::DELETE:
        st.type = StatementType::Delete;
        st.returning = dml_returning(b, e);
        return;
      case Keyword::MERGE: st.type = StatementType::Merge; return;
      case Keyword::COPY: st.type = StatementType::Copy; return;
      case Keyword::EXPLAIN:
      case Keyword::DESCRIBE:
      case Keyword::DESC: explain(b, e, depth); return;
      case Keyword::SHOW: show(b, e, depth); return;
      case Keyword::CREATE: create(b, e); return;
      case Keyword::ALTER: {
        Keyword what = kw(b + 1, e);
        st.type = what == Keyword::TABLE   ? StatementType::AlterTable
                  : what == Keyword::INDEX ? StatementType::AlterIndex
                  : what == Keyword::VIEW  ? StatementType::AlterView
                                           : StatementType::AlterOther;
        return;
      }
      case Keyword::DROP: drop(b, e); return;
      case Keyword::TRUNCATE: st.type = StatementType::Truncate; return;
      case Keyword::START:
        st.type = is(b + 1, e, Keyword::TRANSACTION) ? StatementType::StartTransaction
                                                     : StatementType::Other;
        return;
      case Keyword::BEGIN: {
        Keyword next = kw(b + 1, e);
        // A lone BEGIN or one followed by a transaction word starts a transaction. Anything else,
        // as in BEGIN SELECT, is taken for a block and is Other.
        bool tx = b + 1 == e || next == Keyword::TRANSACTION || next == Keyword::TRAN ||
                  next == Keyword::WORK || next == Keyword::DEFERRED ||
                  next == Keyword::IMMEDIATE || next == Keyword::EXCLUSIVE ||
                  next == Keyword::ISOLATION || next == Keyword::READ || word_is(b + 1, e, "NOT");
        st.type = tx ? StatementType::StartTransaction : StatementType::Other;
        return;
      }
      case Keyword::SET:
        st.type = is(b + 1, e, Keyword::TRANSACTION) ? StatementType::SetTransaction
                                                     : StatementType::SetVariable;
        return;
      case Keyword::COMMIT: st.type = StatementType::Commit; return;
      case Keyword::END:
        // END closes a transaction only when alone or before TRANSACTION or WORK; the same word
        // can end a block.
        st.type = (b + 1 == e || is(b + 1, e, Keyword::TRANSACTION) || is(b + 1, e, Keyword::WORK))
                      ? StatementType::Commit
                      : StatementType::Other;
        return;
      case Keyword::ROLLBACK: st.type = StatementType::Rollback; return;
      case Keyword::SAVEPOINT: st.type = StatementType::Savepoint; return;
      case Keyword::SAVE:
        st.type = (is(b + 1, e, Keyword::TRAN) || is(b + 1, e, Keyword::TRANSACTION))
                      ? StatementType::Savepoint
                      : StatementType::Other;
        return;
      case Keyword::RELEASE: st.type = StatementType::ReleaseSavepoint; return;
      case Keyword::CALL: st.type = StatementType::Call; return;
      case Keyword::ATTACH: st.type = StatementType::AttachDatabase; return;
      case Keyword::USE: st.type = StatementType::Use; return;
      case Keyword::GRANT: st.type = StatementType::Grant; return;
      case Keyword::REVOKE: st.type = StatementType::Revoke; return;
      case Keyword::ANALYZE:
      case Keyword::ANALYSE:
        if (is(b + 1, e, Keyword::TABLE)) {
          st.type = StatementType::AnalyzeTable;
          if (!only_names(b + 2, e, true)) st.error = true;
        }
        return;
      case Keyword::PRAGMA:
        if (d_ == ParserDialect::Sqlite) pragma(b, e);
        return;
      default: return;
    }
  }

  // INSERT, UPDATE and DELETE: whether a RETURNING (or SQL Server OUTPUT) list is present.
  bool dml_returning(std::size_t b, std::size_t e) const {
    for (std::size_t i = b; i < e; ++i) {
      const Token& t = t_[i];
      if (t.kind == TokenKind::LParen) {
        std::size_t m = close_of(i, e);
        // Jumps to the ')' so that a RETURNING inside a subquery or a CTE does not count for the
        // outer statement.
        if (m != 0) i = m;
        continue;
      }
      if (t.keyword == Keyword::RETURNING && t.kind == TokenKind::Word) return true;
      if (t.keyword == Keyword::OUTPUT && t.kind == TokenKind::Word &&
          d_ == ParserDialect::SqlServer) {
        return true;
      }
    }
    return false;
  }

  // Names separated by dots or commas, nothing else.
  bool only_names(std::size_t i, std::size_t e, bool commas) const {
    // Names and separators have to alternate and a name has to come last: "s.a, b" passes, while
    // "a," and "a b" fail.
    if (i >= e) return false;
    bool want_name = true;
    for (; i < e; ++i) {
      if (want_name) {
        if (!is_name(i, e) || is_statement_starter(kw(i, e))) return false;
        want_name = false;
      } else if (kind_is(i, e, TokenKind::Dot) || (commas && kind_is(i, e, TokenKind::Comma))) {
        want_name = true;
      } else {
        return false;
      }
    }
    return !want_name;
  }

  // Reads options first, in parentheses or as loose words, and then the target. A query or DML
  // target is parsed as a statement of its own; a table name with an optional column gives
  // ExplainTable; the rest is an error.
  void explain(std::size_t b, std::size_t e, int depth) {
    ParsedStatement& st = *st_;
    std::size_t i = b + 1;
    bool analyze = false;
    if (kind_is(i, e, TokenKind::LParen)) {
      std::size_t m = close_of(i, e);
      if (m == 0) {
        st.error = true;
        return;
      }
      for (std::size_t j = i + 1; j < m; ++j) {
        Keyword k = kw(j, m);
        if (k == Keyword::ANALYZE || k == Keyword::ANALYSE) {
          // EXPLAIN (ANALYZE false) SELECT 1 only plans the query, so FALSE, OFF and 0 leave the
          // flag alone; ANALYZE without a value turns it on.
          bool off = word_is(j + 1, m, "FALSE") || word_is(j + 1, m, "OFF") ||
                     (kind_is(j + 1, m, TokenKind::Number) && text(j + 1) == "0");
          if (!off) analyze = true;
        }
      }
      i = m + 1;
    }
    while (i < e && t_[i].kind == TokenKind::Word) {
      Keyword k = t_[i].keyword;
      if (k == Keyword::ANALYZE || k == Keyword::ANALYSE) {
        analyze = true;
        ++i;
      } else if (k == Keyword::VERBOSE || k == Keyword::EXTENDED || k == Keyword::PLAN ||
                 word_is(i, e, "PARTITIONS") || word_is(i, e, "AST") ||
                 word_is(i, e, "SYNTAX") || word_is(i, e, "PIPELINE") ||
                 word_is(i, e, "ESTIMATE")) {
        ++i;
      } else if (k == Keyword::QUERY && is(i + 1, e, Keyword::PLAN)) {
        i += 2;
      } else if (k == Keyword::FORMAT) {
        ++i;
        if (punct_is(i, e, '=')) ++i;
        if (is_name(i, e)) ++i;
      } else {
        break;
      }
    }
    if (i >= e) {
      st.error = true;
      return;
    }
    Keyword k = kw(i, e);
    if (starts_query(i, e) || is_dml(k)) {
      st.type = StatementType::Explain;
      st.explain_analyze = analyze;
      // A parser of its own keeps the inner statement's lock hints and queries apart from the
      // outer one's.
      Parser inner(s_, t_, d_);
      auto explained = std::make_shared<ParsedStatement>(inner.parse_statement(i, e, depth + 1));
      if (explained->error) st.error = true;
      st.explained = std::move(explained);
      return;
    }
    // DESCRIBE t [column]
    std::size_t j = i;
    if (!is_name(j, e) || is_statement_starter(kw(j, e))) {
      st.error = true;
      return;
    }
    ++j;
    while (kind_is(j, e, TokenKind::Dot) && is_name(j + 1, e)) j += 2;
    if (j < e && (is_name(j, e) || kind_is(j, e, TokenKind::String)) && !is_statement_starter(kw(j, e))) {
      ++j;
    }
    // ANALYZE needs something to run, so it is refused before a table name, as are left-over
    // tokens.
    if (j != e || analyze) {
      st.error = true;
      return;
    }
    st.type = StatementType::ExplainTable;
  }

  void show(std::size_t b, std::size_t e, int depth) {
    ParsedStatement& st = *st_;
    std::size_t i = b + 1;
    while (is(i, e, Keyword::FULL) || is(i, e, Keyword::EXTENDED)) ++i;
    Keyword k = kw(i, e);
    // Walks the rest only to reject what cannot belong, such as a semicolon or a bare SELECT; what
    // the state collects is dropped.
    auto rest_ok = [&](std::size_t from) {
      std::size_t j = from;
      ScanState state;
      if (!scan(j, e, depth, ScanMode::Generic, state, nullptr)) return false;
      return j == e;
    };
    switch (k) {
      case Keyword::CREATE:
        st.type = StatementType::ShowCreate;
        if (!rest_ok(i + 1)) st.error = true;
        return;
      case Keyword::COLUMNS:
      case Keyword::FIELDS:
        st.type = StatementType::ShowColumns;
        if (!rest_ok(i + 1)) st.error = true;
        return;
      case Keyword::TABLES:
        st.type = StatementType::ShowTables;
        if (!rest_ok(i + 1)) st.error = true;
        return;
      case Keyword::DATABASES: case Keyword::SCHEMAS: case Keyword::VIEWS:
      case Keyword::VARIABLES: case Keyword::STATUS: case Keyword::FUNCTIONS:
      case Keyword::COLLATION: case Keyword::GLOBAL: case Keyword::SESSION:
        st.type = StatementType::ShowOther;
        return;
      default: break;
    }
    // The index check means no FULL or EXTENDED was skipped: SHOW search_path is a setting, SHOW
    // FULL x is ShowOther.
    if (i == b + 1 && only_setting_words(i, e)) {
      st.type = StatementType::ShowSetting;
    } else {
      st.type = StatementType::ShowOther;
    }
  }

  bool only_setting_words(std::size_t i, std::size_t e) const {
    if (i >= e) return false;
    for (; i < e; ++i) {
      // Looser than only_names: several words in a row pass, as in SHOW TRANSACTION ISOLATION
      // LEVEL.
      if (kind_is(i, e, TokenKind::Dot)) continue;
      if (!is_name(i, e) || is_statement_starter(kw(i, e))) return false;
    }
    return true;
  }

  // Skips modifiers in any order until the word that names the object: CREATE OR REPLACE TEMP VIEW
  // steps over three words and stops at VIEW. What follows is not read here.
  void create(std::size_t b, std::size_t e) {
    ParsedStatement& st = *st_;
    std::size_t i = b + 1;
    bool materialized = false;
    while (i < e) {
      Keyword k = kw(i, e);
      if (word_is(i, e, "OR") && (is(i + 1, e, Keyword::REPLACE) || is(i + 1, e, Keyword::ALTER))) {
        i += 2;
      } else if (k == Keyword::TEMP || k == Keyword::TEMPORARY || k == Keyword::UNLOGGED ||
                 k == Keyword::GLOBAL || k == Keyword::LOCAL || k == Keyword::UNIQUE ||
                 k == Keyword::RECURSIVE || word_is(i, e, "TRUSTED") ||
                 word_is(i, e, "SECURE") || word_is(i, e, "VIRTUAL")) {
        ++i;
      } else if (k == Keyword::MATERIALIZED) {
        materialized = true;
        ++i;
      } else {
        break;
      }
    }
    switch (kw(i, e)) {
      case Keyword::TABLE: st.type = StatementType::CreateTable; break;
      case Keyword::VIEW: st.type = StatementType::CreateView; break;
      case Keyword::INDEX: st.type = StatementType::CreateIndex; break;
      case Keyword::SCHEMA: st.type = StatementType::CreateSchema; break;
      case Keyword::DATABASE: st.type = StatementType::CreateDatabase; break;
      case Keyword::FUNCTION: st.type = StatementType::CreateFunction; break;
      case Keyword::SEQUENCE: st.type = StatementType::CreateSequence; break;
      case Keyword::TYPE: st.type = StatementType::CreateType; break;
      case Keyword::EXTENSION: st.type = StatementType::CreateExtension; break;
      default: st.type = StatementType::CreateOther; break;
    }
    // MATERIALIZED goes only with VIEW; before any other object word the statement is CreateOther.
    if (materialized && st.type != StatementType::CreateView) st.type = StatementType::CreateOther;
  }

  void drop(std::size_t b, std::size_t e) {
    ParsedStatement& st = *st_;
    std::size_t i = b + 1;
    if (d_ == ParserDialect::MySql && is(i, e, Keyword::TEMPORARY)) ++i;
    switch (kw(i, e)) {
      case Keyword::TABLE: case Keyword::VIEW: case Keyword::INDEX: case Keyword::SCHEMA:
      case Keyword::DATABASE: case Keyword::SEQUENCE: case Keyword::TYPE: case Keyword::ROLE:
        st.type = StatementType::Drop;
        return;
      case Keyword::MATERIALIZED:
        st.type = is(i + 1, e, Keyword::VIEW) ? StatementType::Drop : StatementType::DropOther;
        return;
      case Keyword::FUNCTION: st.type = StatementType::DropFunction; return;
      default: st.type = StatementType::DropOther; return;
    }
  }

  void pragma(std::size_t b, std::size_t e) {
    ParsedStatement& st = *st_;
    std::size_t i = b + 1;
    st.type = StatementType::Pragma;
    // Collects the name part by part: main.user_version gives two entries. A dot with no name
    // after it is an error.
    while (true) {
      if (i < e && t_[i].kind == TokenKind::Word) {
        st.pragma_name.emplace_back(text(i));
      } else if (i < e && t_[i].kind == TokenKind::QuotedIdentifier) {
        st.pragma_name.push_back(unquote_identifier(text(i)));
      } else {
        st.error = true;
        return;
      }
      ++i;
      if (kind_is(i, e, TokenKind::Dot)) {
        ++i;
        continue;
      }
      break;
    }
    if (i == e) return;
    if (punct_is(i, e, '=')) {
      st.pragma_has_value = true;
      if (i + 1 >= e) st.error = true;
      return;
    }
    if (kind_is(i, e, TokenKind::LParen) && close_of(i, e + 1) == e - 1) {
      st.pragma_has_value = true;
      st.pragma_value_in_parentheses = true;
      return;
    }
    st.error = true;
  }

  // ---- queries ----
  enum class ScanMode { SelectBody, Clause, Generic };

  // What one walk met besides subqueries. Callers start with a fresh one and decide themselves
  // whether to add it to a query, refuse it or drop it.
  struct ScanState {
    bool into = false;
    std::uint32_t locks = 0;
  };

  // Words that can also be names are taken as clause starts only with the right token after them:
  // ORDER needs BY, LOCK needs IN, OPTION needs '('.
  bool clause_terminator(std::size_t i, std::size_t e) const {
    switch (kw(i, e)) {
      case Keyword::ORDER: return is(i + 1, e, Keyword::BY);
      case Keyword::LIMIT:
      case Keyword::OFFSET:
      case Keyword::FETCH:
      case Keyword::INTO: return true;
      // FOR SYSTEM_TIME belongs to a table in FROM, so it must not end the body.
      case Keyword::FOR: return !is(i + 1, e, Keyword::SYSTEM_TIME);
      case Keyword::LOCK: return is(i + 1, e, Keyword::IN);
      case Keyword::SETTINGS: return d_ == ParserDialect::ClickHouse;
      case Keyword::FORMAT:
        return d_ == ParserDialect::ClickHouse && !kind_is(i + 1, e, TokenKind::LParen);
      case Keyword::OPTION: return kind_is(i + 1, e, TokenKind::LParen);
      default: return false;
    }
  }

  bool select_terminator(std::size_t i, std::size_t e) const {
    Keyword k = kw(i, e);
    if (k == Keyword::UNION || k == Keyword::EXCEPT || k == Keyword::INTERSECT ||
        k == Keyword::MINUS) {
      return true;
    }
    // INTO in a SELECT body comes before FROM, as in SELECT a INTO t FROM s, so the body has to go
    // on past it.
    if (k == Keyword::INTO) return false;
    return clause_terminator(i, e);
  }

  // Walks the tokens of a clause from i until a terminator of the mode at the clause's own level.
  // Subqueries are parsed; statement words fail the scan.
  bool scan(std::size_t& i, std::size_t e, int depth, ScanMode mode, ScanState& state,
            SetExprNode* select) {
    // Counts open parentheses that hold no subquery. Terminators apply only at level 0, so the
    // ORDER BY in row_number() OVER (ORDER BY a) does not end the SELECT body.
    int level = 0;
    while (i < e) {
      if (level == 0 && mode != ScanMode::Generic) {
        if (mode == ScanMode::SelectBody ? select_terminator(i, e) : clause_terminator(i, e)) {
          return true;
        }
      }
      const Token& t = t_[i];
      switch (t.kind) {
        case TokenKind::LParen: {
          std::size_t m = close_of(i, e);
          if (m == 0) return fail();
          if (i > 0 && t_[i - 1].kind == TokenKind::Word && t_[i - 1].keyword == Keyword::WITH) {
            // A table hint list: WITH (NOLOCK), WITH (UPDLOCK, HOLDLOCK).
            for (std::size_t j = i + 1; j < m; ++j) {
              if (t_[j].kind == TokenKind::Word && is_lock_hint(text(j))) ++state.locks;
            }
            i = m + 1;
            continue;
          }
          if (starts_query(i + 1, m)) {
            // A subquery becomes a node of its own one level deeper. DML is not allowed directly
            // as its body, unlike in a CTE.
            std::int32_t q = query(i + 1, m, depth + 1, false);
            if (q < 0) return false;
            i = m + 1;
            continue;
          }
          // Other parentheses are walked in this same loop, so deep arithmetic does not use up
          // recursion.
          ++level;
          ++i;
          continue;
        }
        case TokenKind::RParen:
          if (--level < 0) return fail();
          ++i;
          continue;
        case TokenKind::Semicolon:
        case TokenKind::BatchSeparator: return fail();
        case TokenKind::Word: {
          const Keyword k = t.keyword;
          // A SELECT that opens a parenthesis was taken above, and one after UNION is read by
          // set_expr. One met here stands where no query can begin, for example after LIMIT 1
          // UNION.
          if (k == Keyword::SELECT) return fail_at(i);
          if (k == Keyword::INTO) {
            // Goes to the select node when it is the SELECT's own INTO; inside parentheses or in
            // another kind of walk it is noted in the state.
            if (select != nullptr && level == 0) {
              select->select_into = true;
            } else {
              state.into = true;
            }
          } else if (k == Keyword::FOR && is(i + 1, e, Keyword::UPDATE)) {
            // In SELECT bodies and clauses a level 0 FOR has already ended the walk, so this
            // catches FOR UPDATE inside plain parentheses and in Generic mode.
            return fail();
          } else if (is_statement_starter(k) && !starter_allowed(i, e)) {
            return fail_at(i);
          } else if (d_ == ParserDialect::SqlServer &&
                     (k == Keyword::None || k == Keyword::SAVE)) {
            // The form FROM t (UPDLOCK), without WITH, is counted here, as its parentheses are
            // walked like any others.
            if (is_lock_hint(text(i))) ++state.locks;
            // Of these words only SAVE is in the keyword list, hence the test for it above.
            // Bracketed names are QuotedIdentifier tokens and pass.
            if (is_tsql_statement_word(text(i))) return fail_at(i);
          }
          ++i;
          continue;
        }
        default: ++i; continue;
      }
    }
    return true;
  }

  // Statement words that have another meaning inside clauses.
  bool starter_allowed(std::size_t i, std::size_t e) const {
    const Keyword k = t_[i].keyword;
    const bool call = kind_is(i + 1, e, TokenKind::LParen);
    switch (k) {
      case Keyword::REPLACE: case Keyword::IF: case Keyword::TRUNCATE:
        // Followed by '(' these are functions: REPLACE(a, 'x', 'y') is fine, a bare REPLACE is a
        // new statement.
        return call;
      case Keyword::USE: return is(i + 1, e, Keyword::INDEX) || is(i + 1, e, Keyword::KEY);
      case Keyword::SET:
        // CHARACTER SET names a character set, as in CAST(a AS CHAR CHARACTER SET utf8mb4).
        return i > 0 && t_[i - 1].kind == TokenKind::Word &&
               (t_[i - 1].keyword == Keyword::CHARACTER || t_[i - 1].keyword == Keyword::CHARSET);
      default: return false;
    }
  }

  std::int32_t new_query(std::size_t b, std::size_t e) {
    QueryNode q;
    q.begin = t_[b].begin;
    q.end = t_[e - 1].end;
    st_->queries.push_back(q);
    return static_cast<std::int32_t>(st_->queries.size() - 1);
  }
  // The reference is good only until the next query is added, since the vector may move its
  // elements. Callers therefore keep the index and look the node up again after parsing anything
  // nested; en has the same limit.
  QueryNode& qn(std::int32_t i) { return st_->queries[static_cast<std::size_t>(i)]; }
  std::int32_t new_expr(SetExprKind kind) {
    SetExprNode n;
    n.kind = kind;
    st_->exprs.push_back(n);
    return static_cast<std::int32_t>(st_->exprs.size() - 1);
  }
  SetExprNode& en(std::int32_t i) { return st_->exprs[static_cast<std::size_t>(i)]; }

  // A query over exactly [b, e). Answers its index, or -1 (and marks the statement) on failure.
  std::int32_t query(std::size_t b, std::size_t e, int depth, bool allow_dml_body) {
    if (depth > kMaxDepth || b >= e) {
      fail();
      return -1;
    }
    // Added before its parts are parsed, so an outer query has a lower index than the queries
    // inside it and index 0 is the outermost.
    const std::int32_t qi = new_query(b, e);
    std::size_t i = b;
    if (is(i, e, Keyword::WITH)) {
      ++i;
      if (is(i, e, Keyword::RECURSIVE)) ++i;
      while (true) {
        // Each round reads a name, an optional column list, AS, optional NOT and MATERIALIZED, and
        // a parenthesised body, then goes on only after a comma.
        if (!is_name(i, e)) return fail(), -1;
        ++i;
        if (kind_is(i, e, TokenKind::LParen)) {
          std::size_t m = close_of(i, e);
          if (m == 0) return fail(), -1;
          i = m + 1;
        }
        if (!is(i, e, Keyword::AS)) return fail(), -1;
        ++i;
        if (is(i, e, Keyword::NOT)) ++i;
        if (is(i, e, Keyword::MATERIALIZED)) ++i;
        if (!kind_is(i, e, TokenKind::LParen)) return fail(), -1;
        std::size_t m = close_of(i, e);
        if (m == 0 || m == i + 1) return fail(), -1;
        // A CTE body may be DML, as in WITH d AS (DELETE FROM t RETURNING id) SELECT * FROM d.
        std::int32_t cte = query(i + 1, m, depth + 1, true);
        if (cte < 0) return -1;
        qn(qi).ctes.push_back(cte);
        i = m + 1;
        if (kind_is(i, e, TokenKind::Comma)) {
          ++i;
          continue;
        }
        break;
      }
      allow_dml_body = true;
    }
    if (i >= e) return fail(), -1;
    // Only the kind of the DML body and whether it returns rows are recorded; the walk that
    // rejects statement words is not run over it.
    if (allow_dml_body && is_dml(kw(i, e))) {
      Keyword k = kw(i, e);
      SetExprKind kind = (k == Keyword::UPDATE)   ? SetExprKind::Update
                         : (k == Keyword::DELETE) ? SetExprKind::Delete
                         : (k == Keyword::MERGE)  ? SetExprKind::Merge
                                                  : SetExprKind::Insert;
      std::int32_t body = new_expr(kind);
      en(body).returning = dml_returning(i, e);
      qn(qi).body = body;
      return qi;
    }
    // set_expr moves i to the first word after the set expression, and query_clauses has to take
    // everything from there to e.
    std::int32_t body = set_expr(i, e, depth);
    if (body < 0) return -1;
    qn(qi).body = body;
    if (!query_clauses(qi, i, e, depth)) return -1;
    return qi;
  }

  std::int32_t set_expr(std::size_t& i, std::size_t e, int depth) {
    std::int32_t left = set_term(i, e, depth);
    if (left < 0) return -1;
    // Folds from the left in a loop: a UNION b EXCEPT c becomes an operation whose left side is
    // the node for a UNION b. The node does not record which operator joined the sides, and a long
    // chain needs no recursion.
    while (i < e) {
      Keyword k = kw(i, e);
      if (k != Keyword::UNION && k != Keyword::EXCEPT && k != Keyword::INTERSECT &&
          k != Keyword::MINUS) {
        break;
      }
      ++i;
      if (is(i, e, Keyword::ALL) || is(i, e, Keyword::DISTINCT)) ++i;
      std::int32_t right = set_term(i, e, depth);
      if (right < 0) return -1;
      std::int32_t op = new_expr(SetExprKind::SetOperation);
      en(op).left = left;
      en(op).right = right;
      left = op;
    }
    return left;
  }

  std::int32_t set_term(std::size_t& i, std::size_t e, int depth) {
    if (depth > kMaxDepth) return fail(), -1;
    const Keyword k = kw(i, e);
    if (k == Keyword::SELECT) return select(i, e, depth);
    if (kind_is(i, e, TokenKind::LParen)) {
      std::size_t m = close_of(i, e);
      if (m == 0 || m == i + 1) return fail(), -1;
      // The inner query keeps its own clauses, so (SELECT a FROM t LIMIT 1) UNION SELECT 2 puts
      // the limit on the inner node only. The Query node made next is just a link to it.
      std::int32_t q = query(i + 1, m, depth + 1, false);
      if (q < 0) return -1;
      std::int32_t n = new_expr(SetExprKind::Query);
      en(n).query = q;
      i = m + 1;
      return n;
    }
    if (k == Keyword::VALUES) {
      ++i;
      ScanState state;
      if (!scan(i, e, depth, ScanMode::SelectBody, state, nullptr)) return -1;
      std::int32_t n = new_expr(SetExprKind::Values);
      if (state.into || state.locks) return fail(), -1;
      return n;
    }
    if (k == Keyword::TABLE) {
      ++i;
      if (!is_name(i, e)) return fail(), -1;
      ++i;
      while (kind_is(i, e, TokenKind::Dot) && is_name(i + 1, e)) i += 2;
      return new_expr(SetExprKind::Table);
    }
    return fail(), -1;
  }

  std::int32_t select(std::size_t& i, std::size_t e, int depth) {
    std::int32_t n = new_expr(SetExprKind::Select);
    ++i;  // SELECT
    // Byte offset just after SELECT with its ALL, DISTINCT or DISTINCT ON (...). For SELECT
    // DISTINCT a at the start of the text it is 15.
    std::uint32_t keyword_end = t_[i - 1].end;
    if (is(i, e, Keyword::ALL)) {
      keyword_end = t_[i].end;
      ++i;
    } else if (is(i, e, Keyword::DISTINCT)) {
      keyword_end = t_[i].end;
      ++i;
      if (is(i, e, Keyword::ON) && kind_is(i + 1, e, TokenKind::LParen)) {
        std::size_t m = close_of(i + 1, e);
        if (m == 0) return fail(), -1;
        keyword_end = t_[m].end;
        i = m + 1;
      }
    }
    en(n).select_keyword_end = keyword_end;
    // On other dialects top is an ordinary name and is left for the walk below.
    if (is(i, e, Keyword::TOP) &&
        (d_ == ParserDialect::SqlServer || d_ == ParserDialect::ClickHouse)) {
      en(n).top = true;
      ++i;
      if (kind_is(i, e, TokenKind::LParen)) {
        std::size_t m = close_of(i, e);
        if (m == 0) return fail(), -1;
        i = m + 1;
      } else if (kind_is(i, e, TokenKind::Number) || kind_is(i, e, TokenKind::Parameter)) {
        ++i;
      } else {
        return fail(), -1;
      }
      if (word_is(i, e, "PERCENT")) ++i;
      if (is(i, e, Keyword::WITH) && is(i + 1, e, Keyword::TIES)) i += 2;
    }
    ScanState state;
    // The walk gets a copy, not a pointer into exprs: a nested SELECT adds nodes and may move the
    // vector under it. Only select_into is copied back.
    SetExprNode copy = en(n);
    if (!scan(i, e, depth, ScanMode::SelectBody, state, &copy)) return -1;
    en(n).select_into = copy.select_into || state.into;
    add_locks(state.locks);
    return n;
  }

  // A SELECT does not know the index of its query, so its hints wait in lock_hints_ until
  // query_clauses or parse_statement hands them over.
  void add_locks(std::uint32_t locks) {
    if (locks == 0) return;
    lock_hints_ += locks;
  }

  bool query_clauses(std::int32_t qi, std::size_t& i, std::size_t e, int depth) {
    // Each case that goes on moves i past its keyword, and the walk after the switch moves it to
    // the next one, so the loop advances every round and success means all tokens up to e were
    // used.
    while (i < e) {
      const Keyword k = kw(i, e);
      ScanState state;
      switch (k) {
        case Keyword::ORDER:
          if (!is(i + 1, e, Keyword::BY)) return fail();
          qn(qi).order_by = true;
          i += 2;
          break;
        case Keyword::LIMIT: qn(qi).limit = true; ++i; break;
        case Keyword::OFFSET: qn(qi).offset = true; ++i; break;
        case Keyword::FETCH: qn(qi).fetch = true; ++i; break;
        case Keyword::FOR: {
          ++i;
          Keyword what = kw(i, e);
          if (what == Keyword::UPDATE || what == Keyword::SHARE) {
            ++i;
          } else if (what == Keyword::NO && is(i + 1, e, Keyword::KEY) &&
                     is(i + 2, e, Keyword::UPDATE)) {
            i += 3;
          } else if (what == Keyword::KEY && is(i + 1, e, Keyword::SHARE)) {
            i += 2;
          } else if (what == Keyword::XML || what == Keyword::JSON || what == Keyword::BROWSE) {
            ++i;
            // Leaves the switch before the lock is counted: FOR XML, FOR JSON and FOR BROWSE do
            // not count as locks.
            break;
          } else {
            return fail();
          }
          ++qn(qi).locks;
          break;
        }
        case Keyword::LOCK:
          if (!(is(i + 1, e, Keyword::IN) && is(i + 2, e, Keyword::SHARE) &&
                is(i + 3, e, Keyword::MODE))) {
            return fail();
          }
          ++qn(qi).locks;
          i += 4;
          break;
        case Keyword::INTO: qn(qi).into = true; ++i; break;
        case Keyword::SETTINGS:
        case Keyword::FORMAT: {
          // A clause only where it reads as one: `SETTINGS name = …`, or `FORMAT name` at the end
          // or before SETTINGS; `system.settings` or a column named format is a name.
          const bool qualified = i > 0 && t_[i - 1].kind == TokenKind::Dot;
          // The walk stops at these words even where they are names, as in FROM system.settings,
          // so that case must be accepted here too; the walk then goes on behind the name.
          const bool clause =
              is(i, e, Keyword::SETTINGS)
                  ? (kind_is(i + 1, e, TokenKind::Word) || kind_is(i + 1, e, TokenKind::QuotedIdentifier)) &&
                        punct_is(i + 2, e, '=')
                  : kind_is(i + 1, e, TokenKind::Word) && (i + 2 >= e || is(i + 2, e, Keyword::SETTINGS));
          // Byte offset of the first such clause. 0 can mean none, since the query's body comes
          // before it.
          if (!qualified && clause && qn(qi).trailing_clauses == 0) qn(qi).trailing_clauses = t_[i].begin;
          ++i;
          break;
        }
        case Keyword::OPTION: {
          std::size_t m = kind_is(i + 1, e, TokenKind::LParen) ? close_of(i + 1, e) : 0;
          if (m == 0) return fail();
          // The list is skipped without a walk, so another clause or the end has to follow.
          i = m + 1;
          continue;
        }
        default: return fail();
      }
      if (!scan(i, e, depth, ScanMode::Clause, state, nullptr)) return false;
      if (state.into) qn(qi).into = true;
      qn(qi).locks += state.locks;
    }
    // Hints from this query's SELECT bodies are handed over only now and the counter is cleared,
    // so that an enclosing query does not count them again.
    if (lock_hints_ > 0) {
      qn(qi).locks += lock_hints_;
      lock_hints_ = 0;
    }
    return true;
  }

  // ---- function calls ----
  void collect_functions(std::size_t b, std::size_t e) {
    // Looks at the token before each '(', hence the start at b + 1. Calls are listed in text order
    // and repeats are kept.
    for (std::size_t i = b + 1; i < e; ++i) {
      if (t_[i].kind != TokenKind::LParen) continue;
      const std::size_t name = i - 1;
      const Token& nt = t_[name];
      if (nt.kind != TokenKind::Word && nt.kind != TokenKind::QuotedIdentifier) continue;
      if (nt.kind == TokenKind::Word && is_non_call_word(text(name))) continue;
      std::size_t first = name;
      while (first >= b + 2 && t_[first - 1].kind == TokenKind::Dot &&
             (t_[first - 2].kind == TokenKind::Word ||
              t_[first - 2].kind == TokenKind::QuotedIdentifier)) {
        first -= 2;
      }
      if (first > b) {
        const Token& before = t_[first - 1];
        // INSERT INTO t (a, b) and REFERENCES t (id) name a table and list its columns, which
        // would look like calls otherwise.
        if (before.kind == TokenKind::Word &&
            (before.keyword == Keyword::INTO || before.keyword == Keyword::TABLE ||
             before.keyword == Keyword::EXISTS || before.keyword == Keyword::VIEW ||
             before.keyword == Keyword::FUNCTION || before.keyword == Keyword::PROCEDURE ||
             before.keyword == Keyword::TYPE || before.keyword == Keyword::ON ||
             before.keyword == Keyword::INDEX || before.keyword == Keyword::TRIGGER ||
             before.keyword == Keyword::WITH || before.keyword == Keyword::RECURSIVE ||
             ascii_iequals(token_text(s_, before), "REFERENCES"))) {
          continue;
        }
        if (before.kind == TokenKind::Comma && first >= b + 2 && in_cte_list(first, e)) continue;
      }
      // A CTE's column list, v(a, b) AS ( ... ); a call with an alias, f(x) AS a(b), is a call.
      std::size_t m = close_of(i, e);
      if (m != 0 && is(m + 1, e, Keyword::AS) &&
          (kind_is(m + 2, e, TokenKind::LParen) || is(m + 2, e, Keyword::NOT) ||
           is(m + 2, e, Keyword::MATERIALIZED))) {
        continue;
      }
      FunctionCall call;
      // text keeps the call as written with its qualifiers; name is the last part alone, unquoted
      // and in lower case: s."Count"(x) gives s."Count" and count.
      call.text = std::string(s_.substr(t_[first].begin, nt.end - t_[first].begin));
      call.name = nt.kind == TokenKind::QuotedIdentifier ? ascii_lower(unquote_identifier(text(name)))
                                                         : ascii_lower(text(name));
      st_->functions.push_back(std::move(call));
    }
  }

  // Whether the name at i (after a comma) opens another CTE: name (cols) AS (.
  bool in_cte_list(std::size_t i, std::size_t e) const {
    std::size_t m = kind_is(i + 1, e, TokenKind::LParen) ? close_of(i + 1, e) : 0;
    return m != 0 && is(m + 1, e, Keyword::AS);
  }

  std::string_view s_;
  const std::vector<Token>& t_;
  ParserDialect d_;
  ParsedStatement* st_ = nullptr;
  std::uint32_t lock_hints_ = 0;
  std::string reason_;
};

bool is_routine_create(std::string_view text, const std::vector<Token>& t, std::size_t i,
                       std::size_t n) {
  auto kw = [&](std::size_t j) {
    return (j < n && t[j].kind == TokenKind::Word) ? t[j].keyword : Keyword::None;
  };
  if (kw(i) != Keyword::CREATE && kw(i) != Keyword::ALTER) return false;
  std::size_t j = i + 1;
  for (int guard = 0; guard < 8 && j < n; ++guard) {
    Keyword k = kw(j);
    if (k == Keyword::TRIGGER || k == Keyword::PROCEDURE || k == Keyword::FUNCTION ||
        ascii_iequals(token_text(text, t[j]), "PROC") || ascii_iequals(token_text(text, t[j]), "EVENT")) {
      return true;
    }
    // Stops at the object word, so a column called trigger in CREATE TABLE does not make a
    // routine.
    if (k == Keyword::TABLE || k == Keyword::VIEW || k == Keyword::INDEX) return false;
    ++j;
  }
  return false;
}

std::vector<Range> statement_ranges(std::string_view text, const std::vector<Token>& t,
                                    ParserDialect dialect) {
  std::vector<Range> out;
  const std::size_t n = t.size();
  std::size_t start = 0;
  std::size_t i = 0;
  int block = 0;
  bool routine = false;
  while (i < n) {
    if (i == start) {
      routine = is_routine_create(text, t, i, n);
      block = 0;
    }
    const Token& tok = t[i];
    const bool ends_batch = tok.kind == TokenKind::BatchSeparator;
    const bool semicolon = tok.kind == TokenKind::Semicolon;
    // A SQL Server routine runs on to the next GO line, semicolons and all. Elsewhere a semicolon
    // cuts unless it stands inside a counted block of a routine.
    if (ends_batch || (semicolon && block == 0 && !(routine && dialect == ParserDialect::SqlServer))) {
      if (i > start) out.push_back({start, i});
      start = i + 1;
      ++i;
      continue;
    }
    // Jumps over a whole matched pair, so nothing inside parentheses can cut a statement. An
    // unmatched '(' has match -1 and is passed as a single token.
    if (tok.kind == TokenKind::LParen && tok.match > static_cast<std::int32_t>(i)) {
      i = static_cast<std::size_t>(tok.match) + 1;
      continue;
    }
    // Traced on CREATE TRIGGER r ... BEGIN UPDATE t SET a = 1; END; the BEGIN raises block to 1,
    // the first semicolon is kept inside, END brings it back to 0 and the last semicolon cuts.
    if (routine && dialect != ParserDialect::SqlServer && tok.kind == TokenKind::Word) {
      auto next = [&](std::size_t j) {
        return (j < n && t[j].kind == TokenKind::Word) ? t[j].keyword : Keyword::None;
      };
      if (tok.keyword == Keyword::BEGIN) {
        Keyword k = next(i + 1);
        bool tx = k == Keyword::TRANSACTION || k == Keyword::WORK || k == Keyword::TRAN ||
                  k == Keyword::DEFERRED || k == Keyword::IMMEDIATE || k == Keyword::EXCLUSIVE ||
                  (i + 1 < n && t[i + 1].kind == TokenKind::Semicolon && block == 0);
        if (!tx) ++block;
      } else if (tok.keyword == Keyword::CASE && block > 0) {
        // A CASE inside a block has an END of its own, which would otherwise close the BEGIN.
        ++block;
      } else if (tok.keyword == Keyword::END && block > 0) {
        Keyword k = next(i + 1);
        bool closes_other = k == Keyword::IF || k == Keyword::LOOP || k == Keyword::WHILE ||
                            k == Keyword::REPEAT || k == Keyword::FOR;
        // END IF, END LOOP and the like close constructs that were not counted, so block stays as
        // it is.
        if (!closes_other) --block;
        // Skips the word after END so that the CASE of END CASE is not counted as a new one.
        if (closes_other || k == Keyword::CASE) ++i;
      }
    }
    ++i;
  }
  if (start < n) out.push_back({start, n});
  return out;
}

// The first of the lexer's problems, in words.
std::string lex_problem_text(std::uint32_t problems) {
  struct Named {
    std::uint32_t bit;
    const char* text;
  };
  // Only the first match is reported, so the order is the priority when several bits are set.
  static constexpr Named names[] = {
      {kTooLong, "the text is too long to be read"},
      // First: under the other reading the literal may well end.
      {kSettingDependentLiteral, "a literal's end depends on a server setting (backslash escapes or quotes)"},
      {kUnterminatedString, "a string literal is not terminated"},
      {kUnterminatedIdentifier, "a quoted identifier is not terminated"},
      {kUnterminatedComment, "a block comment is not terminated"},
      {kUnbalancedParentheses, "the parentheses are not balanced"},
      {kExecutableComment, "an executable comment (/*! ... */) runs as code"},
      {kUncertainComment, "a comment's end may be read differently by the server"},
  };
  for (const Named& n : names) {
    if ((problems & n.bit) != 0) return n.text;
  }
  return "the text cannot be read with confidence";
}

}  // namespace

bool ParsedStatement::any_lock() const {
  for (const QueryNode& q : queries) {
    if (q.locks > 0) return true;
  }
  return explained != nullptr && explained->any_lock();
}

bool ParsedStatement::any_select_into() const {
  for (const QueryNode& q : queries) {
    if (q.into) return true;
  }
  // into marks an INTO after the body or inside a clause, select_into one in the SELECT itself;
  // either is enough.
  for (const SetExprNode& x : exprs) {
    if (x.select_into) return true;
  }
  return explained != nullptr && explained->any_select_into();
}

std::string_view statement_type_name(StatementType type) {
  // Indexed by the enum's value, so the names have to stand in the order of StatementType. A value
  // past the table answers "other".
  static constexpr std::array<std::string_view, 46> names = {
      "query", "insert", "update", "delete", "merge", "copy", "explain", "explain_table",
      "show_setting", "show_create", "show_columns", "show_tables", "show_other",
      "create_table", "create_view", "create_index", "create_schema", "create_database",
      "create_function", "create_sequence", "create_type", "create_extension", "create_other",
      "alter_table", "alter_index", "alter_view", "alter_other", "drop", "drop_function",
      "drop_other", "truncate", "start_transaction", "set_transaction", "commit", "rollback",
      "savepoint", "release_savepoint", "call", "attach_database", "set_variable", "use",
      "grant", "revoke", "analyze_table", "pragma", "other"};
  auto index = static_cast<std::size_t>(type);
  return index < names.size() ? names[index] : "other";
}

ParseResult parse_sql(std::string_view text, ParserDialect dialect, LexOptions options) {
  ParseResult out;
  LexResult lexed = lex_sql(text, dialect, options);
  out.lex_problems = lexed.problems;
  // A lexer problem makes the result not ok, but the statements are still parsed as far as they
  // can be, and this message is kept over later ones.
  if (!lexed.ok()) {
    out.ok = false;
    out.error = lex_problem_text(lexed.problems);
  }
  // After these two there is nothing sound to parse: a too long text has no tokens, and the parser
  // depends on matched parentheses. The result then has no statements.
  if (lexed.problems & (kTooLong | kUnbalancedParentheses)) return out;
  Parser parser(text, lexed.tokens, dialect);
  for (const Range& r : statement_ranges(text, lexed.tokens, dialect)) {
    out.statements.push_back(parser.parse_statement(r.begin, r.end, 0));
    // Taken every round, also for statements without an error, so that a reason cannot turn up in
    // the message of a later statement.
    const std::string reason = parser.take_reason();
    // Only the first failure sets the message; its number counts from 1 within the text.
    if (out.statements.back().error && out.ok) {
      out.ok = false;
      out.error = "statement " + std::to_string(out.statements.size()) + " could not be parsed" +
                  (reason.empty() ? std::string() : ": " + reason);
    }
  }
  return out;
}

std::vector<std::string_view> split_statements(std::string_view text, ParserDialect dialect,
                                               LexOptions options) {
  std::vector<std::string_view> out;
  LexResult lexed = lex_sql(text, dialect, options);
  if (lexed.problems & kTooLong) return out;
  for (const Range& r : statement_ranges(text, lexed.tokens, dialect)) {
    std::uint32_t b = lexed.tokens[r.begin].begin;
    std::uint32_t e = lexed.tokens[r.end - 1].end;
    // The pieces are views into the caller's text. They run from first to last token, so a comment
    // between two statements is in neither, while one inside is kept.
    out.push_back(text.substr(b, e - b));
  }
  return out;
}

}  // namespace qv::sql
