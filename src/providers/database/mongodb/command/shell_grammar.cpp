/*
 * Parses one shell statement with a hand-written recursive-descent parser and turns a failure into
 * a located, readable report. The tree is a flat vector in pre-order: a node comes before its
 * descendants, and subtree_end gives the index just past them, which is how NodeRef moves around
 * without child pointers. parse_query_text first tries quick runs that prune choices by the next
 * character, one of them handing array items to the sink; when those give no tree, a run trying
 * the full choice collects the failures. Position, nodes, atomicity and furthest failure are
 * shared by the matching functions, so a failing one must leave position and nodes as it found
 * them.
 */
#include "providers/database/mongodb/command/shell_grammar.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace qv::mongo {

namespace {

// Indexed by the numeric value of ShellRule, so the names must stay in the enumerators' order.
constexpr std::array<std::string_view, 32> kRuleNames = {
    "EOI",        "query",       "show_cmd",   "show_target", "db_cmd",   "bracket_coll",
    "dotted",     "collection",  "method_call", "args",       "value",    "call",
    "new_kw",     "object",      "pair",       "key",         "array",    "string",
    "dq_inner",   "sq_inner",    "escape",     "regex",       "regex_body", "regex_flags",
    "number",     "boolean",     "null",       "bare_ident",  "ident",    "ident_char",
    "WHITESPACE", "COMMENT",
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) { return c == '$' || is_alpha(c) || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), A9 & C0 is 80, so the second
// byte counts as a continuation and C3 does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte length of the character at pos (a lone or cut-off byte counts as one character).
std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t want = 1;
  if (lead >= 0xF0 && lead <= 0xF7) {
    want = 4;
  } else if (lead >= 0xE0) {
    // Bytes from 0xF8 up also reach this branch; they start no UTF-8 character, so they get length
    // 1, as do stray continuation bytes, which pass every branch.
    want = lead <= 0xEF ? 3 : 1;
  } else if (lead >= 0xC0) {
    want = 2;
  }
  std::size_t length = 1;
  // Stops at the first byte that is not a continuation, so a character cut short by the end of the
  // text never reads past it: E2 82 at the end gives 2, not 3.
  while (length < want && pos + length < text.size() && is_continuation(text[pos + length])) {
    ++length;
  }
  return length;
}

// NonAtomic runs the implicit skip between the parts of a rule. CompoundAtomic turns the skip off
// but still makes nodes and records failures for inner rules. Atomic turns off all three.
enum class Atomicity : std::uint8_t { NonAtomic, CompoundAtomic, Atomic };

// Each member function named after a rule matches that rule at the current position, exactly as a
// parsing-expression engine runs the rule table: a failed rule or group restores the position and
// drops the nodes it made.
class Parser {
 public:
  // lookahead: prune the choices that cannot match; for a first run, whose failures are not
  // reported (a failed text is parsed again without it). sink: takes the items of the arrays it
  // wants out of the tree, leaving markers; only with lookahead.
  Parser(std::string_view text, bool lookahead, ArrayItemSink* sink = nullptr)
      : text_(text), lookahead_(lookahead), sink_(sink) {
    // Without a sink the tree holds about one node per two bytes of text at most; with one, the
    // items taken leave one node each.
    const std::size_t estimate = text.size() / 2 + 16;
    nodes_.reserve(sink_ == nullptr ? estimate : std::min<std::size_t>(estimate, kSinkReserve));
  }

  // Good for one run per Parser, since nothing resets the position, the nodes or the recorded
  // failures.
  bool run() { return query(); }
  std::vector<ParseNode>& nodes() { return nodes_; }
  std::size_t attempt_pos() const { return attempt_pos_; }
  std::vector<ShellRule>& attempts() { return pos_attempts_; }
  // Whether the tree lost the places of items the sink took (a backtrack over them) or the sink
  // refused one; either way the sink's items are not those of the tree.
  bool sink_abandoned() const { return abandoned_; }
  // Whether the run stopped short because the sink refused an item; its result says nothing of
  // the text.
  bool stopped() const { return stopped_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<ParseNode> nodes_;
  // The furthest position at which a rule was recorded as failing; pos_attempts_ holds the rules
  // recorded there. Backtracking leaves both alone, because they describe the error and not the
  // current match.
  std::size_t attempt_pos_ = 0;
  std::vector<ShellRule> pos_attempts_;
  Atomicity atomicity_ = Atomicity::NonAtomic;
  // How many value() calls are open. It bounds the recursion and tells offers_items whether an
  // array is a direct argument.
  std::size_t depth_ = 0;
  bool lookahead_ = false;
  ArrayItemSink* sink_ = nullptr;
  // One past the last marker left for a taken item: a tree cut below it lost that item's place.
  std::size_t taken_floor_ = 0;
  bool abandoned_ = false;
  bool stopped_ = false;

  static constexpr std::size_t kSinkReserve = std::size_t{1} << 16;

  // Drops the nodes from `size` on.
  void truncate(std::size_t size) {
    // Strictly less: with a marker at index 5 the floor is 6, so cutting back to 6 keeps the
    // marker, while cutting to 5 loses it. The first case is normal, for instance when a further
    // item is tried after a trailing comma and fails.
    if (size < taken_floor_) {
      abandoned_ = true;
      taken_floor_ = 0;
    }
    nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(size), nodes_.end());
  }

  std::size_t attempts_at(std::size_t pos) const {
    return pos == attempt_pos_ ? pos_attempts_.size() : 0;
  }

  // Furthest-failure bookkeeping for a rule that started at `pos` and failed.
  void track(ShellRule rule, std::size_t pos, std::size_t attempts_index, std::size_t before) {
    // Rules inside an atomic rule stay out of the report. The atomic rule itself is still
    // recorded, because atomic() has restored the outer mode by the time rule() calls this.
    if (atomicity_ == Atomicity::Atomic) {
      return;
    }
    // A single more specific rule recorded beneath this one says more than this one would.
    const std::size_t now = attempts_at(pos);
    if (now > before && now - before == 1) {
      return;
    }
    // Several rules failed beneath this one at the same position, so this one replaces them. For
    // "db.c.find(" the nine alternatives of value all fail at offset 10 and collapse into value;
    // args then finds exactly one new entry and leaves it, so the message reads "expected value".
    if (pos == attempt_pos_ && pos_attempts_.size() > attempts_index) {
      pos_attempts_.resize(attempts_index);
    }
    // A failure further along makes the earlier ones irrelevant; one at an earlier position falls
    // through both tests and is dropped.
    if (pos > attempt_pos_) {
      pos_attempts_.clear();
      attempt_pos_ = pos;
    }
    if (pos == attempt_pos_) {
      pos_attempts_.push_back(rule);
    }
  }

  template <class F>
  bool rule(ShellRule r, F&& body) {
    // After the sink refuses an item every rule fails at once, so the repetitions end and the run
    // unwinds without reading on.
    if (stopped_) {
      return false;
    }
    const std::size_t start = pos_;
    const std::size_t attempts_index = start == attempt_pos_ ? pos_attempts_.size() : 0;
    // Read before the body runs. atomic_rule switches the mode inside the body, so its own node is
    // still made while the rules within it make none.
    const bool makes_node = atomicity_ != Atomicity::Atomic;
    const std::size_t index = nodes_.size();
    if (makes_node) {
      // The node goes in before its children, which gives the pre-order layout. The 32-bit offsets
      // fit because parse_query_text turns away longer texts.
      nodes_.push_back(ParseNode{r, static_cast<std::uint32_t>(start), 0, 0});
    }
    const std::size_t before = attempts_at(start);
    if (body()) {
      if (makes_node) {
        // Reached by index, not by a reference kept from the push: the body may have grown the
        // vector and moved its elements.
        nodes_[index].end = static_cast<std::uint32_t>(pos_);
        nodes_[index].subtree_end = static_cast<std::uint32_t>(nodes_.size());
      }
      return true;
    }
    track(r, start, attempts_index, before);
    if (makes_node) {
      truncate(index);
    }
    pos_ = start;
    return false;
  }

  template <class F>
  bool atomic(Atomicity atomicity, F&& body) {
    const Atomicity saved = atomicity_;
    atomicity_ = atomicity;
    const bool ok = body();
    atomicity_ = saved;
    return ok;
  }

  template <class F>
  bool atomic_rule(ShellRule r, F&& body) {
    return rule(r, [&] { return atomic(Atomicity::Atomic, body); });
  }

  // The mode is switched outside rule(), so no skip runs between the parts, yet the inner rules
  // keep their nodes. Strings and regexes need both: spaces inside the quotes are content, and the
  // inner text has a node of its own.
  template <class F>
  bool compound_rule(ShellRule r, F&& body) {
    return atomic(Atomicity::CompoundAtomic, [&] { return rule(r, body); });
  }

  // The backtracking step: all of the body matches, or position and nodes return to where they
  // were. Failures recorded on the way are kept for the error report.
  template <class F>
  bool seq(F&& body) {
    const std::size_t pos = pos_;
    const std::size_t count = nodes_.size();
    if (body()) {
      return true;
    }
    pos_ = pos;
    truncate(count);
    return false;
  }

  // e* and e+ inside a normal rule: the implicit skip runs between the items.
  template <class F>
  bool star(F&& item) {
    // Skip and item share one seq, so blanks consumed before an item that fails are given back.
    // The item must consume at least one character when it matches, or the loop would not end, and
    // must restore the position itself when its first try fails.
    if (item()) {
      while (seq([&] { return skip() && item(); })) {
      }
    }
    return true;
  }

  template <class F>
  bool plus(F&& item) {
    return seq([&] {
      if (!item()) {
        return false;
      }
      while (seq([&] { return skip() && item(); })) {
      }
      return true;
    });
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  // Needs a non-empty literal, since s.front() is read. On a mismatch the position does not move,
  // so a single lit needs no seq around it.
  bool lit(std::string_view s) {
    // The first character settles most attempts without a comparison call.
    if (at_end() || peek() != s.front() || (s.size() > 1 && !text_.substr(pos_).starts_with(s))) {
      return false;
    }
    pos_ += s.size();
    return true;
  }

  // Advances by a whole character, so a multi-byte one is not split. ASCII takes the short path
  // without decoding.
  bool any() {
    if (at_end()) {
      return false;
    }
    pos_ += static_cast<unsigned char>(peek()) < 0x80 ? 1 : char_length(text_, pos_);
    return true;
  }

  bool whitespace() {
    if (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool comment() {
    if (lit("//")) {
      // The newline is left for whitespace() to take; a comment that ends with the text matches
      // too.
      while (!at_end() && peek() != '\n') {
        any();
      }
      return true;
    }
    if (text_.substr(pos_).starts_with("/*")) {
      const std::size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) {
        return false;  // left for the grammar
      }
      pos_ = close + 2;
      return true;
    }
    return false;
  }

  // The implicit skip: WHITESPACE*, then (COMMENT ~ WHITESPACE*)*. Always succeeds. A comment
  // that does not match moves nothing and makes no node, so nothing needs restoring.
  bool skip() {
    // Called unconditionally by the rules; inside an atomic or compound rule it does nothing,
    // which is what makes blanks significant there.
    if (atomicity_ != Atomicity::NonAtomic) {
      return true;
    }
    do {
      while (whitespace()) {
      }
    } while (comment());
    return true;
  }

  // --- rules -----------------------------------------------------------------------------------

  bool query() {
    // Any number of semicolons may follow the command, with blanks or comments between them, but
    // then the text must end: a second statement fails at eoi.
    return rule(ShellRule::query, [&] {
      return seq([&] {
        return skip() && (show_cmd() || db_cmd()) && skip() &&
               star([&] { return lit(";"); }) && skip() && eoi();
      });
    });
  }

  // Consumes nothing but leaves an empty node, so a parsed query has the command as its first
  // child and EOI as its last.
  bool eoi() {
    return rule(ShellRule::EOI, [&] { return at_end(); });
  }

  bool show_cmd() {
    return rule(ShellRule::show_cmd,
                [&] { return seq([&] { return lit("show") && skip() && show_target(); }); });
  }

  bool show_target() {
    return rule(ShellRule::show_target,
                [&] { return lit("dbs") || lit("databases") || lit("collections"); });
  }

  bool db_cmd() {
    return rule(ShellRule::db_cmd, [&] {
      return seq([&] { return lit("db") && skip() && (bracket_coll() || dotted()); });
    });
  }

  // Makes no node of its own, so the calls of a chain become direct children of bracket_coll or
  // dotted, in written order.
  bool method_link() {
    return seq([&] { return lit(".") && skip() && method_call(); });
  }

  // At least one method call must follow the bracket, as in db["a b"].find().
  bool bracket_coll() {
    return rule(ShellRule::bracket_coll, [&] {
      return seq([&] {
        return lit("[") && skip() && string_() && skip() && lit("]") && skip() &&
               plus([&] { return method_link(); });
      });
    });
  }

  // The collection is optional and counts only when a dot follows it. In "db.dropDatabase()"
  // collection() first reads dropDatabase, finds no dot after it, and the inner seq undoes that
  // along with its node, so method_call can read the same name.
  bool dotted() {
    return rule(ShellRule::dotted, [&] {
      return seq([&] {
        return lit(".") && skip() &&
               (seq([&] { return collection() && skip() && lit("."); }), true) && skip() &&
               method_call() && skip() && star([&] { return method_link(); });
      });
    });
  }

  bool scan_ident() {
    if (at_end() || !is_ident_start(peek())) {
      return false;
    }
    ++pos_;
    while (!at_end() && is_ident_char(peek())) {
      ++pos_;
    }
    return true;
  }

  bool collection() {
    return atomic_rule(ShellRule::collection, [&] {
      if (!scan_ident()) {
        return false;
      }
      // A further segment is kept only when another dot comes right after it. In "db.a.b.find()"
      // the name grows to "a.b"; ".find" is followed by a parenthesis and is given back, leaving
      // it to be the method.
      while (seq([&] {
        return lit(".") && scan_ident() && !at_end() && peek() == '.';
      })) {
      }
      return true;
    });
  }

  bool ident() {
    return atomic_rule(ShellRule::ident, [&] { return scan_ident(); });
  }

  // Does not restore the position on failure, so callers run it inside a seq. With empty
  // parentheses the args node is dropped, not left empty.
  bool call_tail() {
    return lit("(") && skip() && (args(), true) && skip() && lit(")");
  }

  bool method_call() {
    return rule(ShellRule::method_call,
                [&] { return seq([&] { return ident() && skip() && call_tail(); }); });
  }

  // When the comma is the last thing in the list, the repetition takes it, finds no value and
  // gives it back; the optional comma at the end then accepts it. object() and array() handle a
  // trailing comma the same way.
  bool args() {
    return rule(ShellRule::args, [&] {
      return seq([&] {
        return value() && skip() &&
               star([&] { return seq([&] { return lit(",") && skip() && value(); }); }) &&
               skip() && (lit(","), true);
      });
    });
  }

  bool value() {
    return rule(ShellRule::value, [&] {
      // Bounds the recursion, and so the stack, on deeply nested input. Too deep a value is an
      // ordinary mismatch and ends up as a syntax error. Returning before the increment keeps
      // depth_ balanced.
      if (depth_ >= kMaxValueDepth) {
        return false;
      }
      ++depth_;
      // The first match wins, so the order matters: call precedes bare_ident, which would
      // otherwise take the name and leave the parenthesis unread, and boolean and null precede it
      // so that true is not read as a plain name.
      const bool ok = lookahead_ ? value_by_first_char()
                                 : object() || array() || call() || regex() || string_() ||
                                       number() || boolean() || null() || bare_ident();
      --depth_;
      return ok;
    });
  }

  // The same choice, trying only the alternatives that can start with the next character: a value
  // always follows the implicit skip, and every alternative opens with a fixed character class.
  // The tree is the same; only the failures recorded for a syntax error differ.
  bool value_by_first_char() {
    if (at_end()) {
      return false;
    }
    const char c = peek();
    switch (c) {
      case '{': return object();
      case '[': return array();
      case '/': return regex();
      case '"':
      case '\'': return string_();
      case '-': return number();
      default:
        break;
    }
    if (is_digit(c)) {
      return number();
    }
    // These four can all begin with the same character, so they are tried in the same order as in
    // the full choice.
    if (is_ident_start(c)) {
      return call() || boolean() || null() || bare_ident();
    }
    return false;
  }

  bool call() {
    return rule(ShellRule::call, [&] {
      // The keyword is optional. In "newValue(1)" new_kw refuses because an identifier character
      // follows "new", and ident then reads the whole name.
      return seq([&] { return (new_kw(), true) && skip() && ident() && skip() && call_tail(); });
    });
  }

  bool new_kw() {
    return atomic_rule(ShellRule::new_kw, [&] {
      return seq([&] { return lit("new") && (at_end() || !is_ident_char(peek())); });
    });
  }

  bool object() {
    return rule(ShellRule::object, [&] {
      return seq([&] {
        return lit("{") && skip() && (seq([&] {
                 return pair() && skip() &&
                        star([&] { return seq([&] { return lit(",") && skip() && pair(); }); });
               }),
                                      true) &&
               skip() && (lit(","), true) && skip() && lit("}");
      });
    });
  }

  bool pair() {
    return rule(ShellRule::pair,
                [&] { return seq([&] { return key() && skip() && lit(":") && skip() && value(); }); });
  }

  bool key() {
    return rule(ShellRule::key, [&] {
      // Without a quote ahead string_() could only fail, so the quick run goes straight to ident;
      // the resulting tree is the same.
      if (lookahead_ && !at_end() && peek() != '"' && peek() != '\'') {
        return ident();
      }
      return string_() || ident();
    });
  }

  bool array() {
    return rule(ShellRule::array, [&] {
      // Must be asked before any item is matched, since it relies on the array's own node being
      // the last in the vector.
      const bool offered = offers_items();
      auto item = [&] { return offered ? offered_item() : value(); };
      return seq([&] {
        return lit("[") && skip() && (seq([&] {
                 return item() && skip() &&
                        star([&] { return seq([&] { return lit(",") && skip() && item(); }); });
               }),
                                      true) &&
               skip() && (lit(","), true) && skip() && lit("]");
      });
    });
  }

  // Whether the array being matched (its node the last one) is the first argument of a method
  // call the sink wants: the nodes before it are method_call, ident, args and value.
  bool offers_items() const {
    // Depth 1 means the array is itself an argument of a method call, not nested in another value.
    if (sink_ == nullptr || abandoned_ || depth_ != 1) {
      return false;
    }
    const std::size_t n = nodes_.size();
    if (n < 5 || nodes_[n - 1].rule != ShellRule::array || nodes_[n - 2].rule != ShellRule::value ||
        nodes_[n - 3].rule != ShellRule::args || nodes_[n - 4].rule != ShellRule::ident ||
        nodes_[n - 5].rule != ShellRule::method_call) {
      return false;
    }
    // The ident node is closed, so its end is valid here; the args, value and array nodes after it
    // are still open and have theirs at 0.
    const ParseNode& name = nodes_[n - 4];
    return sink_->wants(text_.substr(name.start, name.end - name.start));
  }

  // An item of an offered array: once matched it cannot be undone short of the whole array
  // failing, so it goes to the sink now and its value node stays as a marker.
  bool offered_item() {
    const std::size_t index = nodes_.size();
    if (!value()) {
      return false;
    }
    // Once the sink's items no longer agree with the tree, nothing more is handed over and later
    // items keep their full subtrees.
    if (abandoned_) {
      return true;
    }
    // The view lives only for this call, and the item's inner nodes are dropped right after it, so
    // the sink has to finish with the NodeRef before take returns.
    const ParseTree view(text_, std::span<const ParseNode>(nodes_));
    if (!sink_->take(NodeRef(view, static_cast<std::uint32_t>(index)))) {
      abandoned_ = true;
      stopped_ = true;
      return false;
    }
    // The marker must end at its own index plus one. With the old subtree_end, walking the array's
    // children would jump over the items stored in the freed slots.
    nodes_[index].subtree_end = static_cast<std::uint32_t>(index + 1);
    nodes_.resize(index + 1);
    taken_floor_ = index + 1;
    return true;
  }

  // escape: a backslash and any one character.
  bool scan_escape() {
    // A backslash that is the last byte of the text escapes nothing; the position then stays on
    // it.
    if (!at_end() && peek() == '\\' && pos_ + 1 < text_.size()) {
      ++pos_;
      return any();
    }
    return false;
  }

  // (escape | !(quote | BACKSLASH) ~ ANY)*
  void scan_quoted(char quote) {
    // Stops in front of the closing quote or a final lone backslash, and the caller's lit decides
    // whether the string is closed. Raw line breaks are accepted, and escapes are passed over
    // without being decoded, so the node's text still holds the backslashes.
    while (!at_end()) {
      const char c = peek();
      if (c == quote || (c == '\\' && !scan_escape())) {
        return;
      }
      // c is the character read before scan_escape moved on, so after an escape nothing further is
      // consumed in this round.
      if (c != '\\') {
        any();
      }
    }
  }

  bool string_() {
    return compound_rule(ShellRule::string, [&] {
      return seq([&] {
               return lit("\"") &&
                      atomic_rule(ShellRule::dq_inner, [&] { return scan_quoted('"'), true; }) &&
                      lit("\"");
             }) ||
             seq([&] {
               return lit("'") &&
                      atomic_rule(ShellRule::sq_inner, [&] { return scan_quoted('\''), true; }) &&
                      lit("'");
             });
    });
  }

  bool regex() {
    return compound_rule(ShellRule::regex, [&] {
      return seq([&] {
        // An escaped slash does not end the body: /a\/b/i has the body a\/b and the flags i. An
        // empty body fails, while the flags may be empty and still leave a node.
        return lit("/") && atomic_rule(ShellRule::regex_body, [&] {
                 const std::size_t start = pos_;
                 while (!at_end()) {
                   if (scan_escape()) {
                     continue;
                   }
                   if (peek() == '/' || peek() == '\\') {
                     break;
                   }
                   any();
                 }
                 return pos_ > start;
               }) && lit("/") && atomic_rule(ShellRule::regex_flags, [&] {
                 while (!at_end() && is_alpha(peek())) {
                   ++pos_;
                 }
                 return true;
               });
      });
    });
  }

  bool digits() {
    const std::size_t start = pos_;
    while (!at_end() && is_digit(peek())) {
      ++pos_;
    }
    return pos_ > start;
  }

  bool number() {
    return atomic_rule(ShellRule::number, [&] {
      return seq([&] {
        (void)lit("-");
        // Digits are required after the optional minus sign; without them the enclosing seq gives
        // the sign back.
        if (!digits()) {
          return false;
        }
        (void)seq([&] { return lit(".") && digits(); });
        (void)seq([&] {
          // The exponent is all or nothing: "1e-3" is read whole, but for "1e+" the seq returns to
          // just after the 1. The fraction works alike, so "1.x" yields 1 and leaves ".x".
          return (lit("e") || lit("E")) && ((lit("+") || lit("-")), true) && digits();
        });
        return true;
      });
    });
  }

  // The word must not run on into an identifier, so "nullable" is not null followed by stray
  // letters but is left for bare_ident.
  bool keyword(std::string_view word) {
    return seq([&] { return lit(word) && (at_end() || !is_ident_char(peek())); });
  }

  bool boolean() {
    return atomic_rule(ShellRule::boolean, [&] { return keyword("true") || keyword("false"); });
  }

  bool null() {
    return atomic_rule(ShellRule::null, [&] { return keyword("null"); });
  }

  bool bare_ident() {
    return atomic_rule(ShellRule::bare_ident, [&] { return scan_ident(); });
  }
};

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

void locate_error(std::string_view text, ShellSyntaxError& error) {
  // error.position must be set beforehand; the other location fields are derived from it. For
  // "a\nbc" and position 3, one break comes before, so the line is 2; that line starts at offset 2
  // with one character before the error, so the column is 2.
  const std::size_t pos = std::min(error.position, text.size());
  const std::string_view before = text.substr(0, pos);
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  error.column = 1 + code_points(before.substr(line_start));
  const std::size_t next_break = text.find('\n', pos);
  const std::size_t line_end = next_break == std::string_view::npos ? text.size() : next_break + 1;
  const std::string_view line = text.substr(line_start, line_end - line_start);
  // Line breaks are normally left out of the quoted line. When the error sits on one, they are
  // shown as visible symbols so that the caret has something to point at.
  const bool visualize = pos < text.size() && (text[pos] == '\n' || text[pos] == '\r');
  error.line_text.clear();
  for (const char c : line) {
    if (c == '\r' || c == '\n') {
      if (visualize) {
        error.line_text += c == '\r' ? "\u240D" : "\u240A";
      }
    } else {
      error.line_text += c;
    }
  }
}

// Gives "a", "a or b" or "a, b, or c". The list must not be empty, because the last element is
// read unconditionally; syntax_error_message checks that first.
std::string enumerate(const std::vector<ShellRule>& rules) {
  if (rules.size() == 1) {
    return std::string(shell_rule_name(rules[0]));
  }
  if (rules.size() == 2) {
    return std::string(shell_rule_name(rules[0])) + " or " + std::string(shell_rule_name(rules[1]));
  }
  std::string out;
  for (std::size_t i = 0; i + 1 < rules.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += shell_rule_name(rules[i]);
  }
  out += ", or ";
  out += shell_rule_name(rules.back());
  return out;
}

// A rule can be recorded more than once at one position. Sorting brings duplicates together for
// unique and puts the message in enumerator order.
void sort_unique(std::vector<ShellRule>& rules) {
  std::sort(rules.begin(), rules.end());
  rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
}

}  // namespace

std::string_view shell_rule_name(ShellRule rule) {
  return kRuleNames[static_cast<std::size_t>(rule)];
}

ShellRule NodeRef::rule() const { return tree_->nodes()[index_].rule; }
std::size_t NodeRef::start() const { return tree_->nodes()[index_].start; }
std::size_t NodeRef::end() const { return tree_->nodes()[index_].end; }
std::string_view NodeRef::text() const {
  const ParseNode& node = tree_->nodes()[index_];
  return tree_->text().substr(node.start, node.end - node.start);
}

std::vector<NodeRef> NodeRef::children() const {
  std::vector<NodeRef> out;
  const std::span<const ParseNode> nodes = tree_->nodes();
  // Goes from child to child by jumping to each one's subtree_end, so grandchildren are passed
  // over. A leaf's subtree_end is its own index plus one.
  for (std::uint32_t i = index_ + 1; i < nodes[index_].subtree_end; i = nodes[i].subtree_end) {
    out.emplace_back(*tree_, i);
  }
  return out;
}

std::optional<NodeRef> NodeRef::first_child() const {
  const std::span<const ParseNode> nodes = tree_->nodes();
  if (index_ + 1 < nodes[index_].subtree_end) {
    return NodeRef(*tree_, index_ + 1);
  }
  return std::nullopt;
}

// parent must be the direct parent: the last child's subtree_end equals the parent's, and that
// equality is what ends the walk.
std::optional<NodeRef> NodeRef::next_sibling(const NodeRef& parent) const {
  const std::span<const ParseNode> nodes = tree_->nodes();
  const std::uint32_t next = nodes[index_].subtree_end;
  if (next < nodes[parent.index_].subtree_end) {
    return NodeRef(*tree_, next);
  }
  return std::nullopt;
}

std::size_t NodeRef::child_count() const {
  std::size_t count = 0;
  const std::span<const ParseNode> nodes = tree_->nodes();
  for (std::uint32_t i = index_ + 1; i < nodes[index_].subtree_end; i = nodes[i].subtree_end) {
    ++count;
  }
  return count;
}

bool parse_query_text(std::string_view text, std::vector<ParseNode>& nodes,
                      ShellSyntaxError& error, ArrayItemSink* sink) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    error = ShellSyntaxError{};
    error.position = 0;
    locate_error(text.substr(0, 0), error);
    return false;
  }
  bool known_to_fail = false;  // a run with the sink failed on the text itself
  if (sink != nullptr) {
    Parser first(text, true, sink);
    const bool ok = first.run();
    if (ok && !first.sink_abandoned()) {
      nodes = std::move(first.nodes());
      return true;
    }
    // If a run fails after items were taken, the final backtrack cuts below their markers and sets
    // this flag, so a failed run leaves no items behind in the sink. A successful run can set it
    // too, and its tree is then discarded.
    if (first.sink_abandoned()) {
      sink->clear();
    }
    // A refusal by the sink says nothing about the syntax, so the text gets another quick run
    // without it. A failure of the text itself would only repeat, so that run is skipped.
    known_to_fail = !ok && !first.stopped();
  }
  if (!known_to_fail) {
    Parser first(text, true);
    if (first.run()) {
      nodes = std::move(first.nodes());
      return true;
    }
  }
  // The pruned runs record fewer failures, so the report is built from this one. nodes is assigned
  // only on success and so stays untouched when this run fails as well.
  Parser parser(text, false);
  if (parser.run()) {
    nodes = std::move(parser.nodes());
    return true;
  }
  error = ShellSyntaxError{};
  error.position = parser.attempt_pos();
  error.expected = std::move(parser.attempts());
  sort_unique(error.expected);
  locate_error(text, error);
  return false;
}

void locate_syntax_error(std::string_view text, ShellSyntaxError& error) {
  locate_error(text, error);
}

// parse_query_text fills in only the expected rules; the branches with unexpected ones serve
// errors built elsewhere.
std::string syntax_error_message(const ShellSyntaxError& error) {
  const bool has_expected = !error.expected.empty();
  const bool has_unexpected = !error.unexpected.empty();
  if (has_unexpected && has_expected) {
    return "unexpected " + enumerate(error.unexpected) + "; expected " + enumerate(error.expected);
  }
  if (has_unexpected) {
    return "unexpected " + enumerate(error.unexpected);
  }
  if (has_expected) {
    return "expected " + enumerate(error.expected);
  }
  return "unknown parsing error";
}

std::string syntax_error_underline(const ShellSyntaxError& error) {
  std::string out;
  std::size_t taken = 0;
  const std::string_view line = error.line_text;
  // Writes one filler per character before the column, stepping by whole UTF-8 characters, and
  // copies tabs so the caret lines up however wide they are shown. For the line "\tab" and column
  // 3 it writes a tab, a space and then the caret, under the b.
  for (std::size_t i = 0; i < line.size() && taken + 1 < error.column; ++taken) {
    out += line[i] == '\t' ? '\t' : ' ';
    i += char_length(line, i);
  }
  out += "^---";
  return out;
}

std::string syntax_error_text(const ShellSyntaxError& error) {
  const std::string number = std::to_string(error.line);
  const std::string s(number.size(), ' ');
  std::string out;
  out += s + "--> " + number + ":" + std::to_string(error.column) + "\n";
  out += s + " |\n";
  out += number + " | " + error.line_text + "\n";
  out += s + " | " + syntax_error_underline(error) + "\n";
  out += s + " |\n";
  out += s + " = " + syntax_error_message(error);
  return out;
}

}  // namespace qv::mongo
