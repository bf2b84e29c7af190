/*
 * Cuts a SQL script into statements one token at a time, and generates random scripts, so that a
 * test can hold the real splitter's statements and offsets against a plain scan. Comments, dollar
 * tags and escape prefixes are recognised by the splitter's own helpers, so a comparison tests the
 * scanning around them and not those helpers; quoted text and the cut itself are done here. The
 * returned views point into the script, which must outlive them.
 */
#pragma once
// What the splitter's and the import reader's tests compare against.
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/sql/split/splitter.hpp"

namespace qv::split_reference {

// The cut as a plain token-by-token scan, one lexical rule after another: the splitter's fast
// runs over ordinary bytes must land on the same statements at the same offsets.
inline std::vector<std::string_view> split_token_by_token(std::string_view s, SqlDialect dialect) {
  using namespace sql_split;
  const SplitRules rules = split_rules_for(dialect);
  const std::size_t n = s.size();
  auto quoted = [&](std::size_t pos, char quote, bool escapes) {
    std::size_t k = pos + 1;
    while (k < n) {
      if (escapes && s[k] == '\\') {
        k += 2;
      } else if (s[k] == quote && k + 1 < n && s[k + 1] == quote) {
        k += 2;
      } else if (s[k] == quote) {
        return k + 1;
      } else {
        ++k;
      }
    }
    // Unterminated text runs to the end. Returning n and not k matters: for a quote followed by
    // one last backslash, n is 2 but k has jumped to 3.
    return n;
  };
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  bool content = false;
  while (i < n) {
    const char c = s[i];
    if (auto end = line_comment_at(s, i, rules)) {
      i = *end;
    } else if (block_comment_at(s, i)) {
      i = skip_block_comment(s, i, rules.postgres);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      ++i;
    } else if (c == ';') {
      if (content) out.push_back(s.substr(start, i - start));
      start = ++i;
      content = false;
    } else {
      // Set by a byte outside space and comments, so pieces without one are dropped: `;;; --
      // c\n;SELECT 1;;` yields one statement.
      content = true;
      if (c == '\'') {
        i = quoted(i, '\'', rules.mysql);
      } else if (rules.postgres && escape_string_prefix_at(s, i)) {
        // The E is stepped over because quoted expects the position of the opening quote.
        i = quoted(i + 1, '\'', true);
      } else if (rules.mysql && c == '"') {
        i = quoted(i, '"', true);
      } else if (c == rules.quoted_identifier) {
        i = quoted(i, c, false);
      } else if (rules.brackets && c == '[') {
        i = quoted(i, ']', false);
      } else if (auto tag = rules.postgres && c == '$' && (i == 0 || !word(s[i - 1])) ? dollar_tag_at(s, i)
                                                                                       : std::nullopt) {
        i = skip_to_dollar_tag(s, i + tag->size(), *tag);
      } else {
        ++i;
      }
    }
  }
  if (content) out.push_back(s.substr(start));
  return out;
}

// Scripts of random fragments: statements, literals, identifiers, dollar bodies, comments and
// terminators in every arrangement, with stray bytes between.
inline std::vector<std::string> generated_scripts(bool version_comments) {
  const std::string_view fragments[] = {
      "INSERT INTO public.t VALUES (1, 'a', E'b\\n', NULL)", "SELECT", " ", "\n", "\r\n", "\t", ";", ";\n",
      "'it''s; here'", "E'it\\'s;'", "e'x;'", "xE'q\\'", "E", "e", "E'", "'\\'", "\"id;\"\"x\"", "`b;t`",
      "[a;]]b]", "$$ ; $$", "$body$ ; $b$ ; $body$", "a$b", "$1", "$", "-- c ; x\n", "--;\r\n", "# h;\n",
      "1--1", "-", "/", "*/", "/* a /* b */ ; */", "'a /* b'", "\"a -- b\"", "GOTO x", "grant", "\xff\xfe",
      std::string_view("\0", 1), "CREATE FUNCTION f() AS $$ BEGIN; END $$", "/*! 40101 SET x=1 */",
  };
  // The version comment has to stay the last fragment, as it is left out by shortening the range
  // by one.
  const std::size_t count = std::size(fragments) - (version_comments ? 0 : 1);
  // The fixed seed gives the same scripts on each run of a build, so a failure can be repeated.
  std::mt19937 rng(51);
  std::uniform_int_distribution<std::size_t> pick(0, count - 1);
  std::vector<std::string> scripts;
  for (int round = 0; round < 300; ++round) {
    std::string script;
    for (int k = 0; k < 1 + round % 60; ++k) script += fragments[pick(rng)];
    scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace qv::split_reference
