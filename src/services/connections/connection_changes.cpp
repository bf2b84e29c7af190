#include "services/connections/connection_changes.hpp"

#include <algorithm>

#include <openssl/crypto.h>

namespace qv {

namespace {

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

void ConnectionChangeCounts::increment(const std::string& id) {
  std::lock_guard lock(mutex_);
  ++counts_[id];
}

std::uint64_t ConnectionChangeCounts::count(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(id);
  return it == counts_.end() ? 0 : it->second;
}

void ConnectionChangeChannel::Subscription::push(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++missed_;
    }
    queue_.push_back(id);
  }
  cv_.notify_all();
}

std::optional<std::string> ConnectionChangeChannel::Subscription::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  std::string id = std::move(queue_.front());
  queue_.pop_front();
  return id;
}

std::optional<std::string> ConnectionChangeChannel::Subscription::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
  std::string id = std::move(queue_.front());
  queue_.pop_front();
  return id;
}

std::uint64_t ConnectionChangeChannel::Subscription::missed() const {
  std::lock_guard lock(mutex_);
  return missed_;
}

std::shared_ptr<ConnectionChangeChannel::Subscription> ConnectionChangeChannel::subscribe() {
  auto sub = std::make_shared<Subscription>(capacity_);
  std::lock_guard lock(mutex_);
  subscribers_.push_back(sub);
  return sub;
}

void ConnectionChangeChannel::announce(const std::string& id) {
  std::vector<std::shared_ptr<Subscription>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
    for (const auto& w : subscribers_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) s->push(id);
}

RuntimePasswords::~RuntimePasswords() {
  for (auto& [id, pw] : passwords_) wipe(pw);
}

void RuntimePasswords::set(const std::string& id, std::string password) {
  std::lock_guard lock(mutex_);
  auto it = passwords_.find(id);
  if (it != passwords_.end()) {
    wipe(it->second);
    it->second = std::move(password);
  } else {
    passwords_.emplace(id, std::move(password));
  }
  wipe(password);
}

std::optional<std::string> RuntimePasswords::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = passwords_.find(id);
  if (it == passwords_.end()) return std::nullopt;
  return it->second;
}

void RuntimePasswords::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = passwords_.find(id);
  if (it == passwords_.end()) return;
  wipe(it->second);
  passwords_.erase(it);
}

}  // namespace qv
