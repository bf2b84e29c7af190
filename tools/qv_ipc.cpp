// qv-ipc: runs the real start-up against a data directory, then answers JSON lines
//   {"id": ANY, "cmd": NAME, "args": {...}}
// from standard input with {"id": ANY, "ok": VALUE} or {"id": ANY, "err": VALUE} (a "window"
// member names the calling window; "main" when absent). Window events
// are printed as {"event": NAME, "payload": VALUE}, channel messages as
// {"channel": ID, "message": VALUE}. Calls run concurrently (one after another with --serial, each
// once the one before has answered): the worker that reads a call runs it, and hands the reading
// of the next ones to another worker once the call has run a moment. At end of input it cancels a
// running backup or restore, waits for every answer and exits. SIGINT and SIGTERM end it the same
// way, the running statements, jobs and tools cancelled first. Standard
// output carries these JSON lines only (start-up messages go to standard error); a reader that
// drains it slowly slows the streams down instead of growing the process.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/process_environment.hpp"
#include "providers/delivery/artifact_install.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "runtime/owner_thread.hpp"
#include "runtime/worker_pool.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"
#include "support/errors/errors.hpp"
#include "support/json.hpp"
#include "support/json/json_text.hpp"
#include "support/json/json_input.hpp"

namespace {

std::string dump(const qv::Json& value) { return value.dump(-1, ' ', false, qv::Json::error_handler_t::replace); }

// Writes the parts with as many system calls as it takes; a reader that has gone leaves them
// unwritten.
void write_iovecs(iovec* next, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, next, static_cast<int>(std::min<std::size_t>(count, IOV_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

void write_parts(std::string_view first, std::string_view head, std::string_view body, std::string_view tail) {
  iovec parts[4] = {{const_cast<char*>(first.data()), first.size()},
                    {const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()},
                    {const_cast<char*>(tail.data()), tail.size()}};
  write_iovecs(parts, 4);
}

// Standard output, one line at a time and in order. An answer that finds nothing being written
// is written by its caller, after what has queued, in one system call, as is a long line (a batch
// of rows or a large answer, without a copy). Other short lines (events, channel messages) and
// answers that come while another write runs queue, and a thread of its own writes what has
// queued, so a stream of events does not wait for a write per line. Past kQueuedBytes a caller waits: a reader that
// drains slowly slows the streams down instead of growing the process. The reading of requests
// may hold its answers back while more requests are already read (defer), so a burst of calls
// is answered in a few writes; it writes them (flush) before it waits for more. Without the
// thread every line is written by its caller.
class Output {
 public:
  static constexpr std::size_t kQueuedBytes = 1 << 20;
  static constexpr std::size_t kDirectBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kLinger{500};

  // Before any line: from now on the thread running run() writes the short lines.
  void use_thread() { threaded_ = true; }

  // `answer`: a line that nothing follows soon, written at once when nothing is being written;
  // other short lines (events, channel messages) queue for the thread, which writes a stream of
  // them in a few system calls.
  void line(std::string_view head, std::string_view body, std::string_view tail, bool answer) {
    const std::size_t size = head.size() + body.size() + tail.size();
    std::unique_lock lock(mutex_);
    if (threaded_ && (writing_ || !answer) && size < kDirectBytes) {
      idle_.wait(lock, [&] { return queued_.size() < kQueuedBytes; });
      if (writing_ || !answer) {
        // The write that runs, or the thread after it, takes it.
        queued_.append(head).append(body).append(tail);
        urgent_ = true;
        if (!writing_) queued_cv_.notify_one();
        return;
      }
    }
    idle_.wait(lock, [&] { return !writing_; });
    write_locked(lock, head, body, tail);
  }

  // An answer written in parts (the rows of a large result): at once once nothing is being
  // written, after what has queued, without joining the parts.
  void answer_parts(std::string_view head, const std::vector<std::string>& body, std::string_view tail) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !writing_; });
    write_locked(lock, [&](std::string_view queued) {
      std::vector<iovec> parts;
      parts.reserve(body.size() + 3);
      for (std::string_view part : {queued, head}) parts.push_back({const_cast<char*>(part.data()), part.size()});
      for (const std::string& part : body) parts.push_back({const_cast<char*>(part.data()), part.size()});
      parts.push_back({const_cast<char*>(tail.data()), tail.size()});
      write_iovecs(parts.data(), parts.size());
    });
  }

  // An event: queued like the other short lines, but while the thread lingers after a write it
  // is not woken for it; it takes the events that came when the linger ends. A stream of events
  // (one or two for each statement of an import) then costs no wake-up each.
  void event(std::string_view head, std::string_view body, std::string_view tail) {
    const std::size_t size = head.size() + body.size() + tail.size();
    std::unique_lock lock(mutex_);
    if (!threaded_ || size >= kDirectBytes) {
      lock.unlock();
      line(head, body, tail, false);
      return;
    }
    idle_.wait(lock, [&] { return queued_.size() < kQueuedBytes; });
    queued_.append(head).append(body).append(tail);
    if (!writing_ && !lingering_) queued_cv_.notify_one();
  }

  // A line held back until flush() or the next line written, unless it is long or a write runs.
  void defer(std::string_view head, std::string_view body, std::string_view tail) {
    std::unique_lock lock(mutex_);
    if (!threaded_ || writing_ || queued_.size() + head.size() + body.size() + tail.size() >= kDirectBytes) {
      lock.unlock();
      line(head, body, tail, true);
      return;
    }
    queued_.append(head).append(body).append(tail);
  }

  // Writes what has been held back, unless a write runs (which then leaves it to the thread).
  void flush() {
    std::unique_lock lock(mutex_);
    if (writing_ || queued_.empty()) return;
    write_locked(lock, {}, {}, {});
  }

  // The thread's body: writes what queues until close(), then what is left.
  void run() {
    std::string batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      queued_cv_.wait(lock, [&] { return (!queued_.empty() && !writing_) || (closed_ && queued_.empty()); });
      if (queued_.empty()) return;
      batch.swap(queued_);
      urgent_ = false;
      writing_ = true;
      lock.unlock();
      write_parts(batch, {}, {}, {});
      batch.clear();
      lock.lock();
      writing_ = false;
      idle_.notify_all();
      // Events that come in the next moment wait for its end; any other line ends it at once.
      lingering_ = true;
      queued_cv_.wait_for(lock, kLinger, [&] { return urgent_ || closed_; });
      lingering_ = false;
    }
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queued_cv_.notify_all();
  }

 private:
  // With the lock held and nothing being written: writes what has queued, then the line.
  void write_locked(std::unique_lock<std::mutex>& lock, std::string_view head, std::string_view body,
                    std::string_view tail) {
    write_locked(lock, [&](std::string_view queued) { write_parts(queued, head, body, tail); });
  }
  // The same with the writing given: it writes what has queued, then its own line.
  template <typename Write>
  void write_locked(std::unique_lock<std::mutex>& lock, Write&& write) {
    std::string batch;
    batch.swap(queued_);
    writing_ = true;
    lock.unlock();
    write(std::string_view(batch));
    lock.lock();
    writing_ = false;
    if (!queued_.empty()) queued_cv_.notify_one();
    idle_.notify_all();
  }

  bool threaded_ = false;
  std::mutex mutex_;
  std::condition_variable queued_cv_;  // the thread: lines queued, or closed
  std::condition_variable idle_;       // callers: nothing being written, or room in the queue
  std::string queued_;
  bool writing_ = false;
  bool closed_ = false;
  bool lingering_ = false;  // the thread waits a moment for more events after a write
  bool urgent_ = false;     // a queued line other than an event
};

const std::shared_ptr<Output> g_output = std::make_shared<Output>();

// Starts the output's thread and, when it goes, ends it once every line is written.
class OutputThread {
 public:
  OutputThread() {
    try {
      thread_ = qv::OwnerThread::start("qv-ipc-output", 256 * 1024, [out = g_output] { out->run(); });
      g_output->use_thread();
    } catch (const std::system_error&) {
    }
  }
  ~OutputThread() {
    g_output->close();
    if (thread_.joinable()) thread_.join_for(std::chrono::seconds(60));
  }
  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;

 private:
  qv::OwnerThread thread_;
};

// One line, as its three parts (a long middle part, a batch of rows, is not copied).
void write_line(std::string_view head, std::string_view body, std::string_view tail) {
  g_output->line(head, body, tail, false);
}

void print_line(const qv::Json& line) { write_line(dump(line), {}, "\n"); }

// An answer, or another line that ends what the caller writes for now.
void write_answer(std::string_view head, std::string_view body, std::string_view tail) {
  g_output->line(head, body, tail, true);
}

class LineChannel : public qv::Channel {
 public:
  explicit LineChannel(const qv::Json& id) : head_("{\"channel\":" + dump(id) + ",\"message\":") {}
  bool send(const qv::Json& message) override { return send_text(dump(message)); }
  bool send_text(std::string message) override {
    write_line(head_, message, "}\n");
    return true;
  }

 private:
  std::string head_;
};

// A window without a display: it records its state and reports a reveal as an event.
class HeadlessWindow : public qv::WindowHandle {
 public:
  bool is_visible() override {
    std::lock_guard lock(mutex_);
    return visible_;
  }
  bool is_minimized() override { return false; }
  void restore_fullscreen_state() override {}
  bool set_background(qv::Rgba c) override {
    std::lock_guard lock(mutex_);
    background_ = c;
    has_background_ = true;
    return true;
  }
  bool set_webview_background(qv::Rgba) override { return true; }
  void show() override {
    qv::Json payload = qv::Json::object();
    {
      std::lock_guard lock(mutex_);
      visible_ = true;
      if (has_background_) payload["background"] = {background_.r, background_.g, background_.b, background_.a};
    }
    print_line(qv::Json{{"event", "window://revealed"}, {"payload", payload}});
  }

 private:
  std::mutex mutex_;
  bool visible_ = false;
  bool has_background_ = false;
  qv::Rgba background_{0, 0, 0, 0};
};

class LineHost : public qv::Host {
 public:
  // The payload is the emitter's compact JSON text: it goes into the line as it is.
  bool deliver_event(std::string_view, std::string_view name, const std::string& payload_json) override {
    std::string head = "{\"event\":";
    qv::json::append_string(head, name);
    head += ",\"payload\":";
    g_output->event(head, payload_json, "}\n");
    return true;
  }
  std::shared_ptr<qv::Channel> open_channel(const qv::Json& reference) override {
    if (!(reference.is_number_integer() || reference.is_number_unsigned() || reference.is_string())) return nullptr;
    return std::make_shared<LineChannel>(reference);
  }
  std::shared_ptr<qv::WindowHandle> find_window(std::string_view label) override {
    return label == "main" ? window_ : nullptr;
  }

 private:
  std::shared_ptr<HeadlessWindow> window_ = std::make_shared<HeadlessWindow>();
};

// Standard input, read by one thread at a time: a worker of the command pool that, on reading a
// task command, runs it itself and keeps the reading through it; a watch hands the reading to
// another worker once the call has run kKeptReadingFor, so a long call never stops the reading
// (a cancel for it is still read) and a quick one costs no hand-off.
struct Input {
  Input(qv::Application& a, bool s) : app(a), serial(s) {}
  qv::Application& app;
  const bool serial;
  std::mutex mutex;  // guards outstanding and ended
  std::condition_variable cv;
  std::size_t outstanding = 0;
  bool ended = false;
  // The call that kept the reading and when it began, taken back by whichever comes first, the
  // call's end or the watch.
  std::atomic<std::uint64_t> kept{0};
  // Readable once an exit signal came: the reading ends as at the end of input.
  int wake_fd = -1;
  bool signalled = false;  // guarded by mutex
  std::atomic<std::int64_t> kept_since{0};
  std::uint64_t next_kept = 0;  // used by the reading thread only
  // The watch sleeps until woken while no call has kept the reading for a while.
  std::mutex watch_mutex;
  std::condition_variable watch_cv;
  std::atomic<bool> watch_asleep{false};
  bool watch_closed = false;  // guarded by watch_mutex
};

// How long a call may keep the reading before the watch hands it on, how often the watch looks
// while calls come, and how long after the last one it goes on looking before it sleeps.
constexpr std::chrono::milliseconds kKeptReadingFor{2};
constexpr std::chrono::milliseconds kWatchTick{1};
constexpr std::chrono::milliseconds kWatchLinger{100};

std::int64_t steady_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The call a reading thread runs while more requests are already read (0: none): its answer may
// wait for the next write while the reading is still here.
thread_local std::uint64_t t_deferring = 0;

// Waits until standard input has something to read (or has ended); false once an exit signal
// came.
bool wait_for_input(int wake_fd) {
  if (wake_fd < 0) return true;
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    if ((fds[1].revents & POLLIN) != 0) return false;
    return true;
  }
}

// SIGINT and SIGTERM, held in every thread from the start of main, are taken by a thread of their
// own; the first ends the program as the end of input does.
class ExitSignals {
 public:
  ExitSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) return;
    fds_ = std::make_shared<Descriptors>();
    fds_->signals = ::signalfd(-1, &set_, SFD_CLOEXEC);
    fds_->wake = ::eventfd(0, EFD_CLOEXEC);
    if (fds_->signals < 0 || fds_->wake < 0) {
      // Nothing could take them: they keep their own action.
      std::cerr << "quorvanta: exit signals are not watched: " << std::strerror(errno) << "\n";
      fds_.reset();
      ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    }
  }
  ~ExitSignals() { stop(); }
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // Starts the thread that waits for them; on one, `on_signal` runs there.
  void watch(std::function<void()> on_signal) {
    if (!fds_) return;
    thread_ = qv::OwnerThread::start("qv-ipc-signals", 64 * 1024, [fds = fds_, on_signal = std::move(on_signal)] {
      pollfd waits[2] = {{fds->signals, POLLIN, 0}, {fds->wake, POLLIN, 0}};
      for (;;) {
        if (::poll(waits, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        signalfd_siginfo info{};
        if ((waits[0].revents & POLLIN) != 0 && ::read(fds->signals, &info, sizeof info) == sizeof info) {
          on_signal();
          return;
        }
        if (waits[0].revents != 0 || waits[1].revents != 0) return;
      }
    });
  }
  // Wakes the thread at once rather than at its next look.
  void stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    if (::write(fds_->wake, &one, sizeof one) < 0) {
      // A wake already counted is enough.
    }
    thread_.join_for(std::chrono::seconds(5));
  }

 private:
  // Shared with the thread, which a join that times out leaves running.
  struct Descriptors {
    int signals = -1;
    int wake = -1;
    Descriptors() = default;
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;
    ~Descriptors() {
      if (signals >= 0) ::close(signals);
      if (wake >= 0) ::close(wake);
    }
  };
  sigset_t set_{};
  std::shared_ptr<Descriptors> fds_;
  qv::OwnerThread thread_;
};

// Reads requests until the end of input or until it has handed the reading on. An exception
// escaping it ends the process, as one on the main thread would.
void read_requests(const std::shared_ptr<Input>& input) noexcept {
  std::string line;
  for (;;) {
    // Answers held back are written before the reading waits.
    if (std::cin.rdbuf()->in_avail() <= 0) {
      g_output->flush();
      if (!wait_for_input(input->wake_fd)) break;
    }
    if (!std::getline(std::cin, line)) break;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The request object encloses the payload; a payload nested too deep reaches the dispatcher
    // bounded, and is refused there by name.
    qv::Json request = qv::parse_json_envelope(line, 1);
    if (request.is_discarded() || !request.is_object()) {
      write_answer(dump(qv::Json{{"id", nullptr}, {"err", "malformed request line"}}), {}, "\n");
      continue;
    }
    qv::Json id = nullptr;
    if (auto it = request.find("id"); it != request.end()) id = *it;
    // An object with an id is answered under that id, so its caller is not left waiting.
    if (auto it = request.find("cmd"); it == request.end() || !it->is_string()) {
      const char* what = it == request.end() ? "malformed request line: missing cmd"
                                             : "malformed request line: cmd must be a string";
      write_answer(dump(qv::Json{{"id", id}, {"err", what}}), {}, "\n");
      continue;
    }
    qv::Json args = qv::Json::object();
    if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
    // Calls count as the main window's unless the line names another.
    std::string window(qv::kMainWindowLabel);
    if (auto it = request.find("window"); it != request.end() && it->is_string()) window = it->get<std::string>();
    {
      std::lock_guard lock(input->mutex);
      ++input->outstanding;
    }
    std::uint64_t kept = 0;
    const bool more_read = !input->serial && std::cin.rdbuf()->in_avail() > 0;
    input->app.dispatcher().handle_here(
        request["cmd"].get<std::string>(), std::move(args), false,
        [id, input](bool ok, qv::Reply value) {
          std::string head = "{\"id\":" + dump(id) + (ok ? ",\"ok\":" : ",\"err\":");
          std::vector<std::string> parts = std::move(value).take_text_parts();
          if (parts.size() > 1) {
            g_output->answer_parts(head, parts, "}\n");
          } else if (t_deferring != 0 && input->kept.load() == t_deferring) {
            g_output->defer(head, parts.front(), "}\n");
          } else {
            write_answer(head, parts.front(), "}\n");
          }
          std::lock_guard lock(input->mutex);
          // Only the end of input and a serial reader wait for the last answer.
          if (--input->outstanding == 0 && (input->ended || input->serial)) input->cv.notify_all();
        },
        [&] {
          // Serial calls keep the reading here: the next one is read once this one has answered.
          if (input->serial) return;
          kept = ++input->next_kept;
          input->kept_since.store(steady_now());
          input->kept.store(kept);
          if (more_read) t_deferring = kept;
          if (input->watch_asleep.load()) {
            std::lock_guard lock(input->watch_mutex);
            input->watch_cv.notify_one();
          }
        },
        std::move(window));
    t_deferring = 0;
    if (kept != 0) {
      std::uint64_t expected = kept;
      // The watch came first: the reading is already elsewhere.
      if (!input->kept.compare_exchange_strong(expected, 0)) {
        g_output->flush();
        return;
      }
    }
    if (input->serial) {
      std::unique_lock lock(input->mutex);
      input->cv.wait(lock, [&] { return input->outstanding == 0; });
    }
  }
  g_output->flush();
  // The end of input is the program's end: a backup or restore still running is cancelled (its
  // tool would hold the exit until it ends), the other calls answer as usual.
  if (auto services = input->app.services(); services && services->backup_restore) {
    services->backup_restore->cancel_for_exit();
  }
  std::lock_guard lock(input->mutex);
  input->ended = true;
  input->cv.notify_all();
}

// Hands the reading on from a call that has kept it for kKeptReadingFor, until closed.
void watch_reading(const std::shared_ptr<Input>& input) {
  using Clock = std::chrono::steady_clock;
  const auto bound = Clock::duration(kKeptReadingFor).count();
  std::unique_lock lock(input->watch_mutex);
  // Asleep from the start: nothing keeps the reading until a call does.
  auto last_kept = Clock::now() - kWatchLinger;
  while (!input->watch_closed) {
    std::uint64_t kept = input->kept.load();
    if (kept != 0) {
      last_kept = Clock::now();
      if (steady_now() - input->kept_since.load() >= bound && input->kept.compare_exchange_strong(kept, 0)) {
        input->app.workers().post([input] { read_requests(input); });
        // Answers the reading held back before this call are not left waiting for its end.
        g_output->flush();
      }
    } else if (Clock::now() - last_kept >= kWatchLinger) {
      // Checked again under the lock, after saying so, by the reading thread that keeps it.
      input->watch_asleep.store(true);
      input->watch_cv.wait(lock, [&] { return input->kept.load() != 0 || input->watch_closed; });
      input->watch_asleep.store(false);
      last_kept = Clock::now();
      continue;
    }
    input->watch_cv.wait_for(lock, kWatchTick);
  }
}

// One command-line option: its name, what its value is called (empty: a flag) and a line of help.
// `apply` takes the value and answers false when it is not one the option accepts.
struct CliOption {
  const char* name;
  const char* value;
  const char* help;
  std::function<bool(const std::string&)> apply;
};

enum class ParseOutcome { Run, Help, Bad };

bool parse_positive_ms(const std::string& text, long& out) {
  long v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || v <= 0) return false;
  out = v;
  return true;
}

ParseOutcome parse_options(int argc, char** argv, qv::SetupOptions& options, bool& serial) {
  auto text = [](auto& field) {
    return [&field](const std::string& v) {
      if (v.empty()) return false;
      field = v;
      return true;
    };
  };
  const std::vector<CliOption> table = {
      {"--data-dir", "DIR",
       "the data folder (store, master key, window state); without it the user's own data folder is used",
       text(options.data_dir)},
      {"--no-reveal-fallback", "", "no window-reveal fallback timer",
       [&](const std::string&) {
         options.reveal_fallback = false;
         return true;
       }},
      {"--serial", "", "run calls one after another, each once the one before has answered",
        [&](const std::string&) {
         serial = true;
         return true;
       }},
      {"--fake-oracle-client", "", "Oracle connections reach the scripted fake client instead of the vendor library",
       [](const std::string&) {
         qv::ora::set_client_library_for_tests(qv::ora::fake::make_fake_library());
         return true;
       }},
      {"--maker-url", "URL", "origin of the maker's web service (feedback, announcements)", text(options.maker_base_url)},
      {"--maker-ca", "FILE", "CA file to trust for the maker's web service instead of the system's",
       text(options.maker_ca_file)},
      {"--maker-domain", "HOST", "the only host an announcement may link to", text(options.maker_web_domain)},
      {"--maker-timeout-ms", "MS", "total time-out of a call to the maker's web service (a positive whole number)",
       [&](const std::string& v) {
         long ms = 0;
         if (!parse_positive_ms(v, ms)) return false;
         options.maker_timeout_ms = ms;
         return true;
       }},
      {"--github-url", "URL", "origin of the GitHub sign-in service", text(options.github_web_url)},
      {"--github-ca", "FILE", "CA file to trust for the GitHub sign-in service", text(options.github_ca_file)},
      {"--drivers-url", "URL", "the driver manifest's address", text(options.drivers_url)},
      {"--drivers-key", "HEX", "the Ed25519 public key the driver manifest is signed with", text(options.drivers_key_hex)},
      {"--cli-tools-url", "URL", "the command-line tool manifest's address", text(options.cli_tools_url)},
      {"--cli-tools-key", "HEX", "the Ed25519 public key the tool manifest is signed with",
       text(options.cli_tools_key_hex)},
      {"--mongodb-tools-url", "URL", "where MongoDB's tool bundle is downloaded from", text(options.mongodb_tools_url)},
      {"--mongodb-tools-sha256", "HEX", "the SHA-256 of MongoDB's tool bundle (empty: none)",
       [&](const std::string& v) {
         options.mongodb_tools_sha256 = v;
         return true;
       }},
      {"--pause-install-at", "POINT",
       "crash tests: the first time a download or install reaches POINT, say so on standard error and wait there",
       [](const std::string& point) {
         if (point.empty()) return false;
         qv::delivery::set_install_point_hook_for_tests([point](std::string_view reached) {
           if (reached != point) return;
           std::cerr << "paused at " << point << std::endl;
           while (true) std::this_thread::sleep_for(std::chrono::hours(1));
         });
         return true;
       }},
      {"--ai-url", "URL", "origin the AI providers are sent to instead of their own", text(options.ai_base_url)},
      {"--ai-ca", "FILE", "CA file to trust for the AI providers", text(options.ai_ca_file)},
  };
  auto usage = [&](std::ostream& out) {
    out << "usage: qv-ipc [OPTION]...\n";
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(std::cout);
      std::cout << "Runs the back end without a window: reads one JSON request a line on standard input,\n"
                   "  {\"id\": ANY, \"cmd\": NAME, \"args\": {...}}, and answers each with one line,\n"
                   "  {\"id\": ANY, \"ok\": VALUE} or {\"id\": ANY, \"err\": VALUE}; window events are written as\n"
                   "  {\"event\": NAME, \"payload\": VALUE} and channel messages as {\"channel\": ID, \"message\": VALUE}.\n"
                   "  Calls run concurrently; at end of input it waits for every answer and exits.\n"
                   "Options:\n";
      for (const auto& o : table) {
        std::string head = std::string(o.name) + (*o.value ? std::string(" ") + o.value : std::string());
        std::cout << "  " << head << std::string(head.size() < 28 ? 28 - head.size() : 1, ' ') << o.help << "\n";
      }
      std::cout << "  --help                      this text\n";
      return ParseOutcome::Help;
    }
    const auto it = std::find_if(table.begin(), table.end(), [&](const CliOption& o) { return a == o.name; });
    if (it == table.end()) {
      std::cerr << "qv-ipc: unknown option: " << a << " (qv-ipc --help lists them)\n";
      usage(std::cerr);
      return ParseOutcome::Bad;
    }
    std::string value;
    if (*it->value) {
      if (i + 1 >= argc) {
        std::cerr << "qv-ipc: " << a << " needs a value (" << it->value << ")\n";
        return ParseOutcome::Bad;
      }
      value = argv[++i];
    }
    if (!it->apply(value)) {
      std::cerr << "qv-ipc: invalid value for " << a << ": " << value << "\n";
      return ParseOutcome::Bad;
    }
  }
  return ParseOutcome::Run;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread holds them.
  ExitSignals exit_signals;
  qv::install_terminate_handler();
  qv::ProcessEnvironment environment;
  // Every line queued is written before the process ends.
  OutputThread output_thread;
  // Requests are read through the stream's own buffer rather than a character at a time.
  std::ios::sync_with_stdio(false);
  qv::SetupOptions options;
  bool serial = false;
  switch (parse_options(argc, argv, options, serial)) {
    case ParseOutcome::Run: break;
    case ParseOutcome::Help: return 0;
    case ParseOutcome::Bad: return 2;
  }

  // Start-up messages (the store's migrations) stay off the JSON lines.
  options.migration_log = &std::cerr;
  auto host = std::make_shared<LineHost>();
  std::unique_ptr<qv::Application> app;
  try {
    app = std::make_unique<qv::Application>(host, options);
  } catch (const std::exception& e) {
    std::cerr << "Failed to setup app: error encountered during setup hook: " << e.what() << "\n";
    return 1;
  }
  app->on_ready();

  auto input = std::make_shared<Input>(*app, serial);
  input->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  exit_signals.watch([input] {
    std::lock_guard lock(input->mutex);
    input->signalled = true;
    input->cv.notify_all();
  });
  qv::OwnerThread watch;
  try {
    watch = qv::OwnerThread::start("qv-ipc-watch", 256 * 1024, [input] { watch_reading(input); });
  } catch (const std::system_error& e) {
    std::cerr << "Failed to start the reading's watch: " << e.what() << "\n";
    return 1;
  }
  if (!app->workers().post([input] { read_requests(input); })) read_requests(input);
  bool signalled = false;
  {
    std::unique_lock lock(input->mutex);
    input->cv.wait(lock, [&] { return (input->ended && input->outstanding == 0) || input->signalled; });
    signalled = input->signalled;
  }
  if (signalled) {
    // The exit step first (running statements, jobs and tools cancelled, calls given a while to
    // answer), then the reading ends as at the end of input.
    app->on_exit_requested();
    const std::uint64_t one = 1;
    if (input->wake_fd >= 0 && ::write(input->wake_fd, &one, sizeof one) < 0) {
      // The reading then ends with the input.
    }
    std::unique_lock lock(input->mutex);
    if (!input->cv.wait_for(lock, std::chrono::seconds(10), [&] { return input->ended && input->outstanding == 0; })) {
      // Every call has answered (or one never will) and only a reading held inside a line that
      // never ends is left: it cannot be waited for, and nothing is left to end.
      const bool answered = input->outstanding == 0;
      lock.unlock();
      g_output->flush();
      std::_Exit(answered ? 0 : 1);
    }
  }
  exit_signals.stop();
  {
    std::lock_guard lock(input->watch_mutex);
    input->watch_closed = true;
    input->watch_cv.notify_all();
  }
  watch.join_for(std::chrono::seconds(5));
  app->on_exit_requested();
  app.reset();
  return 0;
}
