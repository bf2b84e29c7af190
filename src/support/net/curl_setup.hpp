#pragma once
// The program's one set-up of libcurl, for the files that speak HTTP through it: the global init
// made once before the first handle, and options set with each result checked, so a request is
// never sent with an option silently missing.
#include <curl/curl.h>

#include <memory>

namespace qv::net {

// curl_global_init, once for the whole program; answers that one call's result.
CURLcode curl_ready();

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;

// A fresh easy handle once the library is ready; null when either fails.
CurlEasyPtr make_curl_easy();

// Sets the options of one handle and keeps the first failure; the later calls then do nothing.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* handle) : handle_(handle) {}
  template <typename T>
  CurlOptions& set(CURLoption option, T value) {
    if (result_ == CURLE_OK) result_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  // Keeps a failure met elsewhere in the set-up (the first one stands).
  void note(CURLcode code) {
    if (result_ == CURLE_OK) result_ = code;
  }
  bool ok() const { return result_ == CURLE_OK; }
  CURLcode result() const { return result_; }
  const char* error() const { return curl_easy_strerror(result_); }

 private:
  CURL* handle_;
  CURLcode result_ = CURLE_OK;
};

}  // namespace qv::net
