#pragma once
// The SSH tunnel's question to the user about an unknown host key. A prompt emits
// "ssh-host-key-prompt" {requestId, host, port, fingerprint} and waits (90 s by default) for the
// answer that `ssh_host_key_respond` delivers through HostKeyPromptRegistry::respond. Anything but
// an explicit "trusted" answer is false.
//
// Thread-safety: the registry is safe to share between threads; respond() may be called from any
// thread while a prompt waits on another. No lock is held while waiting.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <stop_token>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "domain/events/events.hpp"

namespace qv {

inline constexpr std::string_view kHostKeyPromptEvent = "ssh-host-key-prompt";
inline constexpr std::chrono::seconds kHostKeyPromptTimeout{90};

// The open questions: request id -> one-shot reply slot.
class HostKeyPromptRegistry {
 public:
  // Registers a question; the returned future yields the answer.
  std::future<bool> insert(const std::string& request_id);
  // Forgets a question (nothing when it is not registered).
  void remove(const std::string& request_id);
  // Delivers an answer and forgets the question; an unknown id is ignored. True when a waiting
  // question took the answer.
  bool respond(const std::string& request_id, bool trusted);
  bool contains(const std::string& request_id) const;
  std::size_t size() const;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::map<std::string, std::promise<bool>> slots;
  };
  Shard& shard_for(const std::string& request_id) const;
  mutable std::array<Shard, kShards> shards_;
};

// The emitter as the pool's set-once slot holds it; may give nullptr while setup has not filled it.
using EventEmitterSource = std::function<std::shared_ptr<const EventEmitter>()>;

class HostKeyPrompt {
 public:
  HostKeyPrompt(EventEmitterSource emitter, std::shared_ptr<HostKeyPromptRegistry> registry,
                std::chrono::milliseconds timeout = kHostKeyPromptTimeout);

  // Asks and blocks until the answer, the timeout, a closed slot or a stop request (an
  // unanswered question counts as "do not trust"). Never throws.
  bool operator()(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                  std::stop_token stop = {}) const;

 private:
  EventEmitterSource emitter_;
  std::shared_ptr<HostKeyPromptRegistry> registry_;
  std::chrono::milliseconds timeout_;
};

// A new random version-4 UUID, lower-case hyphenated.
std::string new_uuid_v4();

}  // namespace qv
