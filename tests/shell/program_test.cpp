// The real back end behind the window, in process and as the program itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/application.hpp"
#include "shell/window_state.hpp"
#include "shell_support.hpp"

namespace qv::shell::test {
namespace {

struct ProcessResult {
  // Stays -1 when the command couldn't be started, and is set to -1 when it didn't exit normally.
  int exit_code = -1;
  std::string output;  // stdout and stderr
};

// The prefix goes in front of the quoted program path in a shell command, so it can hold variable
// assignments as well as wrappers such as env or timeout. popen passes on standard output alone;
// 2>&1 adds the error messages to it.
ProcessResult run_program(const std::string& env_prefix) {
  std::string cmd = env_prefix + " '" + QV_PROGRAM + "' 2>&1";
  ProcessResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  while (std::fgets(buf.data(), buf.size(), p) != nullptr) r.output += buf.data();
  // pclose waits for the command to end and returns a wait status, not the exit code, so it has to
  // be unpacked with the macros.
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Lets a test skip when the program isn't there. Where CI is "true" it also records a failure, so
// that a build that lost the program can't pass by skipping.
bool program_built() {
  if (std::filesystem::exists(QV_PROGRAM)) return true;
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << "the program is not built: " << QV_PROGRAM;
  return false;
}

TEST(Program, WithoutADisplayItSaysSoAndExitsNonZero) {
  if (!program_built()) GTEST_SKIP() << "program not built";
  TempDir dir;
  // Two ways of having no display: no variable set at all, and a DISPLAY that names a server
  // expected not to exist. The second one gets as far as trying to connect.
  for (const char* env : {"env -u DISPLAY -u WAYLAND_DISPLAY", "env -u WAYLAND_DISPLAY DISPLAY=:9999"}) {
    SCOPED_TRACE(env);
    ProcessResult r = run_program(std::string(env) + " XDG_DATA_HOME='" + dir.path().string() + "'");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.output.find("graphical session"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("make run HEADLESS=1"), std::string::npos) << r.output;
  }
}

TEST(Program, StartsAnswersThePageAndSavesItsWindowStateOnExit) {
  if (!program_built()) GTEST_SKIP() << "program not built";
  TempDir dir;
  // The startup probe makes the program end by itself. If it hangs, timeout stops it after 60
  // seconds and returns 124, so the check for 0 fails instead of the test run blocking.
  ProcessResult r =
      run_program("XDG_DATA_HOME='" + dir.path().string() + "' QV_SHELL_PROBE=startup timeout 60");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("qv-probe first-answer"), std::string::npos) << r.output;
  auto data = dir.path() / "com.quorvanta.desktop";
  EXPECT_TRUE(std::filesystem::exists(data / "quorvanta.db"));
  EXPECT_TRUE(std::filesystem::exists(data / ".window-state.json"));
}

TEST(Program, WindowStateOfThePreviousRunIsRestored) {
  if (!program_built()) GTEST_SKIP() << "program not built";
  TempDir dir;
  auto data = dir.path() / "com.quorvanta.desktop";
  std::filesystem::create_directories(data);
  // The size must differ from the default 1200x800 and the label must be the one read back below,
  // or the test couldn't tell a restored state from a fresh one.
  ASSERT_TRUE(write_window_state(data / kWindowStateFile, "main", WindowState{1000, 700, 20, 30, false, false}));
  // The run restores the state, reveals the window and saves its state again on exit: a run
  // that had not restored it would save 1200x800.
  ProcessResult r =
      run_program("XDG_DATA_HOME='" + dir.path().string() + "' QV_SHELL_PROBE=startup timeout 60");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto saved = read_window_state(data / kWindowStateFile, "main");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->width, 1000);
  EXPECT_EQ(saved->height, 700);
  EXPECT_EQ(saved->x, 20);
  EXPECT_EQ(saved->y, 30);
}

TEST(Program, SetupFailureIsReportedAndEndsTheStart) {
  if (!program_built()) GTEST_SKIP() << "program not built";
  TempDir dir;
  // A data directory that cannot be created: its parent is a plain file.
  std::filesystem::path blocker = dir.path() / "file";
  { std::FILE* f = std::fopen(blocker.c_str(), "w"); std::fclose(f); }
  ProcessResult r = run_program("XDG_DATA_HOME='" + blocker.string() + "' timeout 60");
  // A hang would give timeout's 124, so 1 shows that the program ended the start itself.
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("Failed to setup app: error encountered during setup hook: "), std::string::npos)
      << r.output;
}

TEST(ProgramInProcess, SettingsListAndExitSequenceThroughTheRealBackEnd) {
  TempDir dir;
  auto shell = Shell::create();
  SetupOptions options;
  options.data_dir = dir.path() / "data";
  // With the timed fallback off, the window's appearance further down can't be the timer's work.
  options.reveal_fallback = false;
  auto app = std::make_unique<Application>(shell, options);
  // The handlers below hold this plain pointer, so the application must live until the last call
  // and the exit handler are done; it is reset after request_exit for that reason.
  Application* backend = app.get();
  bool exit_ran = false;
  shell->set_call_handler([backend](std::string name, Json payload, bool bytes, Responder respond) {
    backend->dispatcher().handle(std::move(name), std::move(payload), bytes, std::move(respond));
  });
  shell->set_exit_handler([backend, &exit_ran] {
    backend->on_exit_requested();
    exit_ran = true;
  });
  shell->set_data_dir(app->data_dir());
  shell->load();
  ASSERT_TRUE(spin_until([&] { return !shell->page_id().empty(); }, std::chrono::seconds(20)));
  // Called once the page has an id, so the back end's ready step finds a loaded page.
  backend->on_ready();
  // settings_get is called without its key on purpose; the caught error travels back in "missing",
  // next to the shape and size of the list.
  std::string text = run_js(*shell, R"(
    const list = await quorvanta.invoke('settings_list');
    let missing;
    try { await quorvanta.invoke('settings_get', {}); } catch (e) { missing = e; }
    return {isArray: Array.isArray(list) || typeof list === 'object', count: Object.keys(list).length, missing};
  )");
  Json r = Json::parse(text, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << text;
  EXPECT_EQ(r["isArray"], true);
  EXPECT_GT(r["count"].get<int>(), 0);
  EXPECT_EQ(r["missing"], "invalid args `key` for command `settings_get`: command settings_get missing required key key");
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(shell->window())) != FALSE; }));
  // The page with the real answers, kept as the run's picture of the window.
  ASSERT_TRUE(spin_until([&] {
    return run_js(*shell, "return document.querySelectorAll('#settings tbody tr').length;") != "0";
  }));
  // The rows are in the document by now; this gives the web view time to paint them before the
  // picture is taken.
  spin_for(std::chrono::milliseconds(300));
  // save_snapshot returns how many sampled pixels differ from the top left one, so a blank window
  // would give 0.
  EXPECT_GT(save_snapshot(*shell, "shell-window.png"), 1000);
  shell->request_exit(0, false);
  // Checked with no event loop turn in between: request_exit has to run the exit handler before it
  // returns.
  EXPECT_TRUE(exit_ran);
  EXPECT_TRUE(std::filesystem::exists(app->data_dir() / ".window-state.json"));
  app.reset();
}

TEST(ProgramInProcess, FallbackRevealsTheWindowAfterThreeSecondsWithoutATheme) {
  TempDir dir;
  auto shell = Shell::create();
  SetupOptions options;
  options.data_dir = dir.path() / "data";
  // Taken before the application is created, so the measured time can't come out shorter than the
  // fallback's own wait. reveal_fallback is left at its default here, unlike in the test above.
  auto started = std::chrono::steady_clock::now();
  auto app = std::make_unique<Application>(shell, options);
  Application* backend = app.get();
  shell->set_call_handler([backend](std::string name, Json payload, bool bytes, Responder respond) {
    backend->dispatcher().handle(std::move(name), std::move(payload), bytes, std::move(respond));
  });
  // A page that never calls window_reveal.
  shell->load_path("/missing.html");
  ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(shell->window())) != FALSE; },
                         std::chrono::seconds(60)));
  // The lower bound allows 100 ms of timer slack below three seconds; the upper bound is the
  // generous 60-second wait, so a slow machine doesn't fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
  GdkRGBA bg;
  webkit_web_view_get_background_color(shell->web_view(), &bg);
  EXPECT_EQ(bg.red, 1.0);  // WebKit's own white, untouched
  shell->request_exit(0, false);
  app.reset();
}

}  // namespace
}  // namespace qv::shell::test
