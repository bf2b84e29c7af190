#pragma once
// Steps before a statement starts that may wait for the connection (its provider's lock, held by
// a statement already running) without being the statement itself: they run on a worker while
// the caller waits for their answer or the query's cancel, whichever comes first. On a cancel the
// caller gets QUERY_002 at once; the step ends on its own later and its answer is dropped.
//
// Thread-safety: fn runs on a worker of the pool and must own (capture by value) what it uses.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "domain/database/statement_start.hpp"
#include "runtime/cancel_signal.hpp"
#include "runtime/worker_pool.hpp"
#include "support/errors/errors.hpp"

namespace qv {

// With `gate`, fn claims its statement's start through it before the engine is reached: on a
// cancel the gate is closed, and a statement that had started is waited for, so its own end (its
// answer, or the engine's error for the cancel) is the caller's; one that had not never runs.
template <typename T>
T wait_or_cancel(WorkerPool& workers, const CancelSignalPtr& token, std::function<T()> fn,
                 const std::shared_ptr<StartGate>& gate = nullptr) {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  auto subscription = token->subscribe([state] {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    state->cv.notify_all();
  });
  if (token->fired()) throw app_error_from_code(ErrorCode::QUERY_002);
  auto run = [state, fn = std::move(fn)] {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->error = error;
    state->done = true;
    state->cv.notify_all();
  };
  if (!workers.post(run)) run();  // the pool is draining: run here
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done || state->cancelled; });
  if (!state->done) {
    if (!gate || !gate->close()) throw app_error_from_code(ErrorCode::QUERY_002);
    state->cv.wait(lock, [&] { return state->done; });
  }
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

}  // namespace qv
