/*
 * Sends a ClickHouse statement as an HTTP POST through libcurl and streams the answer.
 * Constructing a ChResponse blocks until the response head is in; the body is then pulled chunk by
 * chunk. No thread runs in the background: the transfer moves just while pump() is driven by the
 * constructor or by a read, and curl's callbacks fill the headers and the pending bytes from
 * inside it. Callers check ok() first and then read either the answer or the error body. Curl
 * handles are borrowed from a cache per URL and go back after a transfer that ended well.
 */
#include "providers/database/clickhouse/ch_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/clickhouse/ch_text_rows.hpp"
#include "support/errors/errors.hpp"
#include "support/net/curl_setup.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/files/input_file.hpp"
#include "support/time.hpp"

namespace qv::ch {

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using CurlMultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using CurlSlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Above this many unread bytes the transfer pauses until the reader catches up.
constexpr std::size_t kPauseAt = 1u << 20;
// What one receive may take: a reader behind a fast server takes what has come in a few calls.
constexpr long kReceiveBufferBytes = 256 * 1024;

// Idle (multi, easy) pairs whose multi handle keeps the open connections for reuse.
// Thread-safety: guarded by its mutex; a pair belongs to one request while taken.
struct HandlePair {
  // Members are destroyed in reverse order, so the easy handle goes before the multi handle that
  // keeps its connections.
  CurlMultiPtr multi;
  CurlEasyPtr easy;
};

class HandleCache {
 public:
  HandlePair take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        HandlePair p = std::move(idle_.back());
        idle_.pop_back();
        // The options of the last request still point into an Impl that is gone, so they must be
        // cleared before reuse. The open connections survive the reset.
        curl_easy_reset(p.easy.get());
        return p;
      }
    }
    if (net::curl_ready() != CURLE_OK) throw make_app_error(ErrorCode::QUERY_001, "ClickHouse request failed: libcurl could not start");
    HandlePair p{CurlMultiPtr(curl_multi_init()), CurlEasyPtr(curl_easy_init())};
    if (!p.multi || !p.easy) throw make_app_error(ErrorCode::QUERY_001, "ClickHouse request failed: out of memory");
    return p;
  }
  void give_back(HandlePair p) {
    std::lock_guard lock(mutex_);
    // At most eight idle pairs are kept; a further one is freed, which closes its connections.
    if (idle_.size() < 8) idle_.push_back(std::move(p));
  }

 private:
  std::mutex mutex_;
  std::vector<HandlePair> idle_;
};

HandleCache& cache_for(const ChConnection& conn) {
  // One cache per endpoint and credentials would be finer; connections are keyed by URL here.
  static std::mutex mutex;
  // The caches sit behind pointers so that a reference handed out stays valid when the vector
  // grows; entries are not removed.
  static std::vector<std::pair<std::string, std::unique_ptr<HandleCache>>> caches;
  std::lock_guard lock(mutex);
  for (auto& [url, c] : caches) {
    if (url == conn.url) return *c;
  }
  caches.emplace_back(conn.url, std::make_unique<HandleCache>());
  return *caches.back().second;
}

// Tells certificate or key text given inline from the path of a file.
bool pem_text(const std::string& s) { return s.rfind("-----BEGIN", 0) == 0; }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::optional<std::string> content_type_charset(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  // Walks the parameters after the media type: for `text/plain; charset="latin1"` the name matches
  // in any case and the value is returned without its quotes. A parameter without "=" is skipped.
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    std::string_view param = content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    start = end;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequals(trim(param.substr(0, eq)), "charset")) continue;
    std::string value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 within 0 to 15 and the argument of isalnum() in its permitted
  // range. "a b&c" becomes "a+b%26c".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string build_query_string(const ChConnection& conn, const ChRequest& request) {
  QueryPairs pairs;
  if (request.format) pairs.emplace_back("default_format", *request.format);
  if (conn.database) pairs.emplace_back("database", *conn.database);
  if (request.query_id) pairs.emplace_back("query_id", *request.query_id);
  for (const auto& p : request.settings) {
    // On a forced read-only connection a request cannot bring its own value: it is dropped here
    // and the connection's is added after the loop, so the setting appears once.
    if (conn.force_readonly && p.first == "readonly") continue;
    pairs.push_back(p);
  }
  // For ClickHouse, 1 forbids writes and changes of settings, while 2 forbids writes but lets the
  // request set other settings.
  if (conn.force_readonly) pairs.emplace_back("readonly", conn.readonly_allows_settings ? "2" : "1");
  std::string out;
  for (const auto& [k, v] : pairs) {
    out += out.empty() ? "" : "&";
    out += form_urlencode(k) + "=" + form_urlencode(v);
  }
  return out;
}

// The state of one transfer. Curl keeps raw pointers to this object, its body and its error
// buffer, so it lives on the heap at a fixed address and must not be moved while the transfer is
// attached.
struct ChResponse::Impl {
  HandleCache* cache = nullptr;
  HandlePair handles;
  CurlSlistPtr headers;
  std::string url;
  std::string body;  // the statement; curl reads it from here
  // The format a successful body is read in, and the server's version, for its error framing.
  std::string format;
  std::pair<int, int> version{0, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Bytes received but not yet handed to the reader: on_write() appends to them and
  // next_raw_chunk() takes them away.
  std::string pending;
  std::vector<std::pair<std::string, std::string>> response_headers;
  bool head_done = false;
  // Set when on_write() has refused data; next_raw_chunk() must resume the transfer, or nothing
  // more arrives.
  bool paused = false;
  bool done = false;
  // True once the easy handle has joined the multi handle, so the destructor knows whether to take
  // it out.
  bool attached = false;
  CURLcode result = CURLE_OK;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::milliseconds body_idle_timeout{0};
  // When the last bytes of the answer arrived.
  std::chrono::steady_clock::time_point last_data;
  std::shared_ptr<const std::atomic<bool>> stop;
  // Before the head arrives a long statement and a dead server look the same: after each
  // connect_timeout of silence the server's /ping is asked on a second handle, and two health
  // checks in a row without any HTTP answer end the request.
  std::chrono::milliseconds probe_timeout{0};
  CurlEasyPtr probe;
  bool probe_running = false;
  int probe_failures = 0;
  std::chrono::steady_clock::time_point probe_ended;
  // Set when the body's charset is not UTF-8.
  std::unique_ptr<CharsetDecoder> decoder;
  bool decoder_flushed = false;

  static size_t on_header(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    self->last_data = std::chrono::steady_clock::now();
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new status line starts another response, for example the real one after an interim 1xx,
      // so headers gathered so far are dropped.
      self->response_headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->handles.easy.get(), CURLINFO_RESPONSE_CODE, &code);
      // The blank line after an interim answer such as 100 does not count as the end of the head.
      if (code >= 200) self->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->response_headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    // The check comes before the append, so `pending` may pass the mark by one delivery. Curl
    // keeps the refused bytes and delivers them again after the transfer is resumed, so they must
    // not be stored here.
    if (self->pending.size() >= kPauseAt) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->head_done = true;
    self->last_data = std::chrono::steady_clock::now();
    self->pending.append(data, size * n);
    return size * n;
  }

  // Drives the transfer until `until` holds or the transfer ends.
  template <typename Pred>
  void pump(Pred until) {
    // Idle time counts only while the answer is awaited, not while the reader was busy.
    const auto awaited_since = std::chrono::steady_clock::now();
    // The condition is tested first, so a call whose data is already there returns without
    // touching the network.
    while (!done && !until()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(handles.multi.get(), &running);
      if (mc != CURLM_OK) {
        // A failure of the multi handle carries no result for the transfer, so a receive error is
        // recorded; the callers then report a failure instead of a normal end.
        done = true;
        result = CURLE_RECV_ERROR;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(handles.multi.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The request and its health check share one multi handle, so a finished transfer must be
        // matched to its owner. The result is passed by value because removing the handle
        // invalidates `msg`.
        if (probe && msg->easy_handle == probe.get()) {
          probe_done(msg->data.result);
        } else {
          done = true;
          result = msg->data.result;
        }
      }
      // Looks again before the stop and time checks, so that data which has just arrived wins over
      // a time-out in the same round.
      if (done || until()) break;
      if (stop && stop->load()) throw app_error_from_code(ErrorCode::QUERY_002);
      const auto now = std::chrono::steady_clock::now();
      if (deadline && now >= *deadline) throw app_error_from_code(ErrorCode::QUERY_006);
      // With a limit of 30 s, a reader that returns after 60 s of its own work does not fail at
      // once: the wait is counted from the later of its return and the last bytes.
      if (head_done && body_idle_timeout.count() > 0 && now - std::max(awaited_since, last_data) >= body_idle_timeout) {
        throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: the server sent nothing for " +
                                                       duration_text(body_idle_timeout));
      }
      // The silence is counted afresh after a health check ends. With a time-out of 10 s and a
      // mute server, checks start at about 10 s and 30 s, each waits 10 s, and the request fails
      // after about 40 s.
      if (!head_done && !probe_running && probe_timeout.count() > 0 &&
          now - std::max({awaited_since, last_data, probe_ended}) >= probe_timeout) {
        start_probe();
      }
      // Waits for network activity for at most 50 ms, which bounds how late a stop or a passed
      // deadline is noticed.
      curl_multi_poll(handles.multi.get(), nullptr, 0, 50, nullptr);
    }
  }

  // Claims the full size, since a smaller return value would make curl abort the check.
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

  // The health check: a GET of /ping beside the statement's path, on a copy of the request's
  // handle (same TLS settings), bounded by the connect time-out.
  void start_probe() {
    // The handle is set up once and reused for later checks of the same request.
    if (!probe) {
      probe.reset(curl_easy_duphandle(handles.easy.get()));
      if (!probe) return;
      std::string ping = url.substr(0, url.find('?'));
      if (ping.empty() || ping.back() != '/') ping += '/';
      ping += "ping";
      net::CurlOptions options(probe.get());
      options.set(CURLOPT_URL, ping.c_str());
      options.set(CURLOPT_HTTPGET, 1L);
      // Drops the request's own headers, and with them the user and key; the check then sends no
      // credentials from that list.
      options.set(CURLOPT_HTTPHEADER, nullptr);
      // The copied handle would otherwise write its errors into the buffer from which
      // curl_error_text() explains the statement's failure, and its callbacks would feed this
      // answer's headers and body.
      options.set(CURLOPT_ERRORBUFFER, nullptr);
      options.set(CURLOPT_HEADERFUNCTION, &Impl::discard);
      options.set(CURLOPT_HEADERDATA, nullptr);
      options.set(CURLOPT_WRITEFUNCTION, &Impl::discard);
      options.set(CURLOPT_WRITEDATA, nullptr);
      options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(probe_timeout.count()));
      // A probe that cannot be set up is not run: the statement goes on without it.
      if (!options.ok()) {
        probe.reset();
        return;
      }
    }
    // If the handle cannot be added, probe_running stays false and a later round of pump() tries
    // again.
    if (curl_multi_add_handle(handles.multi.get(), probe.get()) == CURLM_OK) probe_running = true;
  }

  void probe_done(CURLcode code) {
    // The handle must leave the multi handle before it can be added for another check. Clearing
    // the flag at once also keeps the destructor from removing it twice when the code below
    // throws.
    curl_multi_remove_handle(handles.multi.get(), probe.get());
    probe_running = false;
    probe_ended = std::chrono::steady_clock::now();
    long status = 0;
    // The status stays 0 when the transfer failed, which is what counts as silence below.
    if (code == CURLE_OK) curl_easy_getinfo(probe.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP answer shows a server that still answers; only silence counts.
    if (status > 0) {
      probe_failures = 0;
      return;
    }
    if (++probe_failures >= 2) {
      throw make_app_error(ErrorCode::QUERY_001, "ClickHouse request failed: the server stopped answering (two health "
                                                 "checks had no answer within " + duration_text(probe_timeout) + ")");
    }
  }

  std::string curl_error_text() const {
    // The buffer holds curl's detailed text when there is one; otherwise the general text of the
    // result code is used.
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return text;
  }

  ~Impl() {
    // Both handles must be out of the multi handle before they are freed or go back to the cache.
    if (probe_running) curl_multi_remove_handle(handles.multi.get(), probe.get());
    if (attached) curl_multi_remove_handle(handles.multi.get(), handles.easy.get());
    // Only a finished transfer leaves its connection reusable.
    if (cache != nullptr && done && result == CURLE_OK && handles.easy) cache->give_back(std::move(handles));
  }
};

namespace {

constexpr std::string_view kQuoteDenormals = "output_format_json_quote_denormals";
// The most of an error body read to tell a refused setting from any other failure.
constexpr std::size_t kRefusalScan = 64 * 1024;

// Servers from 21.x on take it; without it a JSONEachRow answer may carry bytes that are not UTF-8.
constexpr std::string_view kValidateUtf8 = "output_format_json_validate_utf8";

bool refuses_output_settings(std::string_view body) {
  // A code alone is not enough: the text must also name one of the two added settings, so that the
  // same code about something else is not taken for their refusal.
  return (has_error_code(body, 164) || has_error_code(body, 115) || has_error_code(body, 452)) &&
         (body.find(kQuoteDenormals) != std::string_view::npos || body.find(kValidateUtf8) != std::string_view::npos);
}

}  // namespace

ChResponse::ChResponse(const ChConnection& conn, const ChRequest& request,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  const bool json = request.format && request.format->rfind("JSON", 0) == 0;
  // Once a server has refused the added settings, the flag on the connection spares later requests
  // the extra attempt.
  if (!json || conn.output_settings_refused->load()) {
    start(conn, request, deadline);
    return;
  }
  // JSON has no numbers for NaN and the infinities; without this they arrive as null.
  ChRequest asked = request;
  asked.settings.emplace_back(kQuoteDenormals, "1");
  if (conn.version.first >= 21) asked.settings.emplace_back(kValidateUtf8, "1");
  start(conn, asked, deadline);
  if (ok()) return;
  std::string seen, chunk;
  while (seen.size() < kRefusalScan && next_raw_chunk(chunk)) seen += chunk;
  if (refuses_output_settings(seen)) {
    // A user who may change no settings is asked again without it.
    conn.output_settings_refused->store(true);
    // Starts over with the request as the caller gave it; start() replaces impl_ and so drops the
    // refused response.
    start(conn, request, deadline);
    return;
  }
  // Not a refusal: the error body stays for the caller, in order.
  seen += impl_->pending;
  // What was read for the check goes back in front of what is still pending, so read_error_body()
  // sees the text from its first byte.
  impl_->pending = std::move(seen);
}

void ChResponse::start(const ChConnection& conn, const ChRequest& request,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Any earlier response of this object ends here, its transfer included.
  impl_ = std::make_unique<Impl>();
  status_ = 0;
  Impl& m = *impl_;
  m.cache = &cache_for(conn);
  m.handles = m.cache->take();
  m.deadline = deadline;
  m.body_idle_timeout = conn.body_idle_timeout;
  m.probe_timeout = conn.connect_timeout;
  m.last_data = std::chrono::steady_clock::now();
  m.stop = request.stop;
  // Curl does not copy the POST data it is given, so the statement is kept in the Impl for as long
  // as the transfer may read it.
  m.body = request.statement;
  m.format = request.format.value_or("TabSeparated");
  m.version = conn.version;
  std::string query = build_query_string(conn, request);
  m.url = conn.url;
  if (!query.empty()) {
    // The query goes after the path; a URL without one gets "/".
    std::size_t scheme_end = m.url.find("://");
    std::size_t path = scheme_end == std::string::npos ? std::string::npos : m.url.find('/', scheme_end + 3);
    if (path == std::string::npos) m.url += '/';
    m.url += '?' + query;
  }
  curl_slist* list = nullptr;
  auto add = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(list, h.c_str());
    if (next == nullptr) {
      // When appending fails, curl leaves the earlier list untouched, so it must be freed here;
      // m.headers does not own it yet.
      curl_slist_free_all(list);
      throw make_app_error(ErrorCode::QUERY_001, "ClickHouse request failed: out of memory");
    }
    list = next;
  };
  // A name with nothing after the colon makes curl leave that header out. Without "Expect" a long
  // statement is sent at once instead of waiting for the server's go-ahead, and without
  // "Content-Type" it is not labelled as form data.
  add("Expect:");
  add("Content-Type:");
  if (conn.user) add("X-ClickHouse-User: " + *conn.user);
  if (conn.password) add("X-ClickHouse-Key: " + *conn.password);
  m.headers.reset(list);

  CURL* e = m.handles.easy.get();
  net::CurlOptions options(e);
  options.set(CURLOPT_URL, m.url.c_str());
  options.set(CURLOPT_POST, 1L);
  options.set(CURLOPT_POSTFIELDS, m.body.data());
  // The explicit size lets a statement with zero bytes in it go out whole, where curl would
  // otherwise measure up to the first one.
  options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m.body.size()));
  options.set(CURLOPT_HTTPHEADER, m.headers.get());
  options.set(CURLOPT_ERRORBUFFER, m.errbuf);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_TCP_NODELAY, 1L);
  options.set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(conn.connect_timeout.count()));
  options.set(CURLOPT_HEADERFUNCTION, &Impl::on_header);
  options.set(CURLOPT_HEADERDATA, &m);
  options.set(CURLOPT_WRITEFUNCTION, &Impl::on_write);
  options.set(CURLOPT_WRITEDATA, &m);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  if (conn.tls) {
    const TlsMaterial& t = *conn.tls;
    // curl opens file paths itself: a FIFO or a device there would hold the request.
    for (const auto* file : {&t.ca_cert, &t.client_cert, &t.client_key}) {
      // Inline PEM text is not a path and needs no look at the file system.
      if (!*file || pem_text(**file)) continue;
      try {
        refuse_special_file(**file);
      } catch (const InputFileError& err) {
        throw make_app_error(ErrorCode::SYS_001, "Failed to read TLS file '" + **file + "': " + err.what());
      }
    }
    options.set(CURLOPT_SSL_VERIFYPEER, t.verify_certificates ? 1L : 0L);
    // 2 makes curl compare the certificate with the host name, 0 turns that off; both checks
    // follow the same switch.
    options.set(CURLOPT_SSL_VERIFYHOST, t.verify_certificates ? 2L : 0L);
    auto blob = [](const std::string& s) {
      curl_blob b{};
      b.data = const_cast<char*>(s.data());
      b.len = s.size();
      // Curl takes its own copy, so the local blob and the string behind it need not outlive the
      // call.
      b.flags = CURL_BLOB_COPY;
      return b;
    };
    if (t.ca_cert) {
      if (pem_text(*t.ca_cert)) {
        curl_blob b = blob(*t.ca_cert);
        options.set(CURLOPT_CAINFO_BLOB, &b);
      } else {
        options.set(CURLOPT_CAINFO, t.ca_cert->c_str());
      }
    }
    if (t.client_cert) {
      if (pem_text(*t.client_cert)) {
        curl_blob b = blob(*t.client_cert);
        options.set(CURLOPT_SSLCERT_BLOB, &b);
      } else {
        options.set(CURLOPT_SSLCERT, t.client_cert->c_str());
      }
    }
    if (t.client_key) {
      if (pem_text(*t.client_key)) {
        curl_blob b = blob(*t.client_key);
        options.set(CURLOPT_SSLKEY_BLOB, &b);
      } else {
        options.set(CURLOPT_SSLKEY, t.client_key->c_str());
      }
    }
    if (t.client_key_password) options.set(CURLOPT_KEYPASSWD, t.client_key_password->c_str());
  }
  if (!options.ok()) {
    throw make_app_error(ErrorCode::QUERY_001, std::string("ClickHouse request failed: ") + options.error());
  }
  if (curl_multi_add_handle(m.handles.multi.get(), e) != CURLM_OK) {
    throw make_app_error(ErrorCode::QUERY_001, "ClickHouse request failed: cannot start the transfer");
  }
  m.attached = true;
  // Returns with the body unread, apart from what has come in along with the head. A transfer that
  // ends before a head arrived is a failed request, reported below.
  m.pump([&] { return m.head_done; });
  if (!m.head_done) {
    throw make_app_error(ErrorCode::QUERY_001, "ClickHouse request failed: " + m.curl_error_text());
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status_);
  if (auto type = header("Content-Type")) {
    // Without a charset, or with UTF-8, no decoder is set and the bytes pass through unchanged. A
    // charset that cannot be opened fails here, before the caller has seen any of the text.
    if (auto charset = content_type_charset(*type); charset && !is_utf8_charset_name(*charset)) {
      m.decoder = CharsetDecoder::open(*charset);
      if (!m.decoder) {
        throw make_app_error(ErrorCode::QUERY_001,
                             "ClickHouse answered in the charset " + *charset + ", which this client cannot read");
      }
    }
  }
}

ChResponse::~ChResponse() = default;

std::optional<std::string> ChResponse::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->response_headers) {
    if (ascii_iequals(k, name)) {
      return v;
    }
  }
  return std::nullopt;
}

BodyErrors ChResponse::body_errors() const {
  BodyErrors errors;
  if (auto tag = header("X-ClickHouse-Exception-Tag"); tag && !tag->empty()) errors.tag = *tag;
  // The pair is compared by its first number, then its second: 24.8 is below the bound, 24.11 and
  // 25.1 are not.
  errors.cut_after_error = impl_->version >= std::pair{24, 11};
  if (auto code = header("X-ClickHouse-Exception-Code"); code && !code->empty() && ok()) errors.head_code = *code;
  errors.version = impl_->version;
  return errors;
}

bool ChResponse::next_chunk(std::string& out) {
  Impl& m = *impl_;
  if (!m.decoder) return next_raw_chunk(out);
  std::string raw;
  // A chunk may decode to nothing, for instance when it ends inside a character. The loop then
  // reads on, because false would tell the caller that the body is over.
  while (next_raw_chunk(raw)) {
    out = m.decoder->decode(raw, false);
    if (!out.empty()) return true;
  }
  if (m.decoder_flushed) return false;
  // The final flush happens once; it gives out what the decoder still held at the end, and later
  // calls answer false.
  m.decoder_flushed = true;
  out = m.decoder->decode({}, true);
  return !out.empty();
}

bool ChResponse::next_raw_chunk(std::string& out) {
  Impl& m = *impl_;
  out.clear();
  if (m.pending.empty()) {
    if (m.paused) {
      // The flag is cleared before curl is resumed, because curl may deliver the held-back bytes
      // from inside that call and on_write() may set the flag again.
      m.paused = false;
      curl_easy_pause(m.handles.easy.get(), CURLPAUSE_CONT);
    }
    m.pump([&] { return !m.pending.empty(); });
  }
  if (!m.pending.empty()) {
    // The swap hands over the whole buffer without copying and leaves the cleared string as the
    // new `pending`.
    out.swap(m.pending);
    if (m.paused) {
      m.paused = false;
      curl_easy_pause(m.handles.easy.get(), CURLPAUSE_CONT);
    }
    return true;
  }
  // Reached just when no bytes are left, so what arrived before a broken connection is handed out
  // first and the error follows on the next call.
  if (m.result != CURLE_OK) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: " + m.curl_error_text());
  }
  return false;
}

std::string ChResponse::read_error_body() {
  std::string all, chunk;
  while (all.size() < kErrorBodyLimit && next_chunk(chunk)) all.append(chunk, 0, kErrorBodyLimit - all.size());
  // Replacing bad bytes can make the text longer than the limit that the loop kept to, hence the
  // second cut.
  std::string text = lossy_utf8(all);
  if (text.size() > kErrorBodyLimit) {
    // Steps back over UTF-8 continuation bytes to the start of a character. If the limit falls on
    // the third byte of one, the cut moves back by two and the whole character is left out.
    std::size_t cut = kErrorBodyLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

namespace {

// Raised by a pull past a text answer's limit; no transfer failure, so the reader passes it on.
struct PastLimit {};

}  // namespace

// The body's lines read by its format's reader, which answers the server's error where the
// format frames it; kept as one text (its newlines as sent) when `keep`.
std::string ChResponse::read_framed(std::uint64_t limit, bool keep) {
  std::uint64_t pulled = 0;
  std::function<bool(std::string&)> pull = [&](std::string& out) {
    if (!next_chunk(out)) return false;
    // Counts the bytes after decoding. The chunk that passes the limit is not handed to the
    // reader, and an answer of exactly the limit is accepted.
    pulled += out.size();
    if (pulled > limit) throw PastLimit{};
    return true;
  };
  std::string text;
  bool any = false;
  const bool ended = read_answer_lines(pull, impl_->format, body_errors(), [&](std::string_view line) {
    if (!keep) return;
    // The newline goes before each line but the first, so the text does not gain one at its end;
    // that last one is added below, depending on what the reader returns.
    if (any) text += '\n';
    any = true;
    text.append(line);
  });
  if (any && ended) text += '\n';
  return lossy_utf8(text);
}

std::string ChResponse::read_ok_body() {
  try {
    return read_framed(kTextAnswerLimit, true);
  } catch (const PastLimit&) {
    throw make_app_error(ErrorCode::QUERY_001, "Failed to read ClickHouse response: the answer is larger than " +
                                                   std::to_string(kTextAnswerLimit / (1024 * 1024)) + " MB");
  }
}

std::string ChResponse::read_ok_body_within(std::uint64_t ceiling) {
  try {
    return read_framed(ceiling, true);
  } catch (const PastLimit&) {
    throw result_ceiling_error(ceiling);
  }
}

// Still runs the body through the format's reader, so that an error the server sends after a
// successful status is raised although nothing is kept.
void ChResponse::discard_ok_body() { read_framed(UINT64_MAX, false); }

void ChResponse::throw_status_error() { throw clickhouse_status_error(status_, read_error_body()); }

AppError clickhouse_status_error(long status, std::string_view body) {
  return make_app_error(ErrorCode::QUERY_001,
                        "ClickHouse error (" + std::to_string(status) + "): " + trim(body));
}

std::string fetch_text(const ChConnection& conn, const ChRequest& request,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  ChResponse response(conn, request, deadline);
  // The status must be checked first, since read_ok_body() would read an error page as an answer
  // in the requested format.
  if (!response.ok()) response.throw_status_error();
  return response.read_ok_body();
}

bool has_error_code(std::string_view body, int code) {
  const std::string head = "Code: " + std::to_string(code);
  for (std::size_t at = body.find(head); at != std::string_view::npos; at = body.find(head, at + 1)) {
    std::size_t after = at + head.size();
    // The character after the number must end it: looking for 16 does not match "Code: 164.", and
    // the search then goes on behind that place.
    if (after < body.size() && (body[after] == '.' || body[after] == ',')) return true;
  }
  return false;
}

}  // namespace qv::ch
