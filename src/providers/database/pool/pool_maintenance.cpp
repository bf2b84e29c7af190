#include "providers/database/pool/pool_maintenance.hpp"

#include <vector>

#include "runtime/task_group.hpp"
#include "support/errors/errors.hpp"

namespace qv {

PoolMaintenance::PoolMaintenance(std::shared_ptr<ConnectionPool> pool, TimerService& timers, Scheduler scheduler)
    : pool_(std::move(pool)), timers_(&timers), state_(std::make_shared<State>()) {
  state_->pool = pool_;
  if (scheduler) {
    state_->scheduler = std::move(scheduler);
  } else {
    state_->scheduler = [timers = timers_](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers->after(delay, std::move(fn));
    };
  }
}

PoolMaintenance::~PoolMaintenance() { stop(); }

void PoolMaintenance::start() {
  std::lock_guard lock(mutex_);
  if (loop_) return;
  auto loop = std::make_shared<Loop>();
  std::weak_ptr<Loop> weak = loop;
  loop->timer = timers_->every(
      pool_->timings().heartbeat_interval,
      [this, weak] {
        auto l = weak.lock();
        if (!l) return;
        {
          std::lock_guard pass_lock(l->mutex);
          if (!l->on) return;
          ++l->passes;
        }
        struct PassEnd {
          Loop& loop;
          ~PassEnd() {
            std::lock_guard pass_lock(loop.mutex);
            --loop.passes;
            loop.idle.notify_all();
          }
        } end{*l};
        run_pass();
      },
      TimerService::MissedTicks::RunLater);
  loop_ = std::move(loop);
}

void PoolMaintenance::stop() {
  std::shared_ptr<Loop> loop;
  {
    std::lock_guard lock(mutex_);
    loop = std::move(loop_);
  }
  if (!loop) return;
  loop->timer.cancel();
  std::unique_lock pass_lock(loop->mutex);
  loop->on = false;
  loop->idle.wait(pass_lock, [&] { return loop->passes == 0; });
}

bool PoolMaintenance::running() const {
  std::lock_guard lock(mutex_);
  return loop_ != nullptr;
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
  std::vector<std::function<void()>> checks;
  checks.reserve(entries.size());
  for (const auto& entry : entries) {
    checks.emplace_back([this, entry] { check_connection_health(entry); });
  }
  run_all(pool_->workers(), std::move(checks), "pool maintenance");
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
