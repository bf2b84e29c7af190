#pragma once
// The window shell: one GTK window "main" holding a WebKit view, the interface served from
// memory under the "quorvanta" scheme with a fixed content-security policy, and the IPC bridge
// (calls from the page, answers, events and ordered channels back to it).
//
// Threading: create, load, run and every GTK call on the main thread. The Host operations and
// the responders handed to the call handler may be used from any thread; they queue their
// output and the main loop hands it to the page in batches.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/dispatcher.hpp"
#include "domain/events/host.hpp"
#include "shell/window_state.hpp"

namespace qv::shell {

inline constexpr const char* kScheme = "quorvanta";
inline constexpr const char* kOrigin = "quorvanta://localhost";
// Sent with every response of the scheme.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src quorvanta:; style-src quorvanta:; img-src quorvanta: data:; "
    "font-src quorvanta: data:; connect-src quorvanta:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

struct ShellOptions {
  std::string label = "main";
  std::string title = "Quorvanta";
  int width = 1200;
  int height = 800;
  std::string start_path = "/index.html";
  // Page console messages and CSP reports to stdout.
  bool console_to_stdout = false;
};

// Hands one call from the page on: command name, payload, whether the payload is raw bytes, and
// the responder, which must be called exactly once from any thread.
using CallHandler = std::function<void(std::string name, Json payload, bool bytes_payload, Responder respond)>;

class Shell : public Host, public std::enable_shared_from_this<Shell> {
 public:
  // gtk must be initialised; call on the main thread.
  static std::shared_ptr<Shell> create(ShellOptions options = {});
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_call_handler(CallHandler handler);
  // The application's data directory: the window-state file and the file-access scope live
  // there. Restores the saved window state (the window stays hidden).
  void set_data_dir(std::filesystem::path dir);
  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  // Runs on the main thread when the user quits (window closed, process exit), before the loop
  // ends; it may block.
  void set_exit_handler(std::function<void()> handler);
  // Called once on the main thread after the first answer has run in the page.
  void set_first_answer_observer(std::function<void()> observer);

  void load();
  void load_path(const std::string& path);
  // Runs the main loop until the exit sequence ends it. Returns the exit code asked for.
  int run();
  // The exit sequence: save the window state, drop the page's channels, run the exit handler,
  // end the loop. `restart` asks main to start the program again afterwards.
  void request_exit(int code = 0, bool restart = false);
  bool restart_requested() const { return restart_; }
  bool exiting() const { return exiting_.load(); }

  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  const ShellOptions& options() const { return options_; }

  // The current page's id (set when its bridge says it is ready); empty before.
  std::string page_id() const;
  std::uint64_t page_count() const { return pages_seen_.load(); }

  // Saves this window's state now; false when there is no data directory or the write failed.
  bool save_window_state();
  // Applies the saved state: every flag, or (fullscreen_only) only the full-screen flag.
  void restore_window_state(bool fullscreen_only);

  // Host
  bool deliver_event(std::string_view target_label, std::string_view name,
                     const std::string& payload_json) override;
  std::shared_ptr<Channel> open_channel(const Json& reference) override;
  std::shared_ptr<WindowHandle> find_window(std::string_view label) override;

  // Queues a reply to call `id` of page `page`.
  void queue_reply(const std::string& page, std::uint64_t id, bool ok, const Json& value);
  // The same with the answer already written as compact JSON text.
  void queue_reply_text(const std::string& page, std::uint64_t id, bool ok, std::string_view value_json);
  // The same for an answer written in parts.
  void queue_reply_parts(const std::string& page, std::uint64_t id, bool ok, const std::vector<std::string>& parts);
  // Queues a channel message; false when the channel's page is gone. May wait while the page
  // is behind by more than the high-water mark (never on the main thread, never on a dead page).
  bool queue_channel_message(const std::string& page, std::uint64_t channel_id, const Json& message);
  bool queue_channel_text(const std::string& page, std::uint64_t channel_id, std::string_view message_json);
  // Hands everything queued to the page (main thread).
  void flush_pending();

 private:
  explicit Shell(ShellOptions options);
  void build();
  struct Outgoing {
    std::string page;
    std::string fragment;  // one JS array literal: [kind, ...]
    bool is_reply = false;
  };
  bool enqueue(Outgoing item, bool may_wait);
  // `reply`, when given, is held (referenced) to carry the next output for that page.
  void on_script_message(const std::string& text, WebKitScriptMessageReply* reply);
  void release_held_replies();
  void note_answer_delivered();
  void handle_calls(const std::string& page, Json& msg);
  void handle_call(const std::string& page, std::uint64_t id, std::string cmd, Json args, bool bytes);
  void on_load_started();
  // The page's web process ended on its own: the page is loaded again with a notice saying why.
  void on_web_process_ended(bool out_of_memory);
  WindowState current_state() const;
  // Start-up timings on stderr when QV_SHELL_TRACE is set.
  void trace(const char* what) const;

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                               WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state_event(GtkWidget*, GdkEventWindowState*, gpointer self);

  ShellOptions options_;
  std::chrono::steady_clock::time_point created_;
  bool trace_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  // Replies to the current page's messages not answered yet (main thread only). All output goes
  // through them: no script is made per batch, and the page holds one batch at a time per
  // message it has sent.
  // Replies carry their batch as text, with no script value (see flush_pending).
  std::deque<WebKitScriptMessageReply*> held_replies_;
  std::uint64_t next_batch_ = 0;  // main thread only
  CallHandler call_handler_;
  std::function<void()> exit_handler_;
  std::function<void()> first_answer_observer_;
  std::optional<std::filesystem::path> data_dir_;

  // Normal (not maximised, not full-screen) geometry, kept up to date by configure events.
  WindowState normal_{};
  bool maximized_ = false;
  bool fullscreen_ = false;

  mutable std::mutex mutex_;
  std::condition_variable drained_cv_;
  std::string page_;  // guarded by mutex_
  std::vector<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  bool flush_scheduled_ = false;
  bool closed_ = false;
  bool answered_once_ = false;

  std::atomic<bool> exiting_{false};
  std::atomic<std::uint64_t> pages_seen_{0};
  bool restart_ = false;
  int exit_code_ = 0;
  bool in_call_batch_ = false;
};

}  // namespace qv::shell
