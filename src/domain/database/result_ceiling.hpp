#pragma once
// The byte ceiling of one whole result. The statement runner sets it on its thread around a
// whole read; the engines that write a whole result as text on the calling thread stop there
// instead of holding more.
//
// Thread-safety: the ceiling belongs to the thread that set it.
#include <cstdint>

#include "support/errors/errors.hpp"

namespace qv {

// QUERY_001 naming the setting ("query.max_result_bytes") and the streaming command.
AppError result_ceiling_error(std::uint64_t max_bytes);

// The ceiling set on this thread; 0: none.
std::uint64_t result_ceiling();

// Sets the ceiling of this thread for its lifetime, then puts the earlier one back.
class ResultCeilingScope {
 public:
  explicit ResultCeilingScope(std::uint64_t max_bytes);
  ~ResultCeilingScope();
  ResultCeilingScope(const ResultCeilingScope&) = delete;
  ResultCeilingScope& operator=(const ResultCeilingScope&) = delete;

 private:
  std::uint64_t previous_;
};

}  // namespace qv
