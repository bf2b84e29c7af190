#pragma once
// Parameter binding for the binary protocol: plain binding by the value's own kind, and typed
// binding that parses grid text for DATE, DATETIME, TIMESTAMP and TIME columns, sends the Base64
// text of a BINARY, VARBINARY or BLOB column as its bytes and a UUID for a BINARY(16) column as
// its 16 bytes. Every failure happens before anything is sent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/provider_records.hpp"
#include "providers/database/mysql/my_client.hpp"

namespace qv::my {

// The classification of information_schema's data_type.
enum class MysqlDataType : std::uint8_t {
  TinyInt, SmallInt, MediumInt, Int, BigInt, Float, Double, Decimal, Char, VarChar, Text, TinyText,
  MediumText, LongText, Binary, VarBinary, Blob, TinyBlob, MediumBlob, LongBlob, Date, DateTime,
  Timestamp, Time, Year, Enum, Set, Json, Bit, Geometry, Point, LineString, Polygon,
};
MysqlDataType classify_data_type(std::string_view data_type);

// What a loaded column keeps of its MySQL type; read back by the typed binding.
class MysqlTypeDetails final : public ColumnEngineDetails {
 public:
  MysqlDataType data_type = MysqlDataType::VarChar;
  bool is_unsigned = false;
  bool binary = false;
  std::optional<std::uint8_t> precision;
  std::optional<std::uint8_t> scale;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> display_width;
  std::optional<std::string> character_set;
  std::optional<std::string> collation;
};

// VALID_001 "Invalid {type} value (byte length: {n}): {detail}".
AppError invalid_value_error(std::string_view type, std::size_t byte_length, std::string_view detail);
AppError invalid_date_error(std::size_t byte_length, std::string_view detail);
AppError invalid_decimal_error(std::size_t byte_length, std::string_view detail);

// One value by its own kind; RES_002 for kinds MySQL does not take, VALID_001 for bad decimals.
MyParam bind_cell_value(const BindValue& value);
MyParams bind_values(const std::vector<BindValue>& values);
// SYS_009 when the counts differ; otherwise each value with its column's MySQL type.
MyParams bind_all(const std::vector<BindValue>& values, const ParamTypeHints& hints);

}  // namespace qv::my
