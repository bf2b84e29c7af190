#pragma once
// A dedicated, named operating-system thread with a chosen stack size, for a blocking client
// that must be owned by one thread (one per Oracle connection). The body runs once; what it uses
// must be owned by the body (shared pointers), because a thread that does not end within a
// join's bound is left to finish on its own.
//
// Thread-safety: start, join_for and the destructor are called by the owner only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qv {

class OwnerThread {
 public:
  OwnerThread() = default;
  OwnerThread(OwnerThread&&) noexcept;
  OwnerThread& operator=(OwnerThread&&) noexcept;
  OwnerThread(const OwnerThread&) = delete;
  OwnerThread& operator=(const OwnerThread&) = delete;
  // Detaches a thread that was never joined (it ends on its own).
  ~OwnerThread();

  // Starts the body on a new thread named `name` (cut to 15 bytes) with the stack size. Throws
  // std::system_error with the system's text when the thread cannot be made.
  static OwnerThread start(const std::string& name, std::size_t stack_size, std::function<void()> body);

  // Waits until the body has returned, at most `bound`; true when it has (the thread is joined).
  // Otherwise the thread is detached and ends on its own later.
  bool join_for(std::chrono::milliseconds bound);
  bool joinable() const { return state_ != nullptr; }

  struct State;  // shared by the owner and the thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv
