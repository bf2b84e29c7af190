/*
 * Sends the settings commands through the IPC harness and checks the JSON they answer with. Most
 * checks write with one command and read back with another, so they cover both the reply and what
 * was stored. One test goes past the commands to the auto-limit cache in the services, which has
 * to notice writes made through them. Refused arguments are compared with their exact error text,
 * so a change in wording fails here.
 */
#include <gtest/gtest.h>

#include "services/app_services.hpp"
#include "services/database/auto_limit_settings.hpp"
#include "support/ipc_harness.hpp"
#include "support/time.hpp"

namespace qv {
namespace {

// GoogleTest builds a new fixture, and with it a new harness, for each test. The exact row counts
// below (15 and 20) rely on no test seeing another's writes.
struct SettingsTest : ::testing::Test {
  test::IpcHarness ipc{SetupOptions{.data_dir = std::nullopt, .reveal_fallback = false}};
};

TEST_F(SettingsTest, FreshStoreHasTheSeededSettings) {
  Json all = ipc.ok("settings_list");
  EXPECT_EQ(all.size(), 15u);
  EXPECT_EQ(all["mcp.port"], "5225");
  EXPECT_EQ(all["reconnect.backoff_multiplier"], "2.0");
  EXPECT_FALSE(all.contains("auto_limit.limit"));
  Json seeded = ipc.ok("settings_get", {{"key", "logging.level"}});
  // Seeded rows carry SQLite's own time form and come back without a fraction.
  EXPECT_EQ(seeded["updated_at"].get<std::string>().size(), 20u);
  // The form is 2024-01-01T00:00:00Z: 19 characters of date and time plus the Z make 20.
  EXPECT_EQ(seeded["updated_at"].get<std::string>().back(), 'Z');
}

TEST_F(SettingsTest, SetGetDelete) {
  EXPECT_EQ(ipc.ok("settings_get", {{"key", "none.such"}}), Json(nullptr));
  Json set = ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", "abc"}});
  EXPECT_EQ(set["key"], "auto_limit.limit");
  EXPECT_EQ(set["value"], "abc");
  Json got = ipc.ok("settings_get", {{"key", "auto_limit.limit"}});
  EXPECT_EQ(got, set);
  EXPECT_TRUE(parse_time_text(got["updated_at"].get<std::string>()));
  // An empty key is an ordinary key: it is accepted and echoed, not refused.
  EXPECT_EQ(ipc.ok("settings_set", {{"key", ""}, {"value", ""}})["key"], "");
  EXPECT_EQ(ipc.ok("settings_delete", {{"key", "auto_limit.limit"}}), Json(nullptr));
  // Deleting a key that is already gone answers null like the first delete, so callers need no
  // check beforehand.
  EXPECT_EQ(ipc.ok("settings_delete", {{"key", "auto_limit.limit"}}), Json(nullptr));
  EXPECT_EQ(ipc.ok("settings_get", {{"key", "auto_limit.limit"}}), Json(nullptr));
}

TEST_F(SettingsTest, SetManyIsAllOrNothing) {
  EXPECT_EQ(ipc.ok("settings_set_many", {{"settings", Json::object()}}), Json(nullptr));
  // a.one is valid and only a.two is wrong, so finding a.one absent afterwards shows that nothing
  // of the batch was kept.
  Json bad = ipc.err("settings_set_many", {{"settings", {{"a.one", "1"}, {"a.two", 2}}}});
  EXPECT_EQ(bad, Json("invalid args `settings` for command `settings_set_many`: invalid type: integer `2`, expected a string"));
  EXPECT_EQ(ipc.ok("settings_get", {{"key", "a.one"}}), Json(nullptr));

  ipc.ok("settings_set_many", {{"settings", {{"a.one", "1"}, {"a.two", "2"}}}});
  Json one = ipc.ok("settings_get", {{"key", "a.one"}});
  Json two = ipc.ok("settings_get", {{"key", "a.two"}});
  EXPECT_EQ(one["value"], "1");
  // The batch carries one time: both rows get the same updated_at.
  EXPECT_EQ(one["updated_at"], two["updated_at"]);
}

TEST_F(SettingsTest, ResetRestoresDefaultsAndKeepsOtherKeys) {
  ipc.ok("settings_set", {{"key", "mcp.enabled"}, {"value", "true"}});
  ipc.ok("settings_set", {{"key", "pool.ping_timeout_secs"}, {"value", "99"}});
  ipc.ok("settings_set", {{"key", "ui.custom"}, {"value", "x"}});
  Json reset = ipc.ok("settings_reset");
  ASSERT_TRUE(reset.is_array());
  EXPECT_EQ(reset.size(), 20u);  // 15 seeded + 4 unseeded defaults + ui.custom
  // Strictly less, so the answer is both sorted by key and free of duplicates.
  for (size_t i = 1; i < reset.size(); ++i) {
    EXPECT_LT(reset[i - 1]["key"].get<std::string>(), reset[i]["key"].get<std::string>());
  }
  Json all = ipc.ok("settings_list");
  EXPECT_EQ(all["mcp.enabled"], "true");
  EXPECT_EQ(all["pool.ping_timeout_secs"], "10");
  EXPECT_EQ(all["ui.custom"], "x");
  EXPECT_EQ(all["open_table.streaming_enabled"], "true");
}

TEST_F(SettingsTest, EveryWriteReachesCachedReaders) {
  auto cache = ipc.app().services()->auto_limit_cache;
  ASSERT_TRUE(cache);
  auto before = cache->generation();
  ipc.ok("settings_set", {{"key", "auto_limit.limit"}, {"value", "7"}});
  ipc.ok("settings_set_many", {{"settings", {{"auto_limit.enabled", "false"}}}});
  ipc.ok("settings_delete", {{"key", "auto_limit.limit"}});
  ipc.ok("settings_reset");
  // Four write commands, four steps: set, set_many, delete and reset each advance the generation
  // exactly once.
  EXPECT_EQ(cache->generation(), before + 4);
  // The 7 written above was deleted and the settings reset, so the reader is back at 500.
  EXPECT_EQ(cache->read(*ipc.app().services()->db).limit, 500);
}

TEST_F(SettingsTest, BadArgumentsNeverReachTheStore) {
  EXPECT_EQ(ipc.err("settings_get", Json::object()),
            Json("invalid args `key` for command `settings_get`: command settings_get missing required key key"));
  EXPECT_EQ(ipc.err("settings_set", {{"key", "k"}, {"value", true}}),
            Json("invalid args `value` for command `settings_set`: invalid type: boolean `true`, expected a string"));
  EXPECT_EQ(ipc.ok("settings_list").size(), 15u);
}

}  // namespace
}  // namespace qv
