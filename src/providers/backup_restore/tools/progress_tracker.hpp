#pragma once
// Progress of a dump tool's run from its output lines: each line that carries the marker starts
// one object; the percent is weighted by the objects' sizes measured beforehand, or follows a
// curve over the number of objects seen.
//
// Thread-safety: the counters are atomic, so one tracker may be fed from any thread; the rest is
// read-only after construction.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "domain/events/events.hpp"

namespace qv {

enum class ProgressNameMode : std::uint8_t { DoubleQuotes, Backticks, Prefix };

struct ProgressTracker {
  ProgressNameMode name_mode = ProgressNameMode::DoubleQuotes;
  std::string name_prefix;
  std::string marker;
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t expected_bytes = 0;
  std::uint32_t objects_total = 0;
  std::string output_path;
  bool output_is_folder = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> marker_count{0};
  std::string last_line;  // the last output line, which a tick repeats
  std::uint64_t last_bytes = 0;  // the output's size in the last event
};

// The "running" event for one output line; updates the tracker's counters. Never fails.
BackupProgressEvent progress_from_output_line(ProgressTracker& tracker, std::string_view line);
// The running event between lines while the tool writes: the last line again with the output's
// size now; none when the size is the one the last event carried.
std::optional<BackupProgressEvent> progress_tick(ProgressTracker& tracker);
// 99 × (1 − 1 / (1 + 0.3 × n)), at most 99; 0 for n = 0.
double object_count_percent(std::uint64_t n);
// Whole milliseconds since `start`.
std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start);
// The size of a file (links followed), 0 when it cannot be read.
std::uint64_t file_size_or_zero(const std::string& path);
// A regular file's size; for a folder the total of the regular files in it, or anywhere below it
// when `recursive` (symbolic links and unreadable entries left out); 0 otherwise.
std::uint64_t path_size(const std::string& path, bool recursive = true);

}  // namespace qv
