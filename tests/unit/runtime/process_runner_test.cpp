// The process runner against fake tools: streams, line handling, redaction, exit codes, input,
// cancel, time limits, a child that ignores SIGTERM, bytes that are not UTF-8, files the child
// creates, start failures with their cause, detached starts and the search path, the descriptors
// a started program holds and the tool's workers when the program dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/process_runner.hpp"
#include "support/files/staged_file.hpp"
#include "support/process_table.hpp"
#include "support/ipc_harness.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::write_tool;

struct Lines {
  std::mutex mutex;
  std::vector<std::string> seen;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      seen.push_back(line);
    };
  }
};

TEST(ProcessRunnerTest, CollectsBothStreamsAndHandsErrorLinesOnRedactedAndTrimmed) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t",
                         "printf 'out postgresql://u:pw@h/db\\n'\n"
                         "printf 'a\\r\\n' >&2\n"
                         "printf 'url mysql://root:s3cret@db:3306/x\\n' >&2\n"
                         "printf 'b' >&2\n"
                         "exit 3");
  Lines lines;
  CliProcessRequest req{.program = tool.string(), .on_line = lines.sink()};
  CliProcessOutput out = run_cli_process(req);
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stdout_text, "out postgresql://u:pw@h/db\n");
  EXPECT_EQ(out.stderr_text, "a\r\nurl mysql://root:***@db:3306/x\nb");
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"a", "url mysql://root:***@db:3306/x", "b"}));
}

TEST(ProcessRunnerTest, StandardOutputLinesReachTheCallbackWhenAsked) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "echo one; echo two >&2; echo three");
  Lines lines;
  CliProcessRequest req{.program = tool.string(), .on_line = lines.sink(), .stdout_lines_to_callback = true};
  run_cli_process(req);
  std::sort(lines.seen.begin(), lines.seen.end());
  EXPECT_EQ(lines.seen, (std::vector<std::string>{"one", "three", "two"}));
}

TEST(ProcessRunnerTest, ArgumentsAndEnvironmentReachTheChildWithoutAShell) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "for a in \"$@\"; do echo \"[$a]\"; done; echo \"pwd=$MYSQL_PWD\"");
  CliProcessRequest req{.program = tool.string(),
                        .arguments = {"$(id)", "a b", "; rm -rf x", ""},
                        .environment = {{"MYSQL_PWD", "p w"}}};
  EXPECT_EQ(run_cli_process(req).stdout_text, "[$(id)]\n[a b]\n[; rm -rf x]\n[]\npwd=p w\n");
}

TEST(ProcessRunnerTest, LargeOutputOnBothStreamsAtOnceNeverBlocks) {
  test::TempDir dir;
  // 4 MiB on each stream, interleaved: a runner reading one stream at a time would stall.
  auto tool = write_tool(dir.path(), "t",
                         "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' e >&2; "
                         "head -c 65536 /dev/zero | tr '\\0' o; i=$((i+1)); done");
  CliProcessRequest req{.program = tool.string(), .deadline = std::chrono::steady_clock::now() + 60s};
  CliProcessOutput out = run_cli_process(req);
  EXPECT_EQ(out.stdout_text.size(), 4u * 1024 * 1024);
  EXPECT_EQ(out.stderr_text.size(), 4u * 1024 * 1024);
}

TEST(ProcessRunnerTest, BytesThatAreNotUtf8AreDecodedLossilyAndTheStreamIsReadToItsEnd) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t",
                         "printf 'bad \\377\\376 name\\n' >&2; printf 'next line\\n' >&2; printf 'o\\377\\n'");
  Lines lines;
  CliProcessRequest req{.program = tool.string(), .on_line = lines.sink()};
  CliProcessOutput out = run_cli_process(req);
  ASSERT_EQ(lines.seen.size(), 2u);
  EXPECT_EQ(lines.seen[1], "next line");
  EXPECT_NE(lines.seen[0].find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(out.stdout_text, "o\xEF\xBF\xBD\n");
}

TEST(ProcessRunnerTest, InputIsWrittenAndClosedAndWithoutInputTheChildReadsNothing) {
  test::TempDir dir;
  auto cat = write_tool(dir.path(), "cat", "cat");
  CliProcessRequest with{.program = cat.string(), .input = std::string("select 1;\n")};
  EXPECT_EQ(run_cli_process(with).stdout_text, "select 1;\n");
  // No input: standard input is /dev/null, so a tool that reads (or prompts) ends at once.
  CliProcessRequest without{.program = cat.string(), .deadline = std::chrono::steady_clock::now() + 20s};
  EXPECT_EQ(run_cli_process(without).stdout_text, "");
  // A given file as standard input.
  const auto file = dir.path() / "in.sql";
  { std::ofstream(file) << "from file\n"; }
  CliProcessRequest from_file{.program = cat.string(), .input_file = file};
  EXPECT_EQ(run_cli_process(from_file).stdout_text, "from file\n");
}

TEST(ProcessRunnerTest, LargeInputIsWrittenWhileOutputIsRead) {
  test::TempDir dir;
  auto cat = write_tool(dir.path(), "cat", "cat");
  std::string big(3 * 1024 * 1024, 'x');
  CliProcessRequest req{.program = cat.string(), .input = big, .deadline = std::chrono::steady_clock::now() + 60s};
  EXPECT_EQ(run_cli_process(req).stdout_text.size(), big.size());
}

// A streamed input is pulled chunk by chunk while the output is read; a source that fails ends
// the run and the child with it.
TEST(ProcessRunnerTest, AStreamedInputReachesTheChildWholeAndItsFailureEndsTheRun) {
  test::TempDir dir;
  auto cat = write_tool(dir.path(), "cat", "cat");
  int chunks = 0;
  CliProcessRequest req{.program = cat.string(), .deadline = std::chrono::steady_clock::now() + 60s};
  req.input_source = [&](std::string& out) {
    if (chunks == 40) return false;
    out.append(100000, static_cast<char>('a' + chunks++ % 26));
    return true;
  };
  const std::string got = run_cli_process(req).stdout_text;
  ASSERT_EQ(got.size(), 4000000u);
  EXPECT_EQ(got.substr(3900000, 3), "nnn");
  // An empty source closes the input at once.
  req.input_source = [](std::string&) { return false; };
  EXPECT_EQ(run_cli_process(req).stdout_text, "");
  const std::filesystem::path pid_file = dir.path() / "pid";
  auto reader = write_tool(dir.path(), "reader", "echo $$ > '" + pid_file.string() + "'; cat >/dev/null; sleep 30");
  chunks = 0;
  req.program = reader.string();
  req.input_source = [&](std::string& out) {
    if (++chunks == 3) throw std::runtime_error("source failed");
    out.append(1 << 20, 'x');
    return true;
  };
  EXPECT_THROW(run_cli_process(req), std::runtime_error);
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessRunnerTest, StartFailuresAndSignalsAreReportedWithTheirCause) {
  try {
    run_cli_process(CliProcessRequest{.program = "/nonexistent/tool"});
    FAIL() << "started";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.failure(), ProcessFailure::start);
    EXPECT_EQ(e.os_error(), ENOENT);
    EXPECT_STREQ(e.what(), "Failed to start process '/nonexistent/tool': No such file or directory");
  }
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "kill -9 $$");
  EXPECT_EQ(run_cli_process(CliProcessRequest{.program = tool.string()}).exit_code, -1);
}

TEST(ProcessRunnerTest, CancelKillsAChildThatIgnoresSigtermAndItsHelpers) {
  test::TempDir dir;
  const auto marker = dir.path() / "helper-alive";
  // The child ignores SIGTERM, keeps a helper holding the pipes, and prints a marker line.
  auto tool = write_tool(dir.path(), "t",
                         "trap '' TERM\n"
                         "(trap '' TERM; sleep 30; touch '" + marker.string() + "') &\n"
                         "echo 'dumping contents of table \"a\"' >&2\n"
                         "sleep 3600");
  std::atomic<bool> cancel{false};
  Lines lines;
  CliProcessRequest req{.program = tool.string(), .on_line = lines.sink(), .cancelled = [&] { return cancel.load(); }};
  std::thread raiser([&] {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(lines.mutex);
        if (!lines.seen.empty()) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    cancel = true;
  });
  // The child would outlive the test: only the cancel ends the run.
  try {
    run_cli_process(req);
    ADD_FAILURE() << "not cancelled";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.failure(), ProcessFailure::cancelled);
    EXPECT_STREQ(e.what(), "Process cancelled");
  }
  raiser.join();
}

// A process's state letter in /proc ('T' stopped), or none when it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// On a cancel the hook runs with the child and its helpers frozen, before they are killed; the
// runs of the tools that end a server session before it goes rely on that order. A failing hook
// changes nothing of the cancel.
TEST(ProcessRunnerTest, ACancelFreezesTheToolForItsHookBeforeKillingIt) {
  for (const bool hook_throws : {false, true}) {
    test::TempDir dir;
    auto tool = write_tool(dir.path(), "t", "sleep 3600 & echo \"pids $$ $!\" >&2; wait");
    std::atomic<bool> cancel{false};
    Lines lines;
    std::vector<pid_t> pids;
    std::vector<std::optional<char>> states;
    CliProcessRequest req{.program = tool.string(), .on_line = lines.sink(), .cancelled = [&] { return cancel.load(); }};
    req.before_cancel_kill = [&](int) {
      for (pid_t p : pids) states.push_back(process_state(p));
      if (hook_throws) throw std::runtime_error("no server");
    };
    std::thread raiser([&] {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock(lines.mutex);
          if (!lines.seen.empty()) {
            std::istringstream in(lines.seen.front().substr(5));
            for (pid_t p = 0; in >> p;) pids.push_back(p);
            break;
          }
        }
        std::this_thread::sleep_for(10ms);
      }
      cancel = true;
    });
    try {
      run_cli_process(req);
      ADD_FAILURE() << "not cancelled";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.failure(), ProcessFailure::cancelled);
    }
    raiser.join();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(states, (std::vector<std::optional<char>>{'T', 'T'}));
    for (int i = 0; i < 500 && test::process_runs(pids[1]); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(test::process_runs(pids[1])) << "the helper outlived the cancel";
  }
}

TEST(ProcessRunnerTest, ACancelAfterTheErrorStreamClosedIsStillSeen) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "exec 2>&-; exec 1>&-; sleep 3600");
  std::atomic<bool> cancel{false};
  CliProcessRequest req{.program = tool.string(), .cancelled = [&] { return cancel.load(); }};
  std::thread raiser([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  EXPECT_THROW(run_cli_process(req), ProcessError);
  raiser.join();
}

TEST(ProcessRunnerTest, ADeadlineEndsAHangingChild) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "sleep 30");
  CliProcessRequest req{.program = tool.string(), .deadline = std::chrono::steady_clock::now() + 300ms};
  try {
    run_cli_process(req);
    FAIL() << "no time limit";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.failure(), ProcessFailure::timed_out);
    EXPECT_STREQ(e.what(), "Process timed out");
  }
}

// The child runs under the program's own umask, which no start changes (owner-only outputs are
// made by their callers before the tool writes into them).
TEST(ProcessRunnerTest, TheChildRunsUnderTheProgramsUmask) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "echo data > \"$1\"; mkdir \"$2\"; umask > \"$3\"");
  const mode_t old = ::umask(022);
  run_cli_process(CliProcessRequest{.program = tool.string(),
                                    .arguments = {(dir.path() / "f").string(), (dir.path() / "d").string(),
                                                  (dir.path() / "mask").string()}});
  const mode_t during = ::umask(old);
  EXPECT_EQ(during, 022u);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ifstream mask(dir.path() / "mask");
  std::string text;
  std::getline(mask, text);
  EXPECT_EQ(text, "0022");
}

// A program that cannot be started is named with the system's reason; a bare name is looked up
// on the search path.
TEST(ProcessRunnerTest, StartFailuresAndTheSearchPath) {
  test::TempDir dir;
  try {
    run_cli_process(CliProcessRequest{.program = (dir.path() / "missing").string()});
    FAIL() << "started";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.what(), "Failed to start process '" + (dir.path() / "missing").string() + "': No such file or directory");
  }
  const auto plain = dir.path() / "plain";
  std::ofstream(plain) << "not a program";
  try {
    run_cli_process(CliProcessRequest{.program = plain.string()});
    FAIL() << "started";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.what(), "Failed to start process '" + plain.string() + "': Permission denied");
  }
  EXPECT_EQ(run_cli_process(CliProcessRequest{.program = "sh", .arguments = {"-c", "echo $0"}}).stdout_text, "sh\n");
}

TEST(ProcessRunnerTest, AnExceptionFromTheCallbackKillsAndReapsTheChild) {
  test::TempDir dir;
  const auto marker = dir.path() / "survived";
  auto tool = write_tool(dir.path(), "t", "echo x >&2; sleep 2; touch '" + marker.string() + "'");
  CliProcessRequest req{.program = tool.string(), .on_line = [](const std::string&) { throw std::runtime_error("x"); }};
  EXPECT_THROW(run_cli_process(req), std::runtime_error);
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// A step of the start that fails in the child is named with its cause, not taken for a missing
// program.
TEST(ProcessRunnerTest, AStartStepThatFailsInTheChildIsNamedWithItsCause) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "echo ran");
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    std::filesystem::path input;
    int error;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing.sql", ENOENT, "No such file or directory"},
      {dir.path() / "file" / "below", ENOTDIR, "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.string());
    try {
      run_cli_process(CliProcessRequest{.program = tool.string(), .input_file = c.input});
      ADD_FAILURE() << "started";
    } catch (const ProcessError& e) {
      EXPECT_EQ(e.failure(), ProcessFailure::start);
      EXPECT_EQ(e.os_error(), c.error);
      EXPECT_EQ(e.what(), "Failed to start process '" + tool.string() + "': cannot open standard input '" +
                              c.input.string() + "': " + c.cause);
    }
  }
}

// A child that stops reading its input (a refused login, a bad option) keeps its own words and
// exit code; the unread rest of the input is no failure of the run.
TEST(ProcessRunnerTest, AChildThatStopsReadingItsInputKeepsItsErrorTextAndExitCode) {
  test::TempDir dir;
  const std::string input(4 * 1024 * 1024, 'i');
  struct Case {
    std::string body;
    std::int32_t exit_code;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {"echo 'FATAL: password authentication failed' >&2; exit 2", 2, "FATAL: password authentication failed\n"},
      {"head -c 10 > /dev/null; exec 0<&-; echo 'stopped after 10 bytes' >&2; sleep 1; exit 3", 3,
       "stopped after 10 bytes\n"},
      {"exec 0<&-; echo 'closed, all is well'", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto tool = write_tool(dir.path(), "t", c.body);
    const CliProcessOutput out = run_cli_process(
        CliProcessRequest{.program = tool.string(), .input = input, .deadline = std::chrono::steady_clock::now() + 120s});
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.stderr_text, c.stderr_text);
  }
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A detached program is no child of ours: the start answers while it still waits for the test,
// it runs in a session of its own, and none of our streams reach it.
TEST(ProcessRunnerTest, ADetachedProgramRunsOnItsOwnAndIsNotWaitedFor) {
  test::TempDir dir;
  const auto go = dir.path() / "go";
  const auto report = dir.path() / "report";
  auto tool = write_tool(dir.path(), "t",
                         "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n"
                         "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                         "{ printf '%s\\n' \"$1\"; cut -d' ' -f6 /proc/$$/stat; echo \"$streams\"; } > '" +
                             report.string() + ".tmp'\n"
                         "mv '" + report.string() + ".tmp' '" + report.string() + "'");
  start_detached_process(tool.string(), {"a b; $(touch pwned)"});
  // The program is still waiting: the start did not wait for it.
  EXPECT_FALSE(std::filesystem::exists(report));
  std::ofstream(go) << "";
  std::string text;
  for (int i = 0; i < 6000 && text.empty(); ++i) {
    if (std::filesystem::exists(report)) text = slurp(report);
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(text.empty()) << "the detached program never ran";
  std::istringstream lines(text);
  std::string argument, sid, in, out, err;
  std::getline(lines, argument);
  std::getline(lines, sid);
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, err);
  EXPECT_EQ(argument, "a b; $(touch pwned)");
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_EQ(err, "/dev/null");
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  try {
    start_detached_process((dir.path() / "missing").string(), {});
    ADD_FAILURE() << "started";
  } catch (const ProcessError& e) {
    EXPECT_EQ(e.failure(), ProcessFailure::start);
    EXPECT_EQ(e.os_error(), ENOENT);
    EXPECT_EQ(e.what(), "Failed to start process '" + (dir.path() / "missing").string() + "': No such file or directory");
  }
}

// The search path as the shell reads it: the first executable regular file wins, an empty entry
// is the current folder, a name with a slash is taken as it is.
TEST(ProcessRunnerTest, TheSearchPathFindsTheFirstExecutableFile) {
  test::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b";
  std::filesystem::create_directories(a / "tool-dir");
  std::ofstream(a / "tool") << "not executable";
  write_tool(b, "tool", "");
  write_tool(b, "tool-dir", "");
  write_tool(dir.path(), "here", "");
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const std::string saved_cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  ::setenv("PATH", (a.string() + "::" + b.string()).c_str(), 1);
  struct Case {
    std::string program;
    std::optional<std::filesystem::path> found;
  };
  const std::vector<Case> cases = {
      {"tool", b / "tool"},
      {"tool-dir", b / "tool-dir"},
      {"here", std::filesystem::path("./here")},
      {(b / "tool").string(), b / "tool"},
      {(a / "tool").string(), std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
  };
  std::vector<std::optional<std::filesystem::path>> seen;
  for (const Case& c : cases) seen.push_back(find_program_on_path(c.program));
  ::setenv("PATH", saved.c_str(), 1);
  std::filesystem::current_path(saved_cwd);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].found) << cases[i].program;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::process_runs;

// The pids whose /proc cmdline is exactly `argv` (arguments joined by NULs).
std::vector<pid_t> processes_with_command_line(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() == want) out.push_back(std::stoi(name));
  }
  return out;
}

template <typename F>
bool within_a_minute(F&& check) {
  for (int i = 0; i < 6000; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    out.push_back(entry.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Descriptors of the program's own that are not close-on-exec (as a client library's socket may
// be): neither a tool nor a detached program may hold them.
struct InheritableDescriptors {
  InheritableDescriptors() {
    EXPECT_EQ(::pipe(pipe_fds), 0);
    file_fd = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(file_fd, 0);
  }
  ~InheritableDescriptors() {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(file_fd);
  }
  int pipe_fds[2] = {-1, -1};
  int file_fd = -1;
};

TEST(ProcessRunnerTest, AStartedProgramHoldsNoDescriptorAboveTheStandardThree) {
  InheritableDescriptors held;
  const std::string tag = "3000." + std::to_string(::getpid());
  {
    std::atomic<bool> stop{false};
    std::thread run([&] {
      CliProcessRequest req{.program = "sleep", .arguments = {tag}, .cancelled = [&] { return stop.load(); }};
      try {
        run_cli_process(req);
      } catch (const ProcessError&) {
      }
    });
    std::vector<pid_t> found;
    EXPECT_TRUE(within_a_minute([&] { return !(found = processes_with_command_line({"sleep", tag})).empty(); }));
    if (!found.empty()) {
      EXPECT_EQ(descriptors_of(found.front()), (std::vector<std::string>{"0", "1", "2"}));
    }
    stop = true;
    run.join();
  }
  start_detached_process("sleep", {tag});
  std::vector<pid_t> found;
  ASSERT_TRUE(within_a_minute([&] { return !(found = processes_with_command_line({"sleep", tag})).empty(); }));
  EXPECT_EQ(descriptors_of(found.front()), (std::vector<std::string>{"0", "1", "2"}));
  for (pid_t pid : found) ::kill(pid, SIGKILL);
}

// A descriptor handed on is the child's under its own number (its /dev/fd/N reaches that very
// file, whatever name it has by then); every other one stays closed.
TEST(ProcessRunnerTest, AHandedDescriptorIsTheOnlyOneAboveTheStandardThree) {
  InheritableDescriptors others;
  test::TempDir dir;
  const std::string path = (dir.path() / "held").string();
  const int held = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  std::filesystem::rename(path, path + ".moved");
  const std::string fd = std::to_string(held);
  CliProcessRequest req{.program = "sh",
                        .arguments = {"-c", "printf written > /dev/fd/" + fd + " && ls /proc/$$/fd"},
                        .inherited_descriptors = {held}};
  const CliProcessOutput out = run_cli_process(req);
  ::close(held);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // The shell's own descriptors.
  std::vector<std::string> listed;
  std::istringstream lines(out.stdout_text);
  for (std::string line; std::getline(lines, line);) listed.push_back(line);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = {"0", "1", "2", fd};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected) << out.stdout_text;
  (void)others;
  std::ifstream in(path + ".moved");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written");
  EXPECT_FALSE(std::filesystem::exists(path));
  // A descriptor that is not open is refused before anything starts.
  CliProcessRequest closed{.program = "true", .inherited_descriptors = {999999}};
  EXPECT_THROW(run_cli_process(closed), ProcessError);
}

// In a forked "program": runs the tool, each line of its output written to `fd`, then exits.
[[noreturn]] void run_tool_passing_lines(const std::string& tool, int fd) {
  CliProcessRequest req{.program = tool,
                        .on_line = [&](const std::string& line) {
                          const std::string text = line + "\n";
                          ssize_t ignored = ::write(fd, text.data(), text.size());
                          (void)ignored;
                        },
                        .stdout_lines_to_callback = true};
  try {
    run_cli_process(req);
  } catch (...) {
  }
  ::_exit(0);
}

// The first line read from `fd` (which is closed then).
std::string first_line(int fd) {
  std::string text;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') text.push_back(c);
  ::close(fd);
  return text;
}

// A program that dies while its tool runs takes the tool's workers along: the worker here is no
// direct child of the program, so only the group kill of the guard reaches it.
TEST(ProcessRunnerTest, AToolsWorkersEndWhenTheProgramDies) {
  test::TempDir dir;
  auto tool = write_tool(dir.path(), "t", "sleep 3000 &\necho $!\nwait");
  int worker_pipe[2];
  ASSERT_EQ(::pipe(worker_pipe), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(worker_pipe[0]);
    run_tool_passing_lines(tool.string(), worker_pipe[1]);
  }
  ::close(worker_pipe[1]);
  const std::string text = first_line(worker_pipe[0]);
  ASSERT_FALSE(text.empty());
  const pid_t worker = std::stoi(text);
  EXPECT_TRUE(process_runs(worker));
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ::waitpid(program, &status, 0);
  EXPECT_TRUE(within_a_minute([&] { return !process_runs(worker); })) << "worker " << worker << " outlived the program";
  ::kill(worker, SIGKILL);
}

// Refuses close_range with ENOSYS in the calling process from now on, as an older kernel or a
// container's filter does. False when no filter can be set here.
bool refuse_close_range() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  return ::syscall(SYS_close_range, 3U, 3U, 0U) != 0 && errno == ENOSYS;
}

std::string own_command_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Where close_range is refused, the guard still holds nothing of the program's: a program killed
// while its tool runs leaves neither the guard nor the tool, and the staged output it recorded is
// settled by the next start (no living process holds its record).
TEST(ProcessRunnerTest, WithoutCloseRangeAKilledProgramLeavesNoGuardNorToolAndItsStagedOutputIsSettled) {
  test::TempDir dir;
  const std::filesystem::path records = dir.path() / "records";
  const std::filesystem::path target = dir.path() / "out.dump";
  auto tool = write_tool(dir.path(), "t", "echo started\nexec sleep 3000");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::close(ready[0]);
    const auto say = [&](const std::string& text) {
      ssize_t ignored = ::write(ready[1], text.data(), text.size());
      (void)ignored;
    };
    if (!refuse_close_range()) {
      say("no filter\n");
      ::_exit(2);
    }
    set_staged_output_records(records.string());
    StagedFile staged = StagedFile::beside(target.string());
    run_tool_passing_lines(tool.string(), ready[1]);
  }
  ::close(ready[1]);
  const std::string line = first_line(ready[0]);
  if (line == "no filter") {
    ::waitpid(program, nullptr, 0);
    GTEST_SKIP() << "no seccomp filter can be set here";
  }
  ASSERT_EQ(line, "started");
  std::vector<pid_t> tools, guards;
  ASSERT_TRUE(within_a_minute([&] {
    tools = test::children_named(program, "sleep");
    guards = test::children_named(program, own_command_name());
    return tools.size() == 1 && guards.size() == 1;
  }));
  const auto staged_names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".out.dump.", 0) == 0) out.push_back(name);
    }
    return out;
  };
  ASSERT_EQ(staged_names().size(), 1u);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(within_a_minute([&] { return !process_runs(guards.front()) && !process_runs(tools.front()); }))
      << "guard " << guards.front() << " or tool " << tools.front() << " outlived the program";
  settle_staged_outputs(records.string());
  EXPECT_TRUE(staged_names().empty());
  EXPECT_TRUE(std::filesystem::is_empty(records));
  for (pid_t pid : {guards.front(), tools.front()}) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qv
