#pragma once
// The running tracked requests by query id, and what a late cancel of a finished one answers
// (kept for 600 s, at most 4096 records). A cancel that names an id before its statement
// registers leaves a marker that makes the statement start cancelled.
//
// Thread-safety: one mutex over the live entries (the shared cancel tracker, changed only under
// it) and the retired records; never held while a lifecycle's mutex is taken (retire is called
// after the lifecycle released its own).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "providers/database/common/cancel_tracker.hpp"
#include "providers/database/mssql/ms_lifecycle.hpp"

namespace qv::ms {

class RequestRegistry : public std::enable_shared_from_this<RequestRegistry> {
 public:
  using Clock = std::chrono::steady_clock;

  // A new lifecycle, or null when a request with this id is live.
  std::shared_ptr<RequestLifecycle> register_request(const std::string& query_id);
  // The live lifecycle, or the retired outcome, or neither.
  struct Lookup {
    std::shared_ptr<RequestLifecycle> live;
    std::optional<RetiredOutcome> retired;
  };
  Lookup lookup(const std::string& query_id);
  void record_pre_cancel(const std::string& query_id);
  void retire(const RequestLifecycle& lifecycle, RetiredOutcome outcome);
  void sweep();

  void set_retention(std::size_t max_retired, std::chrono::milliseconds max_age);
  void set_timeouts(std::chrono::milliseconds attention, std::chrono::milliseconds settle);
  std::chrono::milliseconds attention_timeout() const { return std::chrono::milliseconds(attention_ms_.load()); }
  std::chrono::milliseconds settle_timeout() const { return std::chrono::milliseconds(settle_ms_.load()); }
  std::size_t retired_count() const;

 private:
  struct Retired {
    Clock::time_point at;
    std::uint64_t seq;
    RetiredOutcome outcome;
  };
  void insert_retired_locked(const std::string& id, RetiredOutcome outcome);
  void sweep_locked();

  mutable std::mutex mutex_;
  CancelTracker<std::shared_ptr<RequestLifecycle>> live_;
  std::unordered_map<std::string, Retired> retired_entries_;
  struct Queued {
    Clock::time_point at;
    std::string id;
    std::uint64_t seq;
  };
  std::deque<Queued> order_;
  std::size_t retired_ = 0;
  std::uint64_t next_seq_ = 0;
  std::size_t max_retired_ = 4096;
  std::chrono::milliseconds max_age_{600000};
  std::atomic<std::int64_t> attention_ms_{5000};
  std::atomic<std::int64_t> settle_ms_{30000};
};

}  // namespace qv::ms
