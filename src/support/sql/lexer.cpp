/*
 * Reads SQL text once from front to back and turns it into tokens, under flags fixed from the
 * dialect and options before the scan starts. The main loop looks at the byte under the cursor and
 * hands the construct to a helper, which pushes a token (none for a comment) and answers the
 * offset where the loop goes on. Doubtful or broken text sets problem bits instead of stopping the
 * scan, so tokens and problems come back together. Parentheses are linked both ways through a
 * stack of token indices. The scanning object keeps its state, so each text gets a new one.
 */
#include "support/sql/lexer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "support/text/ascii.hpp"

namespace qv::sql {
namespace {

struct LexRules {
  bool mysql_dash_rule = false;   // "--" needs white space or a control character after it
  bool hash_comment = false;      // '#' starts a line comment
  bool hash_uncertain = false;    // '#' may start a comment on this engine
  bool hash_identifier = false;   // '#' starts an identifier (#temp)
  bool nested_comments = false;
  bool nesting_uncertain = false;
  // Where a line comment ends besides a line feed: PostgreSQL ends it at a carriage return too;
  // on engines whose rule is not known, text after a carriage return in a comment is uncertain.
  bool carriage_return_ends_comment = false;
  bool carriage_return_uncertain = false;
  bool executable_comments = false;  // MySQL /*! */
  bool backslash_strings = false;    // '...' takes backslash escapes
  bool backslash_setting = false;    // ... unless a server setting turns them off
  // "..." may be an identifier under a setting (ANSI_QUOTES), which takes no backslash escapes.
  bool double_quote_setting = false;
  bool escape_prefix = false;        // E'...'
  bool plain_backslash_setting = false;  // '...' may take escapes under a setting (PostgreSQL)
  bool double_quoted_string = false;     // "..." is a literal (MySQL)
  bool backslash_identifiers = false;    // ClickHouse
  bool backtick = false;
  bool brackets = false;
  bool dollar_quotes = false;
  bool dollar_params = false;
  bool colon_params = false;
  bool at_params = false;
  bool q_quotes = false;
  bool go_batches = false;
};

// Each dialect switches on only what departs from the defaults. None shares Oracle's case, so text
// for an unnamed engine takes q'[...]' literals and :name parameters, and "..." stays an
// identifier.
LexRules rules_for(ParserDialect dialect, LexOptions options) {
  LexRules r;
  switch (dialect) {
    case ParserDialect::PostgreSql:
      r.nested_comments = true;
      r.carriage_return_ends_comment = true;
      r.escape_prefix = true;
      r.plain_backslash_setting = true;
      r.dollar_quotes = true;
      r.dollar_params = true;
      break;
    case ParserDialect::MySql:
      r.mysql_dash_rule = true;
      r.hash_comment = true;
      r.executable_comments = true;
      // Known escapes leave no doubt about '...'; "..." still depends on ANSI_QUOTES while
      // backslashes escape, as \" ends an identifier but not a string.
      r.backslash_strings = options.mysql_backslashes != BackslashEscapes::Off;
      // With Unknown, 'a\'b' is read with the escape and flagged, as the other reading ends it
      // right after the backslash; with On the same text raises nothing.
      r.backslash_setting = options.mysql_backslashes == BackslashEscapes::Unknown;
      r.double_quote_setting = r.backslash_strings;
      r.double_quoted_string = true;
      r.backtick = true;
      r.at_params = true;
      break;
    case ParserDialect::Sqlite:
      r.backtick = true;
      r.brackets = true;
      r.colon_params = true;
      r.at_params = true;
      r.dollar_params = true;
      break;
    case ParserDialect::SqlServer:
      r.nested_comments = true;
      r.carriage_return_uncertain = true;
      r.brackets = true;
      r.at_params = true;
      r.hash_identifier = true;
      r.go_batches = true;
      break;
    case ParserDialect::ClickHouse:
      r.hash_uncertain = true;
      r.nesting_uncertain = true;
      r.backslash_strings = true;
      r.backslash_identifiers = true;
      r.backtick = true;
      break;
    case ParserDialect::Oracle:
    case ParserDialect::None:
      r.carriage_return_uncertain = true;
      r.colon_params = true;
      r.q_quotes = true;
      break;
  }
  return r;
}

constexpr bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Every byte from 0x80 up counts as a letter, so a UTF-8 name stays in one word without being
// decoded. The parameter is unsigned: a plain char holding such a byte could be negative and fail
// the test.
constexpr bool is_word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
constexpr bool is_word_char(unsigned char c) { return is_word_start(c) || is_digit(c) || c == '$'; }
constexpr bool is_ascii_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || is_digit(c);
}

// Built on first use and then shared by later calls. The keys are upper-case views of string
// literals, so keyword_of has to raise its word to upper case before it looks here.
const std::unordered_map<std::string_view, Keyword>& keyword_table() {
  static const std::unordered_map<std::string_view, Keyword> table = [] {
    std::unordered_map<std::string_view, Keyword> t;
#define QV_SQL_KW_ENTRY(name) t.emplace(#name, Keyword::name);
    QV_SQL_KEYWORDS(QV_SQL_KW_ENTRY)
#undef QV_SQL_KW_ENTRY
    return t;
  }();
  return table;
}

// The leading entry takes index 0, the value of Keyword::None, and the rest come from the same
// macro list as the enum, so a keyword's value is its index: ALL is 1, ALTER is 2.
constexpr std::array kKeywordNames = {
    std::string_view("NONE"),
#define QV_SQL_KW_NAME(name) std::string_view(#name),
    QV_SQL_KEYWORDS(QV_SQL_KW_NAME)
#undef QV_SQL_KW_NAME
};

class Lexer {
 public:
  Lexer(std::string_view text, ParserDialect dialect, LexOptions options)
      : s_(text), r_(rules_for(dialect, options)) {}

  LexResult run() {
    LexResult out;
    // Token offsets are 32 bits wide, so a text of 4294967295 bytes or more is refused before
    // anything is read and the result has no tokens.
    if (s_.size() >= std::numeric_limits<std::uint32_t>::max()) {
      out.problems |= kTooLong;
      return out;
    }
    out.tokens.reserve(s_.size() / 5 + 4);
    tokens_ = &out.tokens;
    const std::size_t n = s_.size();
    std::size_t i = 0;
    bool line_start = true;  // only white space since the last line feed
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (is_space(c)) {
        if (c == '\n') line_start = true;
        ++i;
        continue;
      }
      // Saved before the flag is cleared, because the GO test below needs to know whether anything
      // but white space came earlier on the line. A comment clears the flag as a token does.
      const bool at_line_start = line_start;
      line_start = false;
      // Line comments.
      if (c == '-' && i + 1 < n && s_[i + 1] == '-' && dash_comment_at(i)) {
        // line_end stops on the line break, not after it, so the loop still sees the line feed and
        // sets line_start for the next line.
        i = line_end(i);
        continue;
      }
      if (c == '#' && r_.hash_comment) {
        i = line_end(i);
        continue;
      }
      if (c == '#' && r_.hash_uncertain) {
        problems_ |= kUncertainComment;
        i = line_end(i);
        continue;
      }
      if (c == '/' && i + 1 < n && s_[i + 1] == '*') {
        i = block_comment(i);
        continue;
      }
      if (r_.go_batches && at_line_start && (c == 'g' || c == 'G')) {
        if (std::size_t end = go_line_at(i)) {
          push(TokenKind::BatchSeparator, i, end);
          i = end;
          continue;
        }
      }
      switch (c) {
        case '\'':
          i = quoted(i, i + 1, '\'', string_escapes(), TokenKind::String, r_.backslash_setting ||
                                                                            r_.plain_backslash_setting);
          continue;
        case '"':
          if (r_.double_quoted_string) {
            i = quoted(i, i + 1, '"', r_.backslash_strings, TokenKind::String, r_.double_quote_setting);
          } else {
            i = quoted(i, i + 1, '"', r_.backslash_identifiers, TokenKind::QuotedIdentifier, false);
          }
          continue;
        case '`':
          if (r_.backtick) {
            i = quoted(i, i + 1, '`', r_.backslash_identifiers, TokenKind::QuotedIdentifier, false);
            continue;
          }
          break;
        case '[':
          if (r_.brackets) {
            i = quoted(i, i + 1, ']', false, TokenKind::QuotedIdentifier, false);
            continue;
          }
          break;
        case '(':
          parens_.push_back(static_cast<std::int32_t>(tokens_->size()));
          push(TokenKind::LParen, i, i + 1);
          ++i;
          continue;
        case ')': {
          std::int32_t idx = static_cast<std::int32_t>(tokens_->size());
          push(TokenKind::RParen, i, i + 1);
          if (parens_.empty()) {
            problems_ |= kUnbalancedParentheses;
          } else {
            std::int32_t open = parens_.back();
            parens_.pop_back();
            (*tokens_)[static_cast<std::size_t>(open)].match = idx;
            tokens_->back().match = open;
          }
          ++i;
          continue;
        }
        case ',': push(TokenKind::Comma, i, i + 1); ++i; continue;
        case ';': push(TokenKind::Semicolon, i, i + 1); ++i; continue;
        case '.':
          if (i + 1 < n && is_digit(static_cast<unsigned char>(s_[i + 1]))) {
            i = number(i);
          } else {
            push(TokenKind::Dot, i, i + 1);
            ++i;
          }
          continue;
        case '$':
          // Words take in their own '$', so the look at the previous byte matters after things
          // like a number: in 1$$ the dollars open no literal and become Punct tokens.
          if (r_.dollar_quotes && (i == 0 || !is_word_char(static_cast<unsigned char>(s_[i - 1])))) {
            if (std::size_t tag_end = dollar_tag_end(i)) {
              i = dollar_body(i, tag_end);
              continue;
            }
          }
          if (r_.dollar_params && i + 1 < n &&
              (is_digit(static_cast<unsigned char>(s_[i + 1])) ||
               is_word_start(static_cast<unsigned char>(s_[i + 1])))) {
            i = word_like(i + 1, TokenKind::Parameter, i);
            continue;
          }
          break;
        case '?': {
          std::size_t j = i + 1;
          while (j < n && is_digit(static_cast<unsigned char>(s_[j]))) ++j;
          push(TokenKind::Parameter, i, j);
          i = j;
          continue;
        }
        case ':':
          if (r_.colon_params && i + 1 < n &&
              (is_word_start(static_cast<unsigned char>(s_[i + 1])) ||
               is_digit(static_cast<unsigned char>(s_[i + 1])))) {
            i = word_like(i + 1, TokenKind::Parameter, i);
            continue;
          }
          break;
        case '@':
          if (r_.at_params) {
            std::size_t j = i + 1;
            if (j < n && s_[j] == '@') ++j;
            if (j < n && (is_word_char(static_cast<unsigned char>(s_[j])))) {
              i = word_like(j, TokenKind::Parameter, i);
              continue;
            }
          }
          break;
        case '#':
          if (r_.hash_identifier) {
            std::size_t j = i + 1;
            while (j < n && (s_[j] == '#' || is_word_char(static_cast<unsigned char>(s_[j])))) ++j;
            // Pushed directly, without a keyword lookup, so a temporary name such as #table or ##x
            // stays a plain word.
            push(TokenKind::Word, i, j);
            i = j;
            continue;
          }
          break;
        default:
          break;
      }
      if (is_digit(c)) {
        i = number(i);
        continue;
      }
      if (is_word_start(c)) {
        // Has to come before the general word rule: otherwise E would be a word of its own, and
        // E'a\'b' would be read by the rules for plain '...' and end at the second quote.
        if (r_.escape_prefix && (c == 'E' || c == 'e') && i + 1 < n && s_[i + 1] == '\'') {
          i = quoted(i, i + 2, '\'', true, TokenKind::String, false);
          continue;
        }
        if (r_.q_quotes) {
          std::size_t q = i;
          if ((c == 'n' || c == 'N') && i + 1 < n && (s_[i + 1] == 'q' || s_[i + 1] == 'Q')) ++q;
          if ((s_[q] == 'q' || s_[q] == 'Q') && q + 2 < n && s_[q + 1] == '\'' &&
              !is_space(static_cast<unsigned char>(s_[q + 2]))) {
            i = q_quoted(i, q + 2);
            continue;
          }
        }
        i = word_like(i, TokenKind::Word, i);
        continue;
      }
      // Operators are not joined: <= gives two Punct tokens, one for each byte.
      push(TokenKind::Punct, i, i + 1);
      ++i;
    }
    if (!parens_.empty()) problems_ |= kUnbalancedParentheses;
    out.problems = problems_;
    return out;
  }

 private:
  bool string_escapes() const { return r_.backslash_strings; }

  void push(TokenKind kind, std::size_t begin, std::size_t end) {
    Token t;
    t.begin = static_cast<std::uint32_t>(begin);
    t.end = static_cast<std::uint32_t>(end);
    t.kind = kind;
    tokens_->push_back(t);
  }

  // Under the MySQL rule 5--1 holds two minus signs and no comment, as '1' is neither white space
  // nor a control character. A "--" at the very end of the text counts as a comment.
  bool dash_comment_at(std::size_t i) const {
    if (!r_.mysql_dash_rule) return true;
    if (i + 2 >= s_.size()) return true;
    unsigned char next = static_cast<unsigned char>(s_[i + 2]);
    return is_space(next) || next < 0x20 || next == 0x7f;
  }

  // Answers the offset of the line break that ends the comment, or the text's size. For "--
  // a\rSELECT 1" PostgreSQL goes on at the carriage return and reads the SELECT; SQL Server's
  // rules skip to the line feed or the end and set kUncertainComment, because SELECT follows the
  // carriage return.
  std::size_t line_end(std::size_t i) {
    std::size_t nl = s_.find('\n', i);
    if (nl == std::string_view::npos) nl = s_.size();
    std::size_t cr = s_.substr(i, nl - i).find('\r');
    if (cr == std::string_view::npos) return nl;
    cr += i;
    if (r_.carriage_return_ends_comment) return cr;
    if (r_.carriage_return_uncertain) {
      // "-- x\r\n" is an ordinary line end; anything else after the carriage return may be text
      // the engine runs.
      for (std::size_t j = cr; j < nl; ++j) {
        if (!is_space(static_cast<unsigned char>(s_[j]))) {
          problems_ |= kUncertainComment;
          break;
        }
      }
    }
    return nl;
  }

  std::size_t block_comment(std::size_t i) {
    const std::size_t n = s_.size();
    if (r_.executable_comments && i + 2 < n &&
        (s_[i + 2] == '!' || (s_[i + 2] == 'M' && i + 3 < n && s_[i + 3] == '!'))) {
      problems_ |= kExecutableComment;
    }
    std::size_t depth = 1;
    std::size_t j = i + 2;
    while (j < n) {
      if (s_[j] == '*' && j + 1 < n && s_[j + 1] == '/') {
        j += 2;
        if (--depth == 0) return j;
        continue;
      }
      if (s_[j] == '/' && j + 1 < n && s_[j + 1] == '*') {
        if (r_.nested_comments) {
          ++depth;
        } else if (r_.nesting_uncertain) {
          problems_ |= kUncertainComment;
        }
        j += 2;
        continue;
      }
      ++j;
    }
    problems_ |= kUnterminatedComment;
    return n;
  }

  // From `body` (just after the opening quote) to after the closing quote.
  std::size_t quoted(std::size_t begin, std::size_t body, char close, bool backslash,
                     TokenKind kind, bool setting_dependent) {
    // begin may lie before the opening quote, as with E'...', so that the token covers its prefix.
    // setting_dependent only raises the flag; where the literal ends is decided by backslash and
    // close alone.
    const std::size_t n = s_.size();
    std::size_t j = body;
    while (j < n) {
      char ch = s_[j];
      if (ch == '\\') {
        if (setting_dependent && j + 1 < n && s_[j + 1] == close) {
          problems_ |= kSettingDependentLiteral;
        }
        if (backslash) {
          // With a backslash as the last byte j passes n; the loop then ends and the unterminated
          // token stops at n.
          j += 2;
          continue;
        }
      }
      if (ch == close) {
        if (j + 1 < n && s_[j + 1] == close) {
          j += 2;
          continue;
        }
        push(kind, begin, j + 1);
        return j + 1;
      }
      ++j;
    }
    problems_ |= kind == TokenKind::String ? kUnterminatedString : kUnterminatedIdentifier;
    push(kind, begin, n);
    return n;
  }

  // Oracle q'<d>...<d>' with the paired closing delimiter for brackets.
  std::size_t q_quoted(std::size_t begin, std::size_t delim_pos) {
    // The caller has checked that delim_pos lies inside the text. The literal ends only where the
    // closing delimiter meets a quote, so q'[it's]' runs past the quote in it's.
    const std::size_t n = s_.size();
    char open = s_[delim_pos];
    char close = open;
    switch (open) {
      case '[': close = ']'; break;
      case '{': close = '}'; break;
      case '(': close = ')'; break;
      case '<': close = '>'; break;
      default: break;
    }
    for (std::size_t j = delim_pos + 1; j + 1 < n; ++j) {
      if (s_[j] == close && s_[j + 1] == '\'') {
        push(TokenKind::String, begin, j + 2);
        return j + 2;
      }
    }
    problems_ |= kUnterminatedString;
    push(TokenKind::String, begin, n);
    return n;
  }

  // Answers the offset after the opening tag, or 0 for none: $$ gives i + 2 and $fn$ gives i + 4.
  // A digit cannot start a tag, which leaves $1 to the parameter rule.
  std::size_t dollar_tag_end(std::size_t i) const {
    const std::size_t n = s_.size();
    if (i + 1 >= n) return 0;
    if (s_[i + 1] == '$') return i + 2;
    unsigned char first = static_cast<unsigned char>(s_[i + 1]);
    if (!is_word_start(first)) return 0;
    std::size_t j = i + 2;
    while (j < n && s_[j] != '$' && is_word_char(static_cast<unsigned char>(s_[j]))) ++j;
    if (j < n && s_[j] == '$') return j + 1;
    return 0;
  }

  std::size_t dollar_body(std::size_t begin, std::size_t tag_end) {
    // The tag includes both dollar signs, so in $a$ x $$ y $a$ the inner $$ is content.
    std::string_view tag = s_.substr(begin, tag_end - begin);
    std::size_t found = s_.find(tag, tag_end);
    if (found == std::string_view::npos) {
      problems_ |= kUnterminatedString;
      push(TokenKind::String, begin, s_.size());
      return s_.size();
    }
    push(TokenKind::String, begin, found + tag.size());
    return found + tag.size();
  }

  // Takes letters, digits, underscores and dots greedily, so 0x1F is one token. A sign is taken
  // only straight after an e: in 1.5e-3 the loop steps over e- as a pair and then reads 3.
  std::size_t number(std::size_t i) {
    const std::size_t n = s_.size();
    std::size_t j = i;
    while (j < n) {
      unsigned char ch = static_cast<unsigned char>(s_[j]);
      if (is_ascii_word_char(ch) || ch == '.') {
        if ((ch == 'e' || ch == 'E') && j + 1 < n && (s_[j + 1] == '+' || s_[j + 1] == '-')) {
          j += 2;
          continue;
        }
        ++j;
        continue;
      }
      break;
    }
    push(TokenKind::Number, i, j);
    return j;
  }

  // begin differs from the first scanned byte when a sigil comes first, so that @id covers the
  // '@'. Only a Word gets a keyword, which keeps @select from looking like SELECT.
  std::size_t word_like(std::size_t from, TokenKind kind, std::size_t begin) {
    const std::size_t n = s_.size();
    std::size_t j = from;
    while (j < n && is_word_char(static_cast<unsigned char>(s_[j]))) ++j;
    if (j == from) j = from;  // a lone sigil
    push(kind, begin, j);
    if (kind == TokenKind::Word) tokens_->back().keyword = keyword_of(s_.substr(begin, j - begin));
    return j;
  }

  // A SQL Server batch separator: GO alone on its line, with an optional count.
  std::size_t go_line_at(std::size_t i) const {
    // GO 5 matches and the token takes in the count; GOTO, GO5 and GO SELECT do not. A "--" may
    // follow, and the token then stops before it so that the main loop skips the comment.
    const std::size_t n = s_.size();
    if (i + 1 >= n || (s_[i + 1] != 'o' && s_[i + 1] != 'O')) return 0;
    std::size_t j = i + 2;
    if (j < n && is_word_char(static_cast<unsigned char>(s_[j]))) return 0;
    std::size_t k = j;
    while (k < n && (s_[k] == ' ' || s_[k] == '\t')) ++k;
    while (k < n && is_digit(static_cast<unsigned char>(s_[k]))) ++k;
    while (k < n && (s_[k] == ' ' || s_[k] == '\t' || s_[k] == '\r')) ++k;
    if (k < n && s_[k] == '-' && k + 1 < n && s_[k + 1] == '-') return k;
    if (k >= n || s_[k] == '\n') return k;
    return 0;
  }

  std::string_view s_;
  LexRules r_;
  std::vector<Token>* tokens_ = nullptr;
  std::vector<std::int32_t> parens_;
  std::uint32_t problems_ = 0;
};

}  // namespace

Keyword keyword_of(std::string_view word) {
  // The upper bound is also what keeps the copy inside buf. No word in the list is shorter than 2
  // or longer than 16 letters.
  if (word.size() < 2 || word.size() > 16) return Keyword::None;
  char buf[16];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // ASCII only, so the result does not depend on a locale. A digit or other byte answers None at
    // once, as the list's words have only letters and underscores.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!((c >= 'A' && c <= 'Z') || c == '_')) return Keyword::None;
    buf[i] = c;
  }
  const auto& table = keyword_table();
  auto it = table.find(std::string_view(buf, word.size()));
  return it == table.end() ? Keyword::None : it->second;
}

std::string_view keyword_name(Keyword keyword) {
  auto index = static_cast<std::size_t>(keyword);
  return index < kKeywordNames.size() ? kKeywordNames[index] : std::string_view("NONE");
}

BackslashEscapes backslash_escapes_of_sql_mode(std::string_view sql_mode) {
  std::size_t i = 0;
  // The bound includes the size so that an empty value still makes one pass, with an empty part.
  // After the last part i is one past the size, which ends the loop. Parts are trimmed, so
  // "ANSI_QUOTES, NO_BACKSLASH_ESCAPES" is Off.
  while (i <= sql_mode.size()) {
    std::size_t comma = std::min(sql_mode.find(',', i), sql_mode.size());
    std::string_view part = sql_mode.substr(i, comma - i);
    while (!part.empty() && is_space(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && is_space(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (ascii_iequals(part, "NO_BACKSLASH_ESCAPES")) return BackslashEscapes::Off;
    i = comma + 1;
  }
  return BackslashEscapes::On;
}

LexResult lex_sql(std::string_view text, ParserDialect dialect, LexOptions options) {
  return Lexer(text, dialect, options).run();
}

}  // namespace qv::sql
