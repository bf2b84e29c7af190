#pragma once
// IPC-level test harness: a real start-up against a fresh temporary data directory, a host that
// records events and channel messages, and calls through the dispatcher exactly as the window
// makes them.
#include <cstdint>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "domain/events/host.hpp"
#include "support/json.hpp"

namespace qv::test {

// A JSON integer, or the text form the IPC answers use for 64-bit counts.
inline std::int64_t as_int(const Json& v) {
  return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
}

// A unique temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the test in another working directory (commands that write to a default relative path
// write there), and goes back with the object.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
};

struct RecordedEvent {
  std::string target;
  std::string name;
  Json payload;
};

class RecordingWindow : public WindowHandle {
 public:
  bool is_visible() override;
  bool is_minimized() override { return minimized; }
  void restore_fullscreen_state() override {}
  bool set_background(Rgba c) override;
  bool set_webview_background(Rgba c) override;
  void show() override;

  std::mutex mutex;
  bool visible = false;
  bool minimized = false;
  int shows = 0;
  std::optional<Rgba> background;
  std::optional<Rgba> webview_background;
};

class RecordingHost : public Host {
 public:
  bool deliver_event(std::string_view target_label, std::string_view name, const std::string& payload_json) override;
  std::shared_ptr<Channel> open_channel(const Json& reference) override;
  std::shared_ptr<WindowHandle> find_window(std::string_view label) override;

  std::vector<RecordedEvent> events();
  std::vector<Json> channel_messages(const Json& id);
  // Waits until the channel has carried that many messages (or the timeout passes).
  bool wait_for_messages(const Json& id, std::size_t count, std::chrono::milliseconds timeout);
  // Runs on the sending thread before each channel message is recorded; it may block, as a
  // window that falls behind does.
  using ChannelGate = std::function<void(const Json& id, const Json& message)>;
  void set_channel_gate(ChannelGate gate);
  // Waits until an event with that name has arrived (or the timeout passes).
  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout);
  // Waits until that many events with that name have arrived in all (or the timeout passes).
  bool wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout);

  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::pair<Json, Json>> messages_;
  ChannelGate gate_;
};

struct IpcAnswer {
  bool ok;
  Json value;
};

class IpcHarness {
 public:
  explicit IpcHarness(SetupOptions options = {});
  // Starts again on the same data directory (a second start).
  void restart(SetupOptions options = {});

  // Calls a command through the dispatcher and waits for its answer.
  IpcAnswer call(const std::string& cmd, const Json& args = Json::object(), bool bytes_payload = false);
  // The same call made from the window with that label.
  IpcAnswer call_from(const std::string& window, const std::string& cmd, const Json& args = Json::object());
  // Calls that must succeed / fail; failing expectations are reported by gtest.
  Json ok(const std::string& cmd, const Json& args = Json::object());
  Json err(const std::string& cmd, const Json& args = Json::object());
  // Waits up to 5 s until db_queries_list_active lists the query id; false when it never does.
  bool wait_tracked(const std::string& query_id);
  // Creates a SQLite connection on the file (extra members merged into the form) and connects it.
  std::string connect_sqlite(const std::string& name, const std::string& path, const Json& extra = Json::object());
  // The payloads of the "execution-log" events so far whose statement starts with the prefix.
  std::vector<Json> execution_log(const std::string& prefix = "");

  Application& app() { return *app_; }
  // Closes the program as the window does: the exit request, then the back end goes.
  void shut_down() {
    if (!app_) return;
    app_->on_exit_requested();
    app_.reset();
  }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::shared_ptr<RecordingHost> host;

 private:
  TempDir dir_;
  std::unique_ptr<Application> app_;
};

// Runs qv-ipc --serial on a fresh data directory (or the one given) with the extra flags, one
// request a line; the answers that carry an "id", in order.
std::vector<Json> run_qv_ipc(const std::vector<std::string>& flags, const std::vector<Json>& requests,
                             const std::optional<std::filesystem::path>& data_dir = std::nullopt);

// The member names of a JSON object, in order.
std::vector<std::string> keys_of(const Json& object);
// The first element of the list whose "name" is the text; null when none.
const Json* find_named(const Json& list, const std::string& name);

}  // namespace qv::test
