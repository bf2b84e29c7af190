/*
 * Gives the benchmarks their working ground and their measurements. BenchApp starts an Application
 * on a directory from fresh_dir, and its connect goes through call with a form such as the one
 * pg_connection_form builds from server_var. CountingChannel tallies what a stream sends. Both
 * run_program forms go through spawn_and_wait and block until the child has ended, so a caller can
 * time them with ms_since. The memory and load figures come from /proc and so need Linux.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "api/dispatcher.hpp"
#include "support/json/json_input.hpp"

extern char** environ;

namespace qv::bench {

std::filesystem::path fresh_dir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, hence the writable string, and creates the directory
  // itself, so two runs with one prefix get different folders.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

ScratchDir::~ScratchDir() {
  // With an error_code a failed removal is dropped; an exception leaving the destructor would end
  // the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

BenchArgs parse_bench_args(int argc, char** argv) {
  BenchArgs args;
  for (int i = 1; i < argc; ++i) {
    // A --dir in last place has no value and lands in rest; of several, the last one wins.
    if (std::string(argv[i]) == "--dir" && i + 1 < argc) {
      args.dir = argv[++i];
    } else {
      args.rest.emplace_back(argv[i]);
    }
  }
  return args;
}

std::optional<std::string> server_var(const std::string& name) {
  if (const char* v = std::getenv(name.c_str()); v != nullptr && *v != '\0') return std::string(v);
  const char* file = std::getenv("QV_TEST_ENV_FILE");
  std::ifstream in(file != nullptr ? file : "/tmp/qv-test-servers/env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    if (line.rfind(name + "=", 0) != 0) continue;
    std::string v = line.substr(name.size() + 1);
    // From "export NAME='5433'" the export, the name with its equals sign and then the quotes are
    // cut, leaving 5433. An empty value is passed over and the search goes on.
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"')) v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  return std::nullopt;
}

std::optional<Json> pg_connection_form() {
  auto host = server_var("QV_TEST_PG_HOST");
  auto port = server_var("QV_TEST_PG_PORT");
  auto user = server_var("QV_TEST_PG_USER");
  auto password = server_var("QV_TEST_PG_PASSWORD");
  auto database = server_var("QV_TEST_PG_DATABASE");
  if (!host || !port || !user || !password || !database) return std::nullopt;
  return Json{{"name", "pg"},
              {"type", "postgresql"},
              {"config",
               {{"type", "postgresql"},
                {"host", *host},
                {"port", std::stoi(*port)},
                {"database", *database},
                {"auth", {{"type", "password"}, {"username", *user}, {"password", *password}}}}}};
}

bool CountingChannel::send_text(std::string message) {
  bytes += message.size();
  ++messages;
  // Only text that opens with the type key is looked at further, so row batches cost a prefix
  // comparison and no JSON parse.
  if (message.rfind(R"({"type":"done")", 0) == 0) {
    const Json done = parse_json_bounded(message);
    if (done.is_object() && done.contains("data") && done.at("data").is_object()) {
      rows = done.at("data").value("totalStreamed", std::int64_t{0});
    }
  } else if (message.rfind(R"({"type":"error")", 0) == 0) {
    error = message;
  }
  return true;
}

BenchApp::BenchApp(std::string_view dir_prefix) : dir_(fresh_dir(dir_prefix)) {
  // Must stand before the Application is made, as the start-up output is what it swallows.
  Quiet quiet;
  app_ = std::make_unique<Application>(std::make_shared<NullHost>(),
                                       SetupOptions{.data_dir = dir_, .reveal_fallback = false});
}

BenchApp::~BenchApp() {
  // The application goes first, while its data directory still exists; left to member destruction
  // it would outlive the removal below.
  app_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Json BenchApp::call(const std::string& name, const Json& args) {
  auto [ok, value] = app_->dispatcher().call_sync(name, args);
  if (!ok) throw std::runtime_error(name + " failed: " + value.dump());
  return value;
}

std::string BenchApp::connect(const Json& form) {
  std::string id = call("connections_create", {{"data", form}})["id"];
  call("connections_connect", {{"id", id}});
  return id;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

namespace {

bool spawn_and_wait(std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
  // The pointers borrow the strings of args, which must stay unchanged until the spawn; the null
  // ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool run_program(std::vector<std::string> args) { return spawn_and_wait(args, nullptr); }

bool run_program(std::vector<std::string> args, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the open, so that error output joins the file and not the parent's standard
  // output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const bool ok = spawn_and_wait(args, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::size_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Skips the six characters of the label; strtoull passes the blanks and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The write sits in the buffer until here, so a refusal by the kernel shows in the stream's
  // state only after the flush.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace qv::bench
