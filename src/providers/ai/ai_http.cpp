/*
 * Sends HTTP requests to AI services through libcurl and turns the answers into whole bodies,
 * streamed lines or connection test results. The central step is AiHttpClient::perform, which runs
 * one transfer and feeds a BodyReader from curl's callbacks: first the status, then the body
 * bytes. The callers fetch, stream_lines and finish_connection_test each bring their own reader
 * and decide what a refusal or a transport failure means. Request secrets echoed in relayed text
 * are masked on the way out. The rest are helpers for reading JSON answers, numbering tool calls
 * and bounding their size.
 */
#include "providers/ai/ai_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "runtime/cancel_signal.hpp"
#include "support/json/json_input.hpp"
#include "support/net/curl_setup.hpp"
#include "support/text/ascii.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"

namespace qv::ai {

namespace {

// Caps what is kept of a non-success answer, whose body serves for error text. The three body
// readers below all use it; success bodies are bounded by other rules.
constexpr std::size_t kRefusedBodyLimit = 64 * 1024;
constexpr std::size_t kTestErrorChars = 200;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
struct ShareDeleter {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Characters allowed in a header name. The test for the zero byte is needed because strchr also
// finds the terminator of its string and would accept it.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Builds a failure that did not come from curl. It sets the detail alone, so the code, host and
// address keep their defaults.
TransportFailure own_failure(std::string detail) {
  TransportFailure f;
  f.detail = std::move(detail);
  return f;
}

bool is_timeout(int code) { return code == CURLE_OPERATION_TIMEDOUT; }

// Covers name lookup, the TCP connection and the TLS handshake, so that describe_transport_error
// can introduce them all with the same words.
bool is_connect_failure(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

// Gives the host as it may appear in curl's error texts. An unreadable URL gives an empty string,
// which describe_transport_error takes as nothing to look for.
std::string host_of(const std::string& url) {
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out(host);
  curl_free(host);
  // An IPv6 literal is written in brackets in the URL and bare in curl's texts.
  if (out.size() > 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

// Cuts after a number of UTF-8 characters, not bytes, stepping by the length that each lead byte
// announces. Three characters of "aé€b" are 1 + 2 + 3 = 6 bytes. The final min covers a last
// sequence that is cut short and would step past the end.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0, seen = 0;
  while (i < text.size() && seen < count) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++seen;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}


}  // namespace

// ---- client ----

struct AiHttpClient::Impl {
  AiHttpSettings settings;
  // Before the share: its cleanup takes these locks, so they are destroyed after it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  SharePtr share;
  std::optional<std::string> setup_error;

  // Curl passes the kind of shared data, which picks one mutex per kind. The access mode is
  // ignored, so a shared read locks as exclusively as a write.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

// State of one request, reached by the curl callbacks through their user pointer and read by
// perform afterwards. It lives on perform's stack, so the handle must not run again after perform
// returns.
struct Transfer {
  BodyReader* reader = nullptr;
  const CancelSignal* cancel = nullptr;
  CURL* handle = nullptr;
  Exchange exchange;
  // An exception must not travel through curl's C frames. The callbacks park it here and abort the
  // transfer, and perform rethrows it.
  std::exception_ptr error;
  bool head_seen = false;
  std::optional<std::string> encoding;  // a Content-Encoding that was not asked for

  // Records the final status and tells the reader, once per transfer. It is called at the blank
  // line after the headers, before body bytes and after the transfer; the first call that sees a
  // status of 200 or more wins. With no answer the status stays unset and the reader's on_head is
  // not called.
  void mark_head() {
    if (head_seen) return;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return;  // an interim answer (100 Continue)
    head_seen = true;
    exchange.status = status;
    exchange.head_at = std::chrono::steady_clock::now();
    try {
      reader->on_head(status);
    } catch (...) {
      error = std::current_exception();
    }
  }
};

// Receives one header line per call. Returning fewer bytes than were given makes curl end the
// transfer with a write error, which is how an unwanted encoding or a parked exception stops it.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only the identity encoding was asked for: a body in another would be read as plain bytes.
  constexpr std::string_view kEncoding = "content-encoding:";
  const std::string_view line(data, n);
  if (line.size() > kEncoding.size() && ascii_iequals(line.substr(0, kEncoding.size()), kEncoding)) {
    std::string_view value = line.substr(kEncoding.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    if (!value.empty() && !ascii_iequals(value, "identity")) {
      // Keeps at most 64 bytes of the value for the error text. Since stopped is not set, perform
      // treats the write error as a failure and names this encoding in it.
      t->encoding = std::string(value.substr(0, 64));
      return 0;
    }
  }
  // A line of only "\r\n" or "\n" ends a header block. The length is tested first so that data[0]
  // is not read when there are no bytes.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    t->mark_head();
    if (t->error) return 0;
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The reader must know the status before its first bytes, since it chooses by status what to do
  // with them.
  t->mark_head();
  if (t->error) return 0;
  try {
    if (!t->reader->on_data(std::string_view(data, n))) {
      // The reader has had enough. The flag lets perform tell this write error from a real one and
      // report no failure for it.
      t->exchange.stopped = true;
      return 0;
    }
  } catch (...) {
    t->error = std::current_exception();
    return 0;
  }
  return n;
}

// Curl calls this during the transfer, also while no data arrives. A result other than zero aborts
// with CURLE_ABORTED_BY_CALLBACK, which perform words as "Cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->cancel != nullptr && t->cancel->fired() ? 1 : 0;
}

}  // namespace

// Does not throw for a failed curl setup or a header that cannot be sent: the reason is kept in
// setup_error, and perform returns it as a failure without touching the network.
AiHttpClient::AiHttpClient(AiHttpSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  if (const CURLcode ready = net::curl_ready(); ready != CURLE_OK) {
    impl_->setup_error = std::string("builder error: ") + curl_easy_strerror(ready);
    return;
  }
  // Default headers are checked once here; those of a request are checked in each perform.
  for (const auto& [name, value] : impl_->settings.default_headers) {
    if (!valid_header(name, value)) {
      impl_->setup_error = "builder error: the default header " + name + " cannot be sent";
      break;
    }
  }
  impl_->share.reset(curl_share_init());
  if (!impl_->share) {
    impl_->setup_error = "builder error: no connection cache";
    return;
  }
  CURLSH* s = impl_->share.get();
  // The lock callbacks and their user pointer are set before any data is shared. The pointer is to
  // the heap-allocated Impl, so it does not depend on where the client object itself lies.
  CURLSHcode rc = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_USERDATA, impl_.get());
  // Each perform uses a fresh easy handle, so without the share connections, name lookups and TLS
  // sessions would not carry over from one request to the next.
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) impl_->setup_error = std::string("builder error: ") + curl_share_strerror(rc);
}

AiHttpClient::~AiHttpClient() = default;

const AiHttpSettings& AiHttpClient::settings() const { return impl_->settings; }

// Runs one request and blocks until it ends. Failures of building or transport come back in
// Exchange::failure, while an exception thrown by the reader is rethrown to the caller. Status and
// failure can both be set, when the answer began and then broke off.
Exchange AiHttpClient::perform(const HttpRequest& request, BodyReader& reader) const {
  Exchange none;
  if (impl_->setup_error) {
    none.failure = own_failure(*impl_->setup_error);
    return none;
  }
  for (const auto& [name, value] : request.headers) {
    if (!valid_header(name, value)) {
      none.failure = own_failure("builder error: the header " + name + " cannot be sent");
      return none;
    }
  }
  net::CurlEasyPtr easy = net::make_curl_easy();
  if (!easy) {
    none.failure = own_failure("builder error: no HTTP handle");
    return none;
  }
  CURL* h = easy.get();
  const AiHttpSettings& s = impl_->settings;

  SlistPtr headers;
  // Curl returns the head of the extended list, or null with the old list untouched. The old
  // pointer is therefore released, not freed, and only after success: the new head owns the same
  // nodes.
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool built = true;
  // A default header gives way to a later default or a request header of the same name, ignoring
  // case. Defaults "X: 1" and "x: 2" send only "x: 2", and a request header "X: 3" replaces both.
  for (std::size_t i = 0; i < s.default_headers.size(); ++i) {
    const auto& [name, value] = s.default_headers[i];
    bool replaced = false;
    for (std::size_t j = i + 1; j < s.default_headers.size() && !replaced; ++j) {
      replaced = ascii_iequals(s.default_headers[j].first, name);
    }
    for (const auto& own : request.headers) replaced = replaced || ascii_iequals(own.first, name);
    if (!replaced) built = built && add(name + ": " + value);
  }
  for (const auto& [name, value] : request.headers) built = built && add(name + ": " + value);
  built = built && add("Expect:");  // no 100-continue round trip before a body
  built = built && add("Accept-Encoding: identity");

  Transfer t;
  t.reader = &reader;
  t.cancel = request.cancel;
  t.handle = h;
  // Zeroed so that it reads as empty when curl writes no text; the failure then falls back to
  // curl's general text for the code.
  char error_text[CURL_ERROR_SIZE] = {0};

  // Curl takes this time in whole seconds, so the milliseconds are rounded up: 1500 becomes (1500
  // + 999) / 1000 = 2. The minimum of 1 matters because 0 would switch the check off.
  const long low_speed_secs = std::max<long>(
      1, static_cast<long>((s.read_timeout.count() + 999) / 1000));
  net::CurlOptions options(h);
  options.set(CURLOPT_SHARE, impl_->share.get());
  options.set(CURLOPT_URL, request.url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which does not mix with several threads.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  // With the time below this acts as a read timeout: the transfer fails once it has stayed under
  // one byte per second for that long. CURLOPT_TIMEOUT_MS separately bounds the whole exchange.
  options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.set(CURLOPT_LOW_SPEED_TIME, low_speed_secs);
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.probe ? s.probe_timeout.count() : s.reply_timeout.count()));
  options.set(CURLOPT_TCP_NODELAY, 1L);
  options.set(CURLOPT_ERRORBUFFER, error_text);
  options.set(CURLOPT_HEADERFUNCTION, on_header);
  options.set(CURLOPT_HEADERDATA, &t);
  options.set(CURLOPT_WRITEFUNCTION, on_write);
  options.set(CURLOPT_WRITEDATA, &t);
  // Curl leaves the progress callback uncalled unless this is 0, and cancelling depends on that
  // callback.
  options.set(CURLOPT_NOPROGRESS, 0L);
  options.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  options.set(CURLOPT_XFERINFODATA, &t);
  if (s.ca_file) options.set(CURLOPT_CAINFO, s.ca_file->c_str());
  if (request.body) {
    // Curl keeps the pointer and copies nothing, so the request's body must stay unchanged until
    // the transfer ends.
    options.set(CURLOPT_POSTFIELDS, request.body->data());
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  // Must follow the body options, because setting POSTFIELDS turns the request into a POST. A POST
  // with a body needs nothing more; other methods, and a POST without a body, replace only the
  // method word.
  if (request.method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else if (request.method != "POST" || !request.body) {
    options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  options.set(CURLOPT_HTTPHEADER, headers.get());
  // Checked once for all the steps above, so nothing is sent with a header or an option missing.
  if (!built || !options.ok()) {
    none.failure = own_failure(std::string("builder error: ") + (!options.ok() ? options.error() : "out of memory"));
    return none;
  }

  const CURLcode result = curl_easy_perform(h);
  // Comes before the result is looked at: curl knows only that a callback refused the bytes, while
  // the parked exception holds the real reason.
  if (t.error) std::rethrow_exception(t.error);
  t.mark_head();  // an answer without a body
  if (t.error) std::rethrow_exception(t.error);
  // A write error after the reader asked to stop is a normal end. A write error without that flag
  // is a failure.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.exchange.stopped)) {
    TransportFailure f;
    f.curl_code = static_cast<int>(result);
    f.detail = result == CURLE_ABORTED_BY_CALLBACK ? std::string("Cancelled") : std::string(error_text);
    if (t.encoding) f.detail = "the answer came in an encoding that was not asked for (" + *t.encoding + ")";
    if (f.detail.empty()) f.detail = curl_easy_strerror(result);
    f.host = host_of(request.url);
    char* ip = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr) f.address = ip;
    t.exchange.failure = std::move(f);
  }
  return t.exchange;
}

std::shared_ptr<const AiHttpClient> build_ai_http_client(AiHttpSettings settings) {
  return std::make_shared<const AiHttpClient>(std::move(settings));
}

// ---- texts ----

bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Puts a failure into words without naming the host or address: when curl's detail contains
// either, its general text for the code is used instead. Failures with code 0 keep their own
// detail.
std::string describe_transport_error(const TransportFailure& failure) {
  std::string prefix;
  if (is_timeout(failure.curl_code)) {
    prefix = "Timed out: ";
  } else if (is_connect_failure(failure.curl_code)) {
    prefix = "Could not connect: ";
  }
  std::string text = failure.detail;
  auto names = [&text](const std::string& part) {
    return !part.empty() && text.find(part) != std::string::npos;
  };
  if (failure.curl_code != 0 && (text.empty() || names(failure.host) || names(failure.address))) {
    text = curl_easy_strerror(static_cast<CURLcode>(failure.curl_code));
  }
  return prefix + text;
}


// ---- steps ----

void throw_send_error(const TransportFailure& failure, ErrorCode code) {
  throw make_app_error(code, describe_transport_error(failure));
}

namespace {

// Headers whose values are the protocol's, not the user's.
bool plain_header(std::string_view name) {
  for (std::string_view plain : {"content-type", "accept", "anthropic-version", "user-agent", "editor-version",
                                 "editor-plugin-version", "copilot-integration-id", "openai-intent"}) {
    if (ascii_iequals(name, plain)) return true;
  }
  return false;
}

// Shorter values are not looked for in relayed text: they would mask ordinary words of it.
constexpr std::size_t kShortestSentSecret = 8;

// What a request carries of the user's secrets, so that an answer echoing them relays none: every
// other header's value, with the token after a scheme word ("Bearer …") on its own (none when the
// token is empty or short), and the user information of the URL.
std::vector<std::string> sent_secrets(const AiHttpSettings& settings, const HttpRequest& request) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view name, std::string_view value) {
    if (plain_header(name)) return;
    std::string_view token = value;
    if (const std::size_t space = value.find(' '); space != std::string_view::npos) {
      token = trim_white_space(value.substr(space + 1));
    }
    // The length that counts is the token's: "Bearer abc" has a token of 3 bytes and adds nothing,
    // while "Bearer abcdefgh" adds both the whole value and "abcdefgh".
    if (token.size() < kShortestSentSecret) return;
    out.emplace_back(value);
    if (token.size() != value.size()) out.emplace_back(token);
  };
  for (const auto& [name, value] : settings.default_headers) add(name, value);
  for (const auto& [name, value] : request.headers) add(name, value);
  const std::size_t scheme = request.url.find("://");
  if (scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    // Limits the search for "@" to the authority, which ends at the first "/", "?" or "#". An "@"
    // in the path or query is thus not taken for the end of user information.
    const std::size_t end = std::min(request.url.find_first_of("/?#", start), request.url.size());
    const std::size_t at = request.url.rfind('@', end);
    if (at != std::string::npos && at >= start) {
      const std::string userinfo = request.url.substr(start, at - start);
      if (userinfo.size() >= kShortestSentSecret) out.push_back(userinfo);
      if (const std::size_t colon = userinfo.find(':'); colon != std::string::npos) {
        // The password is also listed alone. For "user:password1" that is 14 - 4 - 1 = 9 bytes,
        // long enough to be looked for.
        if (userinfo.size() - colon - 1 >= kShortestSentSecret) out.push_back(userinfo.substr(colon + 1));
      }
    }
  }
  return out;
}

// Empty entries are skipped because an empty string is found in any text.
bool holds_any(std::string_view text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (!s.empty() && text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Collects a whole body in memory. An oversized success body is given up, since part of it is no
// use to a parser, while an oversized refusal is cut at its limit and kept.
class WholeBody final : public BodyReader {
 public:
  explicit WholeBody(std::size_t ok_limit) : ok_limit_(ok_limit) {}
  void on_head(long status) override { ok_ = is_success(status); }
  bool on_data(std::string_view bytes) override {
    const std::size_t limit = ok_ ? ok_limit_ : kRefusedBodyLimit;
    // A body of exactly the limit still fits. For a refusal, the append below takes just the bytes
    // that fill the remaining room.
    if (body.size() + bytes.size() > limit) {
      if (ok_) {
        too_large = true;
        return false;
      }
      body.append(bytes.substr(0, limit - body.size()));
      return false;
    }
    body.append(bytes);
    return true;
  }
  std::string body;
  bool too_large = false;

 private:
  std::size_t ok_limit_;
  bool ok_ = false;
};

}  // namespace

// Throws with send_code only when no status arrived. A failure after that is returned in
// body_failure, so the caller can still look at the status; json_body_or_throw raises it later.
HttpAnswer fetch(const AiHttpClient& client, const HttpRequest& request, ErrorCode send_code) {
  WholeBody reader(client.settings().max_body_bytes);
  Exchange x = client.perform(request, reader);
  if (x.status == 0) {
    throw_send_error(x.failure ? *x.failure : own_failure("no answer"), send_code);
  }
  HttpAnswer answer;
  answer.status = x.status;
  answer.head_at = x.head_at;
  if (reader.too_large) {
    answer.body_failure = own_failure("error decoding response body: the body exceeds " +
                                      std::to_string(client.settings().max_body_bytes) + " bytes");
  } else if (x.failure) {
    answer.body_failure = std::move(x.failure);
  } else {
    answer.body = std::move(reader.body);
  }
  if (answer.body_failure && !is_success(answer.status)) answer.body.clear();
  // The body may be shown or logged further on, so values sent with the request are masked in it
  // first.
  if (const auto secrets = sent_secrets(client.settings(), request); holds_any(answer.body, secrets)) {
    answer.body = mask_secret_values(answer.body, secrets);
  }
  return answer;
}

// Does not look at the status, so a caller that treats refusals differently must test it before.
Json json_body_or_throw(const HttpAnswer& answer) {
  if (answer.body_failure) throw_send_error(*answer.body_failure, ErrorCode::AI_003);
  Json value = parse_json_bounded(answer.body);
  if (value.is_discarded()) {
    throw make_app_error(ErrorCode::AI_003, "error decoding response body");
  }
  return value;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

ProviderTestResult failed_connection_test(std::chrono::steady_clock::time_point start, std::string error) {
  ProviderTestResult r;
  r.response_time_ms = elapsed_ms(start);
  r.error = std::move(error);
  return r;
}

namespace {

// Ends a success at its first body bytes, as the status alone answers the test. A refusal is read
// up to the limit for its error text.
class ProbeBody final : public BodyReader {
 public:
  void on_head(long status) override { ok_ = is_success(status); }
  bool on_data(std::string_view bytes) override {
    if (ok_) return false;
    const std::size_t room = kRefusedBodyLimit - body.size();
    body.append(bytes.substr(0, std::min(room, bytes.size())));
    return body.size() < kRefusedBodyLimit;
  }
  std::string body;

 private:
  bool ok_ = false;
};

}  // namespace

// Turns a standard exception into a failed result instead of passing it on. The time runs from
// start to the arrival of the head, so reading a refusal's body does not count.
ProviderTestResult finish_connection_test(const AiHttpClient& client, const HttpRequest& request,
                                          std::chrono::steady_clock::time_point start) {
  try {
    ProbeBody reader;
    Exchange x = client.perform(request, reader);
    ProviderTestResult r;
    if (x.status == 0) {
      r.response_time_ms = elapsed_ms(start);
      r.error = describe_transport_error(x.failure ? *x.failure : own_failure("no answer"));
      return r;
    }
    const auto head = std::chrono::duration_cast<std::chrono::milliseconds>(x.head_at - start);
    r.response_time_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, head.count()));
    if (is_success(x.status)) {
      r.success = true;
      return r;
    }
    // A refusal's body that broke off is dropped. One that the reader cut at its limit has stopped
    // set and no failure, and is used.
    const std::string body = x.failure && !x.stopped ? std::string() : lossy_utf8(reader.body);
    // Masking comes before the cut: a secret sliced at the 200th character would no longer match.
    // The "HTTP" prefix and status count towards the 200.
    r.error = first_chars("HTTP " + status_text(x.status) + ": " +
                              redact_secrets(body, sent_secrets(client.settings(), request)),
                          kTestErrorChars);
    return r;
  } catch (const std::exception& e) {
    return failed_connection_test(start, e.what());
  }
}

// ---- streams ----

std::string_view LineSplitter::decode(std::string_view line) {
  // Eight bytes at a time: any byte with its high bit set ends the ASCII fast path.
  bool ascii = true;
  // Whole words come first, then the tail byte by byte: a line of 20 ASCII bytes takes two words
  // and then bytes 16 to 19.
  std::size_t i = 0;
  for (; ascii && i + 8 <= line.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, line.data() + i, 8);
    ascii = (word & 0x8080808080808080ULL) == 0;
  }
  for (; ascii && i < line.size(); ++i) ascii = static_cast<unsigned char>(line[i]) < 0x80;
  std::string_view text = line;
  // Copies only when the line is not valid UTF-8. Otherwise the result points into the caller's
  // bytes; in the copied case it points into decoded_ and lasts until that is next overwritten.
  if (!ascii && !is_valid_utf8(line)) {
    decoded_ = lossy_utf8(line);
    text = decoded_;
  }
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!ascii && !text.empty()) text = trim_white_space(text);
  return text;
}

// Keeps the unfinished end of the input for the next bytes; start must not exceed the text's size.
// A rest of exactly max_line_ bytes is accepted.
void LineSplitter::keep_rest(std::string_view text, std::size_t start) {
  const std::size_t rest = text.size() - start;
  if (rest > max_line_) {
    throw make_app_error(ErrorCode::AI_005, "A streamed line exceeds " + std::to_string(max_line_) + " bytes");
  }
  // The text may be the buffer itself, in which case the consumed front is erased in place.
  // Otherwise the rest is copied, since the caller's bytes do not outlast the call.
  if (text.data() == buffer_.data()) {
    buffer_.erase(0, start);
  } else {
    buffer_.assign(text.substr(start));
  }
}

namespace {

// Splits a success body into lines as it arrives and gathers a refused one as text. It holds the
// line callback by reference, so the function object must outlive the reader.
class LineBody final : public BodyReader {
 public:
  LineBody(std::size_t max_line, const std::function<bool(std::string_view)>& on_line)
      : splitter_(max_line), on_line_(on_line) {}
  void on_head(long status) override { ok_ = is_success(status); }
  bool on_data(std::string_view bytes) override {
    if (!ok_) {
      const std::size_t room = kRefusedBodyLimit - refused_body.size();
      refused_body.append(bytes.substr(0, std::min(room, bytes.size())));
      return refused_body.size() < kRefusedBodyLimit;
    }
    return splitter_.feed(bytes, on_line_);
  }
  std::string refused_body;

 private:
  LineSplitter splitter_;
  const std::function<bool(std::string_view)>& on_line_;
  bool ok_ = false;
};

}  // namespace

// Passes lines on while the transfer runs, so on_line may already have been called when a later
// failure throws.
void stream_lines(const AiHttpClient& client, const HttpRequest& request,
                  const std::function<bool(std::string_view)>& on_line,
                  const std::function<void(long)>& on_refused) {
  const std::vector<std::string> secrets = sent_secrets(client.settings(), request);
  // A line that echoes a secret goes on masked.
  const std::function<bool(std::string_view)> masked_line = [&](std::string_view line) {
    if (!holds_any(line, secrets)) return on_line(line);
    return on_line(mask_secret_values(line, secrets));
  };
  // masked_line is a named std::function because the reader keeps a reference: one converted from
  // a lambda in this call would be gone before perform. The size setting bounds a single
  // unfinished line here, not the whole stream.
  LineBody reader(client.settings().max_body_bytes, masked_line);
  Exchange x = client.perform(request, reader);
  if (x.status == 0) throw_send_error(x.failure ? *x.failure : own_failure("no answer"), ErrorCode::AI_005);
  if (!is_success(x.status)) {
    // Runs before the general error so that the caller can throw a more specific one for the
    // status. If it returns, the throw below still happens.
    if (on_refused) on_refused(x.status);
    const std::string body = x.failure && !x.stopped ? std::string() : lossy_utf8(reader.refused_body);
    throw make_app_error(ErrorCode::AI_005, "Stream request failed: " + redact_secrets(body, secrets));
  }
  if (x.failure) throw_send_error(*x.failure, ErrorCode::AI_005);
}

// The space after the colon is required: "data: x" gives "x", while "data:x" gives nothing. The
// view points into the given line.
std::optional<std::string_view> sse_data(std::string_view line) {
  if (line.size() < 6 || line.substr(0, 6) != "data: ") return std::nullopt;
  return trim_white_space(line.substr(6));
}

// ---- small shared helpers ----

const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* json_text(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

const Json* json_first(const Json& object, const char* key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_array() && !v->empty() ? &(*v)[0] : nullptr;
}

// Items without a string under item_key are skipped, so positions in the result need not match
// those in the list.
std::vector<std::string> listed_texts(const Json& answer, const char* list_key, const char* item_key) {
  std::vector<std::string> out;
  const Json* list = json_member(answer, list_key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (const std::string* text = json_text(item, item_key)) out.push_back(*text);
  }
  return out;
}

void fail_on_stream_error(const Json& value) {
  // A null "error" member counts as no error.
  if (const Json* error = json_member(value, "error"); error != nullptr && !error->is_null()) {
    throw make_app_error(ErrorCode::AI_005, service_error_message(*error));
  }
}

// Removes outer white space and closing slashes: "base/v1//" becomes "base/v1". Text with nothing
// left, such as "/", counts as no URL.
std::optional<std::string> normalized_base_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string_view text = trim_white_space(*url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::uint32_t json_count(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint32_t>(v);
  }
  return 0;
}

// dump throws when a string is not valid UTF-8; the fallback keeps that from replacing the error
// being reported.
std::string compact_json(const Json& value, std::string_view fallback) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return std::string(fallback);
  }
}

std::map<std::string, std::string> tool_names_by_id(const std::vector<ChatMessage>& messages) {
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (!m.content_blocks) continue;
    for (const auto& b : *m.content_blocks) {
      // When an id occurs twice, the later name wins.
      if (b.kind == ContentBlock::Kind::ToolUse) names[b.tool_use.id] = b.tool_use.name;
    }
  }
  return names;
}

// Reserves the ids already in the conversation, from calls and results alike, so that next()
// cannot make one up that points at an older call.
MadeUpCallIds::MadeUpCallIds(const std::vector<ChatMessage>& messages) {
  for (const auto& m : messages) {
    if (!m.content_blocks) continue;
    for (const auto& b : *m.content_blocks) {
      if (b.kind == ContentBlock::Kind::ToolUse) taken_.insert(b.tool_use.id);
      if (b.kind == ContentBlock::Kind::ToolResult) taken_.insert(b.tool_result.tool_use_id);
    }
  }
}

// Counts up until an id is free: with "call_1" in the conversation, the first one made up is
// "call_2".
std::string MadeUpCallIds::next() {
  for (;;) {
    std::string id = "call_" + std::to_string(++count_);
    if (taken_.insert(id).second) {
      used_.insert(id);
      return id;
    }
  }
}

// Keeps the service's id unless it is missing or was already handed out by this object. A second
// "a" therefore gets a made-up id, while an id known only from the conversation is kept.
std::string MadeUpCallIds::take(const std::string* given) {
  if (given == nullptr || !used_.insert(*given).second) return next();
  taken_.insert(*given);
  return *given;
}

// The count rises before the test: with a limit of 3, the fourth call throws.
void ToolCallTally::open() {
  if (++calls_ > bounds_.max_calls) {
    throw make_app_error(ErrorCode::AI_005, "The reply was stopped: it held more than " +
                                                std::to_string(bounds_.max_calls) +
                                                " tool calls (setting ai.max_reply_tool_calls)");
  }
}

void ToolCallTally::add(std::size_t argument_bytes) {
  // Compares with the room left instead of adding, so a huge size cannot wrap around. With a limit
  // of 100 and 90 used, 10 more pass and 11 throw.
  if (argument_bytes > bounds_.max_input_bytes - std::min(bytes_, bounds_.max_input_bytes)) {
    throw make_app_error(ErrorCode::AI_005, "The reply was stopped: the arguments of its tool calls passed " +
                                                std::to_string(bounds_.max_input_bytes) +
                                                " bytes (setting ai.max_reply_tool_input_bytes)");
  }
  bytes_ += argument_bytes;
}

Json to_plain_messages(const std::vector<ChatMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) out.push_back(Json{{"role", m.role}, {"content", m.content}});
  return out;
}

// Uses found, not an empty result, to place separators, so an empty first block still gets one
// after it. Through any, the caller can tell no text blocks from empty ones.
std::string joined_text_blocks(const std::vector<ContentBlock>& blocks, bool* any) {
  std::string out;
  bool found = false;
  for (const auto& b : blocks) {
    if (b.kind != ContentBlock::Kind::Text) continue;
    if (found) out += "\n\n";
    out += b.text;
    found = true;
  }
  if (any != nullptr) *any = found;
  return out;
}

// Prefers the service's own words: a plain string, then a non-empty "message". Any other shape is
// shown as its JSON text.
std::string service_error_message(const Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return compact_json(error, "error");
}

}  // namespace qv::ai
