/*
 * Decides how a SQL Server query can be paged and builds the paged text. The query is trimmed,
 * scanned for keywords outside quotes and comments, and given a PageShape; mssql_paged_query()
 * then appends a clause, wraps the query or returns it as it is. The auto-limit check uses the
 * same shape, so a query that paging would leave alone is not offered a limit.
 */
#include "providers/database/mssql/ms_paging.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"

namespace qv::ms {

namespace {

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The second trim removes blanks that stood before the semicolon: "SELECT 1 ;" becomes "SELECT 1".
std::string normalise(std::string_view sql) {
  return trim(strip_trailing_semicolon(trim(sql), ParserDialect::SqlServer));
}

struct Word {
  std::string upper;
  std::size_t pos;
  int depth;
};

// Words outside strings, quoted names and comments, with their parenthesis depth. `closed`
// is false when a quote or block comment never ends.
std::vector<Word> scan_words(std::string_view s, bool& closed) {
  std::vector<Word> words;
  int depth = 0;
  closed = true;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '[') {
      char end = c == '[' ? ']' : c;
      ++i;
      bool done = false;
      while (i < s.size()) {
        if (s[i] == end) {
          // A doubled end character is an escaped one and stays inside, so 'it''s' is one string
          // and [a]]b] one name.
          if (i + 1 < s.size() && s[i + 1] == end) { i += 2; continue; }
          ++i;
          done = true;
          break;
        }
        ++i;
      }
      if (!done) closed = false;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      auto e = s.find("*/", i + 2);
      if (e == std::string_view::npos) { closed = false; i = s.size(); } else i = e + 2;
    } else if (c == '(') { ++depth; ++i; }
    else if (c == ')') { --depth; ++i; }
    else if (word_char(c)) {
      std::size_t b = i;
      while (i < s.size() && word_char(s[i])) ++i;
      std::string w = ascii_upper(s.substr(b, i - b));
      // Depth is the number of parentheses open around the word: in "SELECT a FROM (SELECT b FROM
      // t) x" the second SELECT has depth 1.
      words.push_back({w, b, depth});
    } else ++i;
  }
  return words;
}

// Whether only white space and closed comments follow `from`.
bool only_trivia(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size();) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) { ++i; continue; }
    if (s.compare(i, 2, "--") == 0) { while (i < s.size() && s[i] != '\n') ++i; continue; }
    if (s.compare(i, 2, "/*") == 0) {
      auto e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
      continue;
    }
    return false;
  }
  return true;
}

// Tells whether the query ends in an OPTION (...) group. T-SQL allows that clause only at the very
// end of a statement, so nothing can be appended after it, nor can it sit inside a subquery.
bool trailing_option_clause(std::string_view s, const std::vector<Word>& words) {
  const Word* last = nullptr;
  for (const Word& w : words) {
    // The last match at depth 0 wins. An OPTION that ends the text has no room for a group and is
    // skipped.
    if (w.depth == 0 && w.upper == "OPTION" && w.pos + 6 < s.size()) last = &w;
  }
  if (!last) return false;
  std::size_t i = last->pos + 6;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size() || s[i] != '(') return false;
  // The balanced group, skipping quoted text and comments.
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '[') {
      char end = c == '[' ? ']' : c;
      // The inner loop stops on the closing quote itself; the outer loop's increment steps over
      // it.
      for (++i; i < s.size(); ++i) {
        if (s[i] == end) {
          if (i + 1 < s.size() && s[i + 1] == end) { ++i; continue; }
          break;
        }
      }
    } else if (s.compare(i, 2, "--") == 0) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (s.compare(i, 2, "/*") == 0) {
      auto e = s.find("*/", i + 2);
      if (e == std::string_view::npos) return true;
      // One short of the position after the comment, because the loop adds one.
      i = e + 1;
    } else if (c == '(') ++depth;
    else if (c == ')' && --depth == 0) return only_trivia(s, i + 1);
  }
  return true;  // never closed
}

}  // namespace

PageShape mssql_page_shape(std::string_view sql) {
  std::string s = normalise(sql);
  bool closed = true;
  std::vector<Word> words = scan_words(s, closed);
  // Tested first, since an OPTION clause rules out both appending and wrapping.
  if (trailing_option_clause(s, words)) return PageShape::LeaveUnchanged;
  ReadQueryInspection inspection = inspect_read_query(s, ParserDialect::SqlServer);
  if (!closed || !inspection.single_read_query || words.empty()) return PageShape::WrapInSubquery;
  bool with = words.front().upper == "WITH";
  bool order = false, top = inspection.has_top, paged = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Only the outer query counts. "SELECT ROW_NUMBER() OVER (ORDER BY id) FROM t" has its ORDER
    // at depth 1, so it is seen as unordered and gets wrapped.
    if (words[i].depth != 0) continue;
    if (words[i].upper == "ORDER" && i + 2 < words.size() && words[i + 1].upper == "BY") order = true;
    if (words[i].upper == "OFFSET" || words[i].upper == "FETCH") paged = true;
    // TOP counts only right after SELECT or DISTINCT, so a column called top elsewhere is not
    // mistaken for a row limit.
    if (words[i].upper == "TOP" && i > 0 && (words[i - 1].upper == "SELECT" || words[i - 1].upper == "DISTINCT")) top = true;
  }
  // SQL Server rejects TOP together with OFFSET in one query, so a query with TOP is wrapped even
  // when it is ordered.
  if (!with) return order && !top && !paged ? PageShape::AppendOffsetFetch : PageShape::WrapInSubquery;
  // A WITH clause can't stand inside a derived table, so from here on wrapping is no option.
  if (top) return PageShape::LeaveUnchanged;
  if (order && !paged) return PageShape::AppendOffsetFetch;
  return PageShape::AppendNullOrderAndOffsetFetch;
}

std::string mssql_paged_query(std::string_view sql, std::uint64_t limit, std::uint64_t offset) {
  std::string s = normalise(sql);
  // With limit 50 and offset 100 this gives "OFFSET 100 ROWS FETCH NEXT 50 ROWS ONLY". The limit
  // must be at least 1, as SQL Server refuses to fetch 0 rows.
  std::string clause = fmt::format("OFFSET {} ROWS FETCH NEXT {} ROWS ONLY", offset, limit);
  switch (mssql_page_shape(sql)) {
    // The line break matters: if the query ends in a "--" comment, a clause on the same line would
    // become part of it.
    case PageShape::AppendOffsetFetch: return s + "\n" + clause;
    // OFFSET needs an ORDER BY. (SELECT NULL) meets the syntax but sets no order, so rows may
    // shift between pages.
    case PageShape::AppendNullOrderAndOffsetFetch: return s + "\nORDER BY (SELECT NULL) " + clause;
    // Limit and offset are not applied here.
    case PageShape::LeaveUnchanged: return s;
    case PageShape::WrapInSubquery: break;
  }
  return "SELECT * FROM (\n" + s + "\n) AS __qv_page ORDER BY (SELECT NULL) " + clause;
}

AutoLimitEligibility mssql_auto_limit_eligibility(std::string_view sql) {
  ReadQueryInspection inspection = inspect_read_query(sql, ParserDialect::SqlServer);
  // Comes before the other tests, so a query with its own limit is reported as such whatever else
  // it does.
  if (inspection.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  if (!inspection.single_read_query || inspection.query_writes) return AutoLimitEligibility::NotEligible;
  return mssql_page_shape(trim(sql)) == PageShape::LeaveUnchanged ? AutoLimitEligibility::NotEligible
                                                                   : AutoLimitEligibility::Eligible;
}

}  // namespace qv::ms
