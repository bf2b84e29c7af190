#pragma once
// Hops onto the GTK main thread. The main thread is the one that called mark_main_thread().
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace qv::shell {

void mark_main_thread();
bool on_main_thread();

// Runs fn on the main thread: at once when called there, otherwise queued to the main loop.
void run_on_main(std::function<void()> fn);

// Runs fn on the main thread and waits for its result, at most `timeout` (a main loop that is
// blocked or gone must not hang the caller). nullopt when it timed out.
template <typename T>
std::optional<T> call_on_main(std::function<T()> fn, std::chrono::milliseconds timeout) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace qv::shell
