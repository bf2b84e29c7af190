#pragma once
// The automatic row limit's two settings, cached until the next settings write. The settings
// commands call bump() after every write (also when the write failed).
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace qv {

class AppDatabase;

struct AutoLimitSettings {
  bool enabled = true;
  std::uint64_t limit = 500;
};

// Only the exact text "false" switches the limit off.
bool parse_auto_limit_enabled(std::optional<std::string_view> text);
// A decimal number with an optional leading "+" that fits 64 bits; anything else is 500.
std::uint64_t parse_auto_limit_limit(std::optional<std::string_view> text);

class AutoLimitSettingsCache {
 public:
  void bump() { generation_.fetch_add(1); }
  std::uint64_t generation() const { return generation_.load(); }
  // The cached values, or the two settings read from the store (defaults when a read fails).
  AutoLimitSettings read(AppDatabase& db);
  bool last_read_failed() const { return last_read_failed_.load(); }
  // Store reads made so far (for diagnostics and tests).
  std::uint64_t store_reads() const { return store_reads_.load(); }

 private:
  struct Cached {
    std::uint64_t version = 0;
    AutoLimitSettings settings;
  };
  std::atomic<std::uint64_t> generation_{0};
  mutable std::shared_mutex mutex_;
  std::optional<Cached> cached_;
  std::atomic<bool> last_read_failed_{false};
  std::atomic<std::uint64_t> store_reads_{0};
};

}  // namespace qv
