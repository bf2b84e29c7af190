#pragma once
// The byte ceiling of one whole result, and the rows a read keeps at most. The statement runner
// sets them on its thread around a read; the engines that read on the calling thread stop there
// instead of holding more. A read outside any scope (a catalogue read, a path of its own) keeps to
// kUnscopedCeiling, so that no read holds an answer without a bound.
//
// Thread-safety: the ceiling belongs to the thread that set it.
#include <cstdint>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv {

// QUERY_001 naming the setting ("query.max_result_bytes") and the streaming command.
AppError result_ceiling_error(std::uint64_t max_bytes);

// About the bytes a row of values takes to hold and to answer, for engines that keep values.
std::uint64_t result_row_bytes(const std::vector<Json>& row);

// The bound of a read outside any scope: the built-in ceiling of one answer.
inline constexpr std::uint64_t kUnscopedCeiling = std::uint64_t{1} << 30;

// The ceiling set on this thread (0: none), kUnscopedCeiling outside any scope.
std::uint64_t result_ceiling();

// The rows a read on this thread keeps at most (a limit the engine could not write into the
// statement); 0: none. An engine that can stops reading past them.
std::uint64_t result_row_cap();

// Sets the ceiling and the row cap of this thread for its lifetime, then puts the earlier ones
// back.
class ResultCeilingScope {
 public:
  explicit ResultCeilingScope(std::uint64_t max_bytes, std::uint64_t max_rows = 0);
  ~ResultCeilingScope();
  ResultCeilingScope(const ResultCeilingScope&) = delete;
  ResultCeilingScope& operator=(const ResultCeilingScope&) = delete;

 private:
  std::uint64_t previous_;
  std::uint64_t previous_rows_;
  bool previous_scoped_;
};

}  // namespace qv
