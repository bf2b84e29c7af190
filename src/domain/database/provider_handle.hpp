#pragma once
// The shared provider handle the pool stores: a DatabaseProvider behind its own mutex. Every use
// of the provider holds a ProviderGuard for one operation. The guard may be handed to another
// thread and released there (the mutex is not tied to the locking thread).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "domain/database/database_provider.hpp"

namespace qv {

class ProviderMutex {
 public:
  void lock();
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool locked_ = false;
};

class LockedProvider;

class ProviderGuard {
 public:
  ProviderGuard() = default;
  ProviderGuard(ProviderGuard&& other) noexcept;
  ProviderGuard& operator=(ProviderGuard&& other) noexcept;
  ProviderGuard(const ProviderGuard&) = delete;
  ProviderGuard& operator=(const ProviderGuard&) = delete;
  ~ProviderGuard();

  DatabaseProvider* operator->() const;
  DatabaseProvider& operator*() const;
  explicit operator bool() const { return owner_ != nullptr; }
  void release() noexcept;

 private:
  friend class LockedProvider;
  explicit ProviderGuard(std::shared_ptr<LockedProvider> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<LockedProvider> owner_;
};

class LockedProvider : public std::enable_shared_from_this<LockedProvider> {
 public:
  explicit LockedProvider(std::unique_ptr<DatabaseProvider> provider);
  LockedProvider(const LockedProvider&) = delete;
  LockedProvider& operator=(const LockedProvider&) = delete;

  // Waits as long as another operation holds the provider.
  ProviderGuard lock();
  std::optional<ProviderGuard> try_lock_for(std::chrono::milliseconds timeout);
  // Identifies this provider object for as long as it lives; never reused.
  std::uint64_t instance_token() const { return token_; }

 private:
  friend class ProviderGuard;
  ProviderMutex mutex_;
  std::unique_ptr<DatabaseProvider> provider_;
  std::uint64_t token_;
};

using ProviderHandle = std::shared_ptr<LockedProvider>;

ProviderHandle make_provider_handle(std::unique_ptr<DatabaseProvider> provider);

}  // namespace qv
