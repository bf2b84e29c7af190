#pragma once
// What one read is bound by, handed to the provider with the read: the byte ceiling of one whole
// answer, the rows it keeps at most, and the statement's start gate. A read given none (a
// catalogue read, a path of its own) keeps to the built-in ceiling, so that no read holds an
// answer without a bound.
//
// Thread-safety: a value; the gate it holds is thread-safe.
#include <cstdint>
#include <memory>

#include "domain/database/result_ceiling.hpp"

namespace qv {

class StartGate;

struct ReadContext {
  // The bytes one answer holds at most; 0 reads as the built-in ceiling.
  std::uint64_t max_bytes = kDefaultResultCeiling;
  // The rows the read keeps at most (a limit the engine could not write into the statement, or a
  // peer answering more rows than the statement asked for); 0: none. An engine that can stops
  // reading past them.
  std::uint64_t max_rows = 0;
  // The statement's start gate, claimed by the statement runner; null outside it.
  std::shared_ptr<StartGate> start_gate;

  // The byte ceiling, never unbounded.
  std::uint64_t ceiling() const { return max_bytes != 0 ? max_bytes : kDefaultResultCeiling; }
  // The same context keeping at most `rows` rows as well (0: the rows it kept already).
  ReadContext with_rows(std::uint64_t rows) const {
    ReadContext out = *this;
    if (rows != 0 && (out.max_rows == 0 || rows < out.max_rows)) out.max_rows = rows;
    return out;
  }
};

}  // namespace qv
