#pragma once
// A registry of per-key mutexes, created on first use and shared by every caller of the same key.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qv {

class KeyLockRegistry {
 public:
  std::shared_ptr<std::mutex> get_key_lock(const std::string& key);
  void remove(const std::string& key);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
};

}  // namespace qv
