/*
 * Turns already parsed Json values into C++ scalars and strings without coercing between kinds,
 * except that a double may also come from an integer. A value of the wrong kind ends in
 * throw_invalid_type, whose message quotes the value through describe_json_value; an integer of
 * the right kind but outside the target's range gets an "invalid value" message instead. Both are
 * thrown as JsonReadError.
 */
#include "support/json_read.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "support/json/json_input.hpp"

namespace qv {

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string text = fmt::format("{}", d);
      // A whole double can format without a point, so 5.0 giving "5" becomes "5.0" and can't be
      // mistaken for an integer; "1e+20" already has its mark, and inf and nan stay bare.
      if (std::isfinite(d) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    // Dumping through a Json string adds the quotes and escapes, so a newline in the value shows
    // as \n in the message.
    case Json::value_t::string: return fmt::format("string {}", Json(value.get<std::string>()).dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unknown";
  }
}

void throw_invalid_type(const Json& value, std::string_view expected) {
  throw JsonReadError(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

std::string read_json_string(const Json& value) {
  if (!value.is_string()) throw_invalid_type(value, "a string");
  return value.get<std::string>();
}

bool read_json_bool(const Json& value) {
  if (!value.is_boolean()) throw_invalid_type(value, "a boolean");
  return value.get<bool>();
}

namespace {

template <typename T>
T read_integer(const Json& value, std::string_view expected) {
  // Tested first because nlohmann's is_number_integer is also true for unsigned values; past this
  // branch the stored number is signed.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      throw JsonReadError(fmt::format("invalid value: integer `{}`, expected {}", u, expected));
    }
    return static_cast<T>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Must precede the cast below: -1 cast to uint64 is the largest uint64 and would pass the
      // range test for u64.
      if (i < 0) throw JsonReadError(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
      if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        throw JsonReadError(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
      }
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        throw JsonReadError(fmt::format("invalid value: integer `{}`, expected {}", i, expected));
      }
    }
    return static_cast<T>(i);
  }
  // Floats land here too, so 3.0 is refused as an integer even though it is whole.
  throw_invalid_type(value, expected);
}

}  // namespace

std::int64_t read_json_i64(const Json& value) { return read_integer<std::int64_t>(value, "i64"); }
std::int32_t read_json_i32(const Json& value) { return read_integer<std::int32_t>(value, "i32"); }
std::uint64_t read_json_u64(const Json& value) { return read_integer<std::uint64_t>(value, "u64"); }
std::uint32_t read_json_u32(const Json& value) { return read_integer<std::uint32_t>(value, "u32"); }
std::uint16_t read_json_u16(const Json& value) { return read_integer<std::uint16_t>(value, "u16"); }
std::uint8_t read_json_u8(const Json& value) { return read_integer<std::uint8_t>(value, "u8"); }

double read_json_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  // Integers beyond 2^53 may round: 9007199254740993 reads as 9007199254740992.
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  throw_invalid_type(value, "f64");
}

Json JsonReader<Json>::read(const Json& v) {
  // Checked before the return copies the value, since that copy recurses through the nesting: 127
  // levels pass, 128 throw.
  if (json_deeper_than(v, kMaxJsonDepth)) throw JsonReadError(std::string(kJsonDepthExceeded));
  return v;
}

}  // namespace qv
