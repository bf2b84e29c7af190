/*
 * Parses the two auto-limit settings and caches them under a generation number. A read serves the
 * cached pair while its generation is current, and otherwise queries the store outside the lock;
 * failures are flagged, never cached, so the next read tries again.
 */
#include "services/database/auto_limit_settings.hpp"

#include <limits>
#include <mutex>

#include "services/settings/settings_service.hpp"

namespace qv {

bool parse_auto_limit_enabled(std::optional<std::string_view> text) {
  return !(text && *text == "false");
}

std::uint64_t parse_auto_limit_limit(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 500;
  if (!text) return kDefault;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a final 5 gives the
    // 64-bit maximum and passes, a final 6 returns 500.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    value = value * 10 + digit;
  }
  return value;
}

AutoLimitSettings AutoLimitSettingsCache::read(AppDatabase& db) {
  const std::uint64_t generation = generation_.load();
  {
    std::shared_lock lock(mutex_);
    if (cached_ && cached_->version == generation) {
      last_read_failed_.store(false);
      return cached_->settings;
    }
  }
  AutoLimitSettings settings;
  try {
    store_reads_.fetch_add(1);
    auto enabled = get_user_setting(db, "auto_limit.enabled");
    auto limit = get_user_setting(db, "auto_limit.limit");
    settings.enabled = parse_auto_limit_enabled(enabled ? std::optional<std::string_view>(enabled->value) : std::nullopt);
    settings.limit = parse_auto_limit_limit(limit ? std::optional<std::string_view>(limit->value) : std::nullopt);
  } catch (...) {
    last_read_failed_.store(true);
    return AutoLimitSettings{};
  }
  {
    std::unique_lock lock(mutex_);
    // A bump() during the store reads means these values may be stale: they are returned to this
    // caller but not cached.
    if (generation_.load() == generation) cached_ = Cached{generation, settings};
  }
  last_read_failed_.store(false);
  return settings;
}

}  // namespace qv
