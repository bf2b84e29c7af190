/*
 * Starts an Application on a temporary data directory and records, behind one mutex, the events
 * and channel messages it sends to its host. A command goes to the dispatcher with a callback that
 * fills a promise, and the calling thread blocks on the future until the answer is there. A
 * condition variable wakes the waiting methods when an event or message is recorded, so these may
 * come from other threads. A separate function runs the qv-ipc binary once through the shell and
 * reads its answers from a file.
 */
#include "support/ipc_harness.hpp"

#include <thread>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>

namespace qv::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool RecordingWindow::is_visible() {
  std::lock_guard lock(mutex);
  return visible;
}
bool RecordingWindow::set_background(Rgba c) {
  std::lock_guard lock(mutex);
  background = c;
  return true;
}
bool RecordingWindow::set_webview_background(Rgba c) {
  std::lock_guard lock(mutex);
  webview_background = c;
  return true;
}
void RecordingWindow::show() {
  std::lock_guard lock(mutex);
  visible = true;
  ++shows;
}

namespace {

// Text written straight by the back end must be exactly what its JSON value dumps to: the
// window cannot tell the two apart.
Json read_back_text(const std::string& text, std::string_view what) {
  // Parsing and dumping again compares the exact spelling: {"a": 1} with a blank would come back
  // as {"a":1} and be reported. Text that is no JSON makes parse throw.
  Json value = Json::parse(text);
  std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (dumped != text) {
    ADD_FAILURE() << what << " written as text differs from its JSON value:\n  text: " << text.substr(0, 300)
                  << "\n  dump: " << dumped.substr(0, 300);
  }
  return value;
}

class RecordingChannel : public Channel {
 public:
  RecordingChannel(Json id, std::function<void(const Json&, const Json&)> sink)
      : id_(std::move(id)), sink_(std::move(sink)) {}
  bool send(const Json& message) override {
    sink_(id_, message);
    return true;
  }
  bool send_text(std::string message) override {
    sink_(id_, read_back_text(message, "a channel message"));
    return true;
  }

 private:
  Json id_;
  std::function<void(const Json&, const Json&)> sink_;
};

}  // namespace

bool RecordingHost::deliver_event(std::string_view target_label, std::string_view name,
                                  const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(target_label), std::string(name), Json::parse(payload_json)});
  cv_.notify_all();
  return true;
}

std::shared_ptr<Channel> RecordingHost::open_channel(const Json& reference) {
  if (!(reference.is_number() || reference.is_string())) return nullptr;
  // The sink keeps a plain pointer to this host, so the host must outlive the sends of its
  // channels.
  return std::make_shared<RecordingChannel>(reference, [this](const Json& id, const Json& message) {
    ChannelGate gate;
    {
      // The gate is copied under the lock but run without it: one that blocks holds up its sender,
      // while events and waits go on. The message is recorded only after the gate returns.
      std::lock_guard lock(mutex_);
      gate = gate_;
    }
    if (gate) gate(id, message);
    std::lock_guard lock(mutex_);
    messages_.emplace_back(id, message);
    cv_.notify_all();
  });
}

void RecordingHost::set_channel_gate(ChannelGate gate) {
  std::lock_guard lock(mutex_);
  gate_ = std::move(gate);
}

bool RecordingHost::wait_for_messages(const Json& id, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& [cid, m] : messages_) n += cid == id ? 1 : 0;
    return n >= count;
  });
}

std::shared_ptr<WindowHandle> RecordingHost::find_window(std::string_view label) {
  return label == "main" ? window : nullptr;
}

std::vector<RecordedEvent> RecordingHost::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> RecordingHost::channel_messages(const Json& id) {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [cid, m] : messages_) {
    if (cid == id) out.push_back(m);
  }
  return out;
}

bool RecordingHost::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  });
}

bool RecordingHost::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Both counters outlive a wake-up, so each event is looked at once. With three events scanned
  // and two matching, a fourth that matches takes seen from 2 to 3. This relies on events_ only
  // growing.
  std::size_t seen = 0;
  std::size_t scanned = 0;
  return cv_.wait_for(lock, timeout, [&] {
    for (; scanned < events_.size(); ++scanned) seen += events_[scanned].name == name ? 1 : 0;
    return seen >= count;
  });
}

IpcHarness::IpcHarness(SetupOptions options) { restart(std::move(options)); }

void IpcHarness::restart(SetupOptions options) {
  // The old application must go before the new one opens the same directory. The new host starts
  // with no events, messages or gate; a caller that kept the old pointer still reads the old
  // records.
  app_.reset();
  host = std::make_shared<RecordingHost>();
  options.data_dir = dir_.path();
  app_ = std::make_unique<Application>(host, options);
}

IpcAnswer IpcHarness::call(const std::string& cmd, const Json& args, bool bytes_payload) {
  // Shared with the callback, so it works whether that runs inside handle or later on another
  // thread. The wait at the end has no time-out: a command that is never answered blocks the test.
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  auto future = promise->get_future();
  app_->dispatcher().handle(cmd, args, bytes_payload, [promise, cmd](bool ok, Reply value) {
    if (value.is_text()) {
      promise->set_value({ok, read_back_text(std::move(value).take_text(), "the answer of " + cmd)});
    } else {
      promise->set_value({ok, std::move(value).take_json()});
    }
  });
  return future.get();
}

IpcAnswer IpcHarness::call_from(const std::string& window, const std::string& cmd, const Json& args) {
  auto promise = std::make_shared<std::promise<IpcAnswer>>();
  auto future = promise->get_future();
  app_->dispatcher().handle(
      cmd, args, false,
      [promise](bool ok, Reply value) { promise->set_value({ok, std::move(value).take_json()}); }, window);
  return future.get();
}

bool IpcHarness::wait_tracked(const std::string& query_id) {
  // 500 rounds with a pause of 10 ms are 5 s of sleeping; the time of the calls comes on top.
  for (int i = 0; i < 500; ++i) {
    for (const auto& q : ok("db_queries_list_active")) {
      if (q == query_id) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Json IpcHarness::ok(const std::string& cmd, const Json& args) {
  auto answer = call(cmd, args);
  // EXPECT only records the failure, so the test goes on and the caller gets the error value.
  EXPECT_TRUE(answer.ok) << cmd << " failed: " << answer.value.dump();
  return answer.value;
}

Json IpcHarness::err(const std::string& cmd, const Json& args) {
  auto answer = call(cmd, args);
  EXPECT_FALSE(answer.ok) << cmd << " succeeded: " << answer.value.dump();
  return answer.value;
}

std::string IpcHarness::connect_sqlite(const std::string& name, const std::string& path, const Json& extra) {
  Json form = {{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", path}}}};
  // Members of extra replace whole top-level members: an extra "config" drops the filePath set
  // above unless it carries one itself.
  for (auto it = extra.begin(); it != extra.end(); ++it) form[it.key()] = it.value();
  std::string id = ok("connections_create", {{"data", form}})["id"];
  ok("connections_connect", {{"id", id}});
  return id;
}

std::vector<Json> IpcHarness::execution_log(const std::string& prefix) {
  std::vector<Json> out;
  for (const auto& e : host->events()) {
    if (e.name != "execution-log") continue;
    // rfind from position 0 can match only at the start, and an empty prefix matches each
    // statement.
    if (e.payload["statement"].get<std::string>().rfind(prefix, 0) == 0) out.push_back(e.payload);
  }
  return out;
}

std::vector<Json> run_qv_ipc(const std::vector<std::string>& flags, const std::vector<Json>& requests,
                             const std::optional<std::filesystem::path>& data_dir) {
  TempDir io;
  {
    std::ofstream in(io.path() / "in");
    for (const auto& r : requests) in << r.dump() << "\n";
  }
  std::string cmd = std::string("'") + QV_IPC_BINARY + "' --serial --data-dir '" + data_dir.value_or(io.path() / "data").string() + "'";
  for (const auto& f : flags) cmd += " '" + f + "'";
  cmd += " < '" + (io.path() / "in").string() + "' > '" + (io.path() / "out").string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream out(io.path() / "out");
  std::vector<Json> answers;
  for (std::string line; std::getline(out, line);) {
    // With exceptions off, a line that is no JSON parses to a discarded value, which is no object
    // and is skipped like a line without an id.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.contains("id")) answers.push_back(v);
  }
  return answers;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The pointer leads into the list, so the list must outlive it, and a temporary must not be
// passed.
const Json* find_named(const Json& list, const std::string& name) {
  for (const Json& item : list) {
    if (item["name"] == name) return &item;
  }
  return nullptr;
}

}  // namespace qv::test
