#include "providers/database/clickhouse/ch_text_rows.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>

#include "providers/database/clickhouse/ch_sql.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/json/json_text.hpp"
#include "support/sql/lexer.hpp"
#include "support/text/ascii.hpp"
#include "support/text/base64.hpp"
#include "support/text/hex.hpp"
#include "support/text/unicode.hpp"

namespace qv::ch {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The byte an escape letter stands for.
char escaped_byte(char c) {
  switch (c) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case '0': return '\0';
    case 'a': return '\a';
    case 'v': return '\v';
    case 'e': return '\x1B';
    default: return c;
  }
}

// Appends the escape at s[i] (a backslash) and moves i past it.
void append_escape(std::string_view s, std::size_t& i, std::string& out) {
  if (i + 1 >= s.size()) {
    out.push_back('\\');
    ++i;
    return;
  }
  const char c = s[i + 1];
  if (c == 'x' && i + 3 < s.size()) {
    if (std::optional<std::string> byte = hex_decode(s.substr(i + 2, 2))) {
      out += *byte;
      i += 4;
      return;
    }
  }
  out.push_back(escaped_byte(c));
  i += 2;
}

[[noreturn]] void unreadable(std::string_view what) {
  throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: " + std::string(what));
}

// A named element ("a Int8", "`a b` String") without its name.
std::string_view element_type(std::string_view arg) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    const char c = arg[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '`' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      return trim(arg.substr(i + 1));
    }
  }
  return arg;
}

}  // namespace

namespace {

// A result of `count` rows, keyed by `keys`: one page holding them all.
QueryResult one_page(const std::vector<ColumnDescriptor>& columns, std::vector<std::string> keys, std::size_t count) {
  QueryResult r;
  r.columns = columns;
  r.row_keys = std::move(keys);
  r.total_rows = r.rows_in_page = r.page_size = count;
  r.page = 0;
  return r;
}

}  // namespace

QueryResult assemble_query_result(const std::vector<ColumnDescriptor>& columns, std::vector<ResultRow> rows,
                                  std::uint64_t offset) {
  QueryResult r = one_page(columns, build_row_keys(rows, offset, columns), rows.size());
  r.rows = std::move(rows);
  return r;
}

QueryResult assemble_text_query_result(const std::vector<ColumnDescriptor>& columns, RowText rows,
                                       std::uint64_t offset) {
  QueryResult r = one_page(columns, build_text_row_keys(rows, offset, columns), rows.size());
  r.row_text = std::move(rows);
  return r;
}

std::string tsv_unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size();) {
    const std::size_t slash = field.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(field.substr(i));
      break;
    }
    out.append(field.substr(i, slash - i));
    i = slash;
    append_escape(field, i, out);
  }
  return out;
}

struct TextCellReader::Node {
  enum class Kind { Text, Int, Big, Float, Decimal, Bool, Array, Tuple, Map };
  Kind kind = Kind::Text;
  std::vector<Node> items;
};

namespace {

using Node = TextCellReader::Node;
using Kind = Node::Kind;

Node type_node(std::string_view text, std::size_t depth = 0) {
  Node node;
  text = trim(text);
  if (depth > kMaxJsonDepth) return node;
  // Wrappers that change nothing of the text.
  for (std::string_view wrapper : {"Nullable", "LowCardinality"}) {
    if (text.size() > wrapper.size() + 1 && ascii_iequals(text.substr(0, wrapper.size()), wrapper) &&
        text[wrapper.size()] == '(' && text.back() == ')') {
      return type_node(text.substr(wrapper.size() + 1, text.size() - wrapper.size() - 2), depth + 1);
    }
  }
  const std::size_t open = text.find('(');
  const std::string base = ascii_lower(trim(text.substr(0, open)));
  std::string_view args;
  if (open != std::string_view::npos && text.back() == ')') args = text.substr(open + 1, text.size() - open - 2);
  if (base == "array" && !args.empty()) {
    node.kind = Kind::Array;
    node.items.push_back(type_node(args, depth + 1));
  } else if ((base == "tuple" || base == "nested") && !args.empty()) {
    Node tuple;
    tuple.kind = Kind::Tuple;
    for (std::string_view arg : split_type_args(args)) tuple.items.push_back(type_node(element_type(arg), depth + 1));
    if (base == "tuple") return tuple;
    node.kind = Kind::Array;
    node.items.push_back(std::move(tuple));
  } else if (base == "map" && !args.empty()) {
    node.kind = Kind::Map;
    for (std::string_view arg : split_type_args(args)) node.items.push_back(type_node(arg, depth + 1));
    if (node.items.size() != 2) node = Node{};
  } else if (base == "int8" || base == "uint8" || base == "int16" || base == "uint16" || base == "int32" ||
             base == "uint32") {
    node.kind = Kind::Int;
  } else if (base == "int64" || base == "uint64" || base == "int128" || base == "uint128" || base == "int256" ||
             base == "uint256") {
    node.kind = Kind::Big;
  } else if (base == "float32" || base == "float64") {
    node.kind = Kind::Float;
  } else if (base.rfind("decimal", 0) == 0) {
    node.kind = Kind::Decimal;
  } else if (base == "bool" || base == "boolean") {
    node.kind = Kind::Bool;
  }
  return node;
}

Json integer_json(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc() && end == text.data() + text.size()) return Json(v);
  std::uint64_t u = 0;
  auto [end2, ec2] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ec2 == std::errc() && end2 == text.data() + text.size()) return Json(u);
  return Json(std::string(text));
}

Json float_json(std::string_view text) {
  if (text == "-0") return Json(-0.0);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(d)) return Json(d);
  // NaN and the infinities as the JSON formats quote them.
  if (text == "nan" || text == "-nan" || text == "+nan") return Json("nan");
  if (text == "inf" || text == "+inf") return Json("inf");
  return Json(std::string(text));
}

// A scalar of a nested value from its unquoted text, as the JSON formats write it there.
Json nested_scalar(const Node& node, std::string_view text) {
  switch (node.kind) {
    case Kind::Int: return integer_json(text);
    case Kind::Float: return float_json(text);
    case Kind::Decimal:
      if (text.find_first_of(".eE") == std::string_view::npos) return integer_json(text);
      return Json(std::string(text));
    case Kind::Bool:
      if (text == "true") return Json(true);
      if (text == "false") return Json(false);
      return Json(std::string(text));
    default: return Json(std::string(text));
  }
}

// Reads the server's quoted text form of nested values (arrays, tuples, maps).
class NestedText {
 public:
  explicit NestedText(std::string_view s) : s_(s) {}

  std::optional<Json> whole(const Node& node) {
    std::optional<Json> v = value(node, 0);
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  std::optional<std::string> quoted() {
    if (!eat('\'')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\'') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        append_escape(s_, i_, out);
      } else {
        out.push_back(c);
        ++i_;
      }
    }
    return std::nullopt;
  }

  std::optional<Json> value(const Node& node, std::size_t depth) {
    if (depth > kMaxJsonDepth || i_ >= s_.size()) return std::nullopt;
    if (s_.compare(i_, 4, "NULL") == 0) {
      i_ += 4;
      return Json(nullptr);
    }
    switch (node.kind) {
      case Kind::Array: return sequence(node, '[', ']', depth, false);
      case Kind::Tuple: return sequence(node, '(', ')', depth, true);
      case Kind::Map: {
        if (!eat('{')) return std::nullopt;
        Json out = Json::object();
        if (eat('}')) return out;
        while (true) {
          std::optional<Json> key = value(node.items[0], depth + 1);
          if (!key || !eat(':')) return std::nullopt;
          std::optional<Json> v = value(node.items[1], depth + 1);
          if (!v) return std::nullopt;
          out[key->is_string() ? key->get<std::string>() : key->dump()] = std::move(*v);
          if (eat(',')) continue;
          if (eat('}')) return out;
          return std::nullopt;
        }
      }
      default: break;
    }
    if (i_ < s_.size() && s_[i_] == '\'') {
      std::optional<std::string> text = quoted();
      if (!text) return std::nullopt;
      return Json(shown_bytes_text(*text));
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != ')' && s_[i_] != '}' && s_[i_] != ':') ++i_;
    if (i_ == start) return std::nullopt;
    return nested_scalar(node, s_.substr(start, i_ - start));
  }

  std::optional<Json> sequence(const Node& node, char open, char close, std::size_t depth, bool tuple) {
    if (!eat(open)) return std::nullopt;
    Json out = Json::array();
    if (eat(close)) return out;
    for (std::size_t k = 0;; ++k) {
      const Node* item = tuple ? (k < node.items.size() ? &node.items[k] : nullptr) : &node.items[0];
      if (item == nullptr) return std::nullopt;
      std::optional<Json> v = value(*item, depth + 1);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
      if (eat(',')) continue;
      if (eat(close)) return out;
      return std::nullopt;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

TextCellReader::TextCellReader(std::string_view type_text) : node_(std::make_unique<Node>(type_node(type_text))) {
  // The kind of a top-level cell follows the type table, as the JSON reads do.
  const ParsedChType parsed = parse_clickhouse_type(type_text);
  if (parsed.kind.variant) {
    if (node_->kind != Kind::Array && node_->kind != Kind::Tuple && node_->kind != Kind::Map) node_->kind = Kind::Text;
    return;
  }
  switch (parsed.kind.kind) {
    case PrimitiveKind::Int32: node_->kind = Kind::Int; break;
    case PrimitiveKind::Int64: node_->kind = Kind::Big; break;
    case PrimitiveKind::Float32:
    case PrimitiveKind::Float64: node_->kind = Kind::Float; break;
    case PrimitiveKind::Decimal: node_->kind = Kind::Big; break;
    case PrimitiveKind::Bool: node_->kind = Kind::Bool; break;
    default: node_->kind = Kind::Text; break;
  }
}

TextCellReader::~TextCellReader() = default;
TextCellReader::TextCellReader(TextCellReader&&) noexcept = default;
TextCellReader& TextCellReader::operator=(TextCellReader&&) noexcept = default;

Json TextCellReader::cell(std::string_view field) const {
  if (field == "\\N") return Json(nullptr);
  switch (node_->kind) {
    case Kind::Int: return integer_json(field);
    case Kind::Big: return Json(std::string(field));
    case Kind::Float: return float_json(field);
    case Kind::Bool:
      if (field == "true") return Json(true);
      if (field == "false") return Json(false);
      return Json(std::string(field));
    case Kind::Array:
    case Kind::Tuple:
    case Kind::Map: {
      // The text formats write nested values in their quoted form alone, with no second escaping.
      if (std::optional<Json> v = NestedText(field).whole(*node_)) return std::move(*v);
      return Json(shown_bytes_text(field));
    }
    case Kind::Text:
    case Kind::Decimal: break;
  }
  if (field.find('\\') == std::string_view::npos) return Json(shown_bytes_text(field));
  return Json(shown_bytes_text(tsv_unescape(field)));
}

namespace {

// Digits with an optional leading minus, written as a number prints them (no leading zero, no -0).
bool canonical_integer(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (i == s.size() || s.size() > 20 || (s[i] == '0' && s.size() > i + 1) || (i == 1 && s == "-0")) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Bytes classes of the fast paths: 1 a number's character, 2 printable ASCII but " and \.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<std::size_t>(c)] = 2;
  t['"'] = t['\\'] = 0;
  for (char c : std::string_view("0123456789-+.eE")) t[static_cast<unsigned char>(c)] |= 1;
  return t;
}();

bool all_of_class(std::string_view s, std::uint8_t bit) {
  for (unsigned char c : s) {
    if ((kByteClass[c] & bit) == 0) return false;
  }
  return true;
}

// Eight bytes at a time: whether some byte of a word is below n (n <= 128), above n (n < 128),
// or zero; exact as answers for the whole word.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
constexpr std::uint64_t byte_below(std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; }
constexpr std::uint64_t byte_above(std::uint64_t w, std::uint64_t n) { return ((w + kOnes * (127 - n)) | w) & kHighs; }
constexpr std::uint64_t zero_byte(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// Whether `bad` finds no byte of s (eight bytes or more) in any of its words, the last one
// read over the one before.
template <typename Bad>
bool no_word_has(std::string_view s, Bad bad) {
  const char* p = s.data();
  const char* const last = s.data() + s.size() - 8;
  std::uint64_t w = 0;
  for (; p < last; p += 8) {
    std::memcpy(&w, p, 8);
    if (bad(w) != 0) return false;
  }
  std::memcpy(&w, last, 8);
  return bad(w) == 0;
}

// A number's text that a JSON string holds as it is.
bool plain_number_text(std::string_view s) {
  if (s.size() < 8) return !s.empty() && all_of_class(s, 1);
  // Digits, '-' and '.' (all from '-' to '9' but '/'), the usual case, a word at a time.
  return no_word_has(s, [](std::uint64_t w) {
           return byte_below(w, '-') | byte_above(w, '9') | zero_byte(w ^ (kOnes * '/'));
         }) ||
         all_of_class(s, 1);
}

// `"text"` appended in one step.
void append_quoted(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  out.append(text.size() + 2, '"');
  std::memcpy(out.data() + at + 1, text.data(), text.size());
}

// An array of integers ("[1,-2,3]") written as the nested reader writes it: each integer bare,
// or quoted for the 64-bit and wider kinds; false, with `out` as it was, for any other text.
bool append_integer_array(std::string& out, std::string_view s, bool quoted) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  const std::size_t size = out.size();
  out.push_back('[');
  const std::size_t end = s.size() - 1;
  for (std::size_t i = 1; i < end;) {
    std::size_t j = i;
    while (j < end && s[j] != ',') ++j;
    const std::string_view item = s.substr(i, j - i);
    if (quoted ? !plain_number_text(item) : !(canonical_integer(item) && item.size() < 19)) {
      out.resize(size);
      return false;
    }
    if (i > 1) out.push_back(',');
    if (quoted) {
      append_quoted(out, item);
    } else {
      out.append(item);
    }
    // A comma must be followed by an item.
    if (j < end && j + 1 == end) {
      out.resize(size);
      return false;
    }
    i = j + 1;
  }
  out.push_back(']');
  return true;
}

}  // namespace

namespace {

// Writes the JSON text of an array or tuple of scalars straight from the server's quoted text,
// the text Json would give for NestedText's value; false (`out` then holds a part) where it
// does not read or holds a map.
class NestedWriter {
 public:
  NestedWriter(std::string_view s, std::string& out) : s_(s), out_(out) {}

  bool whole(const Node& node) { return value(node, 0) && i_ == s_.size(); }

 private:
  bool value(const Node& node, std::size_t depth) {
    if (depth > kMaxJsonDepth || i_ >= s_.size()) return false;
    if (s_[i_] == 'N' && s_.compare(i_, 4, "NULL") == 0) {
      i_ += 4;
      out_ += "null";
      return true;
    }
    if (node.kind == Kind::Array || node.kind == Kind::Tuple) {
      const bool tuple = node.kind == Kind::Tuple;
      if (s_[i_] != (tuple ? '(' : '[')) return false;
      ++i_;
      out_ += '[';
      if (i_ < s_.size() && s_[i_] == (tuple ? ')' : ']')) {
        ++i_;
        out_ += ']';
        return true;
      }
      for (std::size_t k = 0;; ++k) {
        const Node* item = tuple ? (k < node.items.size() ? &node.items[k] : nullptr) : &node.items[0];
        if (item == nullptr || !value(*item, depth + 1) || i_ >= s_.size()) return false;
        if (s_[i_] == ',') {
          ++i_;
          out_ += ',';
          continue;
        }
        if (s_[i_] != (tuple ? ')' : ']')) return false;
        ++i_;
        out_ += ']';
        return true;
      }
    }
    if (node.kind == Kind::Map) return false;
    if (s_[i_] == '\'') {
      std::string text;
      for (++i_; i_ < s_.size() && s_[i_] != '\'';) {
        if (s_[i_] == '\\') {
          append_escape(s_, i_, text);
        } else {
          text.push_back(s_[i_++]);
        }
      }
      if (i_ >= s_.size()) return false;
      ++i_;
      json::append_string(out_, shown_bytes_text(text));
      return true;
    }
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ']' && s_[i_] != ')' && s_[i_] != '}' && s_[i_] != ':') ++i_;
    if (i_ == start) return false;
    const std::string_view text = s_.substr(start, i_ - start);
    if (node.kind == Kind::Big && plain_number_text(text)) {
      append_quoted(out_, text);
    } else if (node.kind == Kind::Int && canonical_integer(text) && text.size() < 19) {
      out_.append(text);
    } else {
      json::append_value(out_, nested_scalar(node, text));
    }
    return true;
  }

  std::string_view s_;
  std::string& out_;
  std::size_t i_ = 0;
};

// A text that a JSON string holds as it is: printable ASCII but the quote and the backslash.
bool plain_ascii(std::string_view s) {
  if (s.size() < 8) return all_of_class(s, 2);
  return no_word_has(s, [](std::uint64_t w) {
    return byte_below(w, 0x20) | byte_above(w, 0x7E) | zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\'));
  });
}

// Whether a text begins as the bytes form does.
bool starts_with_form(std::string_view s) {
  return s.size() >= 7 && s[0] == 'b' && std::memcmp(s.data(), "binary:", 7) == 0;
}

}  // namespace

void TextCellReader::append_cell_text(std::string& out, std::string_view field) const {
  if (field == "\\N") {
    out += "null";
    return;
  }
  switch (node_->kind) {
    case Kind::Int:
      if (canonical_integer(field) && (field.size() < 19 || integer_json(field).is_number())) {
        out.append(field);
        return;
      }
      break;
    case Kind::Big:
      if (plain_number_text(field)) {
        append_quoted(out, field);
        return;
      }
      break;
    case Kind::Float: {
      // A whole number of at most 15 digits is exact, and the writer gives its digits and ".0".
      if (field.size() <= 15 && canonical_integer(field)) {
        out.append(field).append(".0");
        return;
      }
      double d = 0;
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), d);
      if (ec == std::errc() && end == field.data() + field.size() && std::isfinite(d) && field != "-0") {
        json::append_double(out, d);
        return;
      }
      break;
    }
    case Kind::Text:
    case Kind::Decimal:
      if (plain_ascii(field) && !starts_with_form(field)) {
        append_quoted(out, field);
        return;
      }
      if (field.find('\\') == std::string_view::npos && !starts_with_form(field) && is_valid_utf8(field)) {
        json::append_string(out, field);
        return;
      }
      break;
    case Kind::Array:
    case Kind::Tuple: {
      if (node_->kind == Kind::Array && (node_->items[0].kind == Kind::Int || node_->items[0].kind == Kind::Big) &&
          append_integer_array(out, field, node_->items[0].kind == Kind::Big)) {
        return;
      }
      const std::size_t size = out.size();
      if (NestedWriter(field, out).whole(*node_)) return;
      out.resize(size);
      break;
    }
    default: break;
  }
  json::append_value(out, cell(field));
}

std::optional<std::string> statement_format(std::string_view sql) {
  sql::LexResult lex = sql::lex_sql(sql, ParserDialect::ClickHouse);
  if (!lex.ok()) return std::nullopt;
  int depth = 0;
  for (std::size_t k = 0; k < lex.tokens.size(); ++k) {
    const sql::Token& t = lex.tokens[k];
    std::string_view w = sql::token_text(sql, t);
    if (t.kind == sql::TokenKind::LParen || (t.kind == sql::TokenKind::Punct && (w == "[" || w == "{"))) ++depth;
    if (t.kind == sql::TokenKind::RParen || (t.kind == sql::TokenKind::Punct && (w == "]" || w == "}"))) {
      if (depth > 0) --depth;
    }
    if (depth == 0 && t.kind == sql::TokenKind::Word && ascii_iequals(w, "FORMAT") && k + 1 < lex.tokens.size()) {
      const sql::Token& name = lex.tokens[k + 1];
      // The clause ends the statement (its SETTINGS aside); a column named format is followed
      // by more.
      bool last = true;
      for (std::size_t j = k + 2; j < lex.tokens.size() && last; ++j) {
        const std::string_view next = sql::token_text(sql, lex.tokens[j]);
        if (j == k + 2 && ascii_iequals(next, "SETTINGS")) break;
        last = next == ";";
      }
      if (name.kind == sql::TokenKind::Word && last) return std::string(sql::token_text(sql, name));
    }
  }
  return std::nullopt;
}

namespace {

// The most of the server's error text held back at the end of a body before it is taken for rows.
constexpr std::size_t kHeldLimit = 64 * 1024;

// Where the digits after a leading "Code: " end; npos when the line does not begin so.
std::size_t error_code_end(std::string_view line) {
  if (line.size() < 7 || line.compare(0, 6, "Code: ") != 0) return std::string_view::npos;
  std::size_t i = 6;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  return i == 6 ? std::string_view::npos : i;
}

// Whether the line opens the server's own error text: "Code: N, e.displayText() = " (up to
// 20.x) or "Code: N. " and DB::Exception (21.x on).
bool starts_error_text(std::string_view line) {
  const std::size_t i = error_code_end(line);
  if (i == std::string_view::npos) return false;
  const std::string_view rest = line.substr(i);
  if (rest.rfind(", e.displayText() = ", 0) == 0) return true;
  return rest.rfind(". ", 0) == 0 && rest.find("DB::Exception") != std::string_view::npos;
}

// Whether the text is the server's whole error text in the words of any release ("e.displayText()
// = " up to 20.x, "(version " later).
bool is_server_error_text(std::string_view line) {
  if (!starts_error_text(line)) return false;
  return line.find("e.displayText() = ") != std::string_view::npos || line.find("(version ") != std::string_view::npos;
}

// Whether the text ends as 18.x closes its error text: ", e.what() = NAME".
bool ends_with_what(std::string_view text) {
  const std::size_t what = text.rfind(", e.what() = ");
  if (what == std::string_view::npos) return false;
  const std::string_view name = text.substr(what + 13);
  return !name.empty() && name.find_first_of(" \t") == std::string_view::npos;
}

// Whether the text ends as later releases close it: "(version 24.3.1.1)", the version maybe
// followed by its build in parentheses ("(version 25.1.6.34 (official build))").
bool ends_with_version(std::string_view text) {
  const std::size_t at = text.rfind("(version ");
  if (at == std::string_view::npos || text.back() != ')') return false;
  std::string_view v = text.substr(at + 9, text.size() - at - 10);
  std::size_t i = 0;
  while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) ++i;
  if (i == 0 || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  v.remove_prefix(i);
  return v.empty() || (v.size() > 3 && v.substr(0, 2) == " (" && v.back() == ')' &&
                       v.substr(2, v.size() - 3).find_first_of("()") == std::string_view::npos);
}

// Whether the text is one whole error text as the server's release words it: up to 18.x "Code: N,
// e.displayText() = ..., e.what() = NAME"; 19.x and 20.x that head closed by "(version V)" as
// well; from 21.x "Code: N. ...DB::Exception... (version V)" (or the older head with its
// version). An unknown version {0, 0} takes every wording.
bool is_release_error_text(std::string_view text, std::pair<int, int> version) {
  text = trim(text);
  const std::size_t i = error_code_end(text);
  if (i == std::string_view::npos) return false;
  const std::string_view rest = text.substr(i);
  const bool comma = rest.rfind(", e.displayText() = ", 0) == 0;
  const bool dot = !comma && rest.rfind(". ", 0) == 0 && rest.find("DB::Exception") != std::string_view::npos;
  const int major = version.first;
  const bool known = major > 0;
  if (comma && ends_with_what(text)) return !known || major < 21;
  if (!ends_with_version(text)) return false;
  return (comma && (!known || major >= 19)) || (dot && (!known || major >= 21));
}

// The line newer servers put before (and after) their error text.
bool is_exception_marker(std::string_view line) { return line.rfind("__exception__", 0) == 0; }

// The text of an exception tag's block (what follows its opening marker): up to its closing tag,
// without the size line before that.
std::string_view tagged_text(std::string_view block, const std::string& tag) {
  const std::string close = " " + tag + "__exception__";
  if (const std::size_t end = block.find(close); end != std::string_view::npos) {
    block = block.substr(0, end);
    const std::size_t size_line = block.find_last_of('\n');
    if (size_line != std::string_view::npos) block = block.substr(0, size_line);
  }
  return block;
}

// Answers the server's error of a successful answer whose head names an exception code.
[[noreturn]] void throw_head_exception(const std::function<bool(std::string&)>& pull, const BodyErrors& errors);

// Cuts the pulled body into lines (or records) and tells the server's error text from rows where
// the answer frames one. With an exception tag only its block is the error. A server that cuts
// the transfer off after its error (24.11 on) has the lines from one that opens an error text held
// back: they hold the error when the transfer is cut after them, and are rows when the body ends.
// Before 24.11 only the text that ends the body can be the error: a line that opens one is held
// (with the lines after it that cannot be rows) until a line that may be a row shows it a row, and
// is the error when it ends the body as the release's whole error text. A line the answer's row
// shape claims is never held.
class LineFeed {
 public:
  // `record_end`: given the text from a record's start, where its terminating newline is (npos:
  // not yet in the text).
  LineFeed(const std::function<bool(std::string&)>& pull,
           std::function<std::size_t(std::string_view, std::size_t)> record_end, const BodyErrors& errors)
      : pull_(pull), record_end_(std::move(record_end)), errors_(errors), one_line_(!errors.cut_after_error) {
    if (errors_.tag) marker_ = "__exception__" + *errors_.tag;
  }

  // A line the answer's format shows to be one of its rows, which is never the server's error.
  void set_row_shape(std::function<bool(std::string_view)> is_row) { is_row_ = std::move(is_row); }
  // A line the answer's format shows can be none of its rows (it has other fields than a row).
  void set_no_row_shape(std::function<bool(std::string_view)> not_row) { not_row_ = std::move(not_row); }
  // Shown every line in order as it is read, before it is judged: a row shape learns from it.
  void set_line_observer(std::function<void(std::string_view)> seen) { seen_ = std::move(seen); }

  // The next line without its newline, valid until the next call; false at the body's end.
  // Throws the server's error.
  bool next(std::string_view& line) {
    while (true) {
      if (ready_at_ < ready_.size()) {
        current_ = std::move(ready_[ready_at_++]);
        if (ready_at_ == ready_.size()) {
          ready_.clear();
          ready_at_ = 0;
        }
        line = current_;
        return true;
      }
      std::size_t end = record_end_(buffer_, done_);
      if (end == std::string::npos) {
        if (buffer_.size() - done_ > kMaxRowBytes) {
          unreadable("a row is longer than " + std::to_string(kMaxRowBytes / (1024 * 1024)) + " MB");
        }
        buffer_.erase(0, done_);
        done_ = 0;
        if (more_ && pull_more()) {
          buffer_.append(chunk_);
          continue;
        }
        more_ = false;
        if (cut_) cut_off();
        if (buffer_.empty()) {
          if (held_.empty()) return false;
          if (one_line_ && held_opens_ && is_release_error_text(held_text(), errors_.version)) server_error();
          release_held();
          continue;
        }
        // The body's last line, without a newline.
        end = buffer_.size();
        unterminated_ = true;
      }
      std::string_view raw = std::string_view(buffer_).substr(done_, end - done_);
      done_ = end < buffer_.size() ? end + 1 : end;
      if (!raw.empty() && raw.back() == '\r' && crlf_) raw.remove_suffix(1);
      if (seen_) seen_(raw);
      if (!held_.empty()) {
        if (!one_line_) {
          hold(raw, opens(raw));
          // More than an error text ever is: what was held is rows after all.
          if (held_bytes_ > kHeldLimit) release_held();
          continue;
        }
        // A line that can be no row goes on the held text; one that may be a row shows it rows.
        if (not_row_ && not_row_(raw)) {
          hold(raw, opens(raw));
          if (held_bytes_ > kHeldLimit) release_held();
          continue;
        }
        release_held();
      }
      if (candidate(raw)) {
        hold(raw, opens(raw));
        continue;
      }
      if (!ready_.empty()) {
        ready_.emplace_back(raw);
        continue;
      }
      line = raw;
      return true;
    }
  }

  // Lines end in "\r\n" (the text formats of the statement's own choosing may).
  void strip_carriage_returns() { crlf_ = true; }

  // Whether the body's last line ended with a newline (once it was read to its end).
  bool ended_with_newline() const { return !unterminated_; }

 private:
  // A line that opens the server's error text and that the row shape does not claim.
  bool opens(std::string_view l) const { return starts_error_text(l) && !(is_row_ && is_row_(l)); }

  // A line that may open the server's error text (never where an exception tag frames it).
  bool candidate(std::string_view l) const { return !errors_.tag && (is_exception_marker(l) || opens(l)); }

  void hold(std::string_view l, bool opening) {
    held_.emplace_back(l);
    held_bytes_ += l.size();
    held_opens_ = held_opens_ || opening;
  }

  // The held lines are rows.
  void release_held() {
    for (std::string& l : held_) ready_.push_back(std::move(l));
    held_.clear();
    held_bytes_ = 0;
    held_opens_ = false;
  }

  // The transfer failed: the server's error when the text before the cut opens one, else the
  // failure itself.
  [[noreturn]] void cut_off() {
    // A line cut off with the transfer is no row; it may open the server's error.
    if (!buffer_.empty()) {
      std::string_view partial = buffer_;
      if (seen_) seen_(partial);
      if (one_line_ && !(not_row_ && not_row_(partial))) release_held();
      if (!held_.empty() || candidate(partial)) hold(partial, opens(partial));
    }
    if (held_opens_) server_error();
    std::rethrow_exception(cut_);
  }

  // The held lines but the markers, one text.
  std::string held_text() const {
    std::string text;
    for (const std::string& l : held_) {
      if (!is_exception_marker(l)) text += (text.empty() ? "" : "\n") + l;
    }
    return text;
  }

  [[noreturn]] void server_error() {
    const std::string text = held_text();
    throw body_exception_error(body_exception(text).value_or(std::string(trim(text))));
  }

  // The next chunk into chunk_; false at the body's end or once its transfer failed (kept in
  // cut_). A cancel or a deadline ends the read at once.
  bool pull_more() {
    try {
      if (!pull_(chunk_)) return false;
    } catch (const AppError& e) {
      if (e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::QUERY_006)) throw;
      cut_ = std::current_exception();
      return false;
    }
    if (!marker_.empty()) find_tagged_block();
    return true;
  }

  // The block the answer's exception tag frames ends the body: its text is the answer.
  void find_tagged_block() {
    // The marker may be cut between two chunks: the end of the one before is searched with it.
    const std::size_t keep = marker_.size() - 1;
    std::size_t at = std::string::npos;
    if (!tail_.empty()) {
      const std::size_t seam = tail_.size();
      tail_.append(chunk_, 0, keep);
      const std::size_t found = tail_.find(marker_);
      if (found != std::string::npos) {
        at = 0;
        block_.assign(tail_, found + marker_.size());
        block_.append(chunk_, std::min(chunk_.size(), keep));
      }
      tail_.resize(seam);
    }
    if (at == std::string::npos) {
      at = chunk_.find(marker_);
      if (at == std::string::npos) {
        const std::size_t from = chunk_.size() > keep ? chunk_.size() - keep : 0;
        if (chunk_.size() >= keep) tail_.assign(chunk_, from);
        else tail_.append(chunk_);
        if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
        return;
      }
      block_.assign(chunk_, at + marker_.size());
    }
    const std::string close = " " + *errors_.tag + "__exception__";
    while (block_.find(close) == std::string::npos && block_.size() < kHeldLimit) {
      try {
        if (!pull_(chunk_)) break;
      } catch (const AppError& e) {
        if (e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::QUERY_006)) throw;
        break;
      }
      block_.append(chunk_);
    }
    const std::string_view text = tagged_text(block_, *errors_.tag);
    throw body_exception_error(lossy_utf8(trim(text.substr(0, kHeldLimit))));
  }

  const std::function<bool(std::string&)>& pull_;
  std::function<std::size_t(std::string_view, std::size_t)> record_end_;
  const BodyErrors& errors_;
  const bool one_line_;
  std::function<bool(std::string_view)> is_row_, not_row_;
  std::function<void(std::string_view)> seen_;
  std::string buffer_, chunk_, current_;
  std::size_t done_ = 0;
  bool more_ = true;
  bool crlf_ = false;
  bool unterminated_ = false;
  std::exception_ptr cut_;
  std::string marker_, tail_, block_;
  // Lines shown rows, given out before any later line.
  std::vector<std::string> ready_;
  std::size_t ready_at_ = 0;
  // Lines that may be the server's error text, and whether one of them opens it.
  std::vector<std::string> held_;
  std::size_t held_bytes_ = 0;
  bool held_opens_ = false;
};

std::size_t newline_end(std::string_view text, std::size_t from) { return text.find('\n', from); }

// The end of a CSV record: the first newline outside double quotes.
std::size_t csv_record_end(std::string_view text, std::size_t from) {
  bool quoted = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\n' && !quoted) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Tabs are found eight bytes at a time: fields are short, and a call per field costs more than
// the search.
void split_fields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kTabs = 0x0101010101010101ULL * '\t';
  const char* const data = line.data();
  const std::size_t n = line.size();
  std::size_t start = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, 8);
    const std::uint64_t x = word ^ kTabs;
    // The high bit of each byte that is zero in x, exactly (no borrow between bytes).
    std::uint64_t tabs = ~(((x & kLows) + kLows) | x | kLows);
    while (tabs != 0) {
      const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(tabs)) / 8;
      out.emplace_back(data + start, at - start);
      start = at + 1;
      tabs &= tabs - 1;
    }
  }
  for (; i < n; ++i) {
    if (data[i] == '\t') {
      out.emplace_back(data + start, i - start);
      start = i + 1;
    }
  }
  out.emplace_back(data + start, n - start);
}

}  // namespace

void stream_text_rows(const std::function<bool(std::string&)>& pull, CompactVisitor& visitor,
                      const BodyErrors& errors) {
  if (errors.head_code) throw_head_exception(pull, errors);
  LineFeed feed(pull, newline_end, errors);
  std::string_view line;
  if (!feed.next(line)) return;
  std::vector<std::string_view> fields;
  split_fields(line, fields);
  std::vector<std::string> names;
  for (std::string_view f : fields) names.push_back(tsv_unescape(f));
  std::string_view types_line;
  if (!feed.next(types_line)) unreadable("the body ended inside its header (column types missing)");
  split_fields(types_line, fields);
  if (fields.size() != names.size()) unreadable("the header names " + std::to_string(names.size()) +
                                                " columns and types " + std::to_string(fields.size()));
  std::vector<ChColumn> columns;
  std::vector<TextCellReader> readers;
  for (std::size_t c = 0; c < names.size(); ++c) {
    std::string type = tsv_unescape(fields[c]);
    readers.emplace_back(type);
    columns.push_back({std::move(names[c]), std::move(type)});
  }
  visitor.on_columns(columns);
  // The server's error text holds no tab; with one column, a row of it is told apart by the
  // quote the format escapes and the text does not. A line of other fields than the header's is
  // no row.
  const std::size_t width = readers.size();
  const auto fields_of = [](std::string_view l) { return static_cast<std::size_t>(std::count(l.begin(), l.end(), '\t')) + 1; };
  feed.set_row_shape([width, fields_of](std::string_view l) {
    if (width == 1) return l.find("\\'") != std::string_view::npos;
    return fields_of(l) == width;
  });
  feed.set_no_row_shape([width, fields_of](std::string_view l) { return fields_of(l) != width; });
  while (!visitor.full() && feed.next(line)) {
    split_fields(line, fields);
    if (fields.size() != readers.size()) {
      unreadable("a row has " + std::to_string(fields.size()) + " fields where the header names " +
                 std::to_string(readers.size()));
    }
    if (visitor.on_fields(fields, readers)) continue;
    ResultRow row;
    row.reserve(readers.size());
    for (std::size_t c = 0; c < readers.size(); ++c) row.push_back(readers[c].cell(fields[c]));
    visitor.on_row(std::move(row));
  }
}

namespace {

// A JSON document format (JSON, JSONCompact and their kin), whose rows are values inside one
// document, as against a value per line.
bool is_json_document(std::string_view format) {
  const std::string f = ascii_lower(format);
  return f.rfind("json", 0) == 0 && f.find("eachrow") == std::string::npos && f.find("lines") == std::string::npos &&
         f != "jsonobjecteachrow";
}

// The first byte outside `quote`-quoted text (a backslash escaping the byte after it) for which
// `stop(index, byte)` holds, from `from`; npos when none does.
template <typename Stop>
std::size_t find_outside_quotes(std::string_view line, std::size_t from, char quote, Stop stop) {
  bool quoted = false;
  for (std::size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == quote) quoted = false;
    } else if (c == quote) {
      quoted = true;
    } else if (stop(i, c)) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where the JSON value the line holds (after its indentation) ends: the value it opens, or the
// one it closes (an object written over several lines); npos when neither ends on it.
std::size_t json_value_end(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::string_view::npos;
  if (line[i] == ']' || line[i] == '}') return i + 1;
  if (line[i] != '[' && line[i] != '{') return std::string_view::npos;
  int depth = 0;
  const std::size_t close = find_outside_quotes(line, i, '"', [&](std::size_t, char c) {
    if (c == '[' || c == '{') ++depth;
    return (c == ']' || c == '}') && --depth == 0;
  });
  return close == std::string_view::npos ? close : close + 1;
}

// The server's error as a newer release writes it in band, or none: the document's own
// "exception" member (a root member, one tab in), or the object of that one member on a line of
// its own ending a JSONEachRow body (a row's members carry no space after their colon).
std::optional<std::string> in_band_exception(std::string_view line, bool document) {
  constexpr std::string_view kMember = "\t\"exception\": \"";
  constexpr std::string_view kObject = "{\"exception\": \"";
  std::string_view value;
  if (document && line.substr(0, kMember.size()) == kMember) {
    value = line.substr(kMember.size() - 1);
    if (!value.empty() && value.back() == ',') value.remove_suffix(1);
  } else if (!document && line.substr(0, kObject.size()) == kObject && line.size() > kObject.size() + 1 &&
             line.substr(line.size() - 2) == "\"}") {
    value = line.substr(kObject.size() - 1, line.size() - kObject.size());
  } else {
    return std::nullopt;
  }
  const Json text = parse_json_bounded(value, 1);
  if (!text.is_string() || !is_server_error_text(text.get_ref<const std::string&>())) return std::nullopt;
  return text.get<std::string>();
}

// An escaping TabSeparated format (TSV, TSVWithNames, ...; not the Raw ones).
bool is_escaped_tsv(std::string_view format) {
  const std::string f = ascii_lower(format);
  return (f.rfind("tabseparated", 0) == 0 || f.rfind("tsv", 0) == 0) && f.find("raw") == std::string::npos;
}

// Where the rows of a Values line end: after the last whole tuple, outside quotes; npos when the
// line is tuples only.
std::size_t values_end(std::string_view line) {
  int depth = 0;
  const std::size_t at = find_outside_quotes(line, 0, '\'', [&](std::size_t i, char c) {
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
      return false;
    }
    if (c == ')' || c == ']' || c == '}') return --depth == 0 && c == ')' && i + 1 < line.size() && line[i + 1] != ',';
    return depth == 0 && c != ',';
  });
  // Text glued to a tuple starts after its parenthesis.
  return at != std::string_view::npos && line[at] == ')' ? at + 1 : at;
}

// The error an XML answer carries as its root's own <exception> element (one tab in; a row's
// cells are three), unescaped.
std::optional<std::string> xml_exception(std::string_view line) {
  constexpr std::string_view kOpen = "\t<exception>";
  constexpr std::string_view kClose = "</exception>";
  if (line.substr(0, kOpen.size()) != kOpen || line.size() < kOpen.size() + kClose.size() ||
      line.substr(line.size() - kClose.size()) != kClose) {
    return std::nullopt;
  }
  std::string_view text = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    for (auto [entity, c] : {std::pair{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}}) {
      const std::string_view e = entity;
      if (text.substr(i, e.size()) == e) {
        out.push_back(c);
        i += e.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(text[i]);
  }
  if (!is_server_error_text(out)) return std::nullopt;
  return out;
}

}  // namespace

namespace {

void throw_head_exception(const std::function<bool(std::string&)>& pull, const BodyErrors& errors) {
  std::string body, chunk;
  try {
    while (body.size() < kErrorBodyLimit && pull(chunk)) body += chunk;
  } catch (const AppError& e) {
    if (e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::QUERY_006)) throw;
  }
  if (body.size() > kErrorBodyLimit) body.resize(kErrorBodyLimit);
  std::string_view text = body;
  const std::string marker = errors.tag ? "__exception__" + *errors.tag : std::string();
  if (const std::size_t at = marker.empty() ? std::string_view::npos : text.find(marker); at != std::string_view::npos) {
    text = tagged_text(text.substr(at + marker.size()), *errors.tag);
  } else {
    // The format's own exception member, or the error text the body ends with.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t nl = text.find('\n', start);
      const std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      start = nl == std::string_view::npos ? text.size() : nl + 1;
      std::optional<std::string> member = in_band_exception(line, true);
      if (!member) member = in_band_exception(line, false);
      if (!member) member = xml_exception(line);
      if (member) throw body_exception_error(trim(*member));
    }
    if (std::optional<std::string> found = body_exception(text)) throw body_exception_error(*found);
  }
  text = trim(text);
  if (text.empty()) {
    throw make_app_error(ErrorCode::QUERY_001, "ClickHouse error: the server answered exception code " + *errors.head_code);
  }
  throw body_exception_error(lossy_utf8(text));
}

// Where a Vertical body's line stands: each row is "Row N:", a rule, then one "name: value" line
// per column and a blank line before the next row. The line after the rule is a column's, and so
// is every line of a row within the first row's column count once that is known.
struct VerticalShape {
  bool column_line = false;
  void see(std::string_view l) {
    column_line = false;
    if (l.size() > 5 && l.rfind("Row ", 0) == 0 && l.back() == ':') {
      rule_next_ = true;
      in_row_ = false;
      return;
    }
    if (rule_next_) {
      rule_next_ = false;
      in_row_ = l.rfind("\xE2\x94\x80", 0) == 0;
      seen_ = 0;
      return;
    }
    if (!in_row_) return;
    if (l.empty()) {
      if (columns_ == 0) columns_ = seen_;
      in_row_ = false;
      return;
    }
    ++seen_;
    column_line = seen_ == 1 || seen_ <= columns_;
  }

 private:
  bool rule_next_ = false;
  bool in_row_ = false;
  std::size_t seen_ = 0;
  std::size_t columns_ = 0;
};

// The lines of a body in `format` into the sink (`full()`, `line(text)`) until it is full, ending
// in the server's error where the format frames one; `as_sent` keeps carriage returns. Answers
// whether the last line ended with a newline.
template <typename Sink>
bool frame_format_lines(const std::function<bool(std::string&)>& pull, std::string_view format,
                        const BodyErrors& errors, bool as_sent, Sink& sink) {
  const std::string lower = ascii_lower(format);
  const bool csv = lower.rfind("csv", 0) == 0;
  const bool document = is_json_document(format);
  const bool json_lines = !document && lower.rfind("json", 0) == 0;
  const bool values = lower == "values";
  const bool xml = lower == "xml";
  if (errors.head_code) throw_head_exception(pull, errors);
  LineFeed feed(pull, csv ? csv_record_end : newline_end, errors);
  if (!as_sent) feed.strip_carriage_returns();
  // An escaping TSV line shows itself a row by the quote it escapes (the server's own text never
  // escapes one) or by having the fields of the body's first line, learnt before that is judged.
  std::size_t width = 0;
  VerticalShape vertical;
  if (is_escaped_tsv(format)) {
    feed.set_line_observer([&width](std::string_view l) {
      if (width == 0) width = static_cast<std::size_t>(std::count(l.begin(), l.end(), '\t')) + 1;
    });
    const auto fields_of = [](std::string_view l) { return static_cast<std::size_t>(std::count(l.begin(), l.end(), '\t')) + 1; };
    feed.set_row_shape([&width, fields_of](std::string_view l) {
      return l.find("\\'") != std::string_view::npos || (width > 1 && fields_of(l) == width);
    });
    feed.set_no_row_shape([&width, fields_of](std::string_view l) { return fields_of(l) != width; });
  } else if (lower == "vertical") {
    feed.set_line_observer([&vertical](std::string_view l) { vertical.see(l); });
    feed.set_row_shape([&vertical](std::string_view) { return vertical.column_line; });
  }
  std::string_view line;
  // In a JSON document (and a Values line) the server writes its error right after the last
  // whole row, on that row's line: the last line is held back until the body ends.
  const bool hold_last = document || json_lines || values || xml;
  std::optional<std::string> last;
  std::optional<std::string> in_band;
  while (!sink.full() && feed.next(line)) {
    if (!hold_last) {
      sink.line(line);
      continue;
    }
    if (last) sink.line(*last);
    last = std::string(line);
    if (document && !in_band) in_band = in_band_exception(line, true);
    if (xml && !in_band) in_band = xml_exception(line);
  }
  if (in_band) throw body_exception_error(trim(*in_band));
  if (last && json_lines) {
    if (auto text = in_band_exception(*last, false)) throw body_exception_error(trim(*text));
  }
  if (last && (document || values)) {
    const std::size_t end = document ? json_value_end(*last) : values_end(*last);
    if (end != std::string::npos && end < last->size()) {
      const std::string_view after = std::string_view(*last).substr(end);
      if (is_release_error_text(after, errors.version)) throw body_exception_error(trim(after));
    }
  }
  if (last && !sink.full()) sink.line(*last);
  return feed.ended_with_newline();
}

// A statement's own FORMAT as rows of one String column, a row per line.
struct FormatRows {
  CompactVisitor& visitor;
  bool started = false;
  bool full() const { return visitor.full(); }
  void line(std::string_view text) {
    if (!started) {
      visitor.on_columns({ChColumn{"result", "String"}});
      started = true;
    }
    visitor.on_row(ResultRow{Json(shown_bytes_text(text))});
  }
};

// A text answer's lines to their callback.
struct AnswerLines {
  const std::function<void(std::string_view)>& to;
  static bool full() { return false; }
  void line(std::string_view text) const { to(text); }
};

}  // namespace

void stream_format_text(const std::function<bool(std::string&)>& pull, std::string_view format,
                        CompactVisitor& visitor, const BodyErrors& errors) {
  FormatRows rows{visitor};
  frame_format_lines(pull, format, errors, false, rows);
  if (!rows.started) visitor.on_columns({ChColumn{"result", "String"}});
}

bool read_answer_lines(const std::function<bool(std::string&)>& pull, std::string_view format,
                       const BodyErrors& errors, const std::function<void(std::string_view)>& line) {
  AnswerLines lines{line};
  return frame_format_lines(pull, format, errors, true, lines);
}

}  // namespace qv::ch
