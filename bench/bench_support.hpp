#pragma once
// What the in-process benchmarks share: a host that drops everything, fresh data directories,
// the test servers' addresses and a quiet program start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "domain/events/host.hpp"
#include "support/json.hpp"

namespace qv::bench {

// Milliseconds since `start`.
double ms_since(std::chrono::steady_clock::time_point start);
// Runs the program with its arguments, no shell between; false unless it exits with 0.
bool run_program(std::vector<std::string> args);
// The same with its standard output and error output written to `output`.
bool run_program(std::vector<std::string> args, const std::filesystem::path& output);
// The middle value (the upper one of an even count); 0 for none.
double median(std::vector<double> values);
// The machine's load: the three load averages of /proc/loadavg, as written there.
std::string load_average();
// This process's peak resident memory in KiB (VmHWM), and its reset to the present size.
std::size_t peak_rss_kb();
bool reset_peak_rss();

class NullHost : public Host {
 public:
  bool deliver_event(std::string_view, std::string_view, const std::string&) override { return true; }
  std::shared_ptr<Channel> open_channel(const Json&) override { return nullptr; }
  std::shared_ptr<WindowHandle> find_window(std::string_view) override { return nullptr; }
};

// Takes a stream's messages as the window's channel does, as the JSON text the back end wrote
// them in: counts their bytes and reads the closing events back.
class CountingChannel : public Channel {
 public:
  bool send(const Json& message) override { return send_text(message.dump()); }
  bool send_text(std::string message) override;
  std::int64_t rows = 0;  // the done event's totalStreamed
  std::size_t bytes = 0;
  std::size_t messages = 0;
  std::string error;  // the error event's text, when one came
};

// A host whose every channel is the one counting channel it holds (replace it per stream).
class StreamHost : public Host {
 public:
  bool deliver_event(std::string_view, std::string_view, const std::string&) override { return true; }
  std::shared_ptr<Channel> open_channel(const Json&) override { return channel; }
  std::shared_ptr<WindowHandle> find_window(std::string_view) override { return nullptr; }
  std::shared_ptr<CountingChannel> channel = std::make_shared<CountingChannel>();
};

// A new empty directory under the temporary directory, named after the prefix.
std::filesystem::path fresh_dir(std::string_view prefix = "qv-bench");

// A fresh directory (see fresh_dir), removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix) : path_(fresh_dir(prefix)) {}
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A bench's command line: "--dir DIR" taken out (the folder to work in), the other arguments in
// order.
struct BenchArgs {
  std::optional<std::filesystem::path> dir;
  std::vector<std::string> rest;
};
BenchArgs parse_bench_args(int argc, char** argv);

// QV_TEST_* values: the environment first, then the servers' env file.
std::optional<std::string> server_var(const std::string& name);

// The PostgreSQL test server's connection form; none when the server's variables are missing.
std::optional<Json> pg_connection_form();

// Standard output swallowed for the object's lifetime (start-up prints its migration lines).
struct Quiet {
  Quiet() : old(std::cout.rdbuf(sink.rdbuf())) {}
  ~Quiet() { std::cout.rdbuf(old); }
  std::ostringstream sink;
  std::streambuf* old;
};

// A quiet program start on its own data directory, removed with the object.
class BenchApp {
 public:
  explicit BenchApp(std::string_view dir_prefix);
  ~BenchApp();
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  // A dispatcher call; throws std::runtime_error with the error's JSON when it fails.
  Json call(const std::string& name, const Json& args);
  // Creates and connects a connection from its form; answers its id.
  std::string connect(const Json& form);
  const std::filesystem::path& dir() const { return dir_; }
  Application& app() { return *app_; }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<Application> app_;
};

}  // namespace qv::bench
