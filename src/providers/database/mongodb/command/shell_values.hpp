#pragma once
// The argument values of shell statements: the value tree read from the parse tree, its MongoDB
// Extended JSON form (constructor calls and constants become type wrappers), and BSON read from
// that form by libbson's Extended JSON reader.
//
// Every failure is an AppError with code QUERY_001. Pure and thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/command/shell_grammar.hpp"
#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv::mongo {

struct ShellEntry;

// A JSON number as written: a non-negative or negative 64-bit integer, or a 64-bit float.
struct ShellNumber {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  bool is_integer() const { return kind != Kind::Float; }
};

struct ShellValue {
  enum class Kind : std::uint8_t {
    Object,
    Array,
    String,
    Number,
    Boolean,
    Null,
    Call,
    Regex,
    Identifier,
  };
  Kind kind = Kind::Null;
  std::string text;                 // String, the Call's name, the Regex pattern, Identifier
  std::string flags;                // the Regex flags as written
  ShellNumber number;               // Number
  bool boolean = false;             // Boolean
  std::vector<ShellValue> items;    // Array elements, Call arguments
  std::vector<ShellEntry> entries;  // Object members in written order, repeated keys kept

  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_number() const { return kind == Kind::Number; }
};

struct ShellEntry {
  std::string key;
  ShellValue value;
};

AppError invalid_query_error(std::string message);

// A `value` node to its ShellValue.
ShellValue parse_shell_value(NodeRef value_node);
// The text of a `string` node, escapes resolved.
std::string unescape_string(NodeRef string_node);

// The Extended JSON form; objects keep their first key position when a key repeats.
Json shell_value_to_extended_json(const ShellValue& value);
// Constructor calls (ObjectId("..."), NumberLong(5), ...) and constants (MinKey, NaN, ...).
Json constructor_to_extended_json(std::string_view name, const std::vector<ShellValue>& args);
Json identifier_to_extended_json(std::string_view name);

// The BSON value through the Extended JSON reader; "Invalid BSON/EJSON document: {error}".
BsonValue shell_value_to_bson(const ShellValue& value);
// The same, accepting only a document: "Expected a document, got {type}".
BsonDoc expect_document(const ShellValue& value);
// A plain document (a `value` node holding an object) written straight into BSON: the bytes
// expect_document gives for it. None when any part needs the Extended JSON reader: a key that
// starts with "$" or repeats, a constructor other than ObjectId, ISODate/Date, NumberLong and
// NumberInt with a plain argument, a regex, an identifier, deep nesting, or a value the reader
// would refuse.
std::optional<BsonDoc> direct_document(NodeRef value_node);

// direct_document for one document after another, keeping its working space between them.
// Not for use from several threads at once.
class DirectDocumentWriter {
 public:
  std::optional<BsonDoc> write(NodeRef value_node);

 private:
  std::vector<std::string> keys_;
};

// Extended JSON text of one value read into BSON (the value is held under the key "v").
BsonValue extended_json_to_bson(Json value);

}  // namespace qv::mongo
