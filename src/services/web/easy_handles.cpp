/*
 * Keeps idle curl handles on a stack and lends them out through move-only leases. A new handle is
 * made only when the stack is empty, and a returning one is destroyed once keep_ handles are
 * waiting.
 */
#include "services/web/easy_handles.hpp"

#include "support/net/curl_setup.hpp"

namespace qv {

EasyHandlePool::Lease::~Lease() {
  if (handle_ == nullptr) return;
  // Options may point into the finished request (error buffer, headers): drop them first.
  curl_easy_reset(handle_);
  pool_->give_back(handle_);
}

EasyHandlePool::~EasyHandlePool() {
  for (CURL* h : idle_) curl_easy_cleanup(h);
}

std::optional<EasyHandlePool::Lease> EasyHandlePool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      CURL* h = idle_.back();
      idle_.pop_back();
      return Lease(this, h);
    }
  }
  // Made outside the lock, so other threads can take and release meanwhile.
  net::CurlEasyPtr h = net::make_curl_easy();
  if (!h) return std::nullopt;
  return Lease(this, h.release());
}

void EasyHandlePool::give_back(CURL* handle) {
  {
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

}  // namespace qv
