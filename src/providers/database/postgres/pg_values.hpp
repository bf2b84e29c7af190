#pragma once
// Decoding PostgreSQL result values (text format) into the JSON cells and column descriptors
// the interface receives. Pure functions; nothing here fails as a whole. A value that its type's
// rule cannot read is sent as the server's text, so a non-NULL value is null only when that text
// is not valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/query_result.hpp"
#include "support/json.hpp"

namespace qv::pg {

// How one column's cells are read, chosen by the reported type name.
enum class CellRule : std::uint8_t {
  Bool, Int, Int8, Float4, Float8, Numeric, Json, Date, Time, TimeTz, Timestamp, TimestampTz,
  Bytea, Uuid, Array, Text,
};

struct ColumnMeta {
  std::string name;
  std::uint32_t oid = 0;
  std::string type_name;  // "INT4", "TEXT[]", or a catalogue name such as "mood"
  CellRule rule = CellRule::Text;
  CellRule element_rule = CellRule::Text;  // for Array
  char element_delimiter = ',';            // for Array
  bool jsonb_elements = false;             // for Array: the server spaces its documents
};

// The reported name of a built-in type ("INT4", "CHAR" for bpchar, "\"CHAR\"" for char,
// "INT4[]"), or absent for a type outside the built-in set.
std::optional<std::string> builtin_type_name(std::uint32_t oid);
CellRule cell_rule_for(std::string_view type_name);
// element_type: the element's name for an array type whose own name does not end in "[]" (an
// array of an enum or another catalogue type).
ColumnMeta make_column_meta(std::string name, std::uint32_t oid, std::string type_name,
                            std::optional<std::string> element_type = std::nullopt);

// The portable kind of a well-known OID (17 types); absent for any other.
std::optional<PrimitiveKind> well_known_kind(std::uint32_t oid);
std::optional<std::string_view> well_known_name(std::uint32_t oid);
bool is_known_scalar_name(std::string_view upper_name);
ColumnDescriptor describe_column(const ColumnMeta& column);

// One non-NULL cell in its text form. NaN and the infinities of the number types and the
// infinite dates and times are their PostgreSQL text ("NaN", "-Infinity", "infinity"); json and
// jsonb numbers keep their exact value (pg_json.hpp); arrays are nested JSON arrays of their
// elements, each read by its element type's rule.
Json decode_cell(const ColumnMeta& column, std::string_view text);
// The same cell written straight into JSON text: the bytes of decode_cell's value, dumped.
void append_cell_json(std::string& out, const ColumnMeta& column, std::string_view text);
// The NUMERIC text of numeric_text as a JSON string, for the plain forms it reads without its
// digit groups; false, nothing written, for the others.
bool append_plain_numeric(std::string& out, std::string_view text);
// The NUMERIC text as the server's stored digit groups give it ("12.5" -> "12.5000", "1E20"
// forms); absent for NaN and the infinities.
std::optional<std::string> numeric_text(std::string_view text);
// Standard Base64 with padding.

// An array in its output form, of any element type, dimension count and bounds (the bounds are
// not kept); absent when the text is not an array.
std::optional<Json> array_value_to_json(const ColumnMeta& column, std::string_view text);

}  // namespace qv::pg
