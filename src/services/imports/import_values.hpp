#pragma once
// The values an import sends: CSV field texts typed by their shape, JSON documents read with the
// exact text of their non-integer numbers, and the columns whose values keep their exact text.
// Pure functions; thread-safe.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/json/json_numbers.hpp"

namespace qv {

// Binary columns (bytea, blob, binary, varbinary): their cells are bytes, written in Base64.
bool is_bytes_type(std::string_view declared_type);

// A value for a binary column: a text that is the canonical Base64 of some bytes becomes a cell of
// those bytes; any other value (PostgreSQL's "\x" hex text, say) passes unchanged.
Json bytes_column_value(Json value);

// A JSON array as a PostgreSQL array literal ("{1,NULL,{2}}"), nested arrays as nested literals;
// with `bytes_elements` a Base64 text element is written in the hex form of its bytes, with
// `json_elements` a string element as the JSON text of that string document.
std::string pg_array_literal(const Json& array, bool bytes_elements, bool json_elements = false);

// A decimal number text (not nan or inf) whose value lies beyond the range of a double: 1e999999.
bool beyond_doubles(std::string_view text);

// Text and decimal columns (char, text, clob, string, enum, uuid, json, xml; decimal, numeric,
// number, money) and years take a value's exact text, so "007", "1.50", "0000" and long integers
// stay as written.
bool keeps_exact_text(std::string_view declared_type);

// A CSV field as a value: unquoted, null when empty or the null string; then an integer within 64
// bits, a finite float, else the text. A quoted field is never null ("" is the empty text). An
// integer text outside 64 bits stays text; with keep_text every non-null field stays text.
Json csv_field_value(const std::string& field, bool quoted, const std::optional<std::string>& null_string,
                     bool keep_text);

// A parsed JSON document with the exact text of each number that is not a 64-bit integer, for
// the members of the top-level items (the item's index, then its key).
// Also the compact text, numbers as written, of each member that is an object or an array.
struct JsonImportDocument {
  Json root;
  std::map<std::size_t, std::map<std::string, std::string>> number_text;
  std::map<std::size_t, std::map<std::string, std::string>> member_text;
};

// A CSV field for a JSON column: a JSON text (as an export writes a document) as that exact text
// (a raw_json_cell), so 30 digits or 1e400 stay as written; else as csv_field_value keeping text.
Json csv_json_field_value(const std::string& field, bool quoted, const std::optional<std::string>& null_string);

// An unquoted SQLite CSV field in the engine's blob literal (X'0a'), as a cell of those bytes.
std::optional<Json> sqlite_blob_field(const std::string& field, bool quoted);

// A CSV field of a document engine that is one MongoDB extended JSON value ({"$oid": …},
// {"$date": …}, {"$numberDecimal": …}, …: an object whose only key starts with "$"), as that
// object, which the engine stores as its type.
std::optional<Json> extended_json_field(const std::string& field);

// A JSON text is read as it is: a leading byte-order mark is a syntax error (std::invalid_argument).
void reject_byte_order_mark(std::string_view text);

// Throws std::invalid_argument with the parser's message when the text does not parse.
JsonImportDocument parse_json_import(const std::string& text);

// An item member's value as sent: the exact number text where the column keeps text, or where
// the number is an integer beyond 64 bits (never a rounded double).
Json json_member_value(const Json& value, const std::string* number_text, bool keep_text);

// An item member's value for a JSON column: `exact_text` (its number text, or its container's
// text from member_text) as a raw_json_cell, else the value itself.
Json json_column_member_value(const Json& value, const std::string* exact_text);

}  // namespace qv
