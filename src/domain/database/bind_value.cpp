#include "domain/database/bind_value.hpp"
#include "domain/database/bytes_cell.hpp"

#include <array>

namespace qv {
namespace {

constexpr std::array<std::string_view, 18> kKindNames = {
    "Null",    "Bool", "Int32",    "Int64",    "Float32", "Float64", "Decimal", "String", "Bytes",
    "Date",    "Time", "Datetime", "Interval", "Uuid",    "Inet",    "Array",   "Json",   "Ejson"};

// The kind of each variant, in variant order.
constexpr std::array<ParamKind, 18> kVariantKinds = {
    ParamKind::Null,     ParamKind::Bool,     ParamKind::Int32,   ParamKind::Int64,
    ParamKind::Float32,  ParamKind::Float64,  ParamKind::String,  ParamKind::Bytes,
    ParamKind::Decimal,  ParamKind::Date,     ParamKind::Time,    ParamKind::Datetime,
    ParamKind::Interval, ParamKind::Uuid,     ParamKind::Inet,    ParamKind::Array,
    ParamKind::Json,     ParamKind::Ejson};

static_assert(std::variant_size_v<BindValue::Variant> == kVariantKinds.size());

// The binary subtype that marks a raw JSON text cell ('J').
constexpr std::uint64_t kRawJsonSubtype = 0x4A;
// The binary subtype that marks a cell of bytes ('B').
constexpr std::uint64_t kBytesSubtype = 0x42;
// The binary subtype that marks a text cell of bytes that are not UTF-8 ('T').
constexpr std::uint64_t kTextBytesSubtype = 0x54;

}  // namespace

bool BindArray::operator==(const BindArray& other) const { return items == other.items; }

std::string_view param_kind_name(ParamKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

ParamKind param_kind_of(const BindValue& value) { return kVariantKinds[value.value.index()]; }

Json raw_json_cell(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

namespace {

// The bytes of a binary cell of that subtype, or none.
std::optional<std::string> binary_of(const Json& cell, std::uint64_t subtype) {
  if (!cell.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = cell.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != subtype) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<std::string> raw_json_text(const Json& cell) { return binary_of(cell, kRawJsonSubtype); }

Json bytes_cell(std::string_view bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kBytesSubtype);
}

std::optional<BindBytes> bytes_cell_data(const Json& cell) {
  if (!cell.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = cell.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kBytesSubtype) return std::nullopt;
  return BindBytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

Json text_bytes_cell(std::string_view bytes) {
  return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kTextBytesSubtype);
}

std::optional<std::string> text_bytes_cell_data(const Json& cell) { return binary_of(cell, kTextBytesSubtype); }

AppError unsupported_param_kind_error(std::string_view provider, ParamKind kind) {
  return make_app_error(ErrorCode::RES_002, std::string(provider) + " does not support param kind " +
                                                std::string(param_kind_name(kind)));
}

}  // namespace qv
