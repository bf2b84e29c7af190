/*
 * Turns a feedback payload into compact JSON and sends it as one blocking HTTP POST. submit builds
 * the body first, then leases a curl handle from the pool, sets the request's options on it,
 * performs the transfer and judges the outcome mainly by the HTTP status. A request that fails
 * leaves as the FBK_001 error that failure builds, with one context entry.
 */
#include "services/feedback/feedback_client.hpp"

#include <memory>

#include "services/web/easy_handles.hpp"
#include "support/net/curl_setup.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Returning the full byte count tells curl that the data was taken; another number would end the
// transfer with a write error. With no callback set, curl would write the answer to standard
// output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

AppError failure(const char* key, std::string value) {
  AppError error = app_error_from_code(ErrorCode::FBK_001);
  add_error_context(error, key, std::move(value));
  return error;
}

}  // namespace

std::string feedback_body(const FeedbackPayload& payload) {
  Json body = Json::object();
  body["kind"] = std::string(strict::enum_text(payload.kind));
  body["message"] = payload.message;
  strict::write_optional(body, "email", payload.email);
  if (payload.diagnostics) {
    const auto& d = *payload.diagnostics;
    Json diag = Json::object();
    diag["appVersion"] = d.app_version;
    diag["os"] = d.os;
    diag["arch"] = d.arch;
    strict::write_optional(diag, "dbType", d.db_type);
    body["diagnostics"] = std::move(diag);
  }
  return strict::dump_compact(body);
}

FeedbackHttpClient::FeedbackHttpClient(FeedbackHttpSettings settings)
    : settings_(std::move(settings)), handles_(std::make_unique<EasyHandlePool>()) {}

// Defined here because the header only forward-declares EasyHandlePool, and unique_ptr needs the
// complete type to delete it.
FeedbackHttpClient::~FeedbackHttpClient() = default;

void FeedbackHttpClient::submit(const FeedbackPayload& payload) const {
  const std::string url = settings_.base_url + "/v1/feedback/app";
  const std::string body = feedback_body(payload);
  auto lease = handles_->take();
  if (!lease) throw failure("detail", "could not create an HTTP client");
  CURL* handle = lease->get();
  SlistPtr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  char error[CURL_ERROR_SIZE] = {0};
  net::CurlOptions options(handle);
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_POST, 1L);
  // curl keeps this pointer and does not copy the bytes, so body must stay alive and unchanged
  // until curl_easy_perform returns.
  options.set(CURLOPT_POSTFIELDS, body.data());
  options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  options.set(CURLOPT_HTTPHEADER, headers.get());
  options.set(CURLOPT_WRITEFUNCTION, discard);
  options.set(CURLOPT_ERRORBUFFER, error);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
  options.set(CURLOPT_TIMEOUT_MS, settings_.total_timeout_ms);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  if (settings_.ca_file) options.set(CURLOPT_CAINFO, settings_.ca_file->c_str());
  if (!options.ok()) throw failure("detail", std::string("could not set up the request: ") + options.error());
  const CURLcode rc = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that breaks after a status arrived is judged by that status: 202 with a cut-off
  // body counts as delivered, 500 is reported under "status".
  if (rc != CURLE_OK && status == 0) {
    // The buffer starts out empty, so a first byte other than NUL means curl wrote a specific
    // message; otherwise the general text for the code is used.
    throw failure("detail", error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc)));
  }
  if (status == 200 || status == 201 || status == 202 || status == 204) return;
  throw failure("status", std::to_string(status));
}

}  // namespace qv
