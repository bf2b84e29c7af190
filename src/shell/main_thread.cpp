/*
 * Sends work to the marked thread through GLib's default main context. A queued function is moved
 * to the heap, run once by run_once and then deleted by destroy_fn.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

#include "runtime/task_failure.hpp"

namespace qv::shell {
namespace {

std::thread::id g_main_id;
std::atomic<bool> g_marked{false};

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames.
  try {
    (*fn)();
  } catch (...) {
    report_task_failure("main thread", std::current_exception());
  }
  return G_SOURCE_REMOVE;
}

void destroy_fn(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() {
  // Written before the release store, so a thread that sees g_marked true also sees the id.
  g_main_id = std::this_thread::get_id();
  g_marked.store(true, std::memory_order_release);
}

bool on_main_thread() {
  return g_marked.load(std::memory_order_acquire) && std::this_thread::get_id() == g_main_id;
}

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, heap, destroy_fn);
}

}  // namespace qv::shell
