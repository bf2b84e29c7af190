/*
 * Runs one blocking libcurl GET and sorts its outcome into an HttpGetEnd. The header, body and
 * progress callbacks share a Transfer on http_get's stack. A callback that will not go on notes
 * why in that Transfer and returns a count curl takes as a failure, so curl_easy_perform comes
 * back with an error and http_get reads the flags to tell the cases apart. The body opens only
 * through start(), which checks the status and the declared length once, whichever caller gets
 * there first.
 */
#include "providers/delivery/http_get.hpp"

#include <curl/curl.h>

#include <string_view>

#include "support/net/curl_setup.hpp"
#include "support/text/ascii.hpp"

namespace qv::delivery {
namespace {

struct Transfer {
  const HttpGetOptions* options = nullptr;
  const HttpStartHandler* on_start = nullptr;
  const HttpChunkHandler* on_chunk = nullptr;
  CURL* handle = nullptr;
  bool started = false;
  bool bad_status = false;
  bool stopped = false;
  bool over_cap = false;
  bool location = false;  // the header block under way names a Location
  long status = 0;
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
};

// The status and length are known once the headers end; the body is not read for a bad status.
bool start(Transfer& t) {
  if (t.started) return true;
  t.started = true;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status < 200 || t.status > 299) {
    t.bad_status = true;
    return false;
  }
  curl_off_t length = -1;
  // Curl gives -1 for an undeclared length; `length` then stays empty, which differs from a
  // declared 0.
  if (curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t.length = static_cast<std::uint64_t>(length);
  }
  // A body declared larger than the cap is refused before any of it is read.
  if (t.length && t.options->max_body_bytes != 0 && *t.length > t.options->max_body_bytes) {
    t.over_cap = true;
    return false;
  }
  if (*t.on_start) (*t.on_start)(t.status, t.length);
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) t.location = false;  // a new response's status line
  if (n >= 9 && ascii_iequals(line.substr(0, 9), "location:")) t.location = true;
  // The empty line ends a header block; a 1xx block is followed by another, and so is a
  // redirect that the transfer follows.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    // Passed over so that start() judges the final answer: for a 302 with a Location followed by a
    // 200, only the 200's block starts the transfer. A 3xx without a Location is not followed, so
    // it goes on to start() and ends as a bad status.
    if (status >= 300 && status <= 399 && t.location) return n;
    if (status >= 200 && !start(t)) return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (!start(t)) return 0;
  // Counted even when a length was declared, since a chunked answer declares none. With a cap of
  // 10 bytes and two chunks of 6, the first is handed on, while the second brings the count to 12
  // and is dropped whole.
  t.received += n;
  if (t.options->max_body_bytes != 0 && t.received > t.options->max_body_bytes) {
    t.over_cap = true;
    return 0;
  }
  if (!(*t.on_chunk)(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(self);
  // Any non-zero value makes curl abort. Curl calls this in idle spells too, so a stalled transfer
  // still notices the cancel.
  return t.options->cancel != nullptr && t.options->cancel->fired() ? 1 : 0;
}

}  // namespace

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options,
                       const HttpStartHandler& on_start, const HttpChunkHandler& on_chunk) {
  HttpGetResult result;
  net::CurlEasyPtr handle = net::make_curl_easy();
  if (!handle) {
    result.end = HttpGetEnd::NoResponse;
    result.error = "could not make a transfer handle";
    return result;
  }
  CURL* h = handle.get();
  Transfer t;
  t.options = &options;
  t.on_start = &on_start;
  t.on_chunk = &on_chunk;
  t.handle = h;
  // Starts empty because curl can fail without writing a text; the first byte then picks
  // curl_easy_strerror below.
  char error[CURL_ERROR_SIZE] = {0};
  // A redirect never leaves HTTPS for plain HTTP.
  const bool secure = url.size() >= 8 && ascii_iequals(std::string_view(url).substr(0, 8), "https://");
  net::CurlOptions set(h);
  // NOSIGNAL keeps curl's time-outs from using signals, which act on the whole process and do not
  // suit threads. NOPROGRESS must be 0, or curl never calls on_progress and a cancel goes unseen.
  set.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_HTTPGET, 1L)
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http,https")
      .set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https")
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, 10L)
      .set(CURLOPT_ERRORBUFFER, error)
      .set(CURLOPT_HEADERFUNCTION, &on_header)
      .set(CURLOPT_HEADERDATA, &t)
      .set(CURLOPT_WRITEFUNCTION, &on_body)
      .set(CURLOPT_WRITEDATA, &t)
      .set(CURLOPT_NOPROGRESS, 0L)
      .set(CURLOPT_XFERINFOFUNCTION, &on_progress)
      .set(CURLOPT_XFERINFODATA, &t);
  if (options.connect_timeout.count() > 0) {
    set.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  }
  if (options.total_timeout.count() > 0) {
    set.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  }
  if (!set.ok()) {
    result.end = HttpGetEnd::NoResponse;
    result.error = std::string("could not set up the transfer: ") + set.error();
    return result;
  }
  const CURLcode code = curl_easy_perform(h);
  result.status = t.status;
  result.content_length = t.length;
  if (code == CURLE_OK) {
    // A body-less answer never reached the write callback.
    if (!t.started) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
      result.status = t.status;
      if (t.status < 200 || t.status > 299) {
        result.end = HttpGetEnd::BadStatus;
        return result;
      }
      start(t);
    }
    result.end = HttpGetEnd::Done;
    return result;
  }
  // Asked before the flags, so a cancel wins over whatever else broke the transfer off. A transfer
  // that completed has already returned Done above, even if the signal fired at the last moment.
  if (options.cancel != nullptr && options.cancel->fired()) {
    result.end = HttpGetEnd::Cancelled;
    return result;
  }
  if (t.bad_status) {
    result.end = HttpGetEnd::BadStatus;
    return result;
  }
  if (t.stopped) {
    result.end = HttpGetEnd::Stopped;
    return result;
  }
  result.error = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  // Set for a declared length over the cap as well as for a counted one. The text replaces curl's
  // own, which would only speak of a failed write.
  if (t.over_cap) {
    result.end = HttpGetEnd::BodyFailed;
    result.error = "the body is larger than " + std::to_string(options.max_body_bytes) + " bytes";
    return result;
  }
  // A 2xx status separates the two: a time-out while connecting is NoResponse, one in mid-body is
  // BodyFailed. Running out of the ten redirects is NoResponse too, since on_header passes those
  // answers over without starting.
  result.end = t.started ? HttpGetEnd::BodyFailed : HttpGetEnd::NoResponse;
  return result;
}

}  // namespace qv::delivery
