#include "services/web/easy_handles.hpp"

#include <curl/curl.h>

namespace qv {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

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
  global_init();
  CURL* h = curl_easy_init();
  if (h == nullptr) return std::nullopt;
  return Lease(this, h);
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
