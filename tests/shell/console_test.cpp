// The page's console under Xvfb: a long stream keeps its log to counts and a short tail, and a page
// whose process ended is loaded again with a notice.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_support.hpp"

namespace qv::shell::test {
namespace {

using namespace std::chrono_literals;

// Parsing runs with exceptions off because run_js also answers with plain text such as "undefined"
// or "error: timed out". Text of that kind comes back as the string "unparsable: error: timed
// out", so a comparison against the expected value fails and prints what really happened.
Json js(Shell& shell, const std::string& body, std::chrono::milliseconds timeout = 20s) {
  std::string text = run_js(shell, body, timeout);
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Json("unparsable: " + text);
  return j;
}

// The web processes this test process started (their parent is this process).
std::vector<pid_t> web_processes() {
  // Walks /proc and keeps the children of this process whose command name is that of a web
  // process. Directories that vanish or can't be read during the walk are passed over.
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names; entries such as "self" or "meminfo" drop out here,
    // which also keeps std::stoi below from meeting other text.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name may itself hold spaces and parentheses, so it is bounded by the first '('
    // and the last ')'. From "42 (a) b) S 7" this yields the name "a) b", state S and parent 7.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Linux cuts the name to 15 characters, so the 16-letter WebKitWebProcess shows up without its
    // last "s".
    if (ppid == ::getpid() && comm.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(name));
  }
  return out;
}

// The page stays busy for a long time here, hence 240 seconds in place of the default 20. The
// extra 300 ms in the script lets late log updates land before the log is read.
TEST(ShellConsole, AMillionStreamedRowsLeaveTheLogAtCountsAndAShortTail) {
  LoadedShell s = make_loaded_shell();
  // Through the console's own form, as a person would type it.
  Json r = js(*s.shell, R"(
    document.getElementById('cmd').value = 'test_rows_stream';
    document.getElementById('args').value = '{"batches": 2000, "rows": 500, "onEvent": {"$channel": true}}';
    document.getElementById('call-form').requestSubmit();
    const answer = document.getElementById('answer');
    while (!answer.textContent.startsWith('ok') && !answer.textContent.startsWith('error')) {
      await new Promise((res) => setTimeout(res, 100));
    }
    await new Promise((res) => setTimeout(res, 300));
    const log = document.getElementById('events').textContent;
    return {answer: answer.textContent, logChars: log.length, summary: log.split('\n')[0]};
  )", 240s);
  EXPECT_EQ(r["answer"].get<std::string>().rfind("ok", 0), 0u) << r.dump();
  // 2000 batches of 500 rows give 1,000,000 rows; the opening "meta" and the closing "done"
  // message bring 2000 up to 2002.
  EXPECT_NE(r["summary"].get<std::string>().find("channel onEvent: 2002 messages, 1000000 rows, last done"),
            std::string::npos) << r.dump();
  // A row's text has at least ten characters ("row text 0"), so a log that kept all the rows would
  // run past ten million characters.
  EXPECT_LT(r["logChars"].get<std::size_t>(), 100000u) << r.dump();
}

TEST(ShellConsole, TheAnswerBoxShowsAFailedCommandsError) {
  LoadedShell s = make_loaded_shell();
  struct Case {
    const char* cmd;
    const char* args;
    const char* error;
  };
  // The two cases fail by different routes: test_failed_stream answers null and reports its error
  // as the last channel message, while app_nope is refused because no such command exists.
  const Case cases[] = {
      {"test_failed_stream", R"({"onEvent": {"$channel": true}})", "no such table: nope"},
      {"app_nope", "{}", "Command app_nope not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The box is emptied first, or the second case's wait would end at once on the first case's
    // text. Json(...).dump() turns the C++ strings into quoted, escaped JavaScript literals. The
    // pause before the return gives a later answer time to overwrite the error, which the checks
    // would then notice.
    Json r = js(*s.shell, std::string(R"(
      const answer = document.getElementById('answer');
      answer.textContent = '';
      document.getElementById('cmd').value = )") + Json(c.cmd).dump() + R"(;
      document.getElementById('args').value = )" + Json(c.args).dump() + R"(;
      document.getElementById('call-form').requestSubmit();
      while (!answer.textContent.startsWith('ok') && !answer.textContent.startsWith('error')) {
        await new Promise((res) => setTimeout(res, 20));
      }
      await new Promise((res) => setTimeout(res, 300));
      return {text: answer.textContent, marked: answer.classList.contains('error')};
    )");
    const std::string text = r["text"].get<std::string>();
    EXPECT_EQ(text.rfind("error (", 0), 0u) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(r["marked"], true);
  }
}

TEST(ShellConsole, APageWhoseProcessEndedIsLoadedAgainWithANotice) {
  LoadedShell s = make_loaded_shell();
  // Kept to tell the reloaded page from this one, since a new page gets a different id.
  const std::string first = s.shell->page_id();
  EXPECT_EQ(js(*s.shell, "return document.getElementById('notice').hidden;"), true);
  const std::vector<pid_t> pages = web_processes();
  // With no process found the loop below would kill nothing and the wait would run its full 30
  // seconds.
  ASSERT_FALSE(pages.empty());
  for (pid_t pid : pages) ::kill(pid, SIGKILL);
  // Both conditions are needed: an empty id also differs from the first one, but it means that no
  // page is ready yet.
  ASSERT_TRUE(spin_until([&] { return !s.shell->page_id().empty() && s.shell->page_id() != first; }, 30s))
      << "the page was not loaded again";
  Json notice = js(*s.shell, R"(
    const n = document.getElementById('notice');
    return {hidden: n.hidden, text: n.textContent, hash: window.location.hash};
  )");
  EXPECT_EQ(notice["hidden"], false) << notice.dump();
  EXPECT_EQ(notice["text"], "The page stopped unexpectedly and was loaded again; what it showed before is gone.");
  EXPECT_EQ(notice["hash"], "");
  // The page works as before.
  EXPECT_EQ(js(*s.shell, "return await quorvanta.invoke('app_get_version');"), "0.14.1");
}

}  // namespace
}  // namespace qv::shell::test
