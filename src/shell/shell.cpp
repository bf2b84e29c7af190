/*
 * Shows the application's page in a GTK window through WebKitGTK and carries JSON messages between
 * that page and the back end. Messages arrive on the main thread in on_script_message, which notes
 * the current page, keeps the message's reply object and passes calls to the plugins or the call
 * handler. Answers, channel messages and events meet in enqueue, from whichever thread, and
 * flush_pending packs them into numbered batches, each sent through one kept reply. mutex_ guards
 * the queue and the current page id, and output for a page that is no longer current is refused. A
 * page must send "ready" before anything can reach it, and request_exit closes the queue before
 * the main loop ends.
 */
#include "shell/shell.hpp"

#include <glib-unix.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "domain/events/events.hpp"
#include "runtime/task_failure.hpp"
#include "support/json/json_input.hpp"
#include "shell/assets.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins.hpp"

namespace qv::shell {
namespace {

// A page further behind than this makes channel senders wait (they never wait on a dead page).
constexpr std::size_t kHighWaterBytes = 8u << 20;
// One reply carries at most about this much.
constexpr std::size_t kMaxBatchBytes = 1u << 20;
// The member that holds a channel's number in the object a page passes to the back end;
// open_channel reads it together with "page".
constexpr const char* kChannelKey = "__QV_CHANNEL__";

// Unset, empty and "0" count as off; other text, "false" included, counts as on.
bool env_flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Without a GPU render node (a virtual display such as Xvfb, a machine without a graphics
// driver) GL is software rendering: composited drawing then costs the page process about
// 90 MB more and halves how fast it takes a stream in, so the page is drawn without it.
bool has_gpu_render_node() {
  // With the error_code form, a missing /dev/dri gives an empty range and so false, instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

// Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal
// and nothing throws.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Answers a scheme request from memory. g_bytes_new copies the body, so it may be destroyed as
// soon as this returns; the three unrefs at the end drop our own references, while the header
// object's ownership passes to the response.
void finish_with(WebKitURISchemeRequest* request, guint status, const char* reason, std::string body,
                 std::string_view mime) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  std::string mime_text(mime);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime_text.c_str());
  // set_http_headers replaces every header, the content type included, so it goes in here too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime_text.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A sender bound to one page and one channel number. It keeps the shell weakly, so a channel left
// in a back-end task does not keep the window alive; both sends return false once the shell is
// gone, is closing, or shows another page.
class PageChannel : public Channel {
 public:
  PageChannel(std::weak_ptr<Shell> shell, std::string page, std::uint64_t id)
      : shell_(std::move(shell)), page_(std::move(page)), id_(id) {}
  bool send(const Json& message) override {
    auto shell = shell_.lock();
    return shell && shell->queue_channel_message(page_, id_, message);
  }
  bool send_text(std::string message) override {
    auto shell = shell_.lock();
    return shell && shell->queue_channel_text(page_, id_, message);
  }

 private:
  std::weak_ptr<Shell> shell_;
  std::string page_;
  std::uint64_t id_;
};

// The main window as the back end sees it. Every request runs on the main thread; a caller on
// another thread waits at most two seconds for it.
class GtkWindowHandle : public WindowHandle {
 public:
  explicit GtkWindowHandle(std::weak_ptr<Shell> shell) : shell_(std::move(shell)) {}

  bool is_visible() override {
    return on_window<bool>([](Shell& s) { return gtk_widget_get_visible(GTK_WIDGET(s.window())) != FALSE; })
        .value_or(false);
  }
  bool is_minimized() override {
    return on_window<bool>([](Shell& s) {
             // A widget has no GdkWindow until it is realized; such a window counts as not
             // minimized.
             GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(s.window()));
             return w != nullptr && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED) != 0;
           })
        .value_or(false);
  }
  void restore_fullscreen_state() override {
    on_window<bool>([](Shell& s) {
      s.restore_window_state(true);
      return true;
    });
  }
  bool set_background(Rgba c) override {
    return on_window<bool>([c](Shell& s) {
             GtkWidget* w = GTK_WIDGET(s.window());
             // The style provider is kept on the window itself under this key. Later calls reload
             // that one provider, so rules do not pile up, and g_object_unref releases it along
             // with the window.
             static GQuark key = g_quark_from_static_string("qv-background-css");
             auto* provider = static_cast<GtkCssProvider*>(g_object_get_qdata(G_OBJECT(w), key));
             if (provider == nullptr) {
               provider = gtk_css_provider_new();
               gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
               g_object_set_qdata_full(G_OBJECT(w), key, provider, g_object_unref);
             }
             char css[128];
             std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", c.r, c.g, c.b,
                           c.a / 255.0);
             return gtk_css_provider_load_from_data(provider, css, -1, nullptr) != FALSE;
           })
        .value_or(false);
  }
  bool set_webview_background(Rgba c) override {
    return on_window<bool>([c](Shell& s) {
             // GdkRGBA wants fractions from 0 to 1, so a component of 51 becomes 0.2.
             GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
             webkit_web_view_set_background_color(s.web_view(), &rgba);
             return true;
           })
        .value_or(false);
  }
  void show() override {
    on_window<bool>([](Shell& s) {
      gtk_widget_show(GTK_WIDGET(s.window()));
      return true;
    });
  }

 private:
  // Runs fn on the main thread with a live shell. The weak pointer and fn are copied into the
  // task, so it depends on neither this handle nor the caller's stack if it runs after the caller
  // stopped waiting. A shell that is gone or exiting gives T{}, which is false for bool, and fn is
  // not run.
  template <typename T, typename F>
  std::optional<T> on_window(F fn) {
    auto weak = shell_;
    return call_on_main<T>(
        [weak, fn]() -> T {
          auto s = weak.lock();
          if (!s || s->exiting()) return T{};
          return fn(*s);
        },
        std::chrono::seconds(2));
  }

  std::weak_ptr<Shell> shell_;
};

// Runs once per scheduling. The weak_ptr behind data is freed by delete_weak when GLib drops the
// source, so it must not be deleted here.
gboolean flush_cb(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<Shell>*>(data);
  if (auto s = weak->lock()) s->flush_pending();
  return G_SOURCE_REMOVE;
}

void delete_weak(gpointer data) { delete static_cast<std::weak_ptr<Shell>*>(data); }

// GLib calls this from the main loop and not in signal context, so taking locks and writing files
// in request_exit is allowed. The source stays installed; a second signal reaches request_exit
// again and is ignored there.
gboolean on_unix_signal(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<Shell>*>(data);
  if (auto s = weak->lock()) s->request_exit(0, false);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Built in two steps because weak_from_this() gives an empty pointer until a shared_ptr owns the
// object, and build() hands out weak pointers.
std::shared_ptr<Shell> Shell::create(ShellOptions options) {
  std::shared_ptr<Shell> shell(new Shell(std::move(options)));
  shell->build();
  return shell;
}

Shell::Shell(ShellOptions options)
    : options_(std::move(options)), created_(std::chrono::steady_clock::now()), trace_(env_flag("QV_SHELL_TRACE")) {}

void Shell::build() {
  // Comes first because on_main_thread() is what later decides whether request_exit must hop
  // threads and whether a channel sender may wait.
  mark_main_thread();
  context_ = webkit_web_context_new();
  // The registration owns this heap weak_ptr and frees it through delete_weak. A request that
  // arrives after the shell is gone fails to lock it and is answered with 404.
  webkit_web_context_register_uri_scheme(context_, kScheme, &Shell::on_scheme_request,
                                         new std::weak_ptr<Shell>(weak_from_this()), delete_weak);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  content_manager_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content_manager_, "script-message-with-reply-received::ipc",
                   G_CALLBACK(&Shell::on_script_message_with_reply), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, "ipc", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_manager_, nullptr));
  // A new widget has a floating reference, which the container would take over. Sinking it first
  // gives the shell its own, so view_ stays valid after the window is destroyed, until the
  // destructor's unref.
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, env_flag("QV_SHELL_DEVTOOLS"));
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings, options_.console_to_stdout || env_flag("QV_SHELL_CONSOLE"));
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     auto* shell = static_cast<Shell*>(self);
                     // The process may end without a new load starting, so the old page's queue
                     // and replies are dropped here as well.
                     shell->on_load_started();
                     // Ended by our own request (the exit): nothing to show again.
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     shell->on_web_process_ended(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
                   }),
                   this);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  // GTK owns top-level windows itself; this extra reference keeps window_ a valid pointer until
  // the destructor releases it.
  g_object_ref(window_);
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));  // the window itself stays hidden until revealed
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::on_delete_event), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Shell::on_configure_event), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Shell::on_window_state_event), this);
  // Gives normal_ a usable size in case the window is maximized before a configure event has
  // recorded one.
  normal_.width = options_.width;
  normal_.height = options_.height;

  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, sig, on_unix_signal, new std::weak_ptr<Shell>(weak_from_this()),
                           delete_weak);
  }
}

// Marks the queue closed first, so later sends are refused. The signal handlers carry a raw
// pointer to this object, so they are disconnected before the window is destroyed and the
// references are dropped.
Shell::~Shell() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    page_.clear();
  }
  drained_cv_.notify_all();
  release_held_replies();
  if (content_manager_ != nullptr) g_signal_handlers_disconnect_by_data(content_manager_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
  if (view_ != nullptr) g_object_unref(view_);
  if (content_manager_ != nullptr) g_object_unref(content_manager_);
  if (context_ != nullptr) g_object_unref(context_);
}

void Shell::set_call_handler(CallHandler handler) { call_handler_ = std::move(handler); }
void Shell::set_exit_handler(std::function<void()> handler) { exit_handler_ = std::move(handler); }
void Shell::set_first_answer_observer(std::function<void()> observer) {
  first_answer_observer_ = std::move(observer);
}

// Restores the saved geometry at once. Until this is called, saving and restoring the window state
// do nothing.
void Shell::set_data_dir(std::filesystem::path dir) {
  data_dir_ = std::move(dir);
  restore_window_state(false);
}

void Shell::load() { load_path(options_.start_path); }

void Shell::load_path(const std::string& path) {
  // Adds the slash a relative path lacks: "index.html" is loaded as the origin plus "/index.html".
  // Both on_decide_policy and on_scheme_request demand that slash after the origin.
  std::string uri = std::string(kOrigin) + (starts_with(path, "/") ? "" : "/") + path;
  webkit_web_view_load_uri(view_, uri.c_str());
  trace("load requested");
}

int Shell::run() {
  trace("main loop starts");
  // An exit requested before the loop starts has no loop to quit, so the loop must not be entered
  // at all; the stored code is returned straight away.
  if (!exiting_) gtk_main();
  return exit_code_;
}

// May be called from any thread. Work off the main thread is posted back to this same method, and
// the weak pointer makes the posted call harmless if the shell is gone by then.
void Shell::request_exit(int code, bool restart) {
  if (!on_main_thread()) {
    auto weak = weak_from_this();
    run_on_main([weak, code, restart] {
      if (auto s = weak.lock()) s->request_exit(code, restart);
    });
    return;
  }
  // The first request wins: exchange returns true for later ones, whose code and restart flag are
  // dropped.
  if (exiting_.exchange(true)) return;
  // Saved before the exit handler runs, while the window still exists and can report its size.
  save_window_state();
  {
    // Closing the queue and waking the waiters lets senders blocked in enqueue return false before
    // the exit handler runs. A handler that joins their threads would otherwise wait on threads
    // that wait for the page.
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
  }
  drained_cv_.notify_all();
  release_held_replies();
  if (exit_handler_) {
    // A failing handler is reported and the exit goes on; otherwise the loop would not be told to
    // quit, and a second request would be ignored.
    try {
      exit_handler_();
    } catch (...) {
      report_task_failure("exit handler", std::current_exception());
    }
  }
  exit_code_ = code;
  restart_ = restart;
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Returns a copy made under the lock, since other threads may ask while the main thread changes
// page_.
std::string Shell::page_id() const {
  std::lock_guard lock(mutex_);
  return page_;
}

// ---- window state ----

WindowState Shell::current_state() const {
  // While maximized or full screen, the live size is that of the enlarged window. The last normal
  // geometry is used then, so that leaving that state after a restart gives back a sensible
  // window.
  WindowState s = normal_;
  if (!maximized_ && !fullscreen_) {
    gtk_window_get_size(window_, &s.width, &s.height);
    gtk_window_get_position(window_, &s.x, &s.y);
  }
  s.maximized = maximized_;
  s.fullscreen = fullscreen_;
  return s;
}

bool Shell::save_window_state() {
  if (!data_dir_) return false;
  return write_window_state(*data_dir_ / kWindowStateFile, options_.label, current_state());
}

// With fullscreen_only, just the full-screen state is brought in line with the file and the
// geometry is left alone. Without it, size, position and both states are applied. No data
// directory or no saved entry leaves the window as it is.
void Shell::restore_window_state(bool fullscreen_only) {
  if (!data_dir_) return;
  auto saved = read_window_state(*data_dir_ / kWindowStateFile, options_.label);
  if (!saved) return;
  if (fullscreen_only) {
    if (saved->fullscreen) {
      gtk_window_fullscreen(window_);
    } else if (fullscreen_) {
      gtk_window_unfullscreen(window_);
    }
    return;
  }
  if (plausible_size(*saved)) {
    // The default size serves a window that has not been shown yet, the resize one that has.
    gtk_window_set_default_size(window_, saved->width, saved->height);
    gtk_window_resize(window_, saved->width, saved->height);
    normal_.width = saved->width;
    normal_.height = saved->height;
    // Only a position that still lies on a monitor (screens change between runs).
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    bool on_screen = false;
    for (int i = 0; i < gdk_display_get_n_monitors(display) && !on_screen; ++i) {
      GdkRectangle m;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
      // At least 40 pixels must remain within reach, and the top may lie at most 20 above the
      // monitor. For a 1000-pixel-wide window on a 1920x1080 monitor at 0,0, that allows x from
      // -960 to 1880 and y from -20 to 1040. If no monitor fits, the size is kept and the
      // placement is left to the system.
      on_screen = saved->x + 40 <= m.x + m.width && saved->y + 40 <= m.y + m.height &&
                  saved->x + saved->width >= m.x + 40 && saved->y >= m.y - 20;
    }
    if (on_screen) {
      gtk_window_move(window_, saved->x, saved->y);
      normal_.x = saved->x;
      normal_.y = saved->y;
    }
  }
  // Done after the size and position, so the window has its normal geometry to return to.
  if (saved->maximized) gtk_window_maximize(window_);
  if (saved->fullscreen) gtk_window_fullscreen(window_);
}

gboolean Shell::on_configure_event(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  // Enlarged geometry must not overwrite normal_, which current_state relies on. Returning FALSE
  // lets GTK handle the event too.
  if (!s->maximized_ && !s->fullscreen_) {
    gtk_window_get_size(s->window_, &s->normal_.width, &s->normal_.height);
    gtk_window_get_position(s->window_, &s->normal_.x, &s->normal_.y);
  }
  return FALSE;
}

gboolean Shell::on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing the window goes through the normal exit. TRUE stops GTK from destroying the window,
  // which request_exit still needs for saving its state.
  static_cast<Shell*>(self)->request_exit(0, false);
  return TRUE;
}

// ---- the in-memory scheme ----

void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto shell = static_cast<std::weak_ptr<Shell>*>(data)->lock();
  if (shell) shell->trace(webkit_uri_scheme_request_get_path(request));
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!shell || uri == nullptr || !starts_with(uri, std::string(kOrigin) + "/")) {
    finish_with(request, 404, "Not Found", "Not found", "text/plain; charset=utf-8");
    return;
  }
  std::optional<AssetContent> asset;
  // An exception must not travel through WebKit's C frames, so a failed load becomes a 500 answer
  // with its message. A missing asset is not a failure and gives 404.
  try {
    asset = load_asset(path != nullptr ? path : "/");
  } catch (const std::exception& e) {
    finish_with(request, 500, "Internal Server Error", e.what(), "text/plain; charset=utf-8");
    return;
  }
  if (!asset) {
    finish_with(request, 404, "Not Found", "Not found", "text/plain; charset=utf-8");
    return;
  }
  finish_with(request, 200, "OK", std::move(asset->body), asset->mime_type);
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Requests to open another window are refused outright. TRUE tells WebKit that the decision
    // has been made here; FALSE at the end leaves it to the default.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address becomes empty text and is refused below. The slash in the comparison
    // matters: without it, an address that merely begins with the same characters as our origin
    // would pass.
    std::string_view u = uri != nullptr ? uri : "";
    // The window only ever shows our own pages; web addresses go through the opener plugin.
    if (!starts_with(u, std::string(kOrigin) + "/") && u != "about:blank") {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->trace(event == WEBKIT_LOAD_STARTED     ? "load started"
           : event == WEBKIT_LOAD_COMMITTED ? "load committed"
           : event == WEBKIT_LOAD_FINISHED  ? "load finished"
                                            : "load redirected");
  if (event == WEBKIT_LOAD_STARTED) s->on_load_started();
}

void Shell::trace(const char* what) const {
  if (!trace_) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - created_);
  std::fprintf(stderr, "quorvanta: +%lld ms %s\n", static_cast<long long>(ms.count()), what);
}

void Shell::on_load_started() {
  // The old page is gone: its answers and channels go nowhere from now on.
  {
    // With page_ empty, enqueue refuses everything until the next page says "ready".
    std::lock_guard lock(mutex_);
    page_.clear();
    queue_.clear();
    queued_bytes_ = 0;
  }
  // Senders waiting for the old page wake, see that the page has changed and return false.
  drained_cv_.notify_all();
  release_held_replies();
}

void Shell::on_web_process_ended(bool out_of_memory) {
  // During an exit the page must not be loaded again.
  if (exiting_) return;
  trace(out_of_memory ? "web process ended: memory limit" : "web process ended: crashed");
  // The fragment never reaches the scheme handler; the page reads it to show the notice.
  std::string path = options_.start_path;
  // An existing fragment is replaced, not extended: "/index.html#a" becomes
  // "/index.html#page-process-ended=memory".
  if (const auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  load_path(path + (out_of_memory ? "#page-process-ended=memory" : "#page-process-ended=crashed"));
}

// held_replies_ is not guarded by mutex_; the message and flush code uses it on the main thread,
// so a new caller must run there too.
void Shell::release_held_replies() {
  // An unanswered reply resolves the page's promise with undefined when released.
  for (WebKitScriptMessageReply* reply : held_replies_) webkit_script_message_reply_unref(reply);
  held_replies_.clear();
}

// ---- IPC in ----

gboolean Shell::on_script_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer self) {
  // Anything but a string is dropped. TRUE says the message was handled here; a reply nobody has
  // taken a reference to is then released.
  if (!jsc_value_is_string(value)) return TRUE;
  char* text = jsc_value_to_string(value);
  std::string copy(text != nullptr ? text : "");
  g_free(text);
  static_cast<Shell*>(self)->on_script_message(copy, reply);
  return TRUE;
}

void Shell::on_script_message(const std::string& text, WebKitScriptMessageReply* reply) {
  // The message, its "calls" array and each call enclose a payload.
  Json msg = parse_json_envelope(text, 3);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto t = msg.find("t");
  auto page_it = msg.find("page");
  if (t == msg.end() || !t->is_string() || page_it == msg.end() || !page_it->is_string()) return;
  std::string page = page_it->get<std::string>();
  // A new page introduces itself. page_ is set before the reply check below, so the reply of this
  // very message is kept and can carry the first output. Batch numbers restart at 0 for the new
  // page.
  if (*t == "ready") {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      page_ = page;
      queue_.clear();
      queued_bytes_ = 0;
    }
    // These belong to the previous page; output for the new one must not go out through them.
    release_held_replies();
    next_batch_ = 0;
    pages_seen_.fetch_add(1);
    trace("page ready");
    drained_cv_.notify_all();
  }
  // Hold the reply for the output to come, unless it is from a page that is gone.
  if (reply != nullptr && page == page_id()) held_replies_.push_back(webkit_script_message_reply_ref(reply));
  // The reply is held before the calls run, so answers given at once can leave with the message
  // that asked for them.
  if (*t == "call") handle_calls(page, msg);
  // Any message may carry output back.
  flush_pending();
}

void Shell::handle_calls(const std::string& page, Json& msg) {
  auto calls = msg.find("calls");
  if (calls == msg.end() || !calls->is_array()) return;
  // While this is set, answers queued on the main thread schedule no flush of their own; the flush
  // that ends on_script_message sends them together.
  in_call_batch_ = true;
  for (auto& call : *calls) {
    if (!call.is_object()) continue;
    auto id = call.find("id");
    auto cmd = call.find("cmd");
    // Without a usable id there is nobody to answer, so a malformed call is skipped and the rest
    // of the batch still runs.
    if (id == call.end() || !id->is_number_unsigned() || cmd == call.end() || !cmd->is_string()) continue;
    auto args = call.find("args");
    auto bytes = call.find("bytes");
    bool is_bytes = bytes != call.end() && bytes->is_boolean() && bytes->get<bool>();
    // Absent arguments become an empty object. Moving them out avoids copying large payloads,
    // which is why msg is not const.
    Json payload = args != call.end() ? std::move(*args) : Json::object();
    handle_call(page, id->get<std::uint64_t>(), cmd->get<std::string>(), std::move(payload), is_bytes);
  }
  in_call_batch_ = false;
}

void Shell::handle_call(const std::string& page, std::uint64_t id, std::string cmd, Json args, bool bytes) {
  std::weak_ptr<Shell> weak = weak_from_this();
  // The responder may be kept and called later or from another thread. It holds the shell weakly
  // and remembers the asking page, so a late answer to a page that has been replaced is refused in
  // enqueue instead of reaching its successor.
  Responder respond = [weak, page, id](bool ok, Reply value) {
    if (auto s = weak.lock()) s->queue_reply_parts(page, id, ok, std::move(value).take_text_parts());
  };
  if (bytes) {
    // Raw bodies travel as base64 text.
    std::string b64 = args.is_string() ? args.get<std::string>() : std::string();
    // Text "AQI=" becomes the two bytes 1 and 2. An argument that is not a string left b64 empty
    // and gives an empty binary value.
    gsize len = 0;
    guchar* raw = g_base64_decode(b64.c_str(), &len);
    args = Json::binary(std::vector<std::uint8_t>(raw, raw + len));
    g_free(raw);
  }
  // Plugin commands are taken out first, so they work even when no call handler is set and the
  // handler does not see them.
  if (starts_with(cmd, "plugin:")) {
    handle_plugin_call(*this, cmd, args, respond);
    return;
  }
  if (!call_handler_) {
    respond(false, Json("Command " + cmd + " not found"));
    return;
  }
  // A handler that throws before answering would leave the page's call open, so the exception's
  // text becomes a failed answer.
  try {
    call_handler_(std::move(cmd), std::move(args), bytes, respond);
  } catch (const std::exception& e) {
    respond(false, Json(std::string(e.what())));
  }
}

// ---- IPC out ----

void Shell::queue_reply(const std::string& page, std::uint64_t id, bool ok, const Json& value) {
  queue_reply_text(page, id, ok, dump(value));
}

namespace {

// A reply's frame: [0, id, ok, value], the value's text in parts written one after the other.
template <typename Parts>
std::string reply_frame(std::uint64_t id, bool ok, const Parts& parts) {
  // The 32 bytes cover the frame around the value: 3 for "[0,", up to 20 digits of id, 3 for the
  // flag with its commas and 1 for the bracket make 27. Id 7, ok and value 5 give [0,7,1,5].
  std::size_t size = 32;
  for (const auto& part : parts) size += part.size();
  std::string frag;
  frag.reserve(size);
  frag += "[0,";
  frag += std::to_string(id);
  frag += ok ? ",1," : ",0,";
  for (const auto& part : parts) frag += part;
  frag += ']';
  return frag;
}

}  // namespace

void Shell::queue_reply_text(const std::string& page, std::uint64_t id, bool ok, std::string_view value_json) {
  // Replies pass false for may_wait: they are queued even above the high-water mark, so answering
  // does not block.
  enqueue(Outgoing{page, reply_frame(id, ok, std::array<std::string_view, 1>{value_json}), true}, false);
}

void Shell::queue_reply_parts(const std::string& page, std::uint64_t id, bool ok, const std::vector<std::string>& parts) {
  enqueue(Outgoing{page, reply_frame(id, ok, parts), true}, false);
}

bool Shell::queue_channel_message(const std::string& page, std::uint64_t channel_id, const Json& message) {
  return queue_channel_text(page, channel_id, dump(message));
}

bool Shell::queue_channel_text(const std::string& page, std::uint64_t channel_id, std::string_view message_json) {
  std::string frag;
  frag.reserve(message_json.size() + 32);
  frag += "[1,";
  frag += std::to_string(channel_id);
  frag += ',';
  frag += message_json;
  frag += ']';
  // Only callers off the main thread may wait. The main thread does the flushing that ends the
  // wait, so waiting there would never finish.
  return enqueue(Outgoing{page, std::move(frag), false}, !on_main_thread());
}

// False means the event was refused: a bad name, unacceptable payload text, or an exit in
// progress. An event for another label, or one sent while no page listens, is dropped and still
// counts as accepted.
bool Shell::deliver_event(std::string_view target_label, std::string_view name, const std::string& payload_json) {
  if (!is_valid_event_name(name)) return false;
  // The payload is pasted into the frame as text, so malformed JSON would spoil the whole batch it
  // travels in.
  if (!json_text_accepted(payload_json, kMaxWrittenJsonDepth)) return false;
  // No window has another label: nothing to deliver, and nothing refused.
  if (!target_label.empty() && target_label != options_.label) return true;
  std::string page = page_id();
  if (page.empty()) return !exiting_;  // no page listening yet
  std::string frag = "[2,";
  frag += dump(Json(std::string(name)));
  frag += ',';
  frag += payload_json;
  frag += ']';
  // The page may change between page_id() and this call. The event is then lost, but that is
  // reported as a refusal only while exiting.
  return enqueue(Outgoing{std::move(page), std::move(frag), false}, false) || !exiting_;
}

// Adds one fragment to the queue and makes sure a flush will follow. True means queued, not
// delivered: a page change or an exit can still discard it.
bool Shell::enqueue(Outgoing item, bool may_wait) {
  bool schedule = false;
  {
    std::unique_lock lock(mutex_);
    // The test for an empty page is needed because page_ is empty too while no page is ready, and
    // the two would compare equal.
    if (closed_ || item.page.empty() || item.page != page_) return false;
    if (may_wait) {
      // The mark is tested before the fragment is added, so the queue can end up above it by whole
      // messages. Closing or a page change ends the wait as well, hence the second check after it.
      drained_cv_.wait(lock, [&] {
        return closed_ || item.page != page_ || queued_bytes_ < kHighWaterBytes;
      });
      if (closed_ || item.page != page_) return false;
    }
    queued_bytes_ += item.fragment.size();
    queue_.push_back(std::move(item));
    // During a batch of calls on the main thread the batch's end flushes.
    bool batch_end_flushes = on_main_thread() && in_call_batch_;  // only the main thread reads it
    // One outstanding flush is enough for any number of fragments, so further senders add no idle
    // source until flush_pending clears the flag.
    if (!flush_scheduled_ && !batch_end_flushes) {
      flush_scheduled_ = true;
      schedule = true;
    }
  }
  // Scheduled after the lock is released. The weak_ptr lets the idle callback outlive the shell
  // without touching it.
  if (schedule) {
    g_idle_add_full(G_PRIORITY_DEFAULT, flush_cb, new std::weak_ptr<Shell>(weak_from_this()), delete_weak);
  }
  return true;
}

void Shell::flush_pending() {
  std::vector<Outgoing> items;
  std::string page;
  {
    std::lock_guard lock(mutex_);
    // Output travels only in the replies to the page's messages; the page keeps one waiting at
    // all times, so what finds none goes with the next (whose arrival flushes).
    if (held_replies_.empty()) return;
    // Left set when no reply was at hand. Senders then add no idle callbacks that could send
    // nothing, and the next message calls flush_pending directly.
    flush_scheduled_ = false;
    if (closed_ || queue_.empty()) return;
    // The queue is taken over whole, so senders can go on adding while the batches are built
    // without the lock. queued_bytes_ keeps counting these items until the end, so waiting senders
    // stay held back.
    items.swap(queue_);
    page = page_;
  }
  std::size_t next = 0;
  std::size_t moved = 0;
  while (next < items.size() && !held_replies_.empty()) {
    // [batch number, [items...]]: the page applies batches in number order, whichever reply
    // carried each one.
    std::string body;
    bool has_reply = false;
    // The size is tested before a fragment is added, so fragments are not split and the last one
    // may overshoot. Of three 600 KiB fragments, two go into the first batch and the third into
    // the next, if another reply is held.
    for (; next < items.size() && body.size() < kMaxBatchBytes; ++next) {
      const Outgoing& item = items[next];
      // Counted before the page check, so skipped items give back their share of queued_bytes_
      // too.
      moved += item.fragment.size();
      if (item.page != page) continue;
      // The first fragment opens the batch and takes its number, so numbers have no gaps. Two
      // fragments in batch 0 give [0,[[0,7,1,5],[1,4,"x"]]] once closed.
      body += body.empty() ? '[' + std::to_string(next_batch_++) + ",[" : std::string(",");
      body += item.fragment;
      has_reply = has_reply || item.is_reply;
    }
    // Nothing left was meant for this page; the held reply is kept for later output.
    if (body.empty()) continue;
    body += "]]";
    WebKitScriptMessageReply* reply = held_replies_.front();
    held_replies_.pop_front();
    // The batch travels as the reply's text, in the one reply form that needs no script value:
    // a value lives in a script context, and the web view's own ones (the message's) are not
    // ours to keep past the message, while one of our own disturbs the web view's script engine.
    webkit_script_message_reply_return_error_message(reply, body.c_str());
    webkit_script_message_reply_unref(reply);
    // Called without mutex_ held, because it locks that itself and may run the observer.
    if (has_reply) note_answer_delivered();
  }
  {
    std::lock_guard lock(mutex_);
    // The observer may have requested an exit in the loop above, which resets queued_bytes_ to 0.
    // The min keeps the unsigned subtraction from wrapping: with 0 queued and 200 moved, it stays
    // 0.
    queued_bytes_ -= std::min(queued_bytes_, moved);
    // What is left goes first with the next message.
    queue_.insert(queue_.begin(), std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(next)),
                  std::make_move_iterator(items.end()));
  }
  // Senders waiting at the high-water mark test the lowered count again.
  drained_cv_.notify_all();
}

void Shell::note_answer_delivered() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // Both flags turn true on the first answer alone. The observer runs after the lock is
    // released, since one that calls request_exit would take mutex_ again.
    if (!answered_once_) first = answered_once_ = true;
  }
  if (first) trace("first answer delivered");
  if (first && first_answer_observer_) first_answer_observer_();
}

// ---- Host ----

std::shared_ptr<Channel> Shell::open_channel(const Json& reference) {
  // Expects an object such as {"__QV_CHANNEL__": 4, "page": "..."}; anything else gives a null
  // pointer.
  if (!reference.is_object()) return nullptr;
  auto id = reference.find(kChannelKey);
  auto page = reference.find("page");
  if (id == reference.end() || !id->is_number_unsigned() || page == reference.end() || !page->is_string()) {
    return nullptr;
  }
  // Whether the page is still current is not checked here; each send finds out and returns false
  // if it is not.
  return std::make_shared<PageChannel>(weak_from_this(), page->get<std::string>(), id->get<std::uint64_t>());
}

// Knows a single label and returns null for others. Callers get a fresh handle that holds the
// shell weakly, so it may outlive the window.
std::shared_ptr<WindowHandle> Shell::find_window(std::string_view label) {
  if (label != options_.label) return nullptr;
  return std::make_shared<GtkWindowHandle>(weak_from_this());
}

}  // namespace qv::shell
