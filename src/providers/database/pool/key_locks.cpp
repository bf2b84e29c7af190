#include "providers/database/pool/key_locks.hpp"

namespace qv {

std::shared_ptr<KeyMutex> KeyLockRegistry::get_key_lock(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<KeyMutex>();
  return slot;
}

void KeyLockRegistry::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  locks_.erase(key);
}

}  // namespace qv
