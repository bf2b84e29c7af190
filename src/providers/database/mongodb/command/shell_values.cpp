/*
 * Turns the `value` nodes of a parsed shell statement into BSON in two stages. parse_shell_value
 * first copies a node and its descendants into a ShellValue tree; write_extended_json then prints
 * that tree as Extended JSON text for libbson to read. Constructor calls, constants and objects
 * that needs_tree picks out take a detour through a Json tree, where normalize_wrappers checks
 * them before they become text. Errors found here or by libbson are thrown, so a returned value
 * has been read completely.
 */
#include "providers/database/mongodb/command/shell_values.hpp"

#include <bson/bson.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include "support/text/utf8.hpp"

namespace qv::mongo {

namespace {

// In UTF-8 a continuation byte has 10 as its top two bits: 0xA9 passes, while the lead byte 0xC3
// does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes taken by the character at `pos`, found by counting the continuation bytes after it rather
// than by decoding the lead byte. The result is 1 to 4 and stays inside the text as long as `pos`
// does, so a caller that adds it moves forward even over malformed input.
std::size_t char_length(std::string_view text, std::size_t pos) {
  std::size_t length = 1;
  while (pos + length < text.size() && is_continuation(text[pos + length]) && length < 4) {
    ++length;
  }
  return length;
}

// An unsigned hexadecimal number with one optional leading "+"; nothing else is accepted.
std::optional<std::uint32_t> read_hex(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // "00e9" goes 0, 0, 14, 14 * 16 + 9 = 233. There is no overflow check: unescape_string passes
    // at most four characters, so the value stays within 0xFFFF, but longer input could wrap.
    value = value * 16 + d;
  }
  return value;
}

// A float read the way the C locale reads it, whatever locale the process runs under.
std::optional<double> read_double(std::string_view text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed; a number followed by anything else counts as no number.
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    return value;
  }
  if (ec != std::errc::result_out_of_range) {
    return std::nullopt;
  }
  // Out of range: an overflow is refused, an underflow reads as its (sub)normal or zero value.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  // The view need not end in a NUL, which strtod_l relies on.
  const std::string copy(text);
  char* end = nullptr;
  // "1e-400" comes back as 0. "1e400" comes back as infinity, and it is parse_number that turns
  // that into an error.
  value = strtod_l(copy.c_str(), &end, c_locale);
  if (end != copy.c_str() + copy.size()) {
    return std::nullopt;
  }
  return value;
}

// Tries a signed 64-bit integer first and falls back to a float. Unsigned therefore holds 0 to
// 9223372036854775807, and one more than that becomes a Float with a double's precision. "-5" is
// Signed, "5.0" is a Float, and "-0" is Unsigned 0.
ShellNumber parse_number(std::string_view text) {
  ShellNumber number;
  std::int64_t i = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
  if (ec == std::errc() && ptr == text.data() + text.size()) {
    if (i < 0) {
      number.kind = ShellNumber::Kind::Signed;
      number.i = i;
    } else {
      number.kind = ShellNumber::Kind::Unsigned;
      number.u = static_cast<std::uint64_t>(i);
    }
    return number;
  }
  const std::optional<double> f = read_double(text);
  if (!f || std::isinf(*f) || std::isnan(*f)) {
    throw invalid_query_error("Invalid number: " + std::string(text));
  }
  number.kind = ShellNumber::Kind::Float;
  number.f = *f;
  return number;
}

std::optional<NodeRef> first_child(NodeRef node) { return node.first_child(); }

// Gives the checks made here and libbson's own messages the same prefix. It never returns, which
// lets callers use a pointer or value after the test without another branch.
[[noreturn]] void reader_error(const std::string& detail) {
  throw invalid_query_error("Invalid BSON/EJSON document: " + detail);
}

// Cases where libbson's reader accepts a wrapper by silently changing it; they are refused (or,
// for an RFC 3339 offset with a colon, rewritten into the form libbson reads) before the reader
// sees them.
void normalize_wrappers(Json& value) {
  // Works in place and visits the whole tree: arrays here, object members in the loop at the end.
  if (value.is_array()) {
    for (Json& item : value) {
      normalize_wrappers(item);
    }
    return;
  }
  if (!value.is_object()) {
    return;
  }
  if (auto it = value.find("$timestamp"); it != value.end() && it->is_object()) {
    for (const char* part : {"t", "i"}) {
      auto p = it->find(part);
      // 4294967295 is the largest part let through. Parts that are not unsigned integers are left
      // for the reader to judge.
      if (p != it->end() && p->is_number_unsigned() &&
          p->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        reader_error("Invalid timestamp value: \"" + p->dump() + "\"");
      }
    }
  }
  if (auto it = value.find("$binary"); it != value.end()) {
    const Json* subtype = nullptr;
    // The subtype sits either inside the $binary object as "subType" or, in the older form, beside
    // it as "$type". More than two hexadecimal digits cannot be a one-byte subtype, so "100" is
    // refused while "80" passes.
    if (it->is_object()) {
      auto s = it->find("subType");
      subtype = s != it->end() ? &*s : nullptr;
    } else if (auto s = value.find("$type"); s != value.end()) {
      subtype = &*s;
    }
    if (subtype != nullptr && subtype->is_string() && subtype->get_ref<const std::string&>().size() > 2) {
      reader_error("Invalid input string \"" + subtype->get<std::string>() +
                   "\", looking for binary subtype");
    }
  }
  if (auto it = value.find("$numberDecimal"); it != value.end() && it->is_string()) {
    bson_decimal128_t decimal;
    // Only the success of the conversion matters; the decimal is dropped and the member keeps its
    // text.
    if (!bson_decimal128_from_string(it->get_ref<const std::string&>().c_str(), &decimal)) {
      reader_error("Invalid input string \"" + it->get<std::string>() +
                   "\", looking for Decimal128");
    }
  }
  if (auto it = value.find("$date"); it != value.end() && it->is_string()) {
    std::string& text = it->get_ref<std::string&>();
    const std::size_t n = text.size();
    auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The length test has to come first, because n - 6 would wrap around for a shorter text. A
    // text ending in "+02:00" loses its colon and ends in "+0200"; one without a "T" is left as it
    // is.
    if (n >= 6 && (text[n - 6] == '+' || text[n - 6] == '-') && digit(n - 5) && digit(n - 4) &&
        text[n - 3] == ':' && digit(n - 2) && digit(n - 1) && text.find('T') != std::string::npos) {
      text.erase(n - 3, 1);
    }
  }
  for (auto& [key, member] : value.items()) {
    (void)key;
    // Runs for wrapper objects too, so values inside a wrapper's body are checked as well.
    normalize_wrappers(member);
  }
}

}  // namespace

AppError invalid_query_error(std::string message) {
  return make_app_error(ErrorCode::QUERY_001, std::move(message));
}

// Resolves escapes in one pass from left to right over the text of the node's first child. Output
// is never scanned again: a doubled backslash followed by n yields a backslash and the letter n,
// not a line break.
std::string unescape_string(NodeRef string_node) {
  const std::optional<NodeRef> inner = first_child(string_node);
  if (!inner) {
    throw invalid_query_error("Malformed string");
  }
  const std::string_view text = inner->text();
  std::string out;
  // No escape produces more bytes than it occupies, so the input size is enough.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    // A backslash with nothing after it is kept as a character.
    if (i + 1 >= text.size()) {
      out += '\\';
      break;
    }
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'u': {
        std::size_t end = i;
        for (int taken = 0; taken < 4 && end < text.size(); ++taken) {
          end += char_length(text, end);
        }
        const std::string_view digits = text.substr(i, end - i);
        const std::optional<std::uint32_t> cp = read_hex(digits);
        // Surrogate halves have no UTF-8 form, so they stay as written, backslash included, just
        // like digits that are not hexadecimal. A pair written as two escapes is not joined.
        if (cp && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF)) {
          append_utf8(out, *cp);
        } else {
          out += "\\u";
          out += digits;
        }
        // Moves past the digits in both cases, so a backslash among rejected digits is copied and
        // does not start an escape.
        i = end;
        continue;
      }
      default: {
        // Any other character stands for itself, a multi-byte one whole.
        const std::size_t start = i - 1;
        // `start` steps back onto the character after the backslash, so \q gives "q" and the
        // backslash is dropped.
        const std::size_t length = char_length(text, start);
        out.append(text.substr(start, length));
        i = start + length;
        continue;
      }
    }
  }
  return out;
}

// The kind of a value is the rule of its node's first child, and containers recurse into their own
// `value` nodes. The grammar's kMaxValueDepth bounds that recursion for parsed text. The result
// owns copies of its strings and does not depend on the parsed text afterwards.
ShellValue parse_shell_value(NodeRef value_node) {
  const std::optional<NodeRef> child = first_child(value_node);
  // A node whose item was taken by an ArrayItemSink has no children either, so such a marker ends
  // in this error instead of reading as null.
  if (!child) {
    throw invalid_query_error("Empty value");
  }
  ShellValue out;
  switch (child->rule()) {
    case ShellRule::object: {
      out.kind = ShellValue::Kind::Object;
      child->for_each_child([&](const NodeRef pair) {
        const std::optional<NodeRef> key_node = pair.first_child();
        if (!key_node) {
          throw invalid_query_error("Malformed object key");
        }
        // The key node wraps either a bare identifier, taken literally, or a string, whose escapes
        // are resolved. Both {a: 1} and {"a": 1} give the key a.
        const std::optional<NodeRef> key = first_child(*key_node);
        if (!key) {
          throw invalid_query_error("Malformed key");
        }
        ShellEntry entry;
        if (key->rule() == ShellRule::ident) {
          entry.key = std::string(key->text());
        } else if (key->rule() == ShellRule::string) {
          entry.key = unescape_string(*key);
        } else {
          throw invalid_query_error("Unexpected key rule: " +
                                    std::string(shell_rule_name(key->rule())));
        }
        const std::optional<NodeRef> value_node = key_node->next_sibling(pair);
        if (!value_node) {
          throw invalid_query_error("Malformed object value");
        }
        entry.value = parse_shell_value(*value_node);
        // Repeated keys are all kept here; they are merged only when the Json tree is built.
        out.entries.push_back(std::move(entry));
      });
      return out;
    }
    case ShellRule::array:
      out.kind = ShellValue::Kind::Array;
      child->for_each_child([&](const NodeRef item) { out.items.push_back(parse_shell_value(item)); });
      return out;
    case ShellRule::string:
      out.kind = ShellValue::Kind::String;
      out.text = unescape_string(*child);
      return out;
    case ShellRule::number:
      out.kind = ShellValue::Kind::Number;
      out.number = parse_number(child->text());
      return out;
    case ShellRule::boolean:
      out.kind = ShellValue::Kind::Boolean;
      out.boolean = child->text() == "true";
      return out;
    case ShellRule::null:
      out.kind = ShellValue::Kind::Null;
      return out;
    case ShellRule::call: {
      out.kind = ShellValue::Kind::Call;
      auto parts = child->children();
      std::size_t next = 0;
      // An optional `new` comes before the name and is dropped, so new ObjectId("x") and
      // ObjectId("x") give the same value.
      if (next < parts.size() && parts[next].rule() == ShellRule::new_kw) {
        ++next;
      }
      if (next >= parts.size()) {
        throw invalid_query_error("Malformed constructor");
      }
      out.text = std::string(parts[next].text());
      ++next;
      // Without an argument node the call simply has no items, and constructor_to_extended_json
      // decides whether that is acceptable.
      if (next < parts.size()) {
        for (const NodeRef arg : parts[next].children()) {
          out.items.push_back(parse_shell_value(arg));
        }
      }
      return out;
    }
    case ShellRule::regex: {
      out.kind = ShellValue::Kind::Regex;
      auto parts = child->children();
      if (parts.empty()) {
        throw invalid_query_error("Malformed regex");
      }
      // The pattern is copied without resolving escapes, since backslashes carry meaning in a
      // regular expression: a\.b stays a\.b.
      out.text = std::string(parts[0].text());
      if (parts.size() > 1) {
        out.flags = std::string(parts[1].text());
      }
      return out;
    }
    case ShellRule::bare_ident:
      out.kind = ShellValue::Kind::Identifier;
      out.text = std::string(child->text());
      return out;
    default:
      throw invalid_query_error("Unexpected value rule: " +
                                std::string(shell_rule_name(child->rule())));
  }
}

Json shell_value_to_extended_json(const ShellValue& value) {
  switch (value.kind) {
    case ShellValue::Kind::Object: {
      Json out = Json::object();
      for (const ShellEntry& entry : value.entries) {
        // Assigning by key merges repeats: {a: 1, b: 2, a: 3} becomes {a: 3, b: 2}.
        out[entry.key] = shell_value_to_extended_json(entry.value);
      }
      return out;
    }
    case ShellValue::Kind::Array: {
      Json out = Json::array();
      for (const ShellValue& item : value.items) {
        out.push_back(shell_value_to_extended_json(item));
      }
      return out;
    }
    case ShellValue::Kind::String:
      return value.text;
    case ShellValue::Kind::Number:
      switch (value.number.kind) {
        case ShellNumber::Kind::Unsigned: return value.number.u;
        case ShellNumber::Kind::Signed: return value.number.i;
        case ShellNumber::Kind::Float: return value.number.f;
      }
      return nullptr;
    case ShellValue::Kind::Boolean:
      return value.boolean;
    case ShellValue::Kind::Null:
      return nullptr;
    case ShellValue::Kind::Call:
      return constructor_to_extended_json(value.text, value.items);
    case ShellValue::Kind::Regex: {
      Json body = Json::object();
      body["pattern"] = value.text;
      body["options"] = value.flags;
      Json out = Json::object();
      out["$regularExpression"] = std::move(body);
      return out;
    }
    case ShellValue::Kind::Identifier:
      return identifier_to_extended_json(value.text);
  }
  return nullptr;
}

// Takes its argument by value because normalize_wrappers edits it in place, which has to happen
// before the text is made.
BsonValue extended_json_to_bson(Json value) {
  normalize_wrappers(value);
  Json holder = Json::object();
  // libbson reads a document at the top level, so a scalar such as 5 needs an object around it:
  // {"v":5}.
  holder["v"] = std::move(value);
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw an exception of the JSON library.
  const std::string text = holder.dump(-1, ' ', false, Json::error_handler_t::replace);
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
  if (doc == nullptr) {
    reader_error(error.message);
  }
  return BsonValue(BsonDoc::adopt(doc));
}

namespace {

// Appends `text` as a quoted JSON string. Quotes, backslashes and bytes below 0x20 are escaped;
// other bytes, multi-byte characters among them, are copied unchanged.
void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters without this conversion.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Objects that go through the JSON tree: a repeated key (the later value wins in the first
// position) or a wrapper whose content is checked before libbson reads it.
bool needs_tree(const ShellValue& object) {
  const auto& entries = object.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = entries[i].key;
    // Looks only at the object's own keys. A nested object is judged when write_extended_json
    // reaches it, unless an outer object has already sent the whole subtree through the Json tree.
    // A key that normalize_wrappers starts to check has to be added here too, or objects with it
    // would skip the check.
    if (key == "$timestamp" || key == "$binary" || key == "$type" || key == "$numberDecimal" ||
        key == "$date") {
      return true;
    }
  }
  // Small objects are compared pair by pair, at most 496 comparisons for 32 keys, which avoids
  // allocating a set.
  if (entries.size() <= 32) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      for (std::size_t k = i + 1; k < entries.size(); ++k) {
        if (entries[i].key == entries[k].key) return true;
      }
    }
    return false;
  }
  // The views point into the keys of `entries`, which stay in place while the set exists.
  std::unordered_set<std::string_view> seen;
  for (const ShellEntry& entry : entries) {
    if (!seen.insert(entry.key).second) return true;
  }
  return false;
}

void write_tree(std::string& out, Json json) {
  normalize_wrappers(json);
  out += json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The Extended JSON text of a value, the same JSON that shell_value_to_extended_json and the
// wrapper checks give, written without building the tree where nothing needs it.
void write_extended_json(std::string& out, const ShellValue& value) {
  switch (value.kind) {
    case ShellValue::Kind::Object:
      // Decided before anything is appended, because write_tree writes the complete object, braces
      // included.
      if (needs_tree(value)) {
        write_tree(out, shell_value_to_extended_json(value));
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < value.entries.size(); ++i) {
        if (i > 0) out += ',';
        write_json_string(out, value.entries[i].key);
        out += ':';
        write_extended_json(out, value.entries[i].value);
      }
      out += '}';
      return;
    case ShellValue::Kind::Array:
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        write_extended_json(out, value.items[i]);
      }
      out += ']';
      return;
    case ShellValue::Kind::String:
      write_json_string(out, value.text);
      return;
    case ShellValue::Kind::Number: {
      // Large enough for the 20 digits of a 64-bit integer and for the shortest form of a double
      // with ".0" added. to_chars writes no terminator, so `end` marks the length.
      char text[64];
      char* end = text;
      switch (value.number.kind) {
        case ShellNumber::Kind::Unsigned:
          end = std::to_chars(text, text + sizeof text, value.number.u).ptr;
          break;
        case ShellNumber::Kind::Signed:
          end = std::to_chars(text, text + sizeof text, value.number.i).ptr;
          break;
        case ShellNumber::Kind::Float: {
          end = std::to_chars(text, text + sizeof text, value.number.f).ptr;
          const std::string_view written(text, static_cast<std::size_t>(end - text));
          // 5.0 is printed as "5" and gets ".0" added, while "0.5" and "1e+22" already show that
          // they are floats. Infinity and NaN do not come from parse_number, which refuses them.
          if (written.find_first_of(".e") == std::string_view::npos) {
            *end++ = '.';
            *end++ = '0';  // a float stays a float for the reader
          }
          break;
        }
      }
      out.append(text, end);
      return;
    }
    case ShellValue::Kind::Boolean:
      out += value.boolean ? "true" : "false";
      return;
    case ShellValue::Kind::Null:
      out += "null";
      return;
    case ShellValue::Kind::Regex:
      // Has to stay the same JSON as the Regex case of shell_value_to_extended_json.
      out += "{\"$regularExpression\":{\"pattern\":";
      write_json_string(out, value.text);
      out += ",\"options\":";
      write_json_string(out, value.flags);
      out += "}}";
      return;
    case ShellValue::Kind::Call:
    case ShellValue::Kind::Identifier:
      // The wrapper exists only once the constructor has been translated, so its content is
      // checked after that: this is where BinData with subtype 256 or an unreadable NumberDecimal
      // text is refused.
      write_tree(out, shell_value_to_extended_json(value));
      return;
  }
}

// Returns a newly allocated document that the caller must take over; both callers hand it to
// BsonDoc::adopt at once. The result is never null, since a failed read throws.
bson_t* read_json(const std::string& text) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
  if (doc == nullptr) {
    reader_error(error.message);
  }
  return doc;
}

}  // namespace

// Builds the same "v" holder as extended_json_to_bson, but directly as text.
BsonValue shell_value_to_bson(const ShellValue& value) {
  std::string text = "{\"v\":";
  write_extended_json(text, value);
  text += '}';
  return BsonValue(BsonDoc::adopt(read_json(text)));
}

BsonDoc expect_document(const ShellValue& value) {
  // A plain object reads as the document itself; one whose keys may make it a type wrapper is
  // read as a value first, so that a wrapper is named by its type.
  if (value.kind == ShellValue::Kind::Object) {
    bool plain = !needs_tree(value);
    for (const ShellEntry& entry : value.entries) {
      // Only top-level keys count. {_id: {$oid: "..."}} is still plain, while {$oid: "..."} is
      // read as a value and refused under the type it turns into.
      plain = plain && !entry.key.starts_with('$');
    }
    if (plain) {
      std::string text;
      // The object is itself the top-level document here, so it needs no holder.
      write_extended_json(text, value);
      return BsonDoc::adopt(read_json(text));
    }
  }
  // Arrays, scalars and constructor calls arrive here as well and are refused by type. An object
  // with a "$" key that is no wrapper, such as {$set: {a: 1}}, still passes as a document.
  const BsonValue bson = shell_value_to_bson(value);
  if (bson.type() != BSON_TYPE_DOCUMENT) {
    throw invalid_query_error("Expected a document, got " + std::string(bson.type_name()));
  }
  std::optional<BsonDoc> doc = bson.as_document();
  if (!doc) {
    reader_error("unreadable document");
  }
  return std::move(*doc);
}

}  // namespace qv::mongo
