// The shell grammar: which texts match, the tree shape the statement parser relies on, and the
// syntax-error report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/database/mongodb/command/shell_grammar.hpp"

namespace qv::mongo {
namespace {

// Only tells whether the text matches; the nodes and the error are thrown away.
bool matches(const std::string& text) {
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  return parse_query_text(text, nodes, error);
}

// Returns the error of a text that must not match. If it does match, the expectation records that
// and the caller still gets an error object, so its own checks may fail as well.
ShellSyntaxError failure(const std::string& text) {
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  EXPECT_FALSE(parse_query_text(text, nodes, error)) << text;
  return error;
}

// The tree as "rule(child child)" with leaf texts, e.g. dotted(collection'users' method_call(...)).
std::string shape(NodeRef node) {
  std::string out(shell_rule_name(node.rule()));
  const auto children = node.children();
  // A node without children prints its text, which may be empty: the end of the input shows as
  // EOI'' and a regex without flags as regex_flags''.
  if (children.empty()) {
    return out + "'" + std::string(node.text()) + "'";
  }
  out += "(";
  for (std::size_t i = 0; i < children.size(); ++i) {
    // Children are joined in source order with single spaces, so a change in order or nesting
    // changes the string.
    out += (i ? " " : "") + shape(children[i]);
  }
  return out + ")";
}

std::string tree_of(const std::string& text) {
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  if (!parse_query_text(text, nodes, error)) {
    // A text that fails to match comes back as a readable string, so the row shows the syntax
    // error and no tree is built from the nodes of a failed parse.
    return "fails: " + syntax_error_message(error);
  }
  // The nodes are moved into the tree and must not be used afterwards. shape returns a string of
  // its own, so nothing refers to the tree once this function ends.
  const ParseTree tree(text, std::move(nodes));
  return shape(tree.root());
}

TEST(ShellGrammar, AcceptsAndRefusesStatements) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Some rows go against intuition. Keywords are case-sensitive, yet the space in "show dbs" may
  // be missing. A lone or trailing comma is accepted in arrays and objects, while an argument list
  // takes only the trailing one. Numbers may have leading zeros, but need digits on both sides of
  // the point and no plus sign. Names that merely begin with a keyword, such as nullable or true5,
  // are identifiers. Strings may span lines, and a comment that is never closed makes the text
  // fail.
  const Case cases[] = {
      {"show dbs", true},
      {"show databases", true},
      {"show collections", true},
      {"SHOW DBS", false},
      {"showdbs", true},
      {"show dbsx", false},
      {"show dbs;", true},
      {"show dbs ; ;", true},
      {"show dbs ; /* c */ ;", true},
      {"show dbs x", false},
      {"// first\nshow dbs /* end */", true},
      {"  \t\r\n show dbs \n", true},
      {"db.users.find()", true},
      {"db . users . find ( )", true},
      {"db.users .find()", true},
      {"db.sys tem.find()", false},
      {"db.system.users.find({})", true},
      {"db.a.b.c.count()", true},
      {"db.getCollection('x').find()", true},
      {"db['audit log'].find()", true},
      {"db[\"audit log\"].find()", true},
      {"db['x']", false},
      {"db.123abc.find()", false},
      {"db.my-coll.find()", false},
      {"db.users.find", false},
      {"db.users.find(,)", false},
      {"db.users.find({},)", true},
      {"db.c.find([])", true},
      {"db.c.find([,])", true},
      {"db.c.find([1,])", true},
      {"db.c.find({,})", true},
      {"db.c.find({a: 1,})", true},
      {"db.c.find({1: 2})", false},
      {"db.c.find({a.b: 1})", false},
      {"db.c.find({'a.b': 1})", true},
      {"db.c.find({$gt: 5})", true},
      {"db.c.find(0, -12, 3.25, 1e3, 1E-3, 2.5e+10, 007, -0)", true},
      {"db.c.find(+1)", false},
      {"db.c.find(.5)", false},
      {"db.c.find(5.)", false},
      {"db.c.find(-)", false},
      {"db.c.find(--1)", false},
      {"db.c.find(/ab+c/i)", true},
      {"db.c.find(/a\\/b/g)", true},
      {"db.c.find(/*/)", true},        // a regex whose body is "*": no "*/" follows
      {"db.c.find(/*/, 1) /* x */", false},
      {"db.c.find('it\\'s')", true},
      {"db.c.find('it''s')", false},
      {"db.c.find('abc\\')", false},
      {"db.c.find('two\nlines')", true},
      {"db.c.find(new Date(), Date(), ISODate('2024-01-01'))", true},
      {"db.c.find(Infinity, NaN, MinKey, undefined)", true},
      {"db.c.find(-Infinity)", false},
      {"db.c.find(new(1))", false},
      {"db.c.find(true(), nullable, trueValue, true5)", true},
      {"db.users.find({}) // note", true},
      {"db.users.find({} /* inline */)", true},
      {"db.c.find({a: 1}) /* never closed", false},
      {"db.c.find(/* c */{a: 1})", true},
      {"db.c.find({$or: [{a: 1},], })", true},
      {"db.runCommand({ping: 1})", true},
      {"", false},
  };
  for (const Case& c : cases) {
    // Only match or no match is compared here; the trees and the reports have tests of their own.
    EXPECT_EQ(matches(c.text), c.ok) << c.text;
  }
}

// These shapes are a contract: the statement parser walks the tree by rule and position, so
// changing one of them means changing that code too.
TEST(ShellGrammar, TreeShapes) {
  struct Case {
    const char* text;
    const char* tree;
  };
  // In "db.system.profile.find()" the last name before the parentheses is the method, and all
  // names before it form one collection node. getCollection('x') is an ordinary method_call with
  // no collection node, while db['a b'] gives bracket_coll. Empty parentheses leave no args node
  // at all. Strings and regexes keep their escapes as written, so "k\"" still contains its
  // backslash.
  const Case cases[] = {
      {"show dbs", "query(show_cmd(show_target'dbs') EOI'')"},
      {"db.users.find()", "query(db_cmd(dotted(collection'users' method_call(ident'find'))) EOI'')"},
      {"db.system.profile.find()",
       "query(db_cmd(dotted(collection'system.profile' method_call(ident'find'))) EOI'')"},
      {"db.users.find().limit(5)",
       "query(db_cmd(dotted(collection'users' method_call(ident'find') method_call(ident'limit' "
       "args(value(number'5'))))) EOI'')"},
      {"db.getCollectionNames()",
       "query(db_cmd(dotted(method_call(ident'getCollectionNames'))) EOI'')"},
      {"db.getCollection('x').find()",
       "query(db_cmd(dotted(method_call(ident'getCollection' args(value(string(sq_inner'x')))) "
       "method_call(ident'find'))) EOI'')"},
      {"db['a b'].drop()",
       "query(db_cmd(bracket_coll(string(sq_inner'a b') method_call(ident'drop'))) EOI'')"},
      {"db.c.f({\"k\\\"\": [new Date(1), /x\\/y/gi, true, null, nullable]})",
       "query(db_cmd(dotted(collection'c' method_call(ident'f' args(value(object(pair(key(string("
       "dq_inner'k\\\"')) value(array(value(call(new_kw'new' ident'Date' args(value(number'1')))) "
       "value(regex(regex_body'x\\/y' regex_flags'gi')) value(boolean'true') value(null'null') "
       "value(bare_ident'nullable')))))))))) EOI'')"},
      {"db.c.f(/a/)", "query(db_cmd(dotted(collection'c' method_call(ident'f' "
                      "args(value(regex(regex_body'a' regex_flags'')))))) EOI'')"},
  };
  for (const Case& c : cases) {
    // A text that fails to parse shows up here as "fails: " and the reason, in place of a tree.
    EXPECT_EQ(tree_of(c.text), c.tree) << c.text;
  }
}

TEST(ShellGrammar, SyntaxErrorReport) {
  struct Case {
    std::string text;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"db.users.find(",
       " --> 1:15\n  |\n1 | db.users.find(\n  |               ^---\n  |\n  = expected value"},
      {"show dbs x", " --> 1:10\n  |\n1 | show dbs x\n  |          ^---\n  |\n  = expected EOI"},
      {"foo", " --> 1:1\n  |\n1 | foo\n  | ^---\n  |\n  = expected query"},
      // After a key the ':' is a plain text, so the one string attempt at the key stays the
      // furthest named failure.
      {"db.c.find({a 1})",
       " --> 1:12\n  |\n1 | db.c.find({a 1})\n  |            ^---\n  |\n  = expected string"},
      {"db.c.find({a: 1}) x", " --> 1:19\n  |\n1 | db.c.find({a: 1}) x\n  |                   "
                              "^---\n  |\n  = expected EOI"},
      {"db.c", " --> 1:4\n  |\n1 | db.c\n  |    ^---\n  |\n  = expected method_call"},
      {"\tdb.c.find('é', ?)",
       " --> 1:17\n  |\n1 | \tdb.c.find('é', ?)\n  | \t               ^---\n  |\n  = expected value"},
      {"\n", " --> 2:1\n  |\n2 | \n  | ^---\n  |\n  = expected show_cmd or db_cmd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syntax_error_text(failure(c.text)), c.report) << c.text;
  }
}

TEST(ShellGrammar, ErrorLocationCountsLinesAndCodePoints) {
  std::string text;
  for (int i = 0; i < 11; ++i) {
    text += "// line\n";
  }
  text += "db?";
  const ShellSyntaxError error = failure(text);
  EXPECT_EQ(error.line, 12u);
  EXPECT_EQ(error.column, 3u);
  EXPECT_EQ(syntax_error_text(error),
            "  --> 12:3\n   |\n12 | db?\n   |   ^---\n   |\n   = expected bracket_coll or dotted");

  // A CR LF pair is one line break; the shown line loses its CR.
  const ShellSyntaxError crlf = failure("show dbs\r\nx");
  EXPECT_EQ(crlf.line, 2u);
  EXPECT_EQ(crlf.column, 1u);
  EXPECT_EQ(crlf.line_text, "x");

  // An error at a line break shows the line's breaks as visible symbols (the grammar skips
  // every break before a rule starts, so only a located position reaches this).
  ShellSyntaxError at_break;
  // In "a\rb\r\nc" the offsets are a 0, CR 1, b 2, CR 3, LF 4 and c 5, so 3 is the CR of the
  // line's ending.
  at_break.position = 3;
  locate_syntax_error("a\rb\r\nc", at_break);
  EXPECT_EQ(at_break.line, 1u);
  EXPECT_EQ(at_break.column, 4u);
  // With the error on a break, both CRs and the LF are shown as symbols; dropping them would leave
  // the caret with no character to point at.
  EXPECT_EQ(at_break.line_text, "a\u240Db\u240D\u240A");
  ShellSyntaxError after_cr;
  // Offset 2 is the "b", an ordinary character, so the same line is now shown without its breaks.
  // The column still counts the CR before it and is 3, although the shown text is just "ab".
  after_cr.position = 2;
  locate_syntax_error("a\rb\r\nc", after_cr);
  EXPECT_EQ(after_cr.column, 3u);
  EXPECT_EQ(after_cr.line_text, "ab");
}

// Takes the items of insertMany's arrays as their shapes; refuses the item offered `refuse`-th
// (from 0) when given.
class RecordingSink final : public ArrayItemSink {
 public:
  // Without an argument the sink takes every item it is offered.
  explicit RecordingSink(std::optional<std::size_t> refuse = std::nullopt) : refuse_(refuse) {}
  // Selects by method name alone, so the items of an array given to find or insertOne are never
  // offered for taking.
  bool wants(std::string_view method) const override { return method == "insertMany"; }
  bool take(NodeRef item) override {
    // The counter moves only when a refusal was asked for, and it goes on counting after it. With
    // refuse 1, the first item compares 0 and is taken, the second compares 1 and is refused, and
    // no later item can match again.
    if (refuse_ && offered_++ == *refuse_) {
      return false;
    }
    // The shape is turned into a string at once, so the sink keeps nothing that depends on the
    // node after the call.
    taken.push_back(shape(item));
    return true;
  }
  // Drops what was taken and counts the call, so that a test can tell one restart from several.
  // The count of offered items is left alone, which keeps a refusal from happening a second time.
  void clear() override {
    taken.clear();
    ++clears;
  }

  std::vector<std::string> taken;
  int clears = 0;

 private:
  std::optional<std::size_t> refuse_;
  std::size_t offered_ = 0;
};

// The shape of a tree with markers, each marker replaced by the next item the sink took.
std::string filled_shape(NodeRef node, const std::vector<std::string>& taken, std::size_t& next) {
  const auto children = node.children();
  // A value node without children is the marker left for a taken item. An ordinary value has a
  // child, as in value(number'5'), so the two can't be confused.
  if (node.rule() == ShellRule::value && children.empty()) {
    // The walk goes depth first and left to right, the order in which items were taken, so the
    // next unused one belongs here. If the sink holds too few, the text "<missing item>" makes the
    // comparison fail without reading past the end.
    return next < taken.size() ? taken[next++] : "<missing item>";
  }
  std::string out(shell_rule_name(node.rule()));
  if (children.empty()) {
    return out + "'" + std::string(node.text()) + "'";
  }
  out += "(";
  for (std::size_t i = 0; i < children.size(); ++i) {
    // The position is passed by reference, so items used in one child aren't used again in the
    // next.
    out += (i ? " " : "") + filled_shape(children[i], taken, next);
  }
  return out + ")";
}

// The text read with a sink: the same match, error and (markers filled in) tree as without it.
// Returns how many items the sink holds afterwards.
std::size_t check_with_sink(const std::string& text, RecordingSink& sink) {
  std::vector<ParseNode> plain_nodes;
  ShellSyntaxError plain_error;
  // The read without a sink comes first and serves as the reference for match, error and tree.
  const bool plain_ok = parse_query_text(text, plain_nodes, plain_error);
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  const bool ok = parse_query_text(text, nodes, error, &sink);
  EXPECT_EQ(ok, plain_ok) << text;
  // If just one of the reads failed, the expectation above has already reported it. There are then
  // no two trees to compare, so the function returns here in either case.
  if (!ok || !plain_ok) {
    if (!ok && !plain_ok) {
      EXPECT_EQ(syntax_error_text(error), syntax_error_text(plain_error)) << text;
    }
    // After a failed parse the sink must be empty, or its owner would use items from a statement
    // that was refused.
    EXPECT_TRUE(sink.taken.empty()) << text;
    return sink.taken.size();
  }
  const ParseTree plain(text, std::move(plain_nodes));
  const ParseTree tree(text, std::move(nodes));
  std::size_t next = 0;
  // Also moves next past each item that filled a marker, so this comparison has to come before the
  // check on the next line.
  EXPECT_EQ(filled_shape(tree.root(), sink.taken, next), shape(plain.root())) << text;
  // Items left over mean that the sink took more than the tree has markers for, and the comparison
  // of shapes alone wouldn't show that.
  EXPECT_EQ(next, sink.taken.size()) << text;
  return sink.taken.size();
}

TEST(ShellGrammar, ItemSinkLeavesMatchErrorAndTreeAsTheyWere) {
  struct Case {
    const char* text;
    std::size_t taken;  // items the sink holds afterwards
  };
  // Only direct items of an array that is itself an argument of insertMany count: [[{a: 1}, {b:
  // 2}]] gives 1, and arrays inside an object, x(...) or new Array(...) give 0. The kind of item
  // doesn't matter, and neither does a missing collection, so db.insertMany([{a: 1}]) gives 1. In
  // a chain of two insertMany calls both arrays are taken, three items in all.
  const Case cases[] = {
      {"db.c.insertMany([{a: 1}, {b: [2, {c: 3}]}, {d: 'x'}])", 3},
      {"db['c'].insertMany([{a: 1}, {b: 2},]);;", 2},
      {"db.getCollection('c').insertMany([1, 'x', [2], /r/, ObjectId('a')])", 5},
      {"db.c.insertMany([])", 0},
      {"db.c.insertMany([[{a: 1}, {b: 2}]])", 1},
      {"db.c.insertMany([{a: 1}]).insertMany([{b: 2}, {c: 3}])", 3},
      {"db.c.insertMany([{a: 1}, {b: 2}], {ordered: false})", 2},
      {"db.c.find([{a: 1}, {b: 2}])", 0},
      {"db.c.insertOne([{a: 1}])", 0},
      {"db.c.insertMany({a: [{b: 1}]})", 0},
      {"db.c.insertMany(x([{a: 1}]))", 0},
      {"db.c.insertMany(new Array([{a: 1}]))", 0},
      {"db.insertMany([{a: 1}])", 1},
      // Failures after items were taken: the tree lost their places.
      {"db.c.insertMany([{a: 1}, {b: 2}, {c: 3} {d: 4}])", 0},
      {"db.c.insertMany([{a: 1}, {b: 2}, {c: 3}]", 0},
      {"db.c.insertMany([{a: 1}, {b: 2}]) x", 0},
      {"db.c.insertMany([{a: 1}, {b: 2}, {c: }])", 0},
      {"db.c.insertMany([{a: 1}]).insertMany([{b: 2}, ?])", 0},
  };
  for (const Case& c : cases) {
    // Each row needs a new sink, since the items, the number of clears and the offer count carry
    // over between reads.
    RecordingSink sink;
    EXPECT_EQ(check_with_sink(c.text, sink), c.taken) << c.text;
  }
  // Every prefix of a statement reads the same with a sink as without.
  const std::string statement =
      "db.c.insertMany([{a: 1, b: [2, {c: 'x'}]}, {d: ObjectId('64b7f0c2a1b2c3d4e5f60718')}, "
      "{e: NumberLong(7)} ,]) ;";
  // The bound includes the full length, so the last round reads the whole statement and the
  // earlier ones its prefixes. The expected counts aren't listed, because check_with_sink does the
  // comparing itself.
  for (std::size_t cut = 0; cut <= statement.size(); ++cut) {
    RecordingSink sink;
    check_with_sink(statement.substr(0, cut), sink);
  }
}

TEST(ShellGrammar, RefusedItemReadsTheTextAgainWithoutTheSink) {
  // Refuses the first, the middle and the last of three items, so zero, one or two have been taken
  // before the refusal.
  for (const std::size_t refuse : {0, 1, 2}) {
    RecordingSink sink(refuse);
    // The text still matches, but the sink ends up empty. The tree then has no markers, and
    // check_with_sink finds it equal to the plain one.
    EXPECT_EQ(check_with_sink("db.c.insertMany([{a: 1}, {b: 2}, {c: 3}])", sink), 0u) << refuse;
    // Exactly one clear shows that the text is started over once and that the second read doesn't
    // use the sink.
    EXPECT_EQ(sink.clears, 1) << refuse;
    RecordingSink failing(refuse);
    // Here the array is never closed, so the text is a syntax error besides having an item to
    // refuse. The report must still be the same as without a sink.
    EXPECT_EQ(check_with_sink("db.c.insertMany([{a: 1}, {b: 2}, {c: 3}) x", failing), 0u);
  }
}

TEST(ShellGrammar, DeepNestingIsAnOrdinarySyntaxError) {
  // Tries one level past the limit and then a far deeper text. Recursion without a bound could run
  // out of stack on the second, so both must end in a normal error.
  for (const std::size_t depth : {kMaxValueDepth + 1, std::size_t{100000}}) {
    const std::string text =
        "db.c.find(" + std::string(depth, '[') + std::string(depth, ']') + ")";
    const ShellSyntaxError error = failure(text);
    // Only the message is compared, without the position, so the same text fits both depths.
    EXPECT_EQ(syntax_error_message(error), "expected value") << depth;
  }
  // Staying below the limit must still work, which shows that the refusals above come from the
  // depth and not from the empty nested arrays.
  const std::string ok = "db.c.find(" + std::string(kMaxValueDepth - 1, '[') +
                         std::string(kMaxValueDepth - 1, ']') + ")";
  EXPECT_TRUE(matches(ok));
}

}  // namespace
}  // namespace qv::mongo
