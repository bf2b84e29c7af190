#pragma once
// Statement parameters for PostgreSQL: the declared type and the text value of every BindValue,
// by value or with the catalogue facts of the target column. Pure computation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/bind_value.hpp"
#include "providers/database/postgres/pg_client.hpp"
#include "providers/database/postgres/pg_column_details.hpp"

namespace qv::pg {

namespace oid {
inline constexpr std::uint32_t kUnspecified = 0, kBool = 16, kBytea = 17, kByteaArray = 1001, kInt8 = 20, kInt2 = 21,
                               kInt4 = 23, kText = 25, kOid = 26, kJson = 114, kJsonArray = 199,
                               kFloat4 = 700, kFloat8 = 701, kBoolArray = 1000,
                               kInt2Array = 1005, kInt4Array = 1007, kTextArray = 1009,
                               kBpcharArray = 1014, kVarcharArray = 1015, kInt8Array = 1016,
                               kFloat4Array = 1021, kFloat8Array = 1022, kBpchar = 1042,
                               kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114,
                               kTimestamptz = 1184, kNumericArray = 1231, kNumeric = 1700,
                               kUuid = 2950, kUuidArray = 2951, kJsonb = 3802,
                               kJsonbArray = 3807, kOidArray = 1028;
}  // namespace oid

// Binding by the value's own kind. NULL is declared unspecified (the server infers its type).
void bind_value(PgParams& params, const BindValue& value);
void bind_values(PgParams& params, const std::vector<BindValue>& values);
// Binding with one optional hint per value (SYS_009 when the counts differ).
void bind_all(PgParams& params, const std::vector<BindValue>& values, const ParamTypeHints& hints);
void bind_by_target_type(PgParams& params, const BindValue& value, std::uint32_t target_oid);

// Text forms used by the binders (exposed for tests).
std::string float_text(double value, bool single);
// VALID_001 "Invalid decimal value (byte length: n): reason" when the text is not a decimal.
std::string checked_decimal(std::string_view text);
// A PostgreSQL array literal of already converted element texts (absent = NULL).
std::string array_literal(const std::vector<std::optional<std::string>>& elements);

}  // namespace qv::pg
