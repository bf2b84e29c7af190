// Feeds arbitrary text to the MongoDB shell grammar and statement parser, and arbitrary
// collection names to the statement builders. The first byte picks the entry. Traps on a broken
// invariant: any failure other than QUERY_001, a syntax error that does not locate itself inside
// the text, or a builder text that does not read back as its own collection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/shell_builders.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "providers/database/mongodb/command/shell_grammar.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Takes every item of insertMany's arrays, refusing one whose text holds a "$".
class CountingSink final : public qv::mongo::ArrayItemSink {
 public:
  bool wants(std::string_view method) const override { return method == "insertMany"; }
  bool take(qv::mongo::NodeRef item) override {
    check(item.rule() == qv::mongo::ShellRule::value && item.first_child().has_value());
    if (item.text().find('$') != std::string_view::npos) return false;
    ++taken;
    return true;
  }
  void clear() override { taken = 0; }
  std::size_t taken = 0;
};

void parse_statement(std::string_view text) {
  std::vector<qv::mongo::ParseNode> nodes;
  qv::mongo::ShellSyntaxError error;
  const bool ok = qv::mongo::parse_query_text(text, nodes, error);
  if (!ok) {
    check(error.position <= text.size());
    const std::string report = qv::mongo::syntax_error_text(error);
    check(!report.empty());
  } else {
    check(!nodes.empty() && nodes[0].end == text.size());
    for (const qv::mongo::ParseNode& node : nodes) {
      check(node.start <= node.end && node.end <= text.size());
    }
  }
  // With a sink: the same match and error, and one marker left per item taken.
  CountingSink sink;
  std::vector<qv::mongo::ParseNode> marked;
  qv::mongo::ShellSyntaxError marked_error;
  check(qv::mongo::parse_query_text(text, marked, marked_error, &sink) == ok);
  if (!ok) {
    check(sink.taken == 0 && marked_error.position == error.position &&
          marked_error.expected == error.expected);
  } else {
    std::size_t markers = 0;
    for (std::size_t i = 0; i < marked.size(); ++i) {
      if (marked[i].rule == qv::mongo::ShellRule::value && marked[i].subtree_end == i + 1) ++markers;
    }
    check(markers == sink.taken && marked.size() + sink.taken <= nodes.size() + markers);
  }
  try {
    (void)qv::mongo::parse_shell_command(text);
  } catch (const qv::AppError& e) {
    check(e.code() == "QUERY_001");
  }
}

void round_trip(std::string_view name) {
  if (!qv::is_valid_utf8(name)) return;
  const std::string text = qv::mongo::export_find_statement(name, std::nullopt, {});
  const qv::mongo::MongoShellCommand command = qv::mongo::parse_shell_command(text);
  check(std::holds_alternative<qv::mongo::FindCommand>(command));
  check(std::get<qv::mongo::FindCommand>(command).collection == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 6 == 5) {
    round_trip(text);
  } else {
    parse_statement(text);
  }
  return 0;
}
