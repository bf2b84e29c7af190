#pragma once
// User settings: text values under dotted keys in table user_settings.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/json/json_text.hpp"
#include "support/time.hpp"

namespace qv {

class AppDatabase;

struct UserSetting {
  std::string key;
  std::string value;
  UtcTime updated_at;
};
Json to_json(const UserSetting& s);  // keys "key", "value", "updated_at"

// The 17 defaults that settings_reset writes back.
const std::vector<std::pair<std::string, std::string>>& default_settings();

// Writes every entry in one transaction, all stamped with one time. Throws AppError.
void upsert_settings(AppDatabase& db, const std::map<std::string, std::string>& settings);
std::vector<UserSetting> list_user_settings(AppDatabase& db);
std::optional<UserSetting> get_user_setting(AppDatabase& db, const std::string& key);
// A bound in bytes kept under `key`: a positive whole number; 0 when unset or unreadable (the
// reader's own default then holds).
std::uint64_t byte_bound_setting(AppDatabase& db, const std::string& key);
// "import.max_record_bytes": the longest CSV record, JSON item or SQL statement an import reads.
inline std::uint64_t import_record_bound_setting(AppDatabase& db) {
  return byte_bound_setting(db, "import.max_record_bytes");
}
// "ai.max_reply_text_bytes" and "ai.max_tool_input_bytes": the text of one model reply, and the
// arguments of one tool call in it, that a chat keeps before it stops the reply.
inline constexpr std::uint64_t kDefaultMaxReplyTextBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kDefaultMaxToolInputBytes = std::uint64_t{1} << 20;
// "ai.max_reply_tool_calls" and "ai.max_reply_tool_input_bytes" (defaults beside ToolCallBounds):
// the tool calls of one reply, open or finished, and the bytes of all their arguments.
// "query.max_result_bytes": the size of one whole result a query answers.
// "ai.reply_timeout_ms": the longest one model reply takes (default beside AiHttpSettings).
inline constexpr std::uint64_t kDefaultMaxResultBytes = std::uint64_t{1} << 30;
// The ceiling of one answer: the setting, else its default.
inline std::uint64_t result_ceiling_setting(AppDatabase& db) {
  const std::uint64_t ceiling = byte_bound_setting(db, "query.max_result_bytes");
  return ceiling != 0 ? ceiling : kDefaultMaxResultBytes;
}
// A caller's count of the entries of one answer, capped at as many entries of at least
// `entry_bytes` each as fit under `ceiling` (at least one).
inline std::uint64_t count_under_ceiling(std::uint64_t requested, std::uint64_t ceiling, std::uint64_t entry_bytes) {
  const std::uint64_t fit = ceiling / (entry_bytes != 0 ? entry_bytes : 1);
  if (requested <= fit) return requested;
  return fit != 0 ? fit : 1;
}

// The entries' JSON (each made by `to_json`) as one array, as many, in order, as its text holds
// under `ceiling` bytes; `skip` entries first passed over.
template <typename Entries, typename ToJson>
Json entries_under_ceiling_bytes(const Entries& entries, std::uint64_t ceiling, ToJson&& to_json,
                                 std::size_t skip = 0) {
  Json out = Json::array();
  std::uint64_t bytes = 2;
  std::size_t i = 0;
  for (const auto& entry : entries) {
    if (i++ < skip) continue;
    Json item = to_json(entry);
    bytes += json::value_size(item) + 1;
    if (bytes > ceiling + 1) break;  // the first entry has no comma
    out.push_back(std::move(item));
  }
  return out;
}

class SettingsService {
 public:
  explicit SettingsService(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  std::vector<std::pair<std::string, std::string>> list();
  std::optional<UserSetting> get(const std::string& key);
  UserSetting set(const std::string& key, const std::string& value);
  void set_many(const std::map<std::string, std::string>& settings);
  void remove(const std::string& key);
  std::vector<UserSetting> reset();

  // Reads a setting for use, with a fallback when the key is missing or unreadable.
  std::string value_or(const std::string& key, const std::string& fallback);
  bool bool_or(const std::string& key, bool fallback);
  std::int64_t int_or(const std::string& key, std::int64_t fallback);

  const std::shared_ptr<AppDatabase>& database() const { return db_; }

 private:
  std::shared_ptr<AppDatabase> db_;
};

}  // namespace qv
