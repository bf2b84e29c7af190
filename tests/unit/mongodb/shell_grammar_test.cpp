// The shell grammar: which texts match, the tree shape the statement parser relies on, and the
// syntax-error report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/database/mongodb/command/shell_grammar.hpp"

namespace qv::mongo {
namespace {

bool matches(const std::string& text) {
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  return parse_query_text(text, nodes, error);
}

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
  if (children.empty()) {
    return out + "'" + std::string(node.text()) + "'";
  }
  out += "(";
  for (std::size_t i = 0; i < children.size(); ++i) {
    out += (i ? " " : "") + shape(children[i]);
  }
  return out + ")";
}

std::string tree_of(const std::string& text) {
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  if (!parse_query_text(text, nodes, error)) {
    return "fails: " + syntax_error_message(error);
  }
  const ParseTree tree(text, std::move(nodes));
  return shape(tree.root());
}

TEST(ShellGrammar, AcceptsAndRefusesStatements) {
  struct Case {
    const char* text;
    bool ok;
  };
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
    EXPECT_EQ(matches(c.text), c.ok) << c.text;
  }
}

TEST(ShellGrammar, TreeShapes) {
  struct Case {
    const char* text;
    const char* tree;
  };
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
  at_break.position = 3;
  locate_syntax_error("a\rb\r\nc", at_break);
  EXPECT_EQ(at_break.line, 1u);
  EXPECT_EQ(at_break.column, 4u);
  EXPECT_EQ(at_break.line_text, "a\u240Db\u240D\u240A");
  ShellSyntaxError after_cr;
  after_cr.position = 2;
  locate_syntax_error("a\rb\r\nc", after_cr);
  EXPECT_EQ(after_cr.column, 3u);
  EXPECT_EQ(after_cr.line_text, "ab");
}

TEST(ShellGrammar, DeepNestingIsAnOrdinarySyntaxError) {
  for (const std::size_t depth : {kMaxValueDepth + 1, std::size_t{100000}}) {
    const std::string text =
        "db.c.find(" + std::string(depth, '[') + std::string(depth, ']') + ")";
    const ShellSyntaxError error = failure(text);
    EXPECT_EQ(syntax_error_message(error), "expected value") << depth;
  }
  const std::string ok = "db.c.find(" + std::string(kMaxValueDepth - 1, '[') +
                         std::string(kMaxValueDepth - 1, ']') + ")";
  EXPECT_TRUE(matches(ok));
}

}  // namespace
}  // namespace qv::mongo
