#pragma once
// The cancel flag of one backup or restore run.
#include <atomic>
#include <memory>

namespace qv {

// A shared boolean, false when made, raised (never lowered) by a cancel request. Copies share
// the flag. Thread-safe.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void raise() const { flag_->store(true); }
  bool raised() const { return flag_->load(); }
  bool same_as(const CancelFlag& other) const { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

}  // namespace qv
