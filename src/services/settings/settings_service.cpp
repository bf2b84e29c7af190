/*
 * Stores text settings in the SQLite table user_settings and reads them back, either as full
 * records or as typed values with a fallback. Free functions taking an AppDatabase do the shared
 * work, and several SettingsService members just forward to them with the service's own database.
 * Writes go through one upsert statement, so a key has a single row whichever path wrote it. The
 * typed readers parse text at each call and keep no copy here, so a changed setting takes effect
 * at the next read.
 */
#include "services/settings/settings_service.hpp"

#include <charconv>

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"

namespace qv {
namespace {

// On a key conflict, excluded names the row that the INSERT tried to add, so both the value and
// the stamp are overwritten.
constexpr const char* kUpsert =
    "INSERT INTO user_settings (key, value, updated_at)\n"
    "             VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

// Expects the columns in the order key, value, updated_at. An unparsable stamp throws, so one such
// row fails a whole list_user_settings call.
UserSetting read_row(Statement& st) {
  std::string stamp = st.column_text(2);
  auto t = parse_time_text(stamp);
  if (!t) throw make_app_error(ErrorCode::SYS_004, "invalid updated_at value: " + stamp);
  return UserSetting{st.column_text(0), st.column_text(1), *t};
}

}  // namespace

Json to_json(const UserSetting& s) {
  Json j = Json::object();
  j["key"] = s.key;
  j["value"] = s.value;
  j["updated_at"] = format_rfc3339(s.updated_at);
  return j;
}

// Built at the first call and shared afterwards, so the returned reference stays valid. Numbers
// and booleans are kept as text, in the spelling that the typed readers parse.
const std::vector<std::pair<std::string, std::string>>& default_settings() {
  static const std::vector<std::pair<std::string, std::string>> kDefaults = {
      {"pool.lease_duration_ms", "3600000"},
      {"pool.ping_timeout_secs", "10"},
      {"pool.heartbeat_interval_secs", "30"},
      {"session.cleanup_interval_secs", "600"},
      {"session.inactivity_threshold_secs", "1800"},
      {"reconnect.max_attempts", "5"},
      {"reconnect.initial_delay_ms", "1000"},
      {"reconnect.max_delay_ms", "30000"},
      {"reconnect.backoff_multiplier", "2.0"},
      {"logging.level", "info"},
      {"logging.show_elapsed_time", "true"},
      {"logging.show_file", "false"},
      {"logging.show_line_number", "true"},
      {"auto_limit.enabled", "true"},
      {"auto_limit.limit", "500"},
      {"export.chunk_size", "1000"},
      {"open_table.streaming_enabled", "true"},
  };
  return kDefaults;
}

void upsert_settings(AppDatabase& db, const std::map<std::string, std::string>& settings) {
  const std::string stamp = format_store_time(utc_now());
  db.transaction([&](SqliteConnection& c) {
    auto st = c.cached(kUpsert);
    for (const auto& [k, v] : settings) {
      st.bind(1, k).bind(2, v).bind(3, stamp);
      st.run();
      // Readies the cached statement for the next entry's bindings; SQLite refuses to bind to a
      // statement that has been stepped and not reset.
      st.reset();
    }
  });
}

std::vector<UserSetting> list_user_settings(AppDatabase& db) {
  return db.with_connection([](SqliteConnection& c) {
    std::vector<UserSetting> out;
    auto st = c.cached("SELECT key, value, updated_at FROM user_settings ORDER BY key");
    while (st.step()) out.push_back(read_row(st));
    return out;
  });
}

std::optional<UserSetting> get_user_setting(AppDatabase& db, const std::string& key) {
  return db.with_connection([&](SqliteConnection& c) -> std::optional<UserSetting> {
    auto st = c.cached("SELECT key, value, updated_at FROM user_settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return read_row(st);
  });
}

std::uint64_t byte_bound_setting(AppDatabase& db, const std::string& key) {
  std::optional<UserSetting> setting;
  try {
    setting = get_user_setting(db, key);
  } catch (const AppError&) {
    // A failed read counts as unset, so callers fall back to their own default instead of failing.
    return 0;
  }
  if (!setting) return 0;
  std::uint64_t value = 0;
  const std::string& text = setting->value;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "1048576" gives 1048576, while "10MB" stops at the M and
  // gives 0, as do "-5" and a value too large for 64 bits.
  return ec == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Leaves updated_at unread, so a malformed stamp cannot fail this listing as it can
// list_user_settings.
std::vector<std::pair<std::string, std::string>> SettingsService::list() {
  return db_->with_connection([](SqliteConnection& c) {
    std::vector<std::pair<std::string, std::string>> out;
    // Keys are unique and ordered byte by byte, as std::string orders them.
    auto st = c.cached("SELECT key, value FROM user_settings ORDER BY key");
    while (st.step()) out.emplace_back(st.column_text(0), st.column_text(1));
    return out;
  });
}

std::optional<UserSetting> SettingsService::get(const std::string& key) { return get_user_setting(*db_, key); }

// The returned record is built from the arguments and the time taken here, not read back from the
// table.
UserSetting SettingsService::set(const std::string& key, const std::string& value) {
  UtcTime now = utc_now();
  const std::string stamp = format_store_time(now);
  db_->with_connection([&](SqliteConnection& c) {
    auto st = c.cached(kUpsert);
    st.bind(1, key).bind(2, value).bind(3, stamp);
    st.run();
  });
  return UserSetting{key, value, now};
}

void SettingsService::set_many(const std::map<std::string, std::string>& settings) { upsert_settings(*db_, settings); }

// Removing a key that has no row changes nothing and raises no error.
void SettingsService::remove(const std::string& key) {
  db_->with_connection([&](SqliteConnection& c) {
    auto st = c.cached("DELETE FROM user_settings WHERE key = ?1");
    st.bind(1, key);
    st.run();
  });
}

std::vector<UserSetting> SettingsService::reset() {
  std::map<std::string, std::string> defaults(default_settings().begin(), default_settings().end());
  // Only keys among the defaults are overwritten; a row such as "query.max_result_bytes" keeps its
  // value and still appears in the returned list.
  upsert_settings(*db_, defaults);
  return list_user_settings(*db_);
}

std::string SettingsService::value_or(const std::string& key, const std::string& fallback) {
  try {
    if (auto s = get(key)) return s->value;
  } catch (const AppError&) {
  }
  return fallback;
}

// Matches the exact lowercase words only, so a stored "TRUE" or "1" yields the fallback.
bool SettingsService::bool_or(const std::string& key, bool fallback) {
  std::string v = value_or(key, fallback ? "true" : "false");
  if (v == "true") return true;
  if (v == "false") return false;
  return fallback;
}

std::int64_t SettingsService::int_or(const std::string& key, std::int64_t fallback) {
  std::string v = value_or(key, "");
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // Trailing text or overflow rejects the value: "2.0" stops at the point and yields the fallback,
  // while "-3" is accepted, so callers must check the range themselves.
  if (ec != std::errc() || p != v.data() + v.size()) return fallback;
  return out;
}

}  // namespace qv
