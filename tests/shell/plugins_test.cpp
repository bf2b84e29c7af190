// The shell's plugins: the opener's allow-list, the file-access scope, the window-state file,
// and the plugin calls as the page makes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/plugins.hpp"
#include "shell/window_state.hpp"
#include "shell_support.hpp"

namespace qv::shell::test {
namespace {

namespace fs = std::filesystem;

TEST(OpenerAllowList, OnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // The accepted rows show that the scheme is matched without regard to case. Among the refused
  // rows, some have an allowed scheme and fail on the rest: no host, a user and password, a space,
  // a newline, or no recipient after "mailto:".
  const Case cases[] = {
      {"https://example.com/docs?q=1#x", true},
      {"http://localhost:8080/", true},
      {"HTTPS://Example.com", true},
      {"mailto:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quorvanta://localhost/index.html", false},
      {"smb://server/share", false},
      {"https://", false},
      {"https://user:pw@example.com/", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--flag", false},
      {"mailto:", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_allowed_url(c.url), c.allowed) << c.url;
  }
}

TEST(FileScope, OnlyInsideTheApplicationFolders) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::create_directories(data / "sub");
  fs::create_directories(dir.path() / "outside");
  // The link lies inside the data folder but leads out of it, so data/escape/x looks right as text
  // and has to be refused once links are resolved.
  fs::create_symlink(dir.path() / "outside", data / "escape");
  std::vector<fs::path> roots{data};
  struct Case {
    std::string path;
    bool allowed;
  };
  // Most accepted targets don't exist yet, so the check must work for files about to be created.
  // On the refused side, data/sub/../../data2 comes down to a sibling "data2", which a plain text
  // comparison with ".../data" would let through. The empty path is refused although a relative
  // one is accepted.
  const Case cases[] = {
      {(data / "notes.txt").string(), true},
      {(data / "sub" / "new" / "deep.txt").string(), true},
      {"relative.txt", true},
      {data.string(), true},
      {(data / ".." / "outside" / "x").string(), false},
      {(data / "sub" / ".." / ".." / "data2").string(), false},
      {(dir.path() / "data2" / "x").string(), false},  // a sibling sharing the prefix
      {(data / "escape" / "x").string(), false},       // a link out of the folder
      {"../outside/x", false},
      {"/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scoped_path(c.path, roots).has_value(), c.allowed) << c.path;
  }
  // A relative path is taken from the root, not from the working directory. weakly_canonical is
  // used for the expected value because relative.txt doesn't exist and the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(*scoped_path("relative.txt", roots), fs::weakly_canonical(data / "relative.txt"));
}

// As text "0.9.9" sorts after "0.10.0"; as numbers 9 comes before 10. Parts left out count as
// zero, so 1.0 equals 1.0.0, and a pre-release comes before its release.
TEST(Versions, CompareNumericallyWithPreReleasesFirst) {
  EXPECT_LT(compare_versions("0.14.1", "0.15.0"), 0);
  EXPECT_LT(compare_versions("0.9.9", "0.10.0"), 0);
  EXPECT_EQ(compare_versions("1.0", "1.0.0"), 0);
  EXPECT_GT(compare_versions("1.0.0", "1.0.0-beta.1"), 0);
  EXPECT_GT(compare_versions("2.0.0", "1.99.99"), 0);
}

TEST(WindowStateFile, RoundTripKeepsOtherLabelsAndSkipsBadEntries) {
  TempDir dir;
  fs::path file = dir.path() / kWindowStateFile;
  // A file that doesn't exist reads as no states, as on a first start.
  EXPECT_TRUE(read_window_states(file).empty());
  {
    // The inner block closes the stream, so the text is on disk before the next call reads the
    // file.
    std::ofstream out(file);
    out << R"({"other": {"width": 640, "height": 480, "x": 1, "y": 2, "maximized": true, "fullscreen": false},
              "broken": {"width": "wide"}})";
  }
  // In order: width, height, x, y, maximized, fullscreen.
  WindowState s{1024, 700, 10, 20, false, true};
  ASSERT_TRUE(write_window_state(file, "main", s));
  auto all = read_window_states(file);
  // Two entries are left: "other", carried over from the file, and "main", just written. "broken"
  // is dropped because its width is a string, and it doesn't take its neighbours with it.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["main"].width, 1024);
  EXPECT_EQ(all["main"].y, 20);
  EXPECT_TRUE(all["main"].fullscreen);
  EXPECT_TRUE(all["other"].maximized);
  {
    std::ofstream out(file);
    out << "{not json";
  }
  // Text that isn't JSON at all gives an empty result instead of an exception.
  EXPECT_TRUE(read_window_states(file).empty());
  EXPECT_FALSE(plausible_size(WindowState{0, 0, 0, 0, false, false}));
  EXPECT_TRUE(plausible_size(WindowState{800, 600, 0, 0, false, false}));
}

TEST(PluginCalls, FromThePage) {
  TempDir dir;
  // Set before the shell is created, and pointed at a loopback port where the update check is
  // expected to find no service.
  setenv("QV_UPDATER_ENDPOINT", "http://127.0.0.1:9/latest.json", 1);
  // The temporary folder becomes the shell's data folder, which puts it inside the file scope that
  // the fs calls below are held to.
  LoadedShell s = make_loaded_shell(dir.path());
  std::string data = dir.path().string();
  // The helper r turns a rejected call into {err: ...}, so one refusal doesn't end the whole
  // batch. The awaits inside the object run from top to bottom: the file is written before it is
  // read, checked and listed, and the clipboard is filled before it is read back.
  std::string text = run_js(*s.shell, R"(
    const q = window.quorvanta;
    const r = async (cmd, args) => { try { return {ok: await q.invoke(cmd, args)}; } catch (e) { return {err: e}; } };
    const dir = )" + Json(data).dump() + R"(;
    return {
      platform: await r('plugin:os|platform'),
      info: await r('plugin:os|info'),
      write: await r('plugin:fs|write_text_file', {path: dir + '/notes.txt', contents: 'hello'}),
      read: await r('plugin:fs|read_text_file', {path: dir + '/notes.txt'}),
      exists: await r('plugin:fs|exists', {path: 'notes.txt'}),
      list: await r('plugin:fs|read_dir', {path: dir}),
      outside: await r('plugin:fs|read_text_file', {path: '/etc/passwd'}),
      removeRoot: await r('plugin:fs|remove', {path: dir, recursive: true}),
      opener: await r('plugin:opener|open_url', {url: 'file:///etc/passwd'}),
      clipWrite: await r('plugin:clipboard-manager|write_text', {text: 'copied ✓'}),
      clipRead: await r('plugin:clipboard-manager|read_text'),
      update: await r('plugin:updater|check'),
      stateFile: await r('plugin:window-state|filename'),
      saveState: await r('plugin:window-state|save_window_state'),
      unknownOp: await r('plugin:os|nothing'),
    };
  )");
  Json r = Json::parse(text, nullptr, false);
  ASSERT_FALSE(r.is_discarded()) << text;
  EXPECT_EQ(r["platform"]["ok"], "linux");
  for (const char* key : {"platform", "family", "type", "arch", "version", "hostname", "locale"}) {
    EXPECT_TRUE(r["info"]["ok"].contains(key)) << key;
  }
  EXPECT_EQ(r["write"]["ok"], nullptr);
  EXPECT_EQ(r["read"]["ok"], "hello");
  // The page asked for plain 'notes.txt', so this also shows a relative path being found in the
  // data folder.
  EXPECT_EQ(r["exists"]["ok"], true);
  EXPECT_EQ(r["list"]["ok"][0]["name"], "notes.txt");
  EXPECT_EQ(r["outside"]["err"], "forbidden path: /etc/passwd");
  EXPECT_EQ(r["removeRoot"]["err"], "refusing to remove an application folder");
  // The error text alone wouldn't prove that nothing was deleted, so the file is looked for on
  // disk as well.
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_EQ(r["opener"]["err"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(r["clipWrite"]["ok"], nullptr);
  EXPECT_EQ(r["clipRead"]["ok"], "copied ✓");
  EXPECT_EQ(r["update"]["ok"], nullptr) << "an unreachable update service means no update";
  EXPECT_EQ(r["stateFile"]["ok"], ".window-state.json");
  EXPECT_EQ(r["saveState"]["ok"], true);
  EXPECT_TRUE(fs::exists(dir.path() / ".window-state.json"));
  EXPECT_EQ(r["unknownOp"]["err"], "Command plugin:os|nothing not found");
  // The environment belongs to the whole test process, so the variable is taken out again for the
  // tests that follow.
  unsetenv("QV_UPDATER_ENDPOINT");
}

GtkDialog* find_message_dialog() {
  // GTK hands over the list but not the windows in it: the list is freed here and the returned
  // dialog is borrowed. The result is null when no message dialog is visible; if several are, the
  // last one in the list wins.
  GList* tops = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
  }
  g_list_free(tops);
  return found;
}

TEST(PluginCalls, MessageDialogAnswersWithTheButtonPressed) {
  LoadedShell s = make_loaded_shell();
  struct Case {
    const char* buttons;
    GtkResponseType response;
    bool answer;
  };
  // GTK_RESPONSE_DELETE_EVENT is what GTK sends when the dialog is closed without a button, and
  // for YesNo that has to count as a no.
  const Case cases[] = {
      {"OkCancel", GTK_RESPONSE_OK, true},
      {"OkCancel", GTK_RESPONSE_CANCEL, false},
      {"YesNo", GTK_RESPONSE_YES, true},
      {"YesNo", GTK_RESPONSE_DELETE_EVENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buttons);
    // The script must not await the call. run_js would then wait for the dialog's answer, which is
    // given further down by this same thread. The answer is parked in window.__answer instead,
    // reset first so that the previous case's value can't be taken for this one's.
    run_js(*s.shell, std::string("window.__answer = undefined; quorvanta.invoke('plugin:dialog|message', "
                                 "{message: 'Delete it?', title: 'Confirm', kind: 'warning', buttons: '") +
                         c.buttons + "'}).then((v) => { window.__answer = v; }); return true;");
    GtkDialog* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = find_message_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Confirm");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), s.shell->window());
    gtk_dialog_response(dialog, c.response);
    std::string answer;
    // run_js reports a JavaScript undefined as the text "undefined", which here means that the
    // promise hasn't settled yet.
    ASSERT_TRUE(spin_until([&] {
      answer = run_js(*s.shell, "return window.__answer;");
      return answer != "undefined";
    }));
    // The page's boolean arrives as JSON text, so the comparison is with "true" or "false" as
    // strings.
    EXPECT_EQ(answer, c.answer ? "true" : "false");
    EXPECT_EQ(find_message_dialog(), nullptr);
  }
}

}  // namespace
}  // namespace qv::shell::test
