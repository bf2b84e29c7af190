/*
 * Runs libcurl's global init through a function-local static, so racing first callers share one
 * result, even a failure.
 */
#include "support/net/curl_setup.hpp"

namespace qv::net {

CURLcode curl_ready() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

CurlEasyPtr make_curl_easy() {
  if (curl_ready() != CURLE_OK) return nullptr;
  return CurlEasyPtr(curl_easy_init());
}

}  // namespace qv::net
