#pragma once
// The error of a result past the byte ceiling of one answer, and the bytes a row of values
// counts against it. The ceiling itself comes with each read (domain/database/read_context.hpp).
#include <cstdint>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv {

// QUERY_001 naming the setting ("query.max_result_bytes") and the streaming command.
AppError result_ceiling_error(std::uint64_t max_bytes);

// About the bytes a row of values takes to hold and to answer, for engines that keep values.
std::uint64_t result_row_bytes(const std::vector<Json>& row);

// The built-in ceiling of one answer: the bound of a read given no other.
inline constexpr std::uint64_t kDefaultResultCeiling = std::uint64_t{1} << 30;

}  // namespace qv
