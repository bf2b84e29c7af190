#include "support/text/redact.hpp"

#include "support/text/command_line.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include <re2/re2.h>

#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

constexpr std::size_t kMinSecretLength = 3;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_word(char c) { return is_ascii_alnum(c) || c == '_'; }
bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }

// `lower_key` (lower case) stands at pos, in any letter case.
bool key_at(std::string_view text, std::size_t pos, std::string_view lower_key) {
  if (text.size() - pos < lower_key.size()) return false;
  for (std::size_t i = 0; i < lower_key.size(); ++i) {
    if (ascii_lower(text[pos + i]) != lower_key[i]) return false;
  }
  return true;
}

std::string mask_given(std::string text, const std::vector<std::string>& secrets) {
  std::vector<const std::string*> ordered;
  for (const std::string& s : secrets) {
    if (s.size() >= kMinSecretLength) ordered.push_back(&s);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (const std::string* s : ordered) {
    std::size_t pos = 0;
    while ((pos = text.find(*s, pos)) != std::string::npos) {
      text.replace(pos, s->size(), kRedactedSecret);
      pos += kRedactedSecret.size();
    }
  }
  return text;
}

bool is_redis_scheme(std::string_view scheme) {
  std::string lower;
  for (char c : scheme) lower += ascii_lower(c);
  return lower == "redis" || lower == "rediss";
}

std::string mask_urls(std::string text) {
  const auto find_end = [&](std::size_t from, std::string_view stops) {
    while (from < text.size() && !is_blank(text[from]) && stops.find(text[from]) == std::string_view::npos) ++from;
    return from;
  };
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t scheme_start = pos;
    while (scheme_start > 0 && is_scheme_char(text[scheme_start - 1])) --scheme_start;
    const std::string scheme = text.substr(scheme_start, pos - scheme_start);
    const std::size_t start = pos + 3;
    std::size_t at = text.find('@', start);
    if (at == std::string::npos || at >= find_end(start, "/")) {
      pos = start;
      continue;
    }
    // A host holding "@" means the password held one: the user part runs to the last of them.
    for (;;) {
      std::size_t next = text.find('@', at + 1);
      if (next == std::string::npos || next >= find_end(at + 1, "/?#")) break;
      at = next;
    }
    const std::string_view userinfo = std::string_view(text).substr(start, at - start);
    const std::size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      text.replace(start + colon + 1, userinfo.size() - colon - 1, kRedactedSecret);
      at = start + colon + 1 + kRedactedSecret.size();
    } else if (!userinfo.empty() && is_redis_scheme(scheme)) {
      text.replace(start, userinfo.size(), kRedactedSecret);
      at = start + kRedactedSecret.size();
    }
    pos = at + 1;
  }
  return text;
}

constexpr std::string_view kTlsKeyPassword = "tlscertificatekeyfilepassword";
// Tried in this order, each only at the start of a word.
constexpr std::array<std::string_view, 2> kWordKeys{"pgpassword", "password"};

std::size_t secret_key_length(std::string_view text, std::size_t pos) {
  const char first = ascii_lower(text[pos]);
  if (first == 't' && key_at(text, pos, kTlsKeyPassword)) return kTlsKeyPassword.size();
  if (first != 'p' || (pos > 0 && is_word(text[pos - 1]))) return 0;
  for (std::string_view key : kWordKeys) {
    if (key_at(text, pos, key)) return key.size();
  }
  return 0;
}

// What ends an unquoted value besides white space, "&" and "#": ";" where the pairs are
// separated by it (the key follows one), and a quote that closes a quote opened before the key.
// Any other punctuation belongs to the value.
std::string plain_value_stops(std::string_view text, std::size_t key) {
  std::string stops = "&#";
  std::size_t before = key;
  while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\t')) --before;
  if (before > 0 && text[before - 1] == ';') stops += ';';
  for (char quote : {'"', '\''}) {
    const auto opened = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(key), quote);
    if (opened % 2 == 1) stops += quote;
  }
  return stops;
}

std::size_t plain_value_end(std::string_view text, std::size_t pos, std::string_view stops) {
  while (pos < text.size() && !is_blank(text[pos]) && stops.find(text[pos]) == std::string_view::npos) ++pos;
  return pos;
}

// The end of the value that starts at pos: a quoted or braced value to its closing character
// (a backslash escapes inside single quotes, a doubled closing character stands for itself
// inside double quotes and braces), any other value up to a stop character.
std::size_t value_end(std::string_view text, std::size_t pos, std::string_view stops) {
  if (pos >= text.size()) return pos;
  const char open = text[pos];
  if (open != '\'' && open != '"' && open != '{') return plain_value_end(text, pos, stops);
  const char close = open == '{' ? '}' : open;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (close == '\'' && text[i] == '\\' && i + 1 < text.size()) {
      ++i;
      continue;
    }
    if (text[i] != close) continue;
    if (close != '\'' && i + 1 < text.size() && text[i + 1] == close) {
      ++i;
      continue;
    }
    return i + 1;
  }
  // An unclosed quote: the value is read as an unquoted one.
  return std::max(pos + 1, plain_value_end(text, pos + 1, stops));
}

std::string mask_key_values(std::string_view text) {
  const auto skip_blanks = [&](std::size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return i;
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t key_length = secret_key_length(text, i);
    std::size_t eq = key_length == 0 ? text.size() : skip_blanks(i + key_length);
    if (eq >= text.size() || text[eq] != '=') {
      out += text[i++];
      continue;
    }
    const std::size_t value = skip_blanks(eq + 1);
    out.append(text.substr(i, value - i));
    out.append(kRedactedSecret);
    i = value_end(text, value, plain_value_stops(text, i));
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  return mask_key_values(mask_urls(mask_given(std::string(text), secrets)));
}

std::string mask_secret_values(std::string_view text, const std::vector<std::string>& secrets) {
  return mask_given(std::string(text), secrets);
}

namespace {

struct Word {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;  // ASCII upper case
};

std::vector<Word> command_words(std::string_view text) {
  std::vector<Word> words;
  for (CommandLineWord& w : command_line_words(text)) {
    words.push_back(Word{w.begin, w.end, ascii_upper(w.text)});
  }
  return words;
}

}  // namespace

std::string redact_command_secrets(std::string_view text) {
  const std::vector<Word> w = command_words(text);
  if (w.empty()) return std::string(text);
  // Spans to mask, with the sigil a masked ACL rule keeps.
  std::vector<std::pair<std::size_t, std::string>> masked;
  auto mask = [&](std::size_t index, std::string keep = {}) {
    if (index < w.size()) masked.emplace_back(index, std::move(keep));
  };
  const std::string& cmd = w[0].text;
  if (cmd == "AUTH" && w.size() >= 2) {
    mask(w.size() - 1);
  } else if (cmd == "HELLO" || cmd == "MIGRATE") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i].text == "AUTH") mask(i + (cmd == "HELLO" ? 2 : 1));
      if (cmd == "MIGRATE" && w[i].text == "AUTH2") mask(i + 2);
    }
  } else if (cmd == "CONFIG" && w.size() >= 2 && w[1].text == "SET") {
    for (std::size_t i = 2; i + 1 < w.size(); i += 2) {
      const std::string& name = w[i].text;
      if (name == "REQUIREPASS" || name == "MASTERAUTH" || name == "TLS-KEY-FILE-PASS" ||
          name == "TLS-CLIENT-KEY-FILE-PASS") {
        mask(i + 1);
      }
    }
  } else if (cmd == "ACL" && w.size() >= 3 && w[1].text == "SETUSER") {
    for (std::size_t i = 3; i < w.size(); ++i) {
      const char first = w[i].text.empty() ? '\0' : w[i].text[0];
      if (first == '>' || first == '<' || first == '#' || first == '!') mask(i, std::string(1, first));
    }
  }
  if (masked.empty()) return std::string(text);
  std::sort(masked.begin(), masked.end());
  std::string out;
  std::size_t from = 0;
  for (const auto& [index, keep] : masked) {
    if (w[index].begin < from) continue;
    out.append(text.substr(from, w[index].begin - from));
    out += keep;
    out += kRedactedSecret;
    from = w[index].end;
  }
  out.append(text.substr(from));
  return out;
}

namespace {

void replace_all_literal(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  std::string out;
  std::size_t from = 0;
  for (std::size_t hit = text.find(needle); hit != std::string::npos; hit = text.find(needle, from)) {
    out.append(text, from, hit - from);
    out.append(kRedactedText);
    from = hit + needle.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

bool word_code_point_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  std::size_t len = 1;
  auto cp = utf8_code_point_at(text, start, len);
  if (!cp || start + len != pos) return false;
  return *cp == '_' || is_alphanumeric_code_point(*cp);
}

bool word_code_point_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  std::size_t len = 1;
  auto cp = utf8_code_point_at(text, pos, len);
  return cp && (*cp == '_' || is_alphanumeric_code_point(*cp));
}

void replace_words(std::string& text, std::string_view word) {
  if (word.empty()) return;
  std::string out;
  std::size_t from = 0;
  std::size_t search = 0;
  bool changed = false;
  for (std::size_t hit = text.find(word, search); hit != std::string::npos; hit = text.find(word, search)) {
    search = hit + word.size();
    if (word_code_point_before(text, hit) || word_code_point_at(text, hit + word.size())) continue;
    out.append(text, from, hit - from);
    out.append(kRedactedText);
    from = hit + word.size();
    changed = true;
  }
  if (!changed) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

const std::vector<std::unique_ptr<RE2>>& tool_text_patterns() {
  static const std::vector<std::unique_ptr<RE2>> patterns = [] {
    static constexpr const char* kPatterns[] = {
        R"re([A-Za-z][A-Za-z0-9+.\-]*://[^\s'\x22]+)re",
        R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-\[\]:]+)re",
        R"re((?:^|[\s'\x22(=])(?:/[^\s'\x22/:]+){2,}/?)re",
        R"re([A-Za-z]:\\[^\s'\x22]+)re",
        R"re(\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b)re",
        R"re(\[[0-9A-Fa-f:]{2,}\](?::\d+)?)re",
    };
    std::vector<std::unique_ptr<RE2>> out;
    RE2::Options options;
    options.set_log_errors(false);
    for (const char* p : kPatterns) {
      auto re = std::make_unique<RE2>(p, options);
      if (re->ok()) out.push_back(std::move(re));
    }
    return out;
  }();
  return patterns;
}

void replace_matches(std::string& text, const RE2& re) {
  // The replacement is literal: RE2's rewrite string would read backslashes.
  std::string out;
  re2::StringPiece input(text);
  re2::StringPiece match;
  std::size_t from = 0;
  std::size_t pos = 0;
  bool changed = false;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    auto start = static_cast<std::size_t>(match.data() - text.data());
    out.append(text, from, start - from);
    out.append(kRedactedText);
    from = start + match.size();
    pos = match.empty() ? from + 1 : from;
    changed = true;
  }
  if (!changed) return;
  if (from < text.size()) out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::vector<std::string> prepare_redaction_list(std::vector<std::string> items) {
  std::vector<std::string> kept;
  for (auto& item : items) {
    std::string_view t = item;
    while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
    if (t.size() >= 2) kept.push_back(std::move(item));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  for (auto& item : kept) {
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

std::string redact_tool_text(const ToolTextRedaction& set, std::string_view text) {
  std::string out(text);
  for (const auto& literal : set.literals) replace_all_literal(out, literal);
  for (const auto& word : set.words) replace_words(out, word);
  if (set.port) {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 port_re(R"re((?i)(?:\bport\b\s*[=:]?\s*|:))re" + std::to_string(*set.port) + R"re(\b)re", options);
    if (port_re.ok()) replace_matches(out, port_re);
  }
  for (const auto& re : tool_text_patterns()) replace_matches(out, *re);
  return out;
}

}  // namespace qv
