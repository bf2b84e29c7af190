/*
 * Drives a real shell window from a test's own thread and gives its page a back end of test
 * commands. make_loaded_shell ties a Shell to a TestBackend, loads the page and waits for its id;
 * run_js and save_snapshot then start asynchronous WebKit calls and wait for their callbacks. All
 * of that waiting goes through spin_until, which turns the GLib main loop by hand, so nothing in
 * the window moves while a test is doing something else. The commands themselves run on the
 * backend's worker pool, which must be idle before the backend goes away.
 */
#include "shell_support.hpp"

#include <cairo.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "api/commands.hpp"
#include "domain/events/events.hpp"
#include "shell/main_thread.hpp"

namespace qv::shell::test {

// The condition is tested before the clock, so one that already holds succeeds even with a timeout
// of zero. It is tested again after each loop turn, so it should be cheap or able to nest, as
// run_js does when used inside a condition.
bool spin_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Handles pending events without blocking, and sleeps for a millisecond only when there were
    // none. A blocking turn could sleep past the deadline or miss a condition that another thread
    // makes true.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void spin_for(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The condition is the deadline itself; the extra second keeps spin_until's own timeout from
  // being the one that ends the wait.
  spin_until([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

std::string run_js(Shell& shell, const std::string& body, std::chrono::milliseconds timeout) {
  struct Result {
    bool done = false;
    std::string text;
  };
  // Shared between this call and the callback, which gets its own heap-allocated reference. If the
  // wait below times out, a callback that comes later still writes to live memory and then frees
  // its reference.
  auto result = std::make_shared<Result>();
  // The body becomes an async function, so it may use await and return. Its value comes back as
  // JSON: "return 1;" gives 1, and a returned string keeps its quotes.
  std::string script = "return JSON.stringify(await (async () => {\n" + body + "\n})());";
  webkit_web_view_call_async_javascript_function(
      shell.web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        // Null means that the script threw or couldn't run; the message then becomes the result
        // after "error: ", so callers see failures as text and not as exceptions.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v != nullptr) {
          // JSON.stringify(undefined) is itself undefined, not a string, so that case gets a fixed
          // text.
          if (jsc_value_is_undefined(v)) {
            (*r)->text = "undefined";
          } else {
            char* s = jsc_value_to_string(v);
            (*r)->text = s;
            g_free(s);
          }
          g_object_unref(v);
        } else {
          (*r)->text = std::string("error: ") + (error != nullptr ? error->message : "?");
          if (error != nullptr) g_error_free(error);
        }
        (*r)->done = true;
      },
      new std::shared_ptr<Result>(result));
  if (!spin_until([&] { return result->done; }, timeout)) return "error: timed out";
  return result->text;
}

// Writes the visible part of the page as a PNG and measures how far it is from blank. Returns 0
// when no picture could be taken, the same as for a page of one colour.
long save_snapshot(Shell& shell, const std::string& file_name, int* width, int* height) {
  struct Snap {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } snap;
  webkit_web_view_get_snapshot(
      shell.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* sn = static_cast<Snap*>(data);
        sn->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        sn->done = true;
      },
      &snap);
  if (!spin_until([&] { return snap.done; }) || snap.surface == nullptr) return 0;
  std::filesystem::create_directories(QV_SHELL_ARTIFACT_DIR);
  std::string file = std::string(QV_SHELL_ARTIFACT_DIR) + "/" + file_name;
  cairo_surface_write_to_png(snap.surface, file.c_str());
  // Cairo requires a flush before the pixels are read directly from memory.
  cairo_surface_flush(snap.surface);
  int w = cairo_image_surface_get_width(snap.surface);
  int h = cairo_image_surface_get_height(snap.surface);
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  const unsigned char* data = cairo_image_surface_get_data(snap.surface);
  int stride = cairo_image_surface_get_stride(snap.surface);
  // The top left pixel stands for the background. Every second pixel in both directions is
  // compared with it, so a 1200x800 picture gives 600 x 400 = 240,000 samples. Rows are found by
  // stride, as cairo may pad them, and a pixel takes four bytes.
  std::uint32_t first = *reinterpret_cast<const std::uint32_t*>(data);
  long differing = 0;
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      if (*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) != first) ++differing;
    }
  }
  cairo_surface_destroy(snap.surface);
  return differing;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the string must be writable and is copied to path_
  // only afterwards.
  std::string templ = (std::filesystem::temp_directory_path() / "qv-shell-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form is used because a destructor must not throw; a folder that can't be
  // removed is left behind.
  std::filesystem::remove_all(path_, ec);
}

TestBackend::TestBackend(std::shared_ptr<Shell> s) : shell(std::move(s)), pool(std::make_shared<WorkerPool>(64)) {
  auto table = std::make_shared<CommandTable>();
  register_app_commands(*table);
  // A payload that was left out is sent as null. Without a target the event goes through
  // emit_json, with one through emit_to. The emitter's pointer to the host has an empty deleter,
  // because the host isn't this command's to free.
  table->add("test_emit", RunMode::Task, [](CallContext& ctx) -> Json {
    auto name = ctx.arg<std::string>("name");
    auto target = ctx.opt_arg<std::string>("target");
    const Json* payload = ctx.payload().contains("payload") ? &ctx.payload()["payload"] : nullptr;
    Json p = payload != nullptr ? *payload : Json();
    // EventEmitter needs a shared host; the call's host is the shell.
    EventEmitter emitter(std::shared_ptr<Host>(&ctx.host(), [](Host*) {}));
    return target ? emitter.emit_to(*target, name, p) : emitter.emit_json(name, p);
  });
  table->add("test_stream", RunMode::Task, [](CallContext& ctx) -> Json {
    auto channel = ctx.channel("onEvent");
    auto count = ctx.arg<std::uint64_t>("count");
    std::uint64_t sent = 0;
    // Stops at the first refused send, so the answer is the number of messages accepted: a count
    // of 3 sends seq 0, 1 and 2 and returns 3.
    for (; sent < count; ++sent) {
      if (!channel->send(Json{{"seq", sent}})) break;
    }
    return sent;
  });
  table->add("test_rows_stream", RunMode::Task, [](CallContext& ctx) -> Json {
    auto channel = ctx.channel("onEvent");
    const auto batches = ctx.arg<std::uint64_t>("batches");
    const auto rows = ctx.arg<std::uint64_t>("rows");
    if (!channel->send(Json{{"type", "meta"}, {"data", {{"columns", Json::array({"n", "text"})}}}})) return 0;
    // Runs on across batches, so row numbers don't repeat. With 2 batches of 3 rows the texts go
    // from "row text 0" to "row text 5", totalRows is 6, and four messages are sent in all.
    std::uint64_t next = 0;
    for (std::uint64_t b = 0; b < batches; ++b) {
      Json batch = Json::array();
      for (std::uint64_t r = 0; r < rows; ++r, ++next) batch.push_back(Json::array({next, "row text " + std::to_string(next)}));
      if (!channel->send(Json{{"type", "rows"}, {"data", {{"rows", std::move(batch)}}}})) return next;
    }
    channel->send(Json{{"type", "done"}, {"data", {{"totalRows", next}}}});
    return next;
  });
  table->add("test_failed_stream", RunMode::Task, [](CallContext& ctx) -> Json {
    // As the query streams fail: the error is the channel's last message, the answer null.
    auto channel = ctx.channel("onEvent");
    channel->send(Json{{"type", "meta"}, {"data", {{"columns", Json::array({"n"})}}}});
    channel->send(Json{{"type", "error"}, {"data", {{"code", "QUERY_001"}, {"message", "no such table: nope"}}}});
    return nullptr;
  });
  // Sends until the channel refuses, so it ends when the receiver is gone. sent_so_far lets a test
  // watch the progress, and stopped_after is set once the loop has ended. Both belong to the
  // backend, which must therefore outlive the command.
  table->add("test_stream_until_gone", RunMode::Task, [this](CallContext& ctx) -> Json {
    auto channel = ctx.channel("onEvent");
    long sent = 0;
    std::string filler(200, 'x');
    while (channel->send(Json{{"seq", sent}, {"filler", filler}})) sent_so_far = ++sent;
    stopped_after = sent;
    return sent;
  });
  dispatcher = std::make_unique<Dispatcher>(table, std::make_shared<ManagedState>(), shell, pool);
}

TestBackend::~TestBackend() {
  // Wait for any command still running, then let the shell go.
  pool->wait_idle();
}

void TestBackend::attach() {
  // The shell keeps a handler with a plain pointer to the dispatcher, so calls may arrive only
  // while this backend is alive.
  Dispatcher* d = dispatcher.get();
  shell->set_call_handler([d](std::string name, Json payload, bool bytes, Responder respond) {
    d->handle(std::move(name), std::move(payload), bytes, std::move(respond));
  });
}

// The order matters: the call handler and the data folder are in place before load, because the
// page may call commands as soon as it starts. Returning means that the page has an id; after 20
// seconds without one it throws.
LoadedShell make_loaded_shell(const std::optional<std::filesystem::path>& data_dir) {
  LoadedShell out;
  out.shell = Shell::create();
  out.backend = std::make_unique<TestBackend>(out.shell);
  out.backend->attach();
  if (data_dir) out.shell->set_data_dir(*data_dir);
  out.shell->load();
  Shell* s = out.shell.get();
  if (!spin_until([s] { return !s->page_id().empty(); }, std::chrono::seconds(20))) {
    throw std::runtime_error("the page did not load");
  }
  return out;
}

}  // namespace qv::shell::test
