#include "providers/database/pool/key_locks.hpp"

namespace qv {

std::shared_ptr<std::mutex> KeyLockRegistry::get_key_lock(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void KeyLockRegistry::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  locks_.erase(key);
}

}  // namespace qv
