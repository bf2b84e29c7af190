#pragma once
// The RESP reply value and the command encoder: what a session's user sends and receives. Pure.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::redis {

enum class RespType : std::uint8_t {
  Nil,
  Integer,
  BulkString,
  SimpleString,
  Error,
  Array,
  Map,        // items hold key, value, key, value ...
  Set,
  Attribute,  // items[0] is the attributed value; attributes hold the pairs
  Double,
  Boolean,
  Verbatim,   // format holds the three-letter tag, text the body
  BigNumber,  // text holds the digits
  Push,
};

struct RespValue {
  RespType type = RespType::Nil;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::string format;
  std::vector<RespValue> items;
  std::vector<RespValue> attributes;

  static RespValue nil() { return {}; }
  static RespValue bulk(std::string s) {
    RespValue v;
    v.type = RespType::BulkString;
    v.text = std::move(s);
    return v;
  }
  static RespValue simple(std::string s) {
    RespValue v;
    v.type = RespType::SimpleString;
    v.text = std::move(s);
    return v;
  }
  static RespValue error(std::string s) {
    RespValue v;
    v.type = RespType::Error;
    v.text = std::move(s);
    return v;
  }
  static RespValue of_integer(std::int64_t n) {
    RespValue v;
    v.type = RespType::Integer;
    v.integer = n;
    return v;
  }
  static RespValue aggregate(RespType type, std::vector<RespValue> items) {
    RespValue v;
    v.type = type;
    v.items = std::move(items);
    return v;
  }

  bool is_error() const { return type == RespType::Error; }
  bool is_aggregate() const {
    return type == RespType::Array || type == RespType::Map || type == RespType::Set ||
           type == RespType::Push;
  }
  // Bulk, simple and verbatim strings.
  bool is_string() const {
    return type == RespType::BulkString || type == RespType::SimpleString || type == RespType::Verbatim;
  }
  // The error reply's kind: its first word ("ERR", "WRONGTYPE" ...).
  std::string_view error_kind() const;
  bool operator==(const RespValue&) const = default;
};

// Appends one command as an array of bulk strings.
void encode_command(const std::vector<std::string>& args, std::string& out);
void encode_command_views(const std::vector<std::string_view>& args, std::string& out);

// Writes a value back in its RESP3 form (used by tests and the fuzz target's round trip).
void encode_value(const RespValue& value, std::string& out);

}  // namespace qv::redis
