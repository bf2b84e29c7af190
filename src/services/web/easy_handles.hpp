#pragma once
// libcurl easy handles kept between requests, so that a client's next request reuses the
// connection its last one left open.
//
// Thread-safety: take() and a lease's release may run on any thread at once; a lease belongs to
// one request while it is held. The pool must outlive its leases.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

typedef void CURL;  // as <curl/curl.h> declares it

namespace qv {

class EasyHandlePool {
 public:
  class Lease {
   public:
    Lease(EasyHandlePool* pool, CURL* handle) : pool_(pool), handle_(handle) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), handle_(other.handle_) { other.handle_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    // Resets the handle to libcurl's defaults (its connections stay open) and gives it back.
    ~Lease();
    CURL* get() const { return handle_; }

   private:
    EasyHandlePool* pool_;
    CURL* handle_;
  };

  // At most `keep` idle handles are kept; more at once are made and dropped on release.
  explicit EasyHandlePool(std::size_t keep = 4) : keep_(keep) {}
  ~EasyHandlePool();
  EasyHandlePool(const EasyHandlePool&) = delete;
  EasyHandlePool& operator=(const EasyHandlePool&) = delete;

  // None when libcurl cannot make a handle.
  std::optional<Lease> take();

 private:
  void give_back(CURL* handle);

  std::size_t keep_;
  std::mutex mutex_;
  std::vector<CURL*> idle_;  // owned; cleaned up with the pool
};

}  // namespace qv
