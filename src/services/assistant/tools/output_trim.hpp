#pragma once
// Keeps a tool's JSON output within 32768 bytes of compact JSON: the largest top-level array is
// shortened (or the one the caller names), else the output becomes a preview of its text. Pure.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace qv::assistant {

inline constexpr std::size_t kToolOutputCap = 32768;
inline constexpr std::size_t kToolPreviewCap = 32512;

struct TrimmedArray {
  std::string key;
  std::uint64_t kept = 0;
  std::uint64_t original_len = 0;
};

struct TrimOutcome {
  Json value;
  std::optional<TrimmedArray> trimmed_array;
  std::uint64_t original_bytes = 0;
  std::uint64_t returned_bytes = 0;
  bool truncated = false;
};

// The byte length of the value's compact JSON text; 0 when it cannot be written.
std::uint64_t compact_json_size(const Json& value);
// With payload_key, only that top-level array is ever shortened (a result's rows, never its
// columns); without it, the largest top-level array (the later one on a tie).
TrimOutcome trim_tool_output(Json value, std::optional<std::string_view> payload_key = std::nullopt);
// {"truncated", "original_bytes", "returned_bytes", "trimmed_array"}.
Json trim_record_json(const TrimOutcome& outcome);

}  // namespace qv::assistant
