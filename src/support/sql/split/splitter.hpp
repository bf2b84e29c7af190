#pragma once
// Cuts a SQL script into statements at its top-level semicolons. A lexical scanner, not a parser:
// it never splits inside comments, literals, quoted identifiers or dollar-quoted bodies, and it
// refuses the constructs whose statements hold semicolons of their own (IMPORT_003).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sql/dialect.hpp"

namespace qv {

// Statement texts in script order, exactly as written (not trimmed, without their semicolon).
// Throws AppError IMPORT_003 for a refused construct at the start of a statement.
std::vector<std::string> split_sql_script(std::string_view script, SqlDialect dialect);
// The same cut as views into the script.
std::vector<std::string_view> split_sql_script_views(std::string_view script, SqlDialect dialect);

// CREATE [OR REPLACE] [DEFINER = ...] [AGGREGATE] PROCEDURE | FUNCTION | TRIGGER | EVENT: one
// statement whose body may hold semicolons (and BEGIN, END, COMMIT) of its own.
bool defines_stored_program(std::string_view sql);

namespace sql_split {

struct SplitRules {
  char quoted_identifier = '"';
  bool mysql = false;        // '#' comments, backslash escapes, "..." literals, the "--" rule
  bool postgres = false;     // dollar bodies, E'...' literals, nested block comments
  bool brackets = false;     // [bracketed] identifiers
  // MySQL sql_mode quoting: NO_BACKSLASH_ESCAPES (a backslash in a literal is a plain byte) and
  // ANSI_QUOTES ("..." is a quoted identifier).
  bool no_backslash_escapes = false;
  bool ansi_quotes = false;
};

SplitRules split_rules_for(SqlDialect dialect);

// Inside a statement most bytes start no token and end nothing: a scan passes over a run of them
// in one step and looks at each of the others with the full rules.
class PlainRun {
 public:
  explicit PlainRun(const SplitRules& rules);
  // Ends runs at c as well (a client's own statement terminator, its line commands).
  void stop_at(char c);
  // The first position from pos on (or the end) where a token may start or the statement end.
  std::size_t skip(std::string_view text, std::size_t pos) const;

 private:
  enum : unsigned char { kPlain = 0, kStop = 1, kBeforeQuote = 2 };  // E'...' strings
  std::array<unsigned char, 256> classes_{};
};

// The constructs refused at the start of a statement (their bodies hold semicolons of their own).
const std::vector<std::string_view>& refused_constructs(SqlDialect dialect);
// GO alone on its line (blanks and a repeat count aside) at pos.
bool go_line_at(std::string_view text, std::size_t pos, const SplitRules& rules);

// Each scanner takes the text and a position and answers the position after what it recognises.
// Whether a line comment starts at pos; answers the position of its line feed (or the end).
std::optional<std::size_t> line_comment_at(std::string_view text, std::size_t pos,
                                           const SplitRules& rules);
bool block_comment_at(std::string_view text, std::size_t pos);
// pos is at "/*"; answers the position after the closing "*/" (or the end).
std::size_t skip_block_comment(std::string_view text, std::size_t pos, bool nested);
// pos is at the opening quote.
std::size_t skip_single_quoted(std::string_view text, std::size_t pos, bool backslash_escapes);
bool escape_string_prefix_at(std::string_view text, std::size_t pos);
std::size_t skip_double_quoted(std::string_view text, std::size_t pos, bool backslash_escapes);
// The opening tag ("$$" or "$name$") when one starts at pos.
std::optional<std::string_view> dollar_tag_at(std::string_view text, std::size_t pos);
// pos is just after the opening tag; answers the position after the closing tag (or the end).
std::size_t skip_to_dollar_tag(std::string_view text, std::size_t pos, std::string_view tag);
// Whether the words of construct (space-separated) start at pos.
bool construct_at(std::string_view text, std::size_t pos, std::string_view construct,
                  const SplitRules& rules);
std::size_t skip_space_and_comments(std::string_view text, std::size_t pos,
                                    const SplitRules& rules);
// The position just after the lexical token that starts at pos (a comment, literal, quoted
// identifier, dollar body, or one byte). Unterminated tokens run to the end of the text.
std::size_t skip_token(std::string_view text, std::size_t pos, const SplitRules& rules);

}  // namespace sql_split
}  // namespace qv
