#pragma once
// Small shared state of the connections service: per-connection change counts, the broadcast of
// changed connection ids, and the passwords typed for this run only.
//
// Thread-safety: every class here is safe to share between threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class ConnectionChangeCounts {
 public:
  void increment(const std::string& id);
  std::uint64_t count(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;
};

// A broadcast of connection ids with room for `capacity` per subscriber; a subscriber that falls
// further behind loses the oldest ids. Announcing never waits.
class ConnectionChangeChannel {
 public:
  class Subscription {
   public:
    explicit Subscription(std::size_t capacity) : capacity_(capacity) {}
    std::optional<std::string> try_receive();
    std::optional<std::string> receive_for(std::chrono::milliseconds timeout);
    std::uint64_t missed() const;

   private:
    friend class ConnectionChangeChannel;
    void push(const std::string& id);
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    std::size_t capacity_;
    std::uint64_t missed_ = 0;
  };

  explicit ConnectionChangeChannel(std::size_t capacity = 64) : capacity_(capacity) {}
  std::shared_ptr<Subscription> subscribe();
  void announce(const std::string& id);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Subscription>> subscribers_;
  std::size_t capacity_;
};

// Passwords given for the current run, never stored; a replaced or removed value is overwritten
// with zeros before its memory goes.
class RuntimePasswords {
 public:
  ~RuntimePasswords();
  void set(const std::string& id, std::string password);
  std::optional<std::string> get(const std::string& id) const;
  void remove(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> passwords_;
};

}  // namespace qv
