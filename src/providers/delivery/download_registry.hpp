#pragma once
// The downloads running now, one per key: a second claim of a running key is refused, and each
// claim carries the cancel signal that stops its download.
//
// Thread-safety: every member may be called from any thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/cancel_signal.hpp"

namespace qv::delivery {

class DownloadRegistry {
 public:
  // A running download's place in the registry, given up when it goes.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : registry_(other.registry_), key_(std::move(other.key_)), token_(std::move(other.token_)) {
      other.registry_ = nullptr;
    }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
    const CancelSignal& cancel() const { return *token_; }
    bool cancelled() const { return token_->fired(); }

   private:
    friend class DownloadRegistry;
    Claim(DownloadRegistry* registry, std::string key, CancelSignalPtr token)
        : registry_(registry), key_(std::move(key)), token_(std::move(token)) {}
    DownloadRegistry* registry_;
    std::string key_;
    CancelSignalPtr token_;
  };

  DownloadRegistry() = default;
  DownloadRegistry(const DownloadRegistry&) = delete;
  DownloadRegistry& operator=(const DownloadRegistry&) = delete;

  // None while a download of `key` runs.
  std::optional<Claim> claim(const std::string& key);
  // Fires the cancel of the download of `key`, if one runs.
  void cancel(const std::string& key);
  // Fires every running download's cancel; with `close`, every later claim's too (it is handed
  // out fired, so its download ends at once as cancelled).
  void cancel_all(bool close = false);

 private:
  void release(const std::string& key);

  std::mutex mutex_;
  std::map<std::string, CancelSignalPtr> running_;
  bool closed_ = false;
};

}  // namespace qv::delivery
