#pragma once
// The parser-independent half of the statement guard: the words of a text outside string
// literals, quoted identifiers, dollar-quoted bodies and comments (the bodies of /*! and /*+
// comments count as code), and their judgement. Never fails; linear in the text's length apart
// from the search for a closing dollar-quote tag.
#include <string>
#include <string_view>
#include <vector>

#include "services/assistant/guards/statement_guard.hpp"
#include "support/sql/dialect.hpp"

namespace qv::assistant {

struct KeywordToken {
  std::string text;  // as written
  bool followed_by_paren = false;
};

std::vector<KeywordToken> scan_keywords(std::string_view text, bool backslash_escapes);
// Allowed, NeedsApproval or Rejected; the dialect's blocked functions are judged by name.
StatementVerdict classify_keyword_tokens(const std::vector<KeywordToken>& tokens, ParserDialect dialect);

}  // namespace qv::assistant
