#pragma once
// Typed statement parameters shared by every provider.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv {

// Kind names in messages, in this order.
enum class ParamKind : std::uint8_t {
  Null,
  Bool,
  Int32,
  Int64,
  Float32,
  Float64,
  Decimal,
  String,
  Bytes,
  Date,
  Time,
  Datetime,
  Interval,
  Uuid,
  Inet,
  Array,
  Json,
  Ejson,
};

std::string_view param_kind_name(ParamKind kind);

struct BindValue;

struct BindBytes {
  std::vector<std::uint8_t> data;
  bool operator==(const BindBytes&) const = default;
};
// Temporal, decimal and network values travel as their text form.
struct BindDecimal {
  std::string text;
  bool operator==(const BindDecimal&) const = default;
};
struct BindDate {
  std::string text;
  bool operator==(const BindDate&) const = default;
};
struct BindTime {
  std::string text;
  bool operator==(const BindTime&) const = default;
};
struct BindDateTime {
  std::string text;
  bool operator==(const BindDateTime&) const = default;
};
struct BindInterval {
  std::string text;
  bool operator==(const BindInterval&) const = default;
};
// Canonical lower-case hyphenated form.
struct BindUuid {
  std::string text;
  bool operator==(const BindUuid&) const = default;
};
struct BindInet {
  std::string text;
  bool operator==(const BindInet&) const = default;
};
struct BindArray {
  std::vector<BindValue> items;
  bool operator==(const BindArray& other) const;
};
struct BindJson {
  Json value;
  // The value's exact JSON text (numbers as written), sent instead of `value` when present.
  std::optional<std::string> text = std::nullopt;
  std::string json_text() const { return text ? *text : value.dump(); }
  bool operator==(const BindJson&) const = default;
};
struct BindEjson {
  Json value;
  std::string json_text() const { return value.dump(); }
  bool operator==(const BindEjson&) const = default;
};

// The value of one positional parameter. Variants in this order: null, boolean, 32-bit and
// 64-bit integers, 32-bit and 64-bit floats, text, bytes, decimal, date, time, date-time,
// interval, UUID, network address, array, JSON, extended JSON.
struct BindValue {
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, float, double,
                               std::string, BindBytes, BindDecimal, BindDate, BindTime,
                               BindDateTime, BindInterval, BindUuid, BindInet, BindArray, BindJson,
                               BindEjson>;
  Variant value;

  BindValue() = default;
  template <typename T,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, BindValue>>>
  BindValue(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  BindValue(const char* text) : value(std::string(text)) {}  // NOLINT

  bool is_null() const { return std::holds_alternative<std::monostate>(value); }
  bool operator==(const BindValue& other) const { return value == other.value; }
};

ParamKind param_kind_of(const BindValue& value);
// RES_002 "{provider} does not support param kind {kind}".
AppError unsupported_param_kind_error(std::string_view provider, ParamKind kind);

// A cell of rows to insert that carries a JSON value's exact text, numbers as written (a double
// cannot carry 30 digits or 1e400). It is a binary value, which no JSON text parses to; the
// statement builders bind it as that text.
Json raw_json_cell(std::string_view text);
// The text of such a cell, or none for any other value.
std::optional<std::string> raw_json_text(const Json& cell);

// A named parameter as the interface sends it.
struct QueryParamInput {
  std::string name;
  Json value;
  bool operator==(const QueryParamInput&) const = default;
};

}  // namespace qv
