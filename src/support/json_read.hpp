#pragma once
// Strict readers of JSON values: no quoted numbers, no fractions for integers, integers within
// their width. Failures throw JsonReadError with a serde-style description of the mismatch
// ("invalid type: integer `5`, expected a string").
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace qv {

class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "integer `5`", "string \"x\"", "boolean `true`", "null", "map", "sequence", "floating point `1.5`".
std::string describe_json_value(const Json& value);
[[noreturn]] void throw_invalid_type(const Json& value, std::string_view expected);

std::string read_json_string(const Json& value);
bool read_json_bool(const Json& value);
std::int64_t read_json_i64(const Json& value);
std::int32_t read_json_i32(const Json& value);
std::uint64_t read_json_u64(const Json& value);
std::uint32_t read_json_u32(const Json& value);
std::uint16_t read_json_u16(const Json& value);
std::uint8_t read_json_u8(const Json& value);
double read_json_f64(const Json& value);

// The typed reader used by the dispatcher for arguments. Specialise for records.
template <typename T>
struct JsonReader;

template <>
struct JsonReader<std::string> {
  static std::string read(const Json& v) { return read_json_string(v); }
};
template <>
struct JsonReader<bool> {
  static bool read(const Json& v) { return read_json_bool(v); }
};
template <>
struct JsonReader<std::int64_t> {
  static std::int64_t read(const Json& v) { return read_json_i64(v); }
};
template <>
struct JsonReader<std::int32_t> {
  static std::int32_t read(const Json& v) { return read_json_i32(v); }
};
template <>
struct JsonReader<std::uint64_t> {
  static std::uint64_t read(const Json& v) { return read_json_u64(v); }
};
template <>
struct JsonReader<std::uint32_t> {
  static std::uint32_t read(const Json& v) { return read_json_u32(v); }
};
template <>
struct JsonReader<std::uint16_t> {
  static std::uint16_t read(const Json& v) { return read_json_u16(v); }
};
template <>
struct JsonReader<std::uint8_t> {
  static std::uint8_t read(const Json& v) { return read_json_u8(v); }
};
template <>
struct JsonReader<double> {
  static double read(const Json& v) { return read_json_f64(v); }
};
// Any value, refused ("recursion limit exceeded") when nested deeper than kMaxJsonDepth.
template <>
struct JsonReader<Json> {
  static Json read(const Json& v);
};
template <typename T>
struct JsonReader<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return JsonReader<T>::read(v);
  }
};

}  // namespace qv
