/*
 * Splits a text into its bare words and judges them without a parser. The scanner walks the text
 * once, stepping over quoted parts and comments, and records for each word whether an opening
 * parenthesis follows. The judgement then goes over the words twice, first for what is rejected
 * outright and then for what needs approval. Since the reading of backslashes differs between
 * engines, the caller chooses it per scan and can compare two scans of one text.
 */
#include "services/assistant/guards/keyword_scan.hpp"

#include <array>

#include "support/sql/side_effects.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {

namespace {

bool is_keyword_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  return is_alphabetic(c) || is_numeric(c);
}

// The same set as is_keyword_char without the dollar sign, which has to end a tag instead of being
// part of it.
bool is_tag_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return is_alphabetic(c) || is_numeric(c);
}

class Scanner {
 public:
  Scanner(std::string_view text, bool backslash) : s_(text), backslash_(backslash) {}

  std::vector<KeywordToken> run() {
    std::vector<KeywordToken> out;
    std::size_t i = 0;
    bool prev_word = false;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\'' || c == '"') {
        i = skip_quoted(i + 1, c);
      } else if (c == '`') {
        i = skip_quoted_plain(i + 1, '`');
      } else if (c == '[') {
        std::size_t close = s_.find(']', i + 1);
        // An unclosed bracket swallows the rest of the text, as unclosed quotes, block comments
        // and dollar bodies do.
        i = close == std::string_view::npos ? s_.size() : close + 1;
      } else if (c == '#' || (c == '-' && at(i + 1) == '-')) {
        std::size_t nl = s_.find('\n', i);
        i = nl == std::string_view::npos ? s_.size() : nl;
      } else if (c == '/' && at(i + 1) == '*') {
        if (at(i + 2) == '!' || at(i + 2) == '+') {
          // Only the opening marker is skipped, so the words of the body come out as tokens like
          // any others. The closing marker holds no word characters and is passed over later.
          i += 3;  // an executable comment or a hint: its body is code
        } else {
          std::size_t close = s_.find("*/", i + 2);
          i = close == std::string_view::npos ? s_.size() : close + 2;
        }
      } else if (c == '$' && !prev_word) {
        i = skip_dollar(i);
      } else {
        CodePoint cp = code_point_at(s_, i);
        if (is_keyword_char(cp.value)) {
          std::size_t end = i;
          while (end < s_.size()) {
            CodePoint w = code_point_at(s_, end);
            if (!is_keyword_char(w.value)) break;
            end += w.length;
          }
          KeywordToken t;
          t.text = std::string(s_.substr(i, end - i));
          // Looks ahead from the end of the word without moving the scan, so comments in between
          // are read again by the main loop.
          t.followed_by_paren = paren_follows(end);
          out.push_back(std::move(t));
          i = end;
          prev_word = true;
          continue;
        }
        i += cp.length;
      }
      prev_word = false;
    }
    return out;
  }

 private:
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  std::size_t skip_quoted(std::size_t i, char quote) const {
    while (i < s_.size()) {
      const char c = s_[i];
      // With backslashes on, the escaped character is skipped unseen, so \' does not close the
      // literal. A backslash at the very end moves i past the text, which ends the loop and
      // returns the size.
      if (backslash_ && c == '\\') {
        i += 2;
        continue;
      }
      if (c == quote) {
        // A doubled quote stands for one quote inside the literal: in 'it''s' the scan goes on
        // after the middle pair and stops after the last quote.
        if (at(i + 1) == quote) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return s_.size();
  }

  // For backtick names, where a backslash is an ordinary character whatever the scan's setting.
  std::size_t skip_quoted_plain(std::size_t i, char quote) const {
    while (i < s_.size()) {
      if (s_[i] == quote) {
        if (at(i + 1) == quote) {
          i += 2;
          continue;
        }
        return i + 1;
      }
      ++i;
    }
    return s_.size();
  }

  // At a dollar sign that does not continue a word: a dollar-quoted body, or just the sign.
  std::size_t skip_dollar(std::size_t i) const {
    const std::size_t next = i + 1;
    // A digit after the sign means a parameter such as $1, not a tag; the digit is then scanned as
    // a word.
    if (next >= s_.size() || (s_[next] >= '0' && s_[next] <= '9')) return i + 1;
    std::size_t j = next;
    while (j < s_.size() && s_[j] != '$') {
      CodePoint cp = code_point_at(s_, j);
      if (!is_tag_char(cp.value)) return i + 1;
      j += cp.length;
    }
    if (j >= s_.size()) return i + 1;
    // The tag includes both dollar signs. For $a$b$a$ the tag is $a$, the search from index 3
    // finds it at 4, and the scan resumes at 7. For $$ the name is empty and the tag is the two
    // signs.
    const std::string_view tag = s_.substr(i, j + 1 - i);
    const std::size_t close = s_.find(tag, j + 1);
    return close == std::string_view::npos ? s_.size() : close + tag.size();
  }

  bool paren_follows(std::size_t i) const {
    while (i < s_.size()) {
      if (std::size_t ws = white_space_at(s_, i)) {
        i += ws;
      } else if (s_[i] == '/' && at(i + 1) == '*') {
        if (at(i + 2) == '!' || at(i + 2) == '+') {
          i += 3;
          while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9') ++i;
        } else {
          std::size_t close = s_.find("*/", i + 2);
          i = close == std::string_view::npos ? s_.size() : close + 2;
        }
      } else if (s_[i] == '#' || (s_[i] == '-' && at(i + 1) == '-')) {
        std::size_t nl = s_.find('\n', i);
        i = nl == std::string_view::npos ? s_.size() : nl;
      } else {
        return s_[i] == '(';
      }
    }
    return false;
  }

  std::string_view s_;
  bool backslash_;
};

constexpr std::array<std::string_view, 26> kHardBlocked = {
    "TRUNCATE", "DROP",   "ALTER",   "CREATE",   "GRANT",   "REVOKE",  "CALL",     "EXEC",   "EXECUTE",
    "COPY",     "VACUUM", "ATTACH",  "DETACH",   "RENAME",  "LOCK",    "DO",       "LOAD",   "OUTFILE",
    "DUMPFILE", "KILL",   "SHUTDOWN", "OPTIMIZE", "REINDEX", "NOTIFY", "LISTEN",   "NEXTVAL"};
constexpr std::array<std::string_view, 6> kWriteWords = {"INSERT", "UPDATE", "DELETE", "MERGE", "UPSERT", "REPLACE"};

// Compares exactly, so the word must already be in upper case like the lists.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::vector<KeywordToken> scan_keywords(std::string_view text, bool backslash_escapes) {
  return Scanner(text, backslash_escapes).run();
}

StatementVerdict classify_keyword_tokens(const std::vector<KeywordToken>& tokens, ParserDialect dialect) {
  // This pass covers the whole text before any write word is looked at, so a rejection wins
  // wherever it stands: INSERT INTO t SELECT 1; DROP TABLE t is rejected for DROP, not offered for
  // approval for INSERT.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const KeywordToken& t = tokens[i];
    const std::string upper = ascii_upper(t.text);
    if (upper == "VALUE" && i > 0 && ascii_iequals(tokens[i - 1].text, "NEXT")) {
      return StatementVerdict::rejected("'NEXT VALUE FOR' advances a sequence. Blocked.");
    }
    if (t.followed_by_paren && sql::is_blocked_function(t.text, dialect)) {
      return StatementVerdict::rejected("Function '" + ascii_lower(t.text) +
                                        "' has side effects or reaches the server. Blocked.");
    }
    if (listed(kHardBlocked, upper)) return StatementVerdict::rejected("'" + upper + "' is not a read. Blocked.");
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const KeywordToken& t = tokens[i];
    const std::string upper = ascii_upper(t.text);
    if (listed(kWriteWords, upper)) {
      // INSERT(...) and REPLACE(...) are also string functions, so with a parenthesis they are not
      // taken for statements.
      if ((upper == "INSERT" || upper == "REPLACE") && t.followed_by_paren) continue;
      return StatementVerdict::needs_approval("'" + upper +
                                              "' writes or locks rows. Propose as text - the user will confirm "
                                              "and run it via the UI.");
    }
    if (upper == "SHARE" && i > 0) {
      const std::string before = ascii_upper(tokens[i - 1].text);
      // KEY covers FOR KEY SHARE, where the word before SHARE is not FOR. FOR UPDATE needs no case
      // here, as UPDATE is itself a write word.
      if (before == "FOR" || before == "KEY") {
        return StatementVerdict::needs_approval("A locking read (FOR SHARE) holds row locks. Propose as text instead.");
      }
    }
  }
  return StatementVerdict::allowed();
}

}  // namespace qv::assistant
