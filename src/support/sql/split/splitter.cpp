/*
 * Cuts SQL text at top-level semicolons by stepping over one lexical token at a time. A dialect is
 * first turned into a SplitRules value, and the scanners take that value, or flags drawn from it,
 * with a text and a position. They keep no state between calls, so a caller drives them by feeding
 * each returned position into the next call. The split loop adds two pieces of state, the start of
 * the current statement and whether it has content yet, and uses a PlainRun table to jump over
 * bytes that cannot matter. Unterminated tokens run to the end of the text instead of failing.
 */
#include "support/sql/split/splitter.hpp"

#include <array>
#include <cstring>

#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"

namespace qv {
namespace sql_split {
namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// pos is at the opening quote. A doubled quote stays inside the token: in 'it''s' the quote at 3
// is followed by another, so the scan resumes at 5 and the quote at 6 closes it, giving 7.
std::size_t skip_quoted_with(std::string_view text, std::size_t pos, char quote,
                             bool backslash_escapes) {
  const char* const base = text.data();
  const std::size_t n = text.size();
  std::size_t i = pos + 1;
  while (i < n) {
    if (backslash_escapes) {
      while (i < n && text[i] != quote && text[i] != '\\') ++i;
      if (i >= n) return n;
      if (text[i] == '\\') {
        // The escaped byte is passed unseen, so \' does not close the literal. With a backslash as
        // the last byte i passes n, the loop ends and n is returned.
        i += 2;
        continue;
      }
    } else {
      const void* hit = std::memchr(base + i, quote, n - i);
      if (hit == nullptr) return n;
      i = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    }
    if (i + 1 < n && text[i + 1] == quote) {
      i += 2;
      continue;
    }
    return i + 1;
  }
  return n;
}

// Backslashes are plain bytes here; only a doubled closing character continues the name, so [a]]b]
// is one identifier.
std::size_t skip_identifier(std::string_view text, std::size_t pos, char close) {
  return skip_quoted_with(text, pos, close, false);
}

}  // namespace

// The table has to stop at each byte the split loop acts on once a statement has content. A token
// start missing here would be run over, and a semicolon inside that token would then cut the
// statement.
PlainRun::PlainRun(const SplitRules& rules) {
  for (char c : {';', '\'', '-', '/'}) stop_at(c);
  stop_at(rules.quoted_identifier);
  if (rules.mysql) {
    stop_at('#');
    stop_at('"');
  }
  if (rules.brackets) {
    stop_at('[');
    // A GO line can end a run of otherwise plain text, so both cases of its first letter stop the
    // scan.
    stop_at('G');
    stop_at('g');
  }
  if (rules.postgres) {
    stop_at('$');
    // E is common in ordinary words, so it stops a run only when a single quote follows directly.
    classes_[static_cast<unsigned char>('E')] = kBeforeQuote;
    classes_[static_cast<unsigned char>('e')] = kBeforeQuote;
  }
}

void PlainRun::stop_at(char c) { classes_[static_cast<unsigned char>(c)] = kStop; }

std::size_t PlainRun::skip(std::string_view text, std::size_t pos) const {
  const std::size_t n = text.size();
  while (pos < n) {
    const unsigned char k = classes_[static_cast<unsigned char>(text[pos])];
    if (k == kPlain || (k == kBeforeQuote && (pos + 1 >= n || text[pos + 1] != '\''))) {
      ++pos;
      continue;
    }
    break;
  }
  return pos;
}

// Entries must be upper case with single spaces, because construct_at upper-cases only the
// script's side. It has no optional words either, hence the separate TEMP and TEMPORARY entries.
const std::vector<std::string_view>& refused_constructs(SqlDialect dialect) {
  static const std::vector<std::string_view> mysql = {"DELIMITER"};
  static const std::vector<std::string_view> sqlite = {"CREATE TEMPORARY TRIGGER",
                                                       "CREATE TEMP TRIGGER", "CREATE TRIGGER"};
  static const std::vector<std::string_view> mssql = {"GO"};
  static const std::vector<std::string_view> none;
  switch (dialect) {
    case SqlDialect::MySql: return mysql;
    case SqlDialect::Sqlite: return sqlite;
    case SqlDialect::SqlServer: return mssql;
    default: return none;
  }
}

// GO alone on its line (an optional repeat count aside) also separates batches after a statement
// that has no semicolon.
bool go_line_at(std::string_view text, std::size_t pos, const SplitRules& rules) {
  // Only blanks may stand between the line's start and pos, so the GO in "SELECT GO" does not
  // count.
  std::size_t b = pos;
  while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
  if (b > 0 && text[b - 1] != '\n') return false;
  if (!construct_at(text, pos, "GO", rules)) return false;
  std::size_t k = pos + 2;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r')) ++k;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
  while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r')) ++k;
  // For "GO 5\r\n" at 0, k goes from 2 over the blank to 3, the digit to 4 and the carriage return
  // to 5, where the line feed accepts it. "GO x" stops at the x and is rejected.
  return k >= text.size() || text[k] == '\n';
}

// The two sql_mode flags keep their false defaults, since a dialect alone does not tell the
// session's mode.
SplitRules split_rules_for(SqlDialect dialect) {
  SplitRules rules;
  rules.quoted_identifier = dialect == SqlDialect::MySql ? '`' : '"';
  rules.mysql = dialect == SqlDialect::MySql;
  rules.postgres = dialect == SqlDialect::PostgreSql;
  rules.brackets = dialect == SqlDialect::SqlServer;
  return rules;
}

std::optional<std::size_t> line_comment_at(std::string_view text, std::size_t pos,
                                           const SplitRules& rules) {
  const std::size_t n = text.size();
  bool starts = false;
  if (rules.mysql && text[pos] == '#') {
    starts = true;
  } else if (text[pos] == '-' && pos + 1 < n && text[pos + 1] == '-') {
    // MySQL needs a blank or control character after the dashes: 5--1 is arithmetic there, but a
    // comment starts at the dashes in the other dialects. Dashes that end the text count as a
    // comment.
    if (!rules.mysql || pos + 2 >= n) {
      starts = true;
    } else {
      // Taken as unsigned so that a byte from 0x80 up is not negative and mistaken for a control
      // character.
      unsigned char next = static_cast<unsigned char>(text[pos + 2]);
      starts = is_space(static_cast<char>(next)) || next < 0x20 || next == 0x7f;
    }
  }
  if (!starts) return std::nullopt;
  std::size_t nl = text.find('\n', pos);
  if (nl == std::string_view::npos) nl = n;
  // PostgreSQL ends a line comment at a carriage return as well.
  if (rules.postgres) {
    std::size_t cr = text.substr(pos, nl - pos).find('\r');
    if (cr != std::string_view::npos) return pos + cr;
  }
  return nl;
}

bool block_comment_at(std::string_view text, std::size_t pos) {
  return pos + 1 < text.size() && text[pos] == '/' && text[pos + 1] == '*';
}

std::size_t skip_block_comment(std::string_view text, std::size_t pos, bool nested) {
  const std::size_t n = text.size();
  std::size_t depth = 1;
  std::size_t i = pos + 2;
  while (i < n) {
    if (text[i] == '*' && i + 1 < n && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
      continue;
    }
    if (nested && text[i] == '/' && i + 1 < n && text[i + 1] == '*') {
      ++depth;
      i += 2;
      continue;
    }
    ++i;
  }
  return n;
}

std::size_t skip_single_quoted(std::string_view text, std::size_t pos, bool backslash_escapes) {
  return skip_quoted_with(text, pos, '\'', backslash_escapes);
}

bool escape_string_prefix_at(std::string_view text, std::size_t pos) {
  if (text[pos] != 'E' && text[pos] != 'e') return false;
  if (pos + 1 >= text.size() || text[pos + 1] != '\'') return false;
  // An E that ends a longer word is part of that word, not a prefix.
  return pos == 0 || !is_word_char(text[pos - 1]);
}

std::size_t skip_double_quoted(std::string_view text, std::size_t pos, bool backslash_escapes) {
  return skip_quoted_with(text, pos, '"', backslash_escapes);
}

std::optional<std::string_view> dollar_tag_at(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  if (text[pos] != '$' || pos + 1 >= n) return std::nullopt;
  if (text[pos + 1] == '$') return text.substr(pos, 2);
  char first = text[pos + 1];
  // A digit cannot start a tag, so a parameter such as $1 opens no body.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) {
    return std::nullopt;
  }
  std::size_t i = pos + 2;
  while (i < n && is_word_char(text[i])) ++i;
  if (i < n && text[i] == '$') return text.substr(pos, i + 1 - pos);
  return std::nullopt;
}

std::size_t skip_to_dollar_tag(std::string_view text, std::size_t pos, std::string_view tag) {
  // The tag must match byte for byte, so a $$ inside a $fn$ body does not end it.
  std::size_t found = text.find(tag, pos);
  return found == std::string_view::npos ? text.size() : found + tag.size();
}

std::size_t skip_space_and_comments(std::string_view text, std::size_t pos,
                                    const SplitRules& rules) {
  const std::size_t n = text.size();
  while (pos < n) {
    if (is_space(text[pos])) {
      ++pos;
    } else if (auto end = line_comment_at(text, pos, rules)) {
      // The line feed is left in place and taken as a space on the next pass.
      pos = *end;
    } else if (block_comment_at(text, pos)) {
      pos = skip_block_comment(text, pos, rules.postgres);
    } else {
      break;
    }
  }
  return pos;
}

bool construct_at(std::string_view text, std::size_t pos, std::string_view construct,
                  const SplitRules& rules) {
  const std::size_t n = text.size();
  std::size_t i = pos;
  std::size_t w = 0;
  bool first = true;
  while (w < construct.size()) {
    std::size_t word_end = construct.find(' ', w);
    if (word_end == std::string_view::npos) word_end = construct.size();
    std::string_view word = construct.substr(w, word_end - w);
    if (!first) {
      std::size_t after = skip_space_and_comments(text, i, rules);
      if (after == i) return false;
      i = after;
    }
    if (n - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (ascii_upper(text[i + k]) != word[k]) return false;
    }
    i += word.size();
    first = false;
    w = word_end + 1;
  }
  // The last word must end here, so GOTO is not taken for GO.
  return i >= n || !is_word_char(text[i]);
}

std::size_t skip_token(std::string_view text, std::size_t pos, const SplitRules& rules) {
  const char c = text[pos];
  if (auto end = line_comment_at(text, pos, rules)) return *end;
  if (block_comment_at(text, pos)) return skip_block_comment(text, pos, rules.postgres);
  if (c == '\'') return skip_single_quoted(text, pos, rules.mysql && !rules.no_backslash_escapes);
  // The prefix is one byte, so the literal's opening quote is at pos + 1.
  if (rules.postgres && escape_string_prefix_at(text, pos)) return skip_single_quoted(text, pos + 1, true);
  if (rules.mysql && c == '"') {
    return rules.ansi_quotes ? skip_identifier(text, pos, '"') : skip_double_quoted(text, pos, !rules.no_backslash_escapes);
  }
  if (c == rules.quoted_identifier) return skip_identifier(text, pos, c);
  if (rules.brackets && c == '[') return skip_identifier(text, pos, ']');
  // A dollar sign after a word character belongs to that identifier, as in a$b$, and opens no
  // body.
  if (rules.postgres && c == '$' && (pos == 0 || !is_word_char(text[pos - 1]))) {
    if (auto tag = dollar_tag_at(text, pos)) return skip_to_dollar_tag(text, pos + tag->size(), *tag);
  }
  // At least one byte is consumed, so a loop over tokens moves forward.
  return pos + 1;
}

}  // namespace sql_split

bool defines_stored_program(std::string_view sql) {
  using namespace sql_split;
  const SplitRules rules = split_rules_for(SqlDialect::MySql);
  std::size_t p = skip_space_and_comments(sql, 0, rules);
  if (!construct_at(sql, p, "CREATE", rules)) return false;
  int words = 0;
  // The word limit bounds the search to the statement's head. In CREATE DEFINER=`a`@`b` PROCEDURE
  // p() two words are counted before PROCEDURE matches.
  while (p < sql.size() && words < 8) {
    const char c = sql[p];
    // A parenthesis or semicolon before a kind word ends the head, as in CREATE TABLE t (...).
    if (c == '(' || c == ';') return false;
    if (!is_word_char(c)) {
      // Quoted names and comments are stepped over whole, so a kind word inside them cannot match.
      p = skip_token(sql, p, rules);
      continue;
    }
    for (std::string_view kind : {"PROCEDURE", "FUNCTION", "TRIGGER", "EVENT"}) {
      if (construct_at(sql, p, kind, rules)) return true;
    }
    // The whole word is consumed so that kinds are tested only at word starts.
    ++words;
    while (p < sql.size() && is_word_char(sql[p])) ++p;
  }
  return false;
}

// The views point into script, whose bytes must outlive them.
std::vector<std::string_view> split_sql_script_views(std::string_view script, SqlDialect dialect) {
  using namespace sql_split;
  std::vector<std::string_view> out;
  const SplitRules rules = split_rules_for(dialect);
  const auto& refused = refused_constructs(dialect);
  const PlainRun plain(rules);
  const std::size_t n = script.size();
  std::size_t start = 0;
  bool content = false;
  std::size_t i = 0;
  while (i < n) {
    // Refused constructs count only as a statement's first token, so they are tested until content
    // appears; after that, plain runs can be jumped.
    if (content) {
      i = plain.skip(script, i);
      if (i >= n) break;
    } else {
      for (std::string_view construct : refused) {
        if (construct_at(script, i, construct, rules)) {
          throw make_app_error(ErrorCode::IMPORT_003,
                               "unsupported script construct '" + std::string(construct) +
                                   "' - split the file into single statements and re-import");
        }
      }
    }
    const char c = script[i];
    if (rules.brackets && content && (c == 'G' || c == 'g') && go_line_at(script, i, rules)) {
      throw make_app_error(ErrorCode::IMPORT_003,
                           "unsupported script construct 'GO' - split the file into single "
                           "statements and re-import");
    }
    if (auto end = line_comment_at(script, i, rules)) {
      i = *end;
    } else if (block_comment_at(script, i)) {
      i = skip_block_comment(script, i, rules.postgres);
    } else if (c == '\'') {
      i = skip_single_quoted(script, i, rules.mysql);
      content = true;
    } else if (rules.postgres && escape_string_prefix_at(script, i)) {
      i = skip_single_quoted(script, i + 1, true);
      content = true;
    } else if (rules.mysql && c == '"') {
      i = skip_double_quoted(script, i, true);
      content = true;
    } else if (c == rules.quoted_identifier) {
      i = skip_identifier(script, i, c);
      content = true;
    } else if (rules.brackets && c == '[') {
      i = skip_identifier(script, i, ']');
      content = true;
    } else if (rules.postgres && c == '$' && (i == 0 || !is_word_char(script[i - 1]))) {
      if (auto tag = dollar_tag_at(script, i)) {
        i = skip_to_dollar_tag(script, i + tag->size(), *tag);
      } else {
        ++i;
      }
      // A lone dollar sign is statement text too.
      content = true;
    } else if (is_space(c)) {
      ++i;
    } else if (c == ';') {
      // Blanks and comments alone make no statement: "a; ;b" gives "a" and "b". Comments ahead of
      // a statement stay in its text, because start is just after the previous semicolon.
      if (content) out.push_back(script.substr(start, i - start));
      start = i + 1;
      content = false;
      ++i;
    } else {
      content = true;
      ++i;
    }
  }
  // The last statement needs no semicolon.
  if (content) out.push_back(script.substr(start));
  return out;
}

std::vector<std::string> split_sql_script(std::string_view script, SqlDialect dialect) {
  std::vector<std::string> out;
  for (std::string_view s : split_sql_script_views(script, dialect)) out.emplace_back(s);
  return out;
}

}  // namespace qv
