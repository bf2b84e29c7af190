#pragma once
// The words of a console command line: White_Space separates words outside quotes; a quote of
// either kind groups everything up to the same quote, without escapes, and is not part of the
// word; a word left empty (a lone "") is no word. Pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct CommandLineWord {
  std::size_t begin = 0;  // the word's span in the line, its quotes included
  std::size_t end = 0;
  std::string text;  // unquoted
};

std::vector<CommandLineWord> command_line_words(std::string_view line);

}  // namespace qv
