#pragma once
// The error of a result past the byte ceiling of one answer, and the bytes a row of values
// counts against it. The ceiling itself comes with each read (domain/database/read_context.hpp).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "support/errors/errors.hpp"
#include "support/json.hpp"

namespace qv {

struct QueryResult;

// QUERY_001 naming the setting ("query.max_result_bytes") and the streaming command.
AppError result_ceiling_error(std::uint64_t max_bytes);
// Whether the error is that of a ceiling of `max_bytes` (its text, perhaps followed by more).
bool is_result_ceiling_error(const AppError& error, std::uint64_t max_bytes);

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
// What a whole statement's result holds as kept (its rows in whichever form, their keys, its
// columns): its part of an answer made of several results.
std::uint64_t held_result_bytes(const QueryResult& result);
// A read bounded by `budget`, the part of an answer left to it, that passed it answers the
// ceiling of the whole answer: its error names `ceiling` in place of the budget. Any other error
// is answered as it is.
AppError answer_ceiling_error(const AppError& e, std::uint64_t budget, std::uint64_t ceiling);
// What a value kept in other forms than a row takes as held: its object and what it holds.
std::uint64_t held_value_bytes(const Json& value);

// The failure a read answers for an exception out of it: the ceiling's error for a failed
// allocation (what the read held is let go by then), QUERY_001 with the exception's text for any
// other.
AppError read_failure_error(const std::exception& e, std::uint64_t max_bytes);
// The same for a stream, which holds one batch at a time: a failed allocation says so, never the
// allocator's own text.
AppError stream_failure_error(const std::exception& e);

// What one whole answer holds against its ceiling, counted as it grows (each part as it is
// kept) and shrinks (each part let go once another form holds it). Past the ceiling `add` runs
// the hook (closing a cursor ...) and throws the ceiling's error; a ceiling of 0 bounds nothing.
class HeldBytes {
 public:
  explicit HeldBytes(std::uint64_t ceiling) : ceiling_(ceiling) {}
  // What runs before the ceiling's error; empty: nothing.
  void on_past(std::function<void()> hook) { on_past_ = std::move(hook); }
  // Bytes held from now on; `transient`: held besides, for this check only (a reply being read).
  void add(std::uint64_t bytes, std::uint64_t transient = 0);
  void release(std::uint64_t bytes) { held_ -= bytes < held_ ? bytes : held_; }
  std::uint64_t ceiling() const { return ceiling_; }

 private:
  std::uint64_t ceiling_;
  std::uint64_t held_ = 0;
  std::function<void()> on_past_;
};

// The built-in ceiling of one answer: the bound of a read given no other.
inline constexpr std::uint64_t kDefaultResultCeiling = std::uint64_t{1} << 30;

}  // namespace qv
