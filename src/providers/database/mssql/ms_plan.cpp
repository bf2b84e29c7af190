/*
 * Turns the text of a SQL Server showplan into a tree of plan nodes by scanning for RelOp
 * elements, without an XML parser. parse_showplan() finds the first RelOp and makes it the root;
 * parse_relop() reads its start tag, finds where the element ends and calls itself for each RelOp
 * nested directly below. Elements between RelOps are skipped.
 */
#include "providers/database/mssql/ms_plan.hpp"

#include <string>

#include "support/text/unicode.hpp"

namespace qv::ms {

namespace {

constexpr std::string_view kOpen = "<RelOp";
constexpr std::string_view kClose = "</RelOp>";

bool relop_at(std::string_view s, std::size_t i) {
  // The character after the name is checked too, so a longer element name that begins with RelOp
  // doesn't match.
  if (s.compare(i, kOpen.size(), kOpen) != 0 || i + kOpen.size() >= s.size()) return false;
  char next = s[i + kOpen.size()];
  return next == '\t' || next == '\n' || next == '\r' || next == ' ' || next == '>';
}

std::size_t find_relop_start(std::string_view s, std::size_t from) {
  for (std::size_t i = s.find(kOpen, from); i != std::string_view::npos; i = s.find(kOpen, i + 1)) {
    if (relop_at(s, i)) return i;
  }
  return std::string_view::npos;
}

// The position after a start tag: its first '>' outside quotes, or the text's end.
std::size_t start_tag_end(std::string_view s, std::size_t start) {
  char quote = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    // A '>' inside an attribute value, as in Predicate="a>b", does not end the tag.
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return s.size();
}

bool self_closing(std::string_view s, std::size_t tag_end) {
  // The '>' is tested as well, because start_tag_end() also returns the text's end for a tag that
  // never closes.
  return tag_end >= 2 && tag_end <= s.size() && s[tag_end - 1] == '>' && s[tag_end - 2] == '/';
}

// The position after the element's end tag; the text's end when it never closes. An empty
// element inside does not open a level.
std::size_t find_relop_end(std::string_view s, std::size_t from) {
  // Starts at 1 for the element whose start tag the caller has already passed.
  int depth = 1;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s.compare(i, kClose.size(), kClose) == 0) {
      if (depth == 1) return i + kClose.size();
      --depth;
    } else if (relop_at(s, i)) {
      std::size_t end = start_tag_end(s, i);
      if (!self_closing(s, end)) ++depth;
      // The loop adds one, so the scan goes on right after the tag and ignores what its attributes
      // contain.
      i = end - 1;
    }
  }
  return s.size();
}

std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  std::string key = std::string(name) + "=\"";
  std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + key.size();
  std::size_t end = tag.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(begin, end - begin));
}

PlanNode parse_relop(std::string_view s, std::size_t start, std::size_t& end) {
  std::size_t tag_end = start_tag_end(s, start);
  std::string_view tag = s.substr(start, tag_end - start);
  // A tag that is not valid UTF-8 loses its attributes: the node is then labelled "Operator"
  // without metrics, but its children are still read from the full text.
  if (!is_valid_utf8(tag)) tag = {};
  PlanNode node;
  auto physical = attribute(tag, "PhysicalOp");
  auto logical = attribute(tag, "LogicalOp");
  node.label = physical ? *physical : logical ? *logical : "Operator";
  if (physical && logical) node.detail = *logical;
  if (auto rows = attribute(tag, "EstimateRows")) node.metrics.push_back({"rows", *rows});
  if (auto cost = attribute(tag, "EstimatedTotalSubtreeCost")) node.metrics.push_back({"cost", *cost});
  // An empty element has no end tag to look for; searching for one would run into the parent's
  // content.
  if (self_closing(s, tag_end)) {
    end = tag_end;
    return node;
  }
  end = find_relop_end(s, tag_end);
  for (std::size_t at = find_relop_start(s, tag_end); at != std::string_view::npos && at < end;
       at = find_relop_start(s, at)) {
    std::size_t child_end = at;
    node.children.push_back(parse_relop(s, at, child_end));
    // Jumping past the child leaves grandchildren to the recursive call: for A holding B and D,
    // with C inside B, A gets B and D and B gets C.
    at = child_end;
  }
  return node;
}

}  // namespace

std::optional<PlanNode> parse_showplan(std::string_view xml) {
  std::size_t start = find_relop_start(xml, 0);
  if (start == std::string_view::npos) return std::nullopt;
  // The end position is needed only by the recursion and is dropped here.
  std::size_t end = start;
  return parse_relop(xml, start, end);
}

}  // namespace qv::ms
