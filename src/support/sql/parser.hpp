#pragma once
// The statement-level SQL parser shared by the classifier, the automatic row limit and the agent
// statement guard. It reads what those need from a statement (its type, the structure of a query,
// LIMIT/TOP/FETCH, locking clauses, SELECT INTO, function calls) and does not model expressions.
// It never throws and is linear in the text's length apart from bounded nesting. When it cannot
// be sure what a text means (a lexer problem, syntax it does not know inside a query), the
// result is not ok: callers must then treat the text as "cannot tell", never as read-only.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/sql/dialect.hpp"
#include "support/sql/lexer.hpp"

namespace qv::sql {

enum class StatementType : std::uint8_t {
  Query,  // SELECT, WITH, VALUES, TABLE and set operations
  Insert,
  Update,
  Delete,
  Merge,
  Copy,
  Explain,       // EXPLAIN or DESCRIBE of a statement
  ExplainTable,  // DESCRIBE t, EXPLAIN t
  ShowSetting,   // SHOW search_path
  ShowCreate,
  ShowColumns,
  ShowTables,
  ShowOther,  // SHOW DATABASES, SHOW VARIABLES, ...
  CreateTable,
  CreateView,
  CreateIndex,
  CreateSchema,
  CreateDatabase,
  CreateFunction,
  CreateSequence,
  CreateType,
  CreateExtension,
  CreateOther,
  AlterTable,
  AlterIndex,
  AlterView,
  AlterOther,
  Drop,
  DropFunction,
  DropOther,
  Truncate,
  StartTransaction,
  SetTransaction,
  Commit,
  Rollback,
  Savepoint,
  ReleaseSavepoint,
  Call,
  AttachDatabase,
  SetVariable,
  Use,
  Grant,
  Revoke,
  AnalyzeTable,
  Pragma,
  Other,
};

std::string_view statement_type_name(StatementType type);

enum class SetExprKind : std::uint8_t {
  Select,
  Query,  // a parenthesised query
  SetOperation,
  Values,
  Table,
  Insert,  // data-modifying bodies: after a WITH list or inside a CTE
  Update,
  Delete,
  Merge,
};

struct SetExprNode {
  SetExprKind kind = SetExprKind::Select;
  std::int32_t left = -1;   // SetOperation
  std::int32_t right = -1;  // SetOperation
  std::int32_t query = -1;  // Query
  bool select_into = false;  // Select with an INTO target
  bool top = false;          // Select with TOP (SQL Server)
  bool returning = false;    // Insert/Update/Delete with RETURNING or OUTPUT
  // Select: the text offset just after SELECT [ALL | DISTINCT [ON (...)]].
  std::uint32_t select_keyword_end = 0;
};

struct QueryNode {
  std::vector<std::int32_t> ctes;  // each CTE's query
  std::int32_t body = -1;
  bool order_by = false;
  bool limit = false;
  bool offset = false;
  bool fetch = false;
  bool into = false;  // a trailing INTO (MySQL)
  std::uint32_t locks = 0;  // FOR UPDATE / FOR SHARE / LOCK IN SHARE MODE / lock hints
  // Where its trailing SETTINGS or FORMAT clauses begin (ClickHouse); 0 without them.
  std::uint32_t trailing_clauses = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

struct FunctionCall {
  std::string text;  // as written, qualifiers included
  std::string name;  // the last part, unquoted, ASCII lower-cased
};

struct ParsedStatement {
  StatementType type = StatementType::Other;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool error = false;  // the statement could not be read with confidence
  std::vector<QueryNode> queries;
  std::vector<SetExprNode> exprs;
  std::int32_t query = -1;  // the statement's query (type Query)
  bool returning = false;   // INSERT/UPDATE/DELETE with RETURNING (OUTPUT on SQL Server)
  bool explain_analyze = false;
  std::shared_ptr<const ParsedStatement> explained;
  std::vector<std::string> pragma_name;
  bool pragma_has_value = false;
  bool pragma_value_in_parentheses = false;  // "PRAGMA name(value)"
  std::vector<FunctionCall> functions;

  const QueryNode* root_query() const {
    return query >= 0 ? &queries[static_cast<std::size_t>(query)] : nullptr;
  }
  const QueryNode& query_at(std::int32_t index) const {
    return queries[static_cast<std::size_t>(index)];
  }
  const SetExprNode& expr_at(std::int32_t index) const {
    return exprs[static_cast<std::size_t>(index)];
  }
  // Whether any query of the statement (nested ones included) has a locking clause or INTO.
  bool any_lock() const;
  bool any_select_into() const;
};

struct ParseResult {
  std::vector<ParsedStatement> statements;
  std::uint32_t lex_problems = 0;
  bool ok = true;
  std::string error;  // the first reason when not ok
};

// MySQL literals are read as options.mysql_backslashes says (see LexOptions).
ParseResult parse_sql(std::string_view text, ParserDialect dialect, LexOptions options = {});

// The statements of a script in order, each without its terminator and trimmed of outer white
// space. Splits at top-level semicolons and SQL Server GO lines, keeping BEGIN ... END bodies of
// routines and triggers (and SQL Server routine bodies up to GO) whole.
std::vector<std::string_view> split_statements(std::string_view text, ParserDialect dialect,
                                               LexOptions options = {});

}  // namespace qv::sql
