/*
 * Turns the output lines of a backup tool and the size of its output into progress events.
 * progress_from_output_line takes each line, counts marker hits, adds the size of the named object
 * and reports; progress_tick repeats the last line between outputs, but only when the size on disk
 * has changed. Both go through running_event and share last_line and last_bytes in the tracker. No
 * lock is taken here, so calls for one tracker must not overlap.
 */
#include "providers/backup_restore/tools/progress_tracker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>


namespace qv {
namespace {

// Takes the text between the first two quotes only: a line with "public.orders" in double quotes
// gives public.orders. A single quote character gives none.
std::optional<std::string> between(std::string_view line, char quote) {
  const auto first = line.find(quote);
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(quote, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(first + 1, second - first - 1));
}

std::optional<std::string> after_prefix(std::string_view line, std::string_view prefix) {
  const auto at = line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + prefix.size());
  const auto begin = rest.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return std::nullopt;
  rest = rest.substr(begin);
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
  // Cuts at the first dot: with the prefix "table", the line "table shop.orders done" gives
  // "orders", and "a.b.c" would give "b.c". A word without a dot gives none.
  const auto dot = word.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(word.substr(dot + 1));
}

}  // namespace

namespace {

template <typename Iterator>
std::uint64_t regular_files_size(Iterator it, std::error_code& ec) {
  std::uint64_t total = 0;
  // ec is the caller's variable, so a failure to open the folder stops the loop before its first
  // step. A failure while advancing ends the walk with the total so far.
  for (; !ec && it != Iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // Links are not followed, so a linked file adds nothing to the total.
    if (it->symlink_status(entry_ec).type() != std::filesystem::file_type::regular) continue;
    const auto size = it->file_size(entry_ec);
    // A file that disappears between being listed and being measured is left out, and the walk
    // goes on.
    if (!entry_ec) total += size;
  }
  return total;
}

}  // namespace

std::uint64_t path_size(const std::string& path, bool recursive) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return 0;
  if (fs::is_regular_file(status)) return file_size_or_zero(path);
  if (!fs::is_directory(status)) return 0;
  // A subfolder that may not be read is skipped instead of ending the walk with an error.
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) return regular_files_size(fs::recursive_directory_iterator(path, options, ec), ec);
  return regular_files_size(fs::directory_iterator(path, options, ec), ec);
}

std::uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

double object_count_percent(std::uint64_t n) {
  if (n == 0) return 0;
  // Rises quickly, then flattens, for when the total is unknown: 1 object gives about 22.8, 10
  // objects give 74.25, and the value never passes 99.
  return std::min((1.0 - 1.0 / (0.3 * static_cast<double>(n) + 1.0)) * 99.0, 99.0);
}

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

namespace {

// The running event for what the tracker has counted so far, with the output's size now.
BackupProgressEvent running_event(const ProgressTracker& tracker, std::string_view line) {
  const auto n = static_cast<std::uint32_t>(tracker.marker_count.load());
  double percent = 0;
  if (tracker.expected_bytes != 0) {
    // Maps the finished share onto 5 to 99, so half of the expected bytes gives 52. The cap holds
    // when done_bytes exceeds the estimate, for instance when an object is named twice.
    percent = std::min(static_cast<double>(tracker.done_bytes.load()) / static_cast<double>(tracker.expected_bytes) * 94.0 + 5.0, 99.0);
  } else {
    percent = object_count_percent(n);
  }
  BackupProgressEvent event;
  event.percent = static_cast<float>(percent);
  event.current_object = std::string(line);
  event.objects_completed = n;
  if (tracker.objects_total != 0) event.objects_total = tracker.objects_total;
  // A folder is measured without its subfolders, which keeps the cost of each event down to one
  // directory listing.
  event.bytes_processed = tracker.output_is_folder ? path_size(tracker.output_path, false) : file_size_or_zero(tracker.output_path);
  event.elapsed_ms = elapsed_ms_since(tracker.start);
  event.status = BackupProgressStatus::Running;
  return event;
}

}  // namespace

std::optional<BackupProgressEvent> progress_tick(ProgressTracker& tracker) {
  BackupProgressEvent event = running_event(tracker, tracker.last_line);
  // An unchanged size means nothing new to report, so the caller gets no event.
  if (event.bytes_processed.value_or(0) == tracker.last_bytes) return std::nullopt;
  tracker.last_bytes = event.bytes_processed.value_or(0);
  return event;
}

BackupProgressEvent progress_from_output_line(ProgressTracker& tracker, std::string_view line) {
  // The empty test is needed because find with an empty marker succeeds on every line, and each
  // would count as an object.
  if (!tracker.marker.empty() && line.find(tracker.marker) != std::string_view::npos) {
    tracker.marker_count.fetch_add(1);
    if (tracker.expected_bytes != 0) {
      std::optional<std::string> name;
      switch (tracker.name_mode) {
        case ProgressNameMode::DoubleQuotes: name = between(line, '"'); break;
        case ProgressNameMode::Backticks: name = between(line, '`'); break;
        case ProgressNameMode::Prefix: name = after_prefix(line, tracker.name_prefix); break;
      }
      if (name) {
        // An object missing from sizes still raises the object count but adds no bytes.
        if (auto it = tracker.sizes.find(*name); it != tracker.sizes.end()) tracker.done_bytes.fetch_add(it->second);
      }
    }
  }
  tracker.last_line = std::string(line);
  BackupProgressEvent event = running_event(tracker, line);
  // Remembers the size just reported, so the next tick stays silent until the output changes
  // again.
  tracker.last_bytes = event.bytes_processed.value_or(0);
  return event;
}

}  // namespace qv
