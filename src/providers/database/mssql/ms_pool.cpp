#include "providers/database/mssql/ms_pool.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "domain/database/statement_start.hpp"

namespace qv::ms {

namespace {
using Code = ConnectionFault::Code;

void latch_fatal(MssqlConnection& conn) {
  if (conn.fault.dead() || !conn.tds) return;
  if (auto f = conn.tds->latched_fatal()) conn.fault = {Code::FatalServerError, f->number, f->cls};
}
}  // namespace

ErrorClass classify_tds_error(const TdsError& e) {
  if (e.kind == TdsErrorKind::Io) return ErrorClass::IoFailure;
  if (e.kind == TdsErrorKind::Server) return e.cls >= 20 ? ErrorClass::FatalServerError : ErrorClass::Ordinary;
  return ErrorClass::ClientError;
}

void begin_request(MssqlConnection& conn) {
  if (conn.request_in_flight && conn.fault.code == Code::Healthy) conn.fault.code = Code::Suspect;
  conn.request_in_flight = true;
}

void record_request_outcome(MssqlConnection& conn, const TdsError* error) {
  ErrorClass c = error ? classify_tds_error(*error) : ErrorClass::Ordinary;
  switch (c) {
    case ErrorClass::Ordinary: conn.request_in_flight = false; break;
    case ErrorClass::IoFailure:
      if (!conn.fault.dead()) conn.fault = {Code::IoFailure, 0, 0};
      break;
    case ErrorClass::FatalServerError:
      if (!conn.fault.dead()) conn.fault = {Code::FatalServerError, error->number, error->cls};
      break;
    case ErrorClass::ClientError:
      if (conn.fault.code == Code::Healthy) conn.fault.code = Code::Suspect;
      break;
  }
  latch_fatal(conn);
}

bool is_connection_lost(MssqlConnection& conn, const TdsError& error) {
  latch_fatal(conn);
  ErrorClass c = classify_tds_error(error);
  return c == ErrorClass::IoFailure || c == ErrorClass::FatalServerError || conn.fault.dead();
}

bool has_broken(MssqlConnection& conn, std::atomic<std::uint64_t>& epoch) {
  conn.last_returned_at = std::chrono::steady_clock::now();
  latch_fatal(conn);
  if (conn.fault.dead()) {
    if (!conn.death_counted) {
      conn.death_counted = true;
      ++epoch;
    }
    return true;
  }
  const TdsConnection* t = conn.tds.get();
  return !(conn.fault.code == Code::Healthy && !conn.request_in_flight && !conn.session_override_active && t &&
           !t->cancelled_write() && !t->partial_read() && !t->latched_fatal() && !t->attention_unacknowledged());
}

PooledConnection::PooledConnection(std::shared_ptr<MssqlPool> pool, std::unique_ptr<MssqlConnection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

MssqlPool::MssqlPool(PoolSettings settings, Opener opener, Probe probe,
                     std::shared_ptr<std::atomic<std::uint64_t>> death_epoch)
    : settings_(settings), opener_(std::move(opener)), probe_(std::move(probe)), epoch_(std::move(death_epoch)) {}

std::unique_ptr<MssqlConnection> MssqlPool::open_one() {
  auto conn = std::make_unique<MssqlConnection>();
  conn->tds = opener_();
  conn->opened_in_epoch = epoch_->load();
  conn->opened_at = conn->last_returned_at = std::chrono::steady_clock::now();
  return conn;
}

void MssqlPool::fill() {
  for (std::uint32_t i = 0; i < settings_.min_connections; ++i) {
    auto conn = open_one();
    std::lock_guard lock(mutex_);
    ++total_;
    idle_.push_back(std::move(conn));
  }
}

bool MssqlPool::valid(MssqlConnection& conn, std::string& reason) {
  auto idle_for = std::chrono::steady_clock::now() - conn.last_returned_at;
  bool query = settings_.validate_on_borrow || idle_for > settings_.idle_threshold;
  constexpr const char* kStale = "the connection predates the pool's latest observed connection death";
  if (conn.opened_in_epoch < epoch_->load()) {
    reason = kStale;
    return false;
  }
  if (!query) return true;
  try {
    probe_(conn);
  } catch (const TdsException& e) {
    if (!conn.fault.dead()) conn.fault = {Code::FailedValidation, 0, 0};
    if (!conn.death_counted) {
      conn.death_counted = true;
      ++*epoch_;
    }
    reason = e.error().text();
    return false;
  }
  if (conn.opened_in_epoch < epoch_->load()) {
    reason = kStale;
    return false;
  }
  return true;
}

PooledConnection MssqlPool::checkout() {
  ConnectionWait wait;
  PooledConnection conn = wait_for_connection();
  wait.connected();
  return conn;
}

PooledConnection MssqlPool::wait_for_connection() {
  auto deadline = std::chrono::steady_clock::now() + settings_.checkout_timeout;
  std::string last_error;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (closed_) throw PoolError("the pool is closed");
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      std::unique_ptr<MssqlConnection> conn = std::move(idle_.front());
      idle_.pop_front();
      bool expired = now - conn->last_returned_at > settings_.idle_timeout ||
                     now - conn->opened_at > settings_.max_lifetime;
      lock.unlock();
      std::string reason;
      bool ok = !expired && valid(*conn, reason);
      if (ok) return PooledConnection(shared_from_this(), std::move(conn));
      conn.reset();
      lock.lock();
      --total_;
    }
    if (total_ < settings_.max_connections) {
      ++total_;
      lock.unlock();
      try {
        auto conn = open_one();
        return PooledConnection(shared_from_this(), std::move(conn));
      } catch (const TdsException& e) {
        last_error = e.error().text();
        lock.lock();
        --total_;
        cv_.notify_one();
        if (std::chrono::steady_clock::now() >= deadline) throw PoolError(last_error);
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        lock.lock();
        continue;
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        total_ >= settings_.max_connections) {
      throw PoolError(last_error.empty() ? fmt::format("timed out waiting for a connection after {} ms",
                                                       settings_.checkout_timeout.count())
                                         : last_error);
    }
  }
}

void MssqlPool::give_back(std::unique_ptr<MssqlConnection> conn) {
  bool broken = has_broken(*conn, *epoch_);
  std::unique_lock lock(mutex_);
  if (broken || closed_) {
    --total_;
    lock.unlock();
    conn.reset();
    cv_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  cv_.notify_one();
}

void MssqlPool::close() {
  std::deque<std::unique_ptr<MssqlConnection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle.swap(idle_);
    total_ -= idle.size();
  }
  cv_.notify_all();
}

void MssqlPool::reap(std::chrono::steady_clock::time_point now) {
  std::vector<std::unique_ptr<MssqlConnection>> stale;
  std::size_t wanted = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool expired = now - (*it)->last_returned_at > settings_.idle_timeout ||
                     now - (*it)->opened_at > settings_.max_lifetime || (*it)->opened_in_epoch < epoch_->load();
      if (expired) {
        stale.push_back(std::move(*it));
        it = idle_.erase(it);
        --total_;
      } else {
        ++it;
      }
    }
    if (idle_.size() < settings_.min_connections) {
      wanted = std::min<std::size_t>(settings_.min_connections - idle_.size(), settings_.max_connections - total_);
      total_ += wanted;
    }
  }
  stale.clear();
  for (std::size_t i = 0; i < wanted; ++i) {
    std::unique_ptr<MssqlConnection> conn;
    try {
      conn = open_one();
    } catch (const TdsException&) {
    }
    std::unique_lock lock(mutex_);
    if (!conn || closed_) {
      --total_;
    } else {
      idle_.push_back(std::move(conn));
    }
    lock.unlock();
    cv_.notify_one();
  }
}

std::size_t MssqlPool::open_connections() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t MssqlPool::idle_connections() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace qv::ms
