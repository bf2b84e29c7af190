#pragma once
// A one-shot reply: one sender answers once with a value or an error; one receiver waits for it.
// A sender destroyed without answering closes the reply, and the receiver learns it was dropped.
//
// Thread-safety: the sender and the receiver may live on different threads; each side is used
// by one thread at a time. The shared state is guarded by one mutex.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv {

template <typename T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    std::exception_ptr error;
    bool closed = false;  // answered or dropped
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // False when the receiver has gone (the answer is dropped).
    bool send(T value) { return finish([&](State& s) { s.value.emplace(std::move(value)); }); }
    bool fail(std::exception_ptr error) { return finish([&](State& s) { s.error = std::move(error); }); }
    bool receiver_alive() const {
      if (!state_) return false;
      std::lock_guard lock(state_->mutex);
      return !state_->receiver_gone;
    }

   private:
    template <typename F>
    bool finish(F&& set) {
      if (!state_) return false;
      bool delivered;
      {
        std::lock_guard lock(state_->mutex);
        delivered = !state_->receiver_gone && !state_->closed;
        if (delivered) set(*state_);
        state_->closed = true;
      }
      state_->cv.notify_all();
      state_.reset();
      return delivered;
    }
    void close() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
      }
      state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
    // The value; rethrows the sender's error; none when the sender went without answering.
    std::optional<T> wait() {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return state_->closed; });
      return take(lock);
    }
    // As wait, but gives up at the deadline (none, and timed_out set).
    std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline, bool& timed_out) {
      std::unique_lock lock(state_->mutex);
      timed_out = !state_->cv.wait_until(lock, deadline, [&] { return state_->closed; });
      if (timed_out) return std::nullopt;
      return take(lock);
    }

   private:
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
      if (state_->error) {
        std::exception_ptr e = state_->error;
        lock.unlock();
        std::rethrow_exception(e);
      }
      return std::move(state_->value);
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace qv
