/*
 * Runs a body once on its own pthread and lets the owner wait for it with a time limit, which
 * pthread_join lacks. Owner and thread each hold a reference to one State, so either may go first.
 * The thread sets finished under the mutex and notifies; join_for then joins, or detaches at the
 * bound.
 */
#include "runtime/owner_thread.hpp"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "runtime/task_failure.hpp"

namespace qv {

struct OwnerThread::State {
  std::function<void()> body;
  std::string name;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  pthread_t thread{};
};

namespace {

void* run(void* arg) {
  // The thread holds its own reference; the owner may have detached it.
  auto* holder = static_cast<std::shared_ptr<OwnerThread::State>*>(arg);
  std::shared_ptr<OwnerThread::State> state = std::move(*holder);
  delete holder;
  try {
    state->body();
  } catch (...) {
    report_task_failure(state->name, std::current_exception());
  }
  // Cleared before finished is set, so the body's captures are destroyed on this thread before
  // join_for can return true.
  state->body = nullptr;
  {
    std::lock_guard lock(state->mutex);
    state->finished = true;
  }
  state->cv.notify_all();
  return nullptr;
}

}  // namespace

OwnerThread::OwnerThread(OwnerThread&& other) noexcept = default;

OwnerThread& OwnerThread::operator=(OwnerThread&& other) noexcept {
  if (this != &other) {
    // The thread held until now is let go without waiting for it.
    if (state_) pthread_detach(state_->thread);
    state_ = std::move(other.state_);
  }
  return *this;
}

OwnerThread::~OwnerThread() {
  if (state_) pthread_detach(state_->thread);
}

OwnerThread OwnerThread::start(const std::string& name, std::size_t stack_size, std::function<void()> body) {
  auto state = std::make_shared<State>();
  state->body = std::move(body);
  state->name = name;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  auto* holder = new std::shared_ptr<State>(state);  // handed to the thread, which frees it
  int rc = pthread_create(&state->thread, &attr, &run, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    throw std::system_error(rc, std::generic_category());
  }
  // The limit is 16 bytes with the terminator: a 20-byte name keeps its first 15.
  pthread_setname_np(state->thread, name.substr(0, 15).c_str());
  OwnerThread t;
  t.state_ = std::move(state);
  return t;
}

bool OwnerThread::join_for(std::chrono::milliseconds bound) {
  if (!state_) return true;
  bool finished;
  {
    std::unique_lock lock(state_->mutex);
    finished = state_->cv.wait_for(lock, bound, [&] { return state_->finished; });
  }
  if (finished) {
    // This wait lies outside the bound but is brief: run has only its last steps left.
    pthread_join(state_->thread, nullptr);
  } else {
    pthread_detach(state_->thread);
  }
  state_.reset();
  return finished;
}

}  // namespace qv
