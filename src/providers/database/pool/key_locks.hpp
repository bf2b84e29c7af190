#pragma once
// A registry of per-key mutexes, created on first use and shared by every caller of the same key.
// Timed, so that a caller with a deadline of its own can give up waiting.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv {

using KeyMutex = std::timed_mutex;

class KeyLockRegistry {
 public:
  std::shared_ptr<KeyMutex> get_key_lock(const std::string& key);
  void remove(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<KeyMutex>> locks_;
};

}  // namespace qv
