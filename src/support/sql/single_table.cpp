/*
 * Works on the lexer's tokens to tell whether a query's rows come from one named table, and
 * answers none as soon as something does not fit. The strict path, single_table_read, hands the
 * tokens to a Reader, which reads the table and alias first, then the tail, and last the select
 * list, because its qualifiers can be checked only once the alias is known. The looser
 * extract_single_table scans the tokens itself and does not judge the select list's items. Both
 * take names through unquoted_name, so quotes and case folding are treated alike.
 */
#include "support/sql/single_table.hpp"

#include <array>

#include "support/sql/lexer.hpp"
#include "support/text/ascii.hpp"

namespace qv::sql {

namespace {

// Only text is folded, so upper must already be in capitals; a lower-case letter in it would match
// nothing.
bool word_equals(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

// Words that end or change a clause where a name could stand.
constexpr std::array<std::string_view, 35> kClauseWords{
    "SELECT", "FROM",    "WHERE",  "GROUP",     "HAVING", "WINDOW", "ORDER", "LIMIT", "OFFSET",
    "FETCH",  "FOR",     "UNION",  "INTERSECT", "EXCEPT", "MINUS",  "JOIN",  "ON",    "USING",
    "AS",     "NATURAL", "LEFT",   "RIGHT",     "INNER",  "OUTER",  "CROSS", "FULL",  "LATERAL",
    "ALL",    "DISTINCT", "INTO",  "TABLESAMPLE", "INDEXED", "NOT",  "TOP",    "ONLY"};

// What may follow the table (and its alias).
constexpr std::array<std::string_view, 6> kTailWords{"WHERE", "ORDER", "LIMIT", "OFFSET", "FETCH", "FOR"};

// Not allowed anywhere at the top level of the tail.
constexpr std::array<std::string_view, 7> kTailForbidden{"UNION", "INTERSECT", "EXCEPT", "MINUS",
                                                         "GROUP", "HAVING",    "WINDOW"};

// A name token's value: a quoted one without its quotes, an unquoted one folded to lower case
// where the dialect folds unquoted names.
std::string unquoted_name(std::string_view sql, const Token& token, ParserDialect dialect) {
  std::string_view v = token_text(sql, token);
  if (token.kind == TokenKind::QuotedIdentifier && v.size() >= 2) {
    std::string out;
    // A bracketed name closes with a different character than it opens with; other quotes close
    // with the same one.
    const char close = v.front() == '[' ? ']' : v.front();
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
      out.push_back(v[i]);
      // A doubled closing quote stands for one: in "a""b" the quote at index 2 is kept and the one
      // at 3 skipped, which gives a"b. The i + 2 bound keeps the name's own closing quote from
      // being taken as half of a pair.
      if (v[i] == close && i + 2 < v.size() && v[i + 1] == close) ++i;
    }
    return out;
  }
  return dialect == ParserDialect::PostgreSql ? ascii_lower(v) : std::string(v);
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (word_equals(text, w)) return true;
  }
  return false;
}

// Keeps a view of the text and a reference to the token vector, so both must outlive it. word()
// and name() answer false for an index past the end; text() and is_star() do not check, so their
// callers must.
class Reader {
 public:
  Reader(std::string_view sql, ParserDialect dialect, const std::vector<Token>& tokens)
      : sql_(sql), dialect_(dialect), t_(tokens) {}

  std::optional<SingleTableRead> read() {
    if (!word(0, "SELECT")) return std::nullopt;
    std::size_t i = 1;
    // DISTINCT ON is not skipped, so its parenthesis ends the loop below with none.
    if (word(i, "ALL") || (word(i, "DISTINCT") && !word(i + 1, "ON"))) ++i;
    // The select list, up to FROM at the top level.
    std::size_t list_begin = i;
    std::size_t from = list_begin;
    // Any parenthesis before FROM gives none, so the FROM found here is at the top level without
    // counting depth. A quoted "from" is not a Word token and stays a column name.
    while (from < t_.size() && !word(from, "FROM")) {
      if (t_[from].kind == TokenKind::LParen) return std::nullopt;  // an expression
      ++from;
    }
    if (from >= t_.size()) return std::nullopt;
    SingleTableRead out;
    std::size_t k = from + 1;
    std::string alias;
    if (!name(k)) return std::nullopt;
    out.table_path.push_back(unquoted(t_[k++]));
    // At most three parts are taken. For a.b.c.d the loop stops after c, and the dot left over is
    // refused below, as is a parenthesis, which would make the name a function call.
    while (k + 1 < t_.size() && t_[k].kind == TokenKind::Dot && name(k + 1) && out.table_path.size() < 3) {
      out.table_path.push_back(unquoted(t_[k + 1]));
      k += 2;
    }
    if (k < t_.size() && (t_[k].kind == TokenKind::Dot || t_[k].kind == TokenKind::LParen)) return std::nullopt;
    if (word(k, "AS")) {
      if (!name(k + 1)) return std::nullopt;
      alias = unquoted(t_[k + 1]);
      k += 2;
    } else if (name(k)) {
      // name() rejects clause words, so the WHERE of FROM t WHERE is not taken for an alias.
      alias = unquoted(t_[k++]);
    }
    if (!tail(k)) return std::nullopt;
    if (!select_list(list_begin, from, out, alias)) return std::nullopt;
    return out;
  }

 private:
  std::string_view text(std::size_t i) const { return token_text(sql_, t_[i]); }
  bool word(std::size_t i, std::string_view upper) const {
    return i < t_.size() && t_[i].kind == TokenKind::Word && word_equals(text(i), upper);
  }
  bool name(std::size_t i) const {
    if (i >= t_.size()) return false;
    if (t_[i].kind == TokenKind::QuotedIdentifier) return true;
    return t_[i].kind == TokenKind::Word && !is_one_of(text(i), kClauseWords);
  }
  std::string unquoted(const Token& token) const { return unquoted_name(sql_, token, dialect_); }
  bool is_star(std::size_t i) const { return t_[i].kind == TokenKind::Punct && text(i) == "*"; }

  // After the table: nothing, a semicolon at the very end, or the allowed clauses, with no set
  // operation, grouping or second statement at the top level.
  bool tail(std::size_t k) const {
    if (k >= t_.size()) return true;
    if (t_[k].kind == TokenKind::Semicolon) return k + 1 == t_.size();
    // The tail must open with one of its own words, so a comma or a JOIN right after the table is
    // refused here.
    if (!(t_[k].kind == TokenKind::Word && is_one_of(text(k), kTailWords))) return false;
    int depth = 0;
    for (std::size_t i = k; i < t_.size(); ++i) {
      const Token& tok = t_[i];
      if (tok.kind == TokenKind::LParen) ++depth;
      if (tok.kind == TokenKind::RParen) --depth;
      // Words inside parentheses do not count: WHERE id IN (SELECT x FROM y GROUP BY x) passes,
      // while a GROUP BY outside them does not.
      if (depth != 0) continue;
      if (tok.kind == TokenKind::Semicolon && i + 1 != t_.size()) return false;
      if (tok.kind == TokenKind::Word && is_one_of(text(i), kTailForbidden)) return false;
    }
    return true;
  }

  // An alias replaces the table's name: with FROM t AS x, x.a is accepted and t.a refused. Without
  // one the last part of the path counts, so FROM s.t allows t.a. The comparison is exact, after
  // the folding done by unquoted_name.
  bool qualifier_ok(std::string_view qualifier, const SingleTableRead& out, const std::string& alias) const {
    if (!alias.empty()) return qualifier == alias;
    return qualifier == out.table_path.back();
  }

  // Fills out as it goes, so after false its contents are partial and must be dropped, as read()
  // does.
  bool select_list(std::size_t begin, std::size_t end, SingleTableRead& out, const std::string& alias) const {
    std::size_t i = begin;
    if (i == end) return false;
    while (i < end) {
      std::size_t item_end = i;
      while (item_end < end && t_[item_end].kind != TokenKind::Comma) ++item_end;
      // The token count tells the items apart: a and * are one token, t.a and t.* are three. An
      // alias fits neither form (a b has two tokens, a AS b has three but no dot), nor does the
      // empty item between two commas.
      const std::size_t n = item_end - i;
      if (n == 1 && is_star(i)) {
        out.star = true;
      } else if (n == 1 && name(i)) {
        out.columns.push_back(unquoted(t_[i]));
      } else if (n == 3 && name(i) && t_[i + 1].kind == TokenKind::Dot &&
                 qualifier_ok(unquoted(t_[i]), out, alias)) {
        if (is_star(i + 2)) {
          out.star = true;
        } else if (name(i + 2)) {
          out.columns.push_back(unquoted(t_[i + 2]));
        } else {
          return false;
        }
      } else {
        return false;
      }
      i = item_end;
      if (i < end) {
        ++i;  // the comma
        // A comma right before FROM would leave an empty last item.
        if (i == end) return false;
      }
    }
    return true;
  }

  std::string_view sql_;
  ParserDialect dialect_;
  const std::vector<Token>& t_;
};

}  // namespace

std::optional<SingleTableRead> single_table_read(std::string_view sql, ParserDialect dialect) {
  if (dialect == ParserDialect::None) return std::nullopt;
  LexResult lexed = lex_sql(sql, dialect);
  if (!lexed.ok() || lexed.tokens.empty()) return std::nullopt;
  return Reader(sql, dialect, lexed.tokens).read();
}

std::optional<SingleTableRef> extract_single_table(std::string_view sql, ParserDialect dialect) {
  if (dialect == ParserDialect::None) return std::nullopt;
  LexResult lexed = lex_sql(sql, dialect);
  if (!lexed.ok() || lexed.tokens.empty()) return std::nullopt;
  const std::vector<Token>& t = lexed.tokens;
  if (t.front().keyword != Keyword::SELECT) return std::nullopt;
  // One statement, no set operation, and the first FROM of the top level.
  std::size_t from = 0;
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == TokenKind::LParen) ++depth;
    if (t[i].kind == TokenKind::RParen) --depth;
    if (t[i].kind == TokenKind::Semicolon && i + 1 != t.size()) return std::nullopt;
    if (depth == 0 && (t[i].keyword == Keyword::UNION || t[i].keyword == Keyword::INTERSECT ||
                       t[i].keyword == Keyword::EXCEPT)) {
      return std::nullopt;
    }
    // The depth test passes over the FROM of EXTRACT(YEAR FROM d) or of a sub-query. Zero can mean
    // "not found" because token 0 is known to be SELECT.
    if (depth == 0 && t[i].keyword == Keyword::FROM && from == 0) from = i;
  }
  if (from == 0 || from + 1 >= t.size()) return std::nullopt;
  // An unquoted word that the lexer knows as a keyword is no name here; the same word in quotes
  // is.
  auto is_name = [&](std::size_t k) {
    return k < t.size() && (t[k].kind == TokenKind::QuotedIdentifier ||
                            (t[k].kind == TokenKind::Word && t[k].keyword == Keyword::None));
  };
  std::size_t i = from + 1;
  if (!is_name(i)) return std::nullopt;
  SingleTableRef out{std::nullopt, unquoted_name(sql, t[i], dialect)};
  ++i;
  if (i < t.size() && t[i].kind == TokenKind::Dot) {
    if (!is_name(i + 1)) return std::nullopt;
    // The part read first turns out to be the schema: for s.t, out changes from (none, s) to (s,
    // t).
    out.first = std::move(out.second);
    out.second = unquoted_name(sql, t[i + 1], dialect);
    i += 2;
    if (i < t.size() && t[i].kind == TokenKind::Dot) return std::nullopt;  // three parts
  }
  // Whatever follows at the top level must not bring in another relation; what stands inside
  // parentheses (a sub-query in WHERE) does not change which table the rows come from.
  depth = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (t[k].kind == TokenKind::LParen) ++depth;
    if (t[k].kind == TokenKind::RParen) --depth;
    if (depth != 0) continue;
    if (t[k].kind == TokenKind::Comma) return std::nullopt;
    if (t[k].kind == TokenKind::Word) {
      const std::string_view word = token_text(sql, t[k]);
      if (ascii_iequals(word, "join") || ascii_iequals(word, "lateral")) return std::nullopt;
    }
  }
  return out;
}

}  // namespace qv::sql
