/*
 * A claim holds a key's place in the shared map until its destructor gives it up; the mutex guards
 * the map and the closed flag.
 */
#include "providers/delivery/download_registry.hpp"

namespace qv::delivery {

DownloadRegistry::Claim::~Claim() {
  // Null in a moved-from claim, so the key is released once.
  if (registry_ != nullptr) registry_->release(key_);
}

std::optional<DownloadRegistry::Claim> DownloadRegistry::claim(const std::string& key) {
  CancelSignalPtr token = make_cancel_signal();
  std::lock_guard lock(mutex_);
  // emplace leaves an existing entry untouched, so cancel() still reaches the first download's
  // signal.
  if (!running_.emplace(key, token).second) return std::nullopt;
  if (closed_) token->fire();
  return Claim(this, key, std::move(token));
}

void DownloadRegistry::cancel(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(key); it != running_.end()) it->second->fire();
}

void DownloadRegistry::cancel_all(bool close) {
  std::lock_guard lock(mutex_);
  if (close) closed_ = true;
  for (auto& [key, token] : running_) token->fire();
}

void DownloadRegistry::release(const std::string& key) {
  std::lock_guard lock(mutex_);
  running_.erase(key);
}

}  // namespace qv::delivery
