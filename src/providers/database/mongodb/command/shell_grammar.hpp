#pragma once
// The grammar of MongoDB shell statements: a hand-written parsing-expression parser with ordered
// choices, lookaheads, implicit skipping of white space and comments, and the furthest-failure
// bookkeeping that names the rules expected where a statement stops matching.
//
// The rule names and their numbers are visible: they appear in syntax errors, where the expected
// rules are listed by number. The parse tree borrows the text it was parsed from.
//
// Pure and thread-safe: nothing is shared between calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::mongo {

enum class ShellRule : std::uint8_t {
  EOI,
  query,
  show_cmd,
  show_target,
  db_cmd,
  bracket_coll,
  dotted,
  collection,
  method_call,
  args,
  value,
  call,
  new_kw,
  object,
  pair,
  key,
  array,
  string,
  dq_inner,
  sq_inner,
  escape,
  regex,
  regex_body,
  regex_flags,
  number,
  boolean,
  null,
  bare_ident,
  ident,
  ident_char,
  WHITESPACE,
  COMMENT,
};

std::string_view shell_rule_name(ShellRule rule);

// Values nested deeper than this (objects, arrays, call arguments) do not match, so a statement
// nested too deeply fails as an ordinary syntax error rather than exhausting the stack.
inline constexpr std::size_t kMaxValueDepth = 256;

// One node of the parse tree. The nodes of a tree are stored in pre-order; a node's descendants
// are the nodes after it up to `subtree_end`.
struct ParseNode {
  ShellRule rule;
  std::uint32_t start;
  std::uint32_t end;
  std::uint32_t subtree_end;
};

class ParseTree;

// A borrowed handle on one node of a ParseTree.
class NodeRef {
 public:
  NodeRef(const ParseTree& tree, std::uint32_t index) : tree_(&tree), index_(index) {}
  ShellRule rule() const;
  std::string_view text() const;
  std::size_t start() const;
  std::size_t end() const;
  // The child nodes in input order.
  std::vector<NodeRef> children() const;
  std::size_t child_count() const;
  std::optional<NodeRef> first_child() const;
  // The next child of `parent` after this one.
  std::optional<NodeRef> next_sibling(const NodeRef& parent) const;
  // Calls f(NodeRef) for each child in input order, without building a list.
  template <class F>
  void for_each_child(F&& f) const;

 private:
  const ParseTree* tree_;
  std::uint32_t index_;
};

class ParseTree {
 public:
  ParseTree(std::string_view text, std::vector<ParseNode> nodes)
      : text_(text), owned_(std::move(nodes)), nodes_(owned_) {}
  // A tree over nodes held elsewhere, which must outlive it and stay in place.
  ParseTree(std::string_view text, std::span<const ParseNode> nodes) : text_(text), nodes_(nodes) {}
  ParseTree(const ParseTree&) = delete;
  ParseTree& operator=(const ParseTree&) = delete;

  // The node of rule `query`.
  NodeRef root() const { return NodeRef(*this, 0); }
  std::string_view text() const { return text_; }
  std::span<const ParseNode> nodes() const { return nodes_; }

 private:
  std::string_view text_;
  std::vector<ParseNode> owned_;
  std::span<const ParseNode> nodes_;
};

template <class F>
void NodeRef::for_each_child(F&& f) const {
  const std::span<const ParseNode> nodes = tree_->nodes();
  for (std::uint32_t i = index_ + 1; i < nodes[index_].subtree_end; i = nodes[i].subtree_end) {
    f(NodeRef(*tree_, i));
  }
}

// Where and why a text stopped matching.
struct ShellSyntaxError {
  std::size_t position = 0;             // byte offset into the parsed text
  std::vector<ShellRule> expected;      // sorted by rule number, no duplicates
  std::vector<ShellRule> unexpected;    // sorted by rule number, no duplicates
  std::size_t line = 1;
  std::size_t column = 1;               // counted in code points
  std::string line_text;                // the line shown under the location
};

// Takes the items of a method call's array argument out of the tree while the text is read, so
// that a long array (insertMany's documents) never sits in the tree whole. Each item taken leaves
// its `value` node in the tree without children, in its place; a `value` node has children
// otherwise. Items are offered in input order, each once it has matched for good.
class ArrayItemSink {
 public:
  virtual ~ArrayItemSink() = default;
  // Whether the items of the array written as the first argument of a method call named `method`
  // are offered.
  virtual bool wants(std::string_view method) const = 0;
  // One item (a `value` node with its subtree, valid during the call): true when taken; false
  // refuses it, and the text is then read again without the sink.
  virtual bool take(NodeRef item) = 0;
  // Forgets every item taken: the tree that held their places was given up.
  virtual void clear() = 0;
};

// The whole text against the rule `query`; false with `error` filled when it does not match.
// With a sink, a matched tree holds markers in place of the items the sink holds, and a text that
// does not match leaves it holding none; the match and the error are the same as without.
bool parse_query_text(std::string_view text, std::vector<ParseNode>& nodes,
                      ShellSyntaxError& error, ArrayItemSink* sink = nullptr);

// Fills the line, column and shown line of an error from its position in `text`.
void locate_syntax_error(std::string_view text, ShellSyntaxError& error);

// "expected ...", "unexpected ...", both, or "unknown parsing error".
std::string syntax_error_message(const ShellSyntaxError& error);
// The spaces (tabs kept) up to the column, then "^---".
std::string syntax_error_underline(const ShellSyntaxError& error);
// The six-line report: location, the line with its number, the underline, the message.
std::string syntax_error_text(const ShellSyntaxError& error);

}  // namespace qv::mongo
