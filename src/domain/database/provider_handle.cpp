/*
 * Serialises use of a provider: LockedProvider takes its mutex, then hands out a ProviderGuard
 * that shares ownership of it. The guard unlocks when released, assigned over or destroyed. The
 * lock is a flag guarded by a std::mutex, which is held only while the flag is read or changed.
 */
#include "domain/database/provider_handle.hpp"

#include <atomic>

namespace qv {

void ProviderMutex::lock() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return !locked_; });
  locked_ = true;
}

bool ProviderMutex::try_lock_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The flag is checked once more at the deadline, so a zero timeout still takes a free lock.
  if (!cv_.wait_for(lock, timeout, [&] { return !locked_; })) return false;
  locked_ = true;
  return true;
}

void ProviderMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    locked_ = false;
  }
  cv_.notify_one();
}

ProviderGuard::ProviderGuard(ProviderGuard&& other) noexcept : owner_(std::move(other.owner_)) {}

ProviderGuard& ProviderGuard::operator=(ProviderGuard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

ProviderGuard::~ProviderGuard() { release(); }

// The guard must hold a provider: owner_ is null after release() or a move.
DatabaseProvider* ProviderGuard::operator->() const { return owner_->provider_.get(); }
DatabaseProvider& ProviderGuard::operator*() const { return *owner_->provider_; }

void ProviderGuard::release() noexcept {
  if (owner_) {
    // Unlock before the reset: this may be the last reference, and dropping it destroys the mutex.
    owner_->mutex_.unlock();
    owner_.reset();
  }
}

namespace {
std::atomic<std::uint64_t> next_token{1};
}

LockedProvider::LockedProvider(std::unique_ptr<DatabaseProvider> provider)
    : provider_(std::move(provider)), token_(next_token.fetch_add(1)) {}

ProviderGuard LockedProvider::lock() {
  mutex_.lock();
  return ProviderGuard(shared_from_this());
}

std::optional<ProviderGuard> LockedProvider::try_lock_for(std::chrono::milliseconds timeout) {
  if (!mutex_.try_lock_for(timeout)) return std::nullopt;
  return ProviderGuard(shared_from_this());
}

ProviderHandle make_provider_handle(std::unique_ptr<DatabaseProvider> provider) {
  return std::make_shared<LockedProvider>(std::move(provider));
}

}  // namespace qv
