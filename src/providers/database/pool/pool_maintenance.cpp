#include "providers/database/pool/pool_maintenance.hpp"

#include <vector>

#include "support/errors/errors.hpp"

namespace qv {

PoolMaintenance::PoolMaintenance(std::shared_ptr<ConnectionPool> pool, Scheduler scheduler)
    : pool_(std::move(pool)), state_(std::make_shared<State>()) {
  state_->pool = pool_;
  if (scheduler) {
    state_->scheduler = std::move(scheduler);
  } else {
    std::weak_ptr<ConnectionPool> weak = pool_;
    state_->scheduler = [weak](std::chrono::milliseconds delay, std::function<void()> fn) {
      if (auto p = weak.lock()) p->background().spawn_after(delay, std::move(fn));
    };
  }
}

PoolMaintenance::~PoolMaintenance() { stop(); }

void PoolMaintenance::start() {
  std::lock_guard lock(mutex_);
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) {
    const auto interval = pool_->timings().heartbeat_interval;
    auto next = std::chrono::steady_clock::now() + interval;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, stop, next, [] { return false; });
      }
      if (stop.stop_requested()) break;
      run_pass();
      next += interval;
    }
  });
}

void PoolMaintenance::stop() {
  std::jthread loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    loop.request_stop();
    loop.join();
  }
}

bool PoolMaintenance::running() const {
  std::lock_guard lock(mutex_);
  return loop_.joinable();
}

std::vector<PoolMaintenance::PassEntry> PoolMaintenance::list_pass_entries() const {
  std::vector<PassEntry> entries;
  for (auto& [id, provider] : pool_->provider_snapshot()) {
    auto info = pool_->runtime_info(id);
    if (!info) continue;
    if (info->state != RuntimeState::Connected && info->state != RuntimeState::Error) continue;
    entries.push_back(PassEntry{id, provider, info->state});
  }
  return entries;
}

void PoolMaintenance::run_pass() {
  auto entries = list_pass_entries();
  if (entries.empty()) return;
  std::vector<std::thread> checks;
  checks.reserve(entries.size());
  for (const auto& entry : entries) {
    checks.emplace_back([this, entry] {
      try {
        check_connection_health(entry);
      } catch (...) {
      }
    });
  }
  for (auto& t : checks) t.join();
}

void PoolMaintenance::check_connection_health(const PassEntry& entry) {
  ConnectionPool& pool = *pool_;
  const std::string& id = entry.connection_id;
  // The wait for the provider is not covered by the ping time-out.
  ProviderGuard guard = entry.provider->lock();
  HealthResult result = pool.run_health_check(std::move(guard), pool.timings().ping_timeout);

  if (result.outcome == HealthOutcome::Healthy) {
    pool.update_runtime(id, [](RuntimeInfo& info) {
      auto now = utc_now();
      info.last_ping = now;
      info.consecutive_failures = 0;
      if (info.state != RuntimeState::Connected) {
        info.state = RuntimeState::Connected;
        info.state_version += 1;
      }
      info.updated_at = now;
    });
    if (entry.listed_state == RuntimeState::Error) pool.mark_connected(id);
    return;
  }

  std::string message;
  switch (result.outcome) {
    case HealthOutcome::TimedOut: message = "Ping timeout (10s)"; break;
    case HealthOutcome::Unhealthy: message = "Ping returned false"; break;
    default: message = "Ping failed: " + (result.error ? format_app_error(*result.error) : std::string());
  }

  // A connection in error is only ever brought back by a successful check.
  if (entry.listed_state == RuntimeState::Error) return;

  std::uint32_t failures = 0;
  bool exists = pool.update_runtime(id, [&](RuntimeInfo& info) {
    info.consecutive_failures += 1;
    info.updated_at = utc_now();
    failures = info.consecutive_failures;
  });
  if (!exists || failures < pool.timings().lost_after_failures) return;

  pool.record_connection_error(id, message);

  auto info = pool.runtime_info(id);
  if (!info) {
    pool.evict_connection(id);
    return;
  }
  if (!pool.timings().auto_reconnect) {
    pool.update_runtime(id, [](RuntimeInfo& r) {
      mark_runtime_error(r, "Connection lost, auto-reconnect disabled");
    });
    pool.evict_connection(id);
    return;
  }
  if (info->retry_count >= pool.timings().reconnect_max_attempts) {
    pool.evict_connection(id);
    return;
  }
  schedule_reconnect(state_, pool, id);
}

void PoolMaintenance::schedule_reconnect(const std::shared_ptr<State>& state, ConnectionPool& pool,
                                         const std::string& id) {
  std::chrono::milliseconds wait{pool.timings().reconnect_initial_delay_ms};
  pool.update_runtime(id, [&](RuntimeInfo& info) {
    auto delay = std::chrono::milliseconds(pool.backoff_delay_ms(info.retry_count));
    auto now = utc_now();
    info.retry_count += 1;
    info.attempt_count += 1;
    info.next_retry_at = now + delay;
    if (info.state != RuntimeState::Reconnecting) {
      info.state = RuntimeState::Reconnecting;
      info.state_version += 1;
    }
    info.updated_at = now;
    wait = delay;
  });
  std::weak_ptr<State> weak = state;
  state->scheduler(wait, [weak, id] {
    if (auto s = weak.lock()) reconnect_after_delay(s, id);
  });
}

void PoolMaintenance::reconnect_after_delay(const std::shared_ptr<State>& state,
                                            const std::string& id) {
  auto pool = state->pool.lock();
  if (!pool) return;
  // Closed, deleted or reconnected by the user while the delay ran: nothing to do.
  auto before = pool->runtime_info(id);
  if (!before || before->state != RuntimeState::Reconnecting || !pool->has_entry(id)) return;

  bool usable = false;
  try {
    usable = pool->reconnect_from_stored_config(id);
  } catch (const AppError&) {
    usable = false;  // recorded and published by the rebuild
  }
  if (usable) return;

  auto after = pool->runtime_info(id);
  if (!after || after->state != RuntimeState::Error || !pool->has_entry(id)) return;
  if (after->retry_count >= pool->timings().reconnect_max_attempts) {
    pool->evict_connection(id);
    return;
  }
  schedule_reconnect(state, *pool, id);
}

}  // namespace qv
