// The shell's constructor calls and constants as Extended JSON type wrappers.
#include <cstdio>

#include "providers/database/mongodb/command/shell_values.hpp"

namespace qv::mongo {

namespace {

Json wrapper(const char* key, Json value) {
  Json out = Json::object();
  out[key] = std::move(value);
  return out;
}

// A string as written, or a number's JSON text (a whole float keeps its ".0").
std::string numeric_argument_text(const ShellValue& arg, std::string_view name) {
  if (arg.kind == ShellValue::Kind::String) {
    return arg.text;
  }
  if (arg.kind == ShellValue::Kind::Number) {
    // NumberLong(5) gives the text "5", so the wrapper holds a string even where the argument was
    // a number.
    switch (arg.number.kind) {
      case ShellNumber::Kind::Unsigned: return std::to_string(arg.number.u);
      case ShellNumber::Kind::Signed: return std::to_string(arg.number.i);
      case ShellNumber::Kind::Float: return Json(arg.number.f).dump();
    }
  }
  throw invalid_query_error(std::string(name) + "() expects a numeric argument");
}

// One part of a Timestamp as an unsigned integer. Negative numbers and floats are refused here;
// the 32-bit limit is not checked at this point but by normalize_wrappers, which refuses
// 4294967296.
std::uint64_t timestamp_part(const ShellValue& arg) {
  if (arg.kind != ShellValue::Kind::Number) {
    throw invalid_query_error("Timestamp() expects numeric parts");
  }
  if (arg.number.kind != ShellNumber::Kind::Unsigned) {
    throw invalid_query_error("Timestamp() expects unsigned integer parts");
  }
  return arg.number.u;
}

}  // namespace

// A constructor is matched by its case-sensitive name together with the count and kinds of its
// arguments. A known name with other arguments matches no branch and ends at the last throw, so
// ObjectId(5) reports "unknown constructor: ObjectId()".
Json constructor_to_extended_json(std::string_view name, const std::vector<ShellValue>& args) {
  const std::size_t n = args.size();
  // The count is tested first, so an empty argument list is never indexed.
  const bool one_string = n == 1 && args[0].is_string();
  if (name == "ObjectId" && one_string) {
    return wrapper("$oid", args[0].text);
  }
  if ((name == "ISODate" || name == "Date") && one_string) {
    return wrapper("$date", args[0].text);
  }
  if (name == "UUID" && one_string) {
    return wrapper("$uuid", args[0].text);
  }
  if (name == "RegExp" && (one_string || (n == 2 && args[0].is_string() && args[1].is_string()))) {
    Json body = Json::object();
    body["pattern"] = args[0].text;
    // Options are written even when only a pattern was given, so the body has both members either
    // way.
    body["options"] = n == 2 ? args[1].text : std::string();
    return wrapper("$regularExpression", std::move(body));
  }
  if (n == 1) {
    if (name == "NumberInt") {
      return wrapper("$numberInt", numeric_argument_text(args[0], name));
    }
    if (name == "NumberLong") {
      return wrapper("$numberLong", numeric_argument_text(args[0], name));
    }
    if (name == "NumberDecimal" || name == "Decimal128") {
      return wrapper("$numberDecimal", numeric_argument_text(args[0], name));
    }
  }
  if (name == "Timestamp" && n == 2) {
    const std::uint64_t t = timestamp_part(args[0]);
    const std::uint64_t i = timestamp_part(args[1]);
    Json body = Json::object();
    body["t"] = t;
    body["i"] = i;
    return wrapper("$timestamp", std::move(body));
  }
  // The shell call puts the subtype before the base64 text, so the arguments swap places in the
  // body.
  if (name == "BinData" && n == 2 && args[1].is_string()) {
    const ShellValue& subtype = args[0];
    if (subtype.kind != ShellValue::Kind::Number) {
      throw invalid_query_error("BinData() subtype must be a number");
    }
    if (subtype.number.kind != ShellNumber::Kind::Unsigned) {
      throw invalid_query_error("BinData() subtype must be an unsigned integer");
    }
    char hex[24];
    // The subtype becomes hexadecimal with at least two digits: 0 gives "00", 128 gives "80" and
    // 256 gives "100", which normalize_wrappers refuses for its length. The largest 64-bit value
    // takes 16 digits and a terminator, which fits the buffer.
    std::snprintf(hex, sizeof hex, "%02llx", static_cast<unsigned long long>(subtype.number.u));
    Json body = Json::object();
    body["base64"] = args[1].text;
    body["subType"] = std::string(hex);
    return wrapper("$binary", std::move(body));
  }
  throw invalid_query_error("unknown constructor: " + std::string(name) + "()");
}

// Constants match by exact name, and a bare word outside these four is an error. NaN and Infinity
// travel as strings because JSON has no number token for them.
Json identifier_to_extended_json(std::string_view name) {
  if (name == "NaN") {
    return wrapper("$numberDouble", "NaN");
  }
  if (name == "Infinity") {
    return wrapper("$numberDouble", "Infinity");
  }
  if (name == "MinKey") {
    return wrapper("$minKey", 1);
  }
  if (name == "MaxKey") {
    return wrapper("$maxKey", 1);
  }
  throw invalid_query_error("unsupported identifier: " + std::string(name));
}

}  // namespace qv::mongo
