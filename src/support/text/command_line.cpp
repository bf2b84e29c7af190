#include "support/text/command_line.hpp"

#include "support/text/unicode.hpp"

namespace qv {

std::vector<CommandLineWord> command_line_words(std::string_view line) {
  std::vector<CommandLineWord> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::size_t ws = white_space_at(line, i); ws > 0) {
      i += ws;
      continue;
    }
    CommandLineWord w;
    w.begin = i;
    char quote = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
        else w.text += c;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
        ++i;
        continue;
      }
      if (white_space_at(line, i) > 0) break;
      w.text += c;
      ++i;
    }
    w.end = i;
    if (!w.text.empty()) words.push_back(std::move(w));
  }
  return words;
}

}  // namespace qv
