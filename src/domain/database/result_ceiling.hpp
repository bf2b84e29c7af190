#pragma once
// The error of a result past the byte ceiling of one answer, and the bytes a row of values
// counts against it. The ceiling itself comes with each read (domain/database/read_context.hpp).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv {

// QUERY_001 naming the setting ("query.max_result_bytes") and the streaming command.
AppError result_ceiling_error(std::uint64_t max_bytes);

// What a row of values costs the answer that keeps it: the memory it takes as held (each cell's
// object and heap, the row's own) and its JSON text in the answer. The one count of the ceiling
// for rows kept as values.
std::uint64_t result_row_bytes(const std::vector<Json>& row);
// What a row kept as JSON text costs the answer: its text (`text_bytes`, its comma included),
// where it ends and, with `cell_ends`, where each of its `cells` ends (lists that grow by
// doubling), and its key.
std::uint64_t result_text_row_bytes(std::size_t text_bytes, std::size_t cells, bool cell_ends);
// The heap a text of `size` bytes holds besides its string object, for rows kept in other forms.
std::uint64_t held_text_bytes(std::size_t size);

// The built-in ceiling of one answer: the bound of a read given no other.
inline constexpr std::uint64_t kDefaultResultCeiling = std::uint64_t{1} << 30;

}  // namespace qv
