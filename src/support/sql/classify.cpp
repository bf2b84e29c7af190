/*
 * Judges from parsed SQL whether a statement just reads and what kind it is, and caps the rows of
 * a query that does. Text is trimmed and parsed, then the nodes, linked by index, are walked under
 * a depth guard; text the parser rejects comes out as unknown and not read-only. The limit
 * functions reuse that inspection and cut or insert at positions given by the lexer and parser.
 * Such positions count from the start of the very text that was lexed or parsed, so trimming has
 * to come before and must be the same in both places.
 */
#include "support/sql/classify.hpp"

#include <array>

#include "support/text/unicode.hpp"
#include "support/text/ascii.hpp"

namespace qv {
namespace {

using sql::ParsedStatement;
using sql::SetExprKind;
using sql::StatementType;

// Indexed by the numeric value of StatementKind, so both lists must keep the same order and
// length: Ddl is 2 and gives "ddl". A kind without an entry here would read past the array.
constexpr std::array<std::string_view, 6> kKindNames = {"read",  "write",   "ddl",
                                                        "tcl",   "utility", "unknown"};

// Declared ahead because the two functions call each other: a query looks at its body, and a body
// may be a nested query.
bool body_has_write(const ParsedStatement& st, std::int32_t expr, int guard);

bool query_writes(const ParsedStatement& st, std::int32_t q, int guard) {
  // A missing query or a nesting beyond the guard counts as a write, so a tree that cannot be
  // walked to its end is not called read-only. The guard grows with each nested call and so bounds
  // the stack too.
  if (q < 0 || guard > 512) return true;
  const sql::QueryNode& node = st.query_at(q);
  // A CTE can change data while the body merely selects, as in WITH d AS (DELETE FROM t RETURNING
  // id) SELECT * FROM d, so the body alone would not settle it.
  for (std::int32_t cte : node.ctes) {
    if (query_writes(st, cte, guard + 1)) return true;
  }
  return body_has_write(st, node.body, guard + 1);
}

bool body_has_write(const ParsedStatement& st, std::int32_t expr, int guard) {
  if (expr < 0 || guard > 512) return true;
  const sql::SetExprNode& node = st.expr_at(expr);
  switch (node.kind) {
    case SetExprKind::Insert:
    case SetExprKind::Update:
    case SetExprKind::Delete:
    case SetExprKind::Merge: return true;
    case SetExprKind::Query: return query_writes(st, node.query, guard + 1);
    case SetExprKind::SetOperation:
      return body_has_write(st, node.left, guard + 1) || body_has_write(st, node.right, guard + 1);
    default: return false;
  }
}

// Past the guard or without an expression the answer is false, the opposite of body_has_write.
// classify_parsed_statement asks query_has_write first, which passes the same nodes with a guard
// at least as high and answers true there.
bool select_into(const ParsedStatement& st, std::int32_t expr, int guard) {
  if (expr < 0 || guard > 512) return false;
  const sql::SetExprNode& node = st.expr_at(expr);
  switch (node.kind) {
    case SetExprKind::Select: return node.select_into;
    case SetExprKind::Query: return select_into(st, st.query_at(node.query).body, guard + 1);
    case SetExprKind::SetOperation:
      return select_into(st, node.left, guard + 1) || select_into(st, node.right, guard + 1);
    default: return false;
  }
}

// RETURNING makes a data change hand back rows, so its kind is Read while it stays not read-only:
// DELETE FROM t RETURNING id gives {false, Read}, and without RETURNING {false, Write}. Kind Read
// alone is no proof that nothing changes.
std::pair<bool, StatementKind> dml_answer(bool returning) {
  return {false, returning ? StatementKind::Read : StatementKind::Write};
}

// The parse used by inspection and the automatic limit: the first statement when it is a query.
struct Inspected {
  // Kept beside the flags because apply_auto_limit needs the nodes again; their offsets count from
  // the trimmed text, not from the caller's.
  sql::ParseResult parsed;
  ReadQueryInspection flags;
};

Inspected inspect(std::string_view sql, ParserDialect dialect) {
  Inspected out;
  std::string_view text = trim_white_space(sql);
  // The early returns leave every flag false, query_writes included. A false query_writes can
  // therefore also mean that the text was empty, did not parse or starts with something other than
  // a query; single_read_query is the flag to rely on.
  if (text.empty()) return out;
  out.parsed = sql::parse_sql(text, dialect);
  if (!out.parsed.ok || out.parsed.statements.empty()) return out;
  const ParsedStatement& first = out.parsed.statements.front();
  const sql::QueryNode* root = first.root_query();
  if (first.type != StatementType::Query || root == nullptr) return out;
  out.flags.has_row_limit = root->limit || root->fetch;
  out.flags.query_writes = query_has_write(first, first.query);
  // The other flags describe the first statement even when more follow: SELECT 1; DELETE FROM t
  // has query_writes false, and the statement count is what keeps single_read_query false.
  out.flags.single_read_query = out.parsed.statements.size() == 1 && !out.flags.query_writes;
  if (root->body >= 0) {
    const sql::SetExprNode& body = first.expr_at(root->body);
    out.flags.has_top = body.kind == SetExprKind::Select && body.top;
  }
  return out;
}

}  // namespace

std::string_view statement_kind_name(StatementKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

// The match is exact and case-sensitive: "ddl" is found at index 2 and gives Ddl, while "DDL"
// gives no value.
std::optional<StatementKind> statement_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<StatementKind>(i);
  }
  return std::nullopt;
}

Json statement_classification_to_json(const StatementClassification& classification) {
  Json out = Json::object();
  out["kind"] = statement_kind_name(classification.kind);
  out["isReadOnly"] = classification.is_read_only;
  return out;
}

bool query_has_write(const ParsedStatement& statement, std::int32_t query) {
  return query_writes(statement, query, 0);
}

bool set_expr_has_select_into(const ParsedStatement& statement, std::int32_t expr) {
  return select_into(statement, expr, 0);
}

// Whether the last part of the dotted PRAGMA name, ASCII lower-cased, is one of the names.
template <std::size_t N>
bool pragma_named(const std::vector<std::string>& name_parts, const std::array<std::string_view, N>& names) {
  if (name_parts.empty()) return false;
  // A schema prefix does not matter: main.Page_Count is compared as page_count. The lowering works
  // on a copy, so the caller's parts keep their case.
  std::string last = name_parts.back();
  for (char& c : last) c = ascii_lower(c);
  for (std::string_view n : names) {
    if (n == last) return true;
  }
  return false;
}

bool is_read_only_pragma(const std::vector<std::string>& name_parts) {
  // The size must match the list: with fewer names the rest would be empty entries, and those
  // would match an empty last part.
  static constexpr std::array<std::string_view, 25> names = {
      "encoding",       "page_size",      "table_info",      "table_list",     "index_list",
      "index_info",     "page_count",     "cache_size",      "table_xinfo",    "index_xinfo",
      "pragma_list",    "module_list",    "auto_vacuum",     "user_version",   "data_version",
      "journal_mode",   "busy_timeout",   "database_list",   "function_list",  "collation_list",
      "schema_version", "freelist_count", "application_id",  "compile_options",
      "foreign_key_list"};
  return pragma_named(name_parts, names);
}

// Read-only pragmas whose argument names the table or index they describe.
bool is_describing_pragma(const std::vector<std::string>& name_parts) {
  static constexpr std::array<std::string_view, 6> names = {"table_info", "table_xinfo", "index_list",
                                                            "index_info", "index_xinfo", "foreign_key_list"};
  return pragma_named(name_parts, names);
}

std::pair<bool, StatementKind> classify_parsed_statement(const ParsedStatement& st) {
  switch (st.type) {
    case StatementType::Query: {
      const sql::QueryNode* root = st.root_query();
      // Leaves before expr_at could be given a negative index.
      if (root == nullptr || root->body < 0) return {false, StatementKind::Unknown};
      const sql::SetExprNode& body = st.expr_at(root->body);
      // A query whose body is itself the data change gets the same answer as the bare statement
      // further down.
      switch (body.kind) {
        case SetExprKind::Insert:
        case SetExprKind::Update:
        case SetExprKind::Delete: return dml_answer(body.returning);
        case SetExprKind::Merge: return {false, StatementKind::Write};
        default: break;
      }
      // Locking clauses and INTO count wherever they sit, nested queries included.
      if (query_has_write(st, st.query) || set_expr_has_select_into(st, root->body) ||
          st.any_lock() || st.any_select_into()) {
        // The query still counts as Read by kind and loses just the read-only flag: SELECT * FROM
        // t FOR UPDATE gives {false, Read}.
        return {false, StatementKind::Read};
      }
      return {true, StatementKind::Read};
    }
    case StatementType::Explain: {
      // Plain EXPLAIN does not run the statement, so even EXPLAIN DELETE is read-only. ANALYZE
      // runs it, so the explained statement decides: EXPLAIN ANALYZE DELETE FROM t gives {false,
      // Write}.
      if (!st.explain_analyze) return {true, StatementKind::Read};
      if (st.explained == nullptr) return {false, StatementKind::Unknown};
      auto [read_only, kind] = classify_parsed_statement(*st.explained);
      return {read_only, read_only ? StatementKind::Read : kind};
    }
    case StatementType::ExplainTable:
    case StatementType::ShowSetting:
    case StatementType::ShowCreate:
    case StatementType::ShowColumns:
    case StatementType::ShowTables: return {true, StatementKind::Read};
    case StatementType::Insert:
    case StatementType::Update:
    case StatementType::Delete: return dml_answer(st.returning);
    // The direction of a COPY is not looked at: an export counts as Write just like a load.
    case StatementType::Copy:
    case StatementType::Merge: return {false, StatementKind::Write};
    case StatementType::Truncate:
    case StatementType::CreateTable:
    case StatementType::CreateView:
    case StatementType::CreateIndex:
    case StatementType::CreateSchema:
    case StatementType::CreateDatabase:
    case StatementType::CreateFunction:
    case StatementType::CreateSequence:
    case StatementType::CreateType:
    case StatementType::CreateExtension:
    case StatementType::AlterTable:
    case StatementType::AlterIndex:
    case StatementType::AlterView:
    case StatementType::Drop:
    case StatementType::DropFunction: return {false, StatementKind::Ddl};
    case StatementType::StartTransaction:
    case StatementType::SetTransaction:
    case StatementType::Commit:
    case StatementType::Rollback:
    case StatementType::Savepoint:
    case StatementType::ReleaseSavepoint: return {false, StatementKind::Tcl};
    case StatementType::Call:
    case StatementType::AttachDatabase:
    case StatementType::SetVariable:
    case StatementType::Use:
    case StatementType::Grant:
    case StatementType::Revoke: return {false, StatementKind::Utility};
    // ANALYZE TABLE rewrites the table's stored statistics.
    case StatementType::AnalyzeTable: return {false, StatementKind::Utility};
    case StatementType::Pragma:
      // "PRAGMA table_info(t)" and its kin name what they describe; any other value sets one.
      if (st.pragma_has_value) {
        return {st.pragma_value_in_parentheses && is_describing_pragma(st.pragma_name), StatementKind::Utility};
      }
      return {is_read_only_pragma(st.pragma_name), StatementKind::Utility};
    // A statement type not listed above ends here, so a new one is not read-only until someone
    // gives it a case.
    default: return {false, StatementKind::Unknown};
  }
}

StatementClassification classify_statement(std::string_view sql, ParserDialect dialect) {
  StatementClassification unknown;
  std::string_view text = trim_white_space(sql);
  if (text.empty() || dialect == ParserDialect::None) return unknown;
  sql::ParseResult parsed = sql::parse_sql(text, dialect);
  // SELECT 1; SELECT 2 is unknown although both parts read: one answer is given for exactly one
  // statement.
  if (!parsed.ok || parsed.statements.size() != 1) return unknown;
  auto [read_only, kind] = classify_parsed_statement(parsed.statements.front());
  // The order turns round here: the pair carries the flag first, StatementClassification the kind.
  return {kind, read_only};
}

ReadQueryInspection inspect_read_query(std::string_view sql, ParserDialect dialect) {
  return inspect(sql, dialect).flags;
}

namespace {

// Removes the last top-level ";" when only white space and comments follow it (with `all`, every
// leading and trailing one); the text is returned unchanged when the lexer is not sure where
// literals end.
std::string strip_semicolons(std::string_view sql, ParserDialect dialect, bool all) {
  sql::LexResult lexed = sql::lex_sql(sql, dialect);
  // Unbalanced parentheses do not blur where a literal ends, so that bit is masked out. With
  // another problem bit set, a semicolon token might really lie inside a string, and cutting it
  // would change the query.
  if ((lexed.problems & ~static_cast<std::uint32_t>(sql::kUnbalancedParentheses)) != 0) {
    return std::string(sql);
  }
  // Positions of the semicolons to drop, in text order.
  std::vector<std::uint32_t> cut;
  std::size_t lead = 0;
  if (all) {
    while (lead < lexed.tokens.size() && lexed.tokens[lead].kind == sql::TokenKind::Semicolon) {
      cut.push_back(lexed.tokens[lead].begin);
      ++lead;
    }
  }
  std::vector<std::uint32_t> trailing;
  // Stopping at lead keeps a semicolon from being listed twice: for ";;" with all set, both are
  // already in cut and this loop does not run.
  for (std::size_t i = lexed.tokens.size(); i > lead; --i) {
    if (lexed.tokens[i - 1].kind != sql::TokenKind::Semicolon) break;
    trailing.push_back(lexed.tokens[i - 1].begin);
    if (!all) break;
  }
  // Collected from the end backwards, so reversed here: the copying below needs ascending
  // positions.
  cut.insert(cut.end(), trailing.rbegin(), trailing.rend());
  if (cut.empty()) return std::string(sql);
  std::string out;
  out.reserve(sql.size());
  std::size_t from = 0;
  // Copies the stretches between the cuts. ";SELECT 1;;" has cuts 0, 9 and 10: nothing is copied
  // before 0, then "SELECT 1" from 1 to 9, then nothing more. Comments and white space after a cut
  // survive.
  for (std::uint32_t at : cut) {
    out.append(sql.substr(from, at - from));
    from = at + 1;
  }
  out.append(sql.substr(from));
  return out;
}

}  // namespace

// Takes one semicolon at most: "SELECT 1;;" becomes "SELECT 1;".
std::string strip_trailing_semicolon(std::string_view sql, ParserDialect dialect) {
  return strip_semicolons(sql, dialect, false);
}

std::string wrap_with_page_limit(std::string_view sql, std::uint64_t limit, std::uint64_t offset,
                                 ParserDialect dialect) {
  // Every leading and trailing semicolon goes: ";SELECT 1;;" must not leave one inside the
  // parentheses.
  std::string inner = strip_semicolons(trim_white_space(sql), dialect, true);
  // ClickHouse's trailing SETTINGS and FORMAT clauses belong to the whole statement: they stay
  // after the wrapper, where the server reads them.
  std::string tail;
  if (dialect == ParserDialect::ClickHouse) {
    // Parsed after the stripping, so that trailing_clauses is an offset into inner itself.
    sql::ParseResult parsed = sql::parse_sql(inner, dialect);
    if (parsed.ok && parsed.statements.size() == 1) {
      const sql::QueryNode* root = parsed.statements.front().root_query();
      if (root != nullptr && root->trailing_clauses > 0 && root->trailing_clauses < inner.size()) {
        // Saved before resize drops it. For "SELECT a FROM t FORMAT JSON" with the clause at 16,
        // tail becomes a line break and "FORMAT JSON", and inner is trimmed to "SELECT a FROM t".
        tail = "\n" + inner.substr(root->trailing_clauses);
        inner.resize(root->trailing_clauses);
        inner = std::string(trim_white_space(inner));
      }
    }
  }
  // The line break before the closing parenthesis ends a "--" comment at the end of inner, which
  // would otherwise swallow the rest. Limit 50 and offset 100 add LIMIT 50 OFFSET 100 after the
  // alias.
  return "SELECT * FROM (\n" + inner + "\n) AS " + std::string(kPageAlias) + " LIMIT " +
         std::to_string(limit) + " OFFSET " + std::to_string(offset) + tail;
}

std::string apply_auto_limit(std::string_view sql, std::uint64_t limit,
                             ParserDialect inspect_dialect, ParserDialect wrap_dialect) {
  // inspect_dialect decides how the text is read, wrap_dialect which limit syntax is written. Text
  // that is not a single read query goes back untouched.
  Inspected seen = inspect(sql, inspect_dialect);
  if (!seen.flags.single_read_query) return std::string(sql);
  const ParsedStatement& st = seen.parsed.statements.front();
  // The dereference relies on single_read_query, which inspect sets after finding a root query.
  // The body index is valid too, as a negative one would have counted as a write.
  const sql::QueryNode& root = *st.root_query();
  // A locking read or SELECT INTO is not a plain read: a wrapper would break it.
  if (st.any_lock() || st.any_select_into()) return std::string(sql);
  const std::string n = std::to_string(limit);
  switch (wrap_dialect) {
    case ParserDialect::MySql: {
      // A derived table fails on duplicate column names and MariaDB drops its ORDER BY: put the
      // limit on the outermost query, or leave a query with its own limit to truncation.
      if (root.limit || root.fetch) return std::string(sql);
      // The semicolons must go first, or LIMIT would follow the end of the statement; the line
      // break keeps it out of a trailing line comment.
      std::string text = strip_semicolons(trim_white_space(sql), wrap_dialect, true);
      return text + "\nLIMIT " + n;
    }
    case ParserDialect::SqlServer: {
      // Derived tables need unique column names and refuse ORDER BY: add TOP to the outermost
      // SELECT instead, where there is one to take it.
      const sql::SetExprNode& body = st.expr_at(root.body);
      // A set operation has no single SELECT whose TOP would bound the whole result, and SQL
      // Server refuses TOP beside OFFSET in one query.
      if (body.kind != SetExprKind::Select || body.top || root.offset || root.fetch) {
        return std::string(sql);
      }
      std::string_view text = trim_white_space(sql);
      // Valid for this text because inspect parsed the same trimmed form. With at as 6 and limit
      // 100, "SELECT a FROM t" becomes "SELECT TOP (100) a FROM t". A trailing semicolon may stay,
      // as nothing is appended.
      std::size_t at = body.select_keyword_end;
      if (at > text.size()) return std::string(sql);
      return std::string(text.substr(0, at)) + " TOP (" + n + ")" + std::string(text.substr(at));
    }
    case ParserDialect::Oracle: {
      if (root.limit || root.fetch || root.offset) return std::string(sql);
      std::string text = strip_semicolons(trim_white_space(sql), wrap_dialect, true);
      return text + "\nFETCH FIRST " + n + " ROWS ONLY";
    }
    // A limit inside the query stays there and the outer one caps it again: an inner LIMIT 500
    // under a limit of 100 yields at most 100 rows.
    default: return wrap_with_page_limit(sql, limit, 0, wrap_dialect);
  }
}

std::string strip_explain_prefix(std::string_view sql) {
  std::string_view text = trim_white_space(sql);
  std::size_t i = 0;
  std::size_t space = 0;
  while (i < text.size() && (space = white_space_at(text, i)) == 0) ++i;
  // A text of one word has nothing after it to keep, so a lone "EXPLAIN" comes back as it is.
  if (i >= text.size()) return std::string(text);
  std::string_view word = text.substr(0, i);
  static constexpr std::string_view kExplain = "explain";
  bool is_explain = word.size() == kExplain.size();
  for (std::size_t k = 0; is_explain && k < word.size(); ++k) {
    is_explain = ascii_lower(word[k]) == kExplain[k];
  }
  if (!is_explain) return std::string(text);
  // Skips the white space by its byte length, which may exceed one. One word is removed: "Explain
  // SELECT 1" gives "SELECT 1", but "EXPLAIN ANALYZE SELECT 1" keeps its ANALYZE.
  return std::string(trim_white_space_start(text.substr(i + space)));
}

}  // namespace qv
