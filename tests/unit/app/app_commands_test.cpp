#include "api/app/app_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/ipc_harness.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

// The recording window's state, read under its lock: the reveal runs on a worker or a timer.
int shows_of(test::RecordingWindow& w) {
  std::lock_guard lock(w.mutex);
  return w.shows;
}
std::optional<Rgba> background_of(test::RecordingWindow& w) {
  std::lock_guard lock(w.mutex);
  return w.background;
}
std::optional<Rgba> webview_background_of(test::RecordingWindow& w) {
  std::lock_guard lock(w.mutex);
  return w.webview_background;
}

struct AppCommandsTest : ::testing::Test {
  test::IpcHarness ipc{SetupOptions{.data_dir = std::nullopt, .reveal_fallback = false}};
};

TEST_F(AppCommandsTest, VersionAndInfo) {
  EXPECT_EQ(ipc.ok("app_get_version"), Json("0.14.1"));
  Json info = ipc.ok("app_get_info");
  EXPECT_EQ(info["version"], "0.14.1");
  EXPECT_EQ(info["name"], "app");
  EXPECT_EQ(info["description"], "Quorvanta - A flexible database management desktop application");
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "name", "description", "author"}));
}

TEST_F(AppCommandsTest, InstallLocation) {
  Json loc = ipc.ok("app_get_install_location");
  EXPECT_FALSE(loc["exePath"].get<std::string>().empty());
  EXPECT_EQ(loc["isTranslocated"], false);
  EXPECT_TRUE(loc["linuxNeedsManualUpdate"].is_boolean());
}

TEST(AppImageTest, WhiteSpaceAndInvalidTextNeedManualUpdate) {
  EXPECT_TRUE(linux_needs_manual_update(nullptr));
  EXPECT_TRUE(linux_needs_manual_update(""));
  EXPECT_TRUE(linux_needs_manual_update("   "));
  EXPECT_TRUE(linux_needs_manual_update("\xE3\x80\x80\t"));  // ideographic space is White_Space
  EXPECT_TRUE(linux_needs_manual_update("\xFF\xFE"));
  EXPECT_FALSE(linux_needs_manual_update("/opt/q.AppImage"));
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(lossy_utf8("plain"), "plain");
}

TEST_F(AppCommandsTest, FileSize) {
  auto file = ipc.data_dir() / "sized.bin";
  std::ofstream(file) << "12345";
  EXPECT_EQ(ipc.ok("files_get_size", {{"filePath", file.string()}}), Json(5));
  std::ofstream(ipc.data_dir() / "empty.bin").close();
  EXPECT_EQ(ipc.ok("files_get_size", {{"filePath", (ipc.data_dir() / "empty.bin").string()}}), Json(0));
  Json err = ipc.err("files_get_size", {{"filePath", (ipc.data_dir() / "missing").string()}});
  EXPECT_EQ(err["code"], "IMPORT_002");
  EXPECT_EQ(err["message"].get<std::string>().rfind("Failed to get file size: No such file or directory", 0), 0u);
}

TEST_F(AppCommandsTest, WindowRevealThemes) {
  auto window = ipc.host->window;
  EXPECT_EQ(ipc.err("window_reveal", {{"theme", "Dark"}}),
            Json("invalid args `theme` for command `window_reveal`: unknown variant `Dark`, expected `light` or `dark`"));
  EXPECT_EQ(ipc.err("window_reveal", Json::object()),
            Json("invalid args `theme` for command `window_reveal`: command window_reveal missing required key theme"));
  EXPECT_EQ(shows_of(*window), 0);

  EXPECT_EQ(ipc.ok("window_reveal", {{"theme", {{"dark", nullptr}}}}), Json(nullptr));
  EXPECT_EQ(shows_of(*window), 1);
  ASSERT_TRUE(background_of(*window) && webview_background_of(*window));
  EXPECT_EQ(background_of(*window)->r, 30);
  EXPECT_EQ(webview_background_of(*window)->b, 33);

  {
    std::lock_guard lock(window->mutex);
    window->background.reset();
  }
  EXPECT_EQ(ipc.ok("window_reveal", {{"theme", "light"}}), Json(nullptr));  // already visible: untouched
  EXPECT_EQ(shows_of(*window), 1);
  EXPECT_FALSE(background_of(*window));
}

TEST(RevealTest, MinimisedWindowIsLeftAlone) {
  test::RecordingWindow w;
  w.minimized = true;
  EXPECT_FALSE(reveal_main_window(w, RevealTheme::Light));
  EXPECT_EQ(w.shows, 0);
  w.minimized = false;
  EXPECT_TRUE(reveal_main_window(w, std::nullopt));
  EXPECT_FALSE(w.background);
}

TEST(RevealFallbackTest, ShowsTheWindowAfterThreeSeconds) {
  test::IpcHarness ipc;
  EXPECT_EQ(shows_of(*ipc.host->window), 0);
  for (int i = 0; i < 50 && shows_of(*ipc.host->window) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(shows_of(*ipc.host->window), 1);
  EXPECT_FALSE(background_of(*ipc.host->window));
}

}  // namespace
}  // namespace qv
