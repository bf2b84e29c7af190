#include "domain/connections/host_key_prompt.hpp"

#include <algorithm>

#include <openssl/rand.h>

#include <fmt/format.h>

#include <functional>

namespace qv {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("random source failed");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

HostKeyPromptRegistry::Shard& HostKeyPromptRegistry::shard_for(const std::string& request_id) const {
  return shards_[std::hash<std::string>{}(request_id) % kShards];
}

std::future<bool> HostKeyPromptRegistry::insert(const std::string& request_id) {
  Shard& shard = shard_for(request_id);
  std::promise<bool> promise;
  std::future<bool> future = promise.get_future();
  std::lock_guard lock(shard.mutex);
  shard.slots.insert_or_assign(request_id, std::move(promise));
  return future;
}

void HostKeyPromptRegistry::remove(const std::string& request_id) {
  Shard& shard = shard_for(request_id);
  std::promise<bool> dropped;  // destroyed outside the lock
  std::lock_guard lock(shard.mutex);
  auto it = shard.slots.find(request_id);
  if (it == shard.slots.end()) return;
  dropped = std::move(it->second);
  shard.slots.erase(it);
}

bool HostKeyPromptRegistry::respond(const std::string& request_id, bool trusted) {
  std::promise<bool> slot;
  {
    Shard& shard = shard_for(request_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.slots.find(request_id);
    if (it == shard.slots.end()) return false;
    slot = std::move(it->second);
    shard.slots.erase(it);
  }
  try {
    slot.set_value(trusted);
  } catch (const std::future_error&) {
    return false;  // the waiting side is gone; the answer is dropped
  }
  return true;
}

bool HostKeyPromptRegistry::contains(const std::string& request_id) const {
  Shard& shard = shard_for(request_id);
  std::lock_guard lock(shard.mutex);
  return shard.slots.count(request_id) > 0;
}

std::size_t HostKeyPromptRegistry::size() const {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    n += shard.slots.size();
  }
  return n;
}

HostKeyPrompt::HostKeyPrompt(EventEmitterSource emitter, std::shared_ptr<HostKeyPromptRegistry> registry,
                             std::chrono::milliseconds timeout)
    : emitter_(std::move(emitter)), registry_(std::move(registry)), timeout_(timeout) {}

bool HostKeyPrompt::operator()(const std::string& host, std::uint16_t port, const std::string& fingerprint,
                               std::stop_token stop) const {
  if (!registry_) return false;
  std::string request_id;
  try {
    request_id = new_uuid_v4();
  } catch (const std::exception&) {
    return false;
  }
  std::future<bool> answer = registry_->insert(request_id);
  bool emitted = false;
  try {
    std::shared_ptr<const EventEmitter> emitter = emitter_ ? emitter_() : nullptr;
    if (emitter) {
      Json payload = Json::object();
      payload["requestId"] = request_id;
      payload["host"] = host;
      payload["port"] = port;
      payload["fingerprint"] = fingerprint;
      emitted = emitter->emit_json(kHostKeyPromptEvent, payload);
    }
  } catch (const std::exception&) {
    emitted = false;
  }
  if (!emitted) {
    registry_->remove(request_id);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool trusted = false;
  // Waits in short slices so a stop request ends the question promptly.
  while (!stop.stop_requested()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100));
    if (answer.wait_for(slice) == std::future_status::ready) {
      try {
        trusted = answer.get();
      } catch (const std::future_error&) {
        trusted = false;  // closed without a value
      }
      break;
    }
  }
  registry_->remove(request_id);
  return trusted;
}

}  // namespace qv
