/*
 * Decides whether a statement may go on, giving no value when it passes and an McpToolError of
 * class Rejected when it does not. The function check parses the text, takes the calls found in
 * each statement, splits every called name into parts and looks them up in the allow-lists of the
 * dialect. The write check is separate and does not parse: it looks at the connection, the
 * characters and the length. The name sets are built on first use and only read afterwards.
 */
#include "services/mcp/statement_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "support/sql/lexer.hpp"
#include "support/sql/parser.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

#include "services/mcp/function_lists.inc"

using NameSet = std::unordered_set<std::string_view>;

// The set holds views, not copies, so the arrays passed in must live as long as the set does.
template <std::size_t N>
NameSet to_set(const std::string_view (&items)[N]) {
  return NameSet(std::begin(items), std::end(items));
}

const NameSet& common_names() {
  static const NameSet set = to_set(kCommon);
  return set;
}

const NameSet& dialect_names(ParserDialect d) {
  // Function-local statics are initialized once even when several threads arrive together. The
  // empty set serves dialects without a list of their own, which leaves them the common names
  // only.
  static const NameSet pg = to_set(kPostgreSql), my = to_set(kMySql), lite = to_set(kSqlite),
                       ms = to_set(kSqlServer), ch = to_set(kClickHouse), ora = to_set(kOracle), none;
  switch (d) {
    case ParserDialect::PostgreSql: return pg;
    case ParserDialect::MySql: return my;
    case ParserDialect::Sqlite: return lite;
    case ParserDialect::SqlServer: return ms;
    case ParserDialect::ClickHouse: return ch;
    case ParserDialect::Oracle: return ora;
    default: return none;
  }
}

// Schemas that may stand before a built-in name. An empty result means that every two-part name is
// refused in that dialect.
std::vector<std::string_view> schema_names(ParserDialect d) {
  if (d == ParserDialect::PostgreSql) return {"pg_catalog", "information_schema"};
  if (d == ParserDialect::SqlServer) return {"sys"};
  return {};
}

std::string lower(std::string_view s) { return ascii_lower(s); }

// The lookup is exact, so the name must already be in lower case; check_called_function sees to
// that.
bool allowed_name(const std::string& name, ParserDialect d) {
  return common_names().count(name) != 0 || dialect_names(d).count(name) != 0;
}

// The parts of a called name as written: dots outside quotes split it.
std::vector<FunctionNamePart> name_parts(std::string_view text) {
  // Works in one pass, with close holding the quote character that ends the current quoted
  // stretch, or 0 outside quotes. For example "a.b".c gives two parts, "a.b" with its quotes and
  // the quoted flag set, then c.
  std::vector<FunctionNamePart> parts;
  FunctionNamePart current;
  char close = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (close != 0) {
      current.text.push_back(c);
      if (c == close) {
        // A doubled quote stands for one quote inside the name, so both characters are kept and
        // the quoted stretch goes on.
        if (i + 1 < text.size() && text[i + 1] == close && close != ']') {
          current.text.push_back(text[++i]);
        } else {
          close = 0;
        }
      }
      continue;
    }
    if (c == '"' || c == '`' || c == '[') {
      close = c == '[' ? ']' : c;
      current.quoted = true;
      current.text.push_back(c);
    } else if (c == '.') {
      // The dot itself is not stored; current is reset because a moved-from part has no defined
      // content and would keep its quoted flag.
      parts.push_back(std::move(current));
      current = {};
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      current.text.push_back(c);
    }
  }
  // The last part has no dot after it, so it is added here; even empty text gives one part.
  parts.push_back(std::move(current));
  return parts;
}

}  // namespace

std::optional<std::string> check_called_function(const std::vector<FunctionNamePart>& parts, ParserDialect d) {
  auto joined = [&] {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i].text;
    return out;
  };
  // Only an unquoted name, alone or behind a listed schema, can pass. Quoting can make a name
  // case-sensitive, so lower-casing it could match a different function. Names of three or more
  // parts fall through to the refusal as well.
  if (parts.size() == 1 && !parts[0].quoted) {
    if (allowed_name(lower(parts[0].text), d)) return std::nullopt;
  } else if (parts.size() == 2 && !parts[0].quoted && !parts[1].quoted) {
    auto schemas = schema_names(d);
    if (std::find(schemas.begin(), schemas.end(), lower(parts[0].text)) != schemas.end() &&
        allowed_name(lower(parts[1].text), d)) {
      return std::nullopt;
    }
  }
  return joined();
}

std::optional<McpToolError> check_statement_functions(std::string_view statement, ParserDialect dialect) {
  if (dialect == ParserDialect::None) return std::nullopt;
  std::string_view trimmed = trim_white_space(statement);
  sql::ParseResult parsed = sql::parse_sql(trimmed, dialect);
  bool failed = !parsed.ok;
  // One statement with an error refuses the whole text, since the list of calls is only relied on
  // after a full parse.
  for (const auto& st : parsed.statements) failed = failed || st.error;
  if (failed) {
    // The text is read without knowing the server's NO_BACKSLASH_ESCAPES: a MySQL literal whose end
    // the two readings put in different places means different statements on different servers.
    if (dialect == ParserDialect::MySql && (parsed.lex_problems & sql::kSettingDependentLiteral) != 0) {
      return McpToolError{McpErrorClass::Rejected,
                          "Write a quote inside a string as '' (two single quotes), not \\' ; MCP reads MySQL "
                          "statements both ways."};
    }
    return McpToolError{McpErrorClass::Rejected, "The statement could not be parsed, so it is refused."};
  }
  for (const auto& st : parsed.statements) {
    for (const auto& call : st.functions) {
      // The first refused name ends the check and is reported as it was written, not in lower
      // case.
      if (auto refused = check_called_function(name_parts(call.text), dialect)) {
        return McpToolError{McpErrorClass::Rejected,
                            "'" + *refused + "' is refused: only built-in functions may be called over MCP"};
      }
    }
  }
  return std::nullopt;
}

std::optional<McpToolError> check_write_statement(std::string_view statement, bool read_only_connection) {
  if (read_only_connection) {
    return McpToolError{McpErrorClass::Rejected, "the connection is read-only; writes never run on it"};
  }
  if (auto cp = find_format_character(statement)) {
    char code[16];
    // At least four hex digits, as in U+200B; the largest code point, 10FFFF, takes six and fits
    // the buffer easily.
    std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(*cp));
    return McpToolError{McpErrorClass::Rejected, std::string("the statement contains an invisible or text-direction "
                                                             "character (U+") +
                                                     code + "); send it with plain characters only"};
  }
  // Counts bytes, not characters: 65536 passes and 65537 is refused. The limit is also spelled out
  // in the message, so a change to the constant must change that text too.
  if (statement.size() > kMaxWriteStatementBytes) {
    return McpToolError{McpErrorClass::Rejected, "the statement is too long for the user to review (" +
                                                     std::to_string(statement.size()) + " bytes, at most 65536); split it"};
  }
  return std::nullopt;
}

}  // namespace qv
