#pragma once
// Number tokens of JSON texts as they are written: the JSON number grammar whatever a number's
// size, and a filter that rewrites the tokens a parser would refuse or read other than written.
// Pure functions; a filter is used by one thread.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace qv {

// A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, whatever its size.
bool json_number_shaped(std::string_view s);

// Rewrites the number tokens of a JSON text that the parser would refuse or read other than they
// are written: one beyond the range of a double (1e400) becomes 0.0, and -0 becomes -0.0. Strings
// pass unchanged. Fed chunk by chunk; rewritten() names each rewritten token by its place among
// the text's numbers (0 for the first), with its text as written.
class JsonNumberFilter {
 public:
  void feed(std::string_view in, std::string& out);
  void finish(std::string& out);
  const std::map<std::size_t, std::string>& rewritten() const { return rewritten_; }

 private:
  enum class State { Outside, String, Escape, Number, LongNumber };
  void end_number(std::string& out);
  State state_ = State::Outside;
  std::string token_;
  std::size_t numbers_ = 0;
  std::map<std::size_t, std::string> rewritten_;
};

}  // namespace qv
