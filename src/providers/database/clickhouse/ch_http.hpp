#pragma once
// The HTTP exchange with a ClickHouse server over libcurl: one POST per statement, the body read
// as it arrives (pulled chunk by chunk, never held whole unless the caller asks for the text).
//
// Thread-safety: a ChConnection is immutable once built and may be shared by forks and used from
// several threads at once (each request has its own curl handle). A ChResponse belongs to one
// thread. The stop flag of a response may be set from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/database/provider_records.hpp"

namespace qv::ch {

// What every request of one connection carries. Never holds credentials in `url`.
struct ChConnection {
  std::string url;  // scheme://host[:port][/path]
  std::optional<std::string> user;
  std::optional<std::string> password;  // a secret: only ever sent in X-ClickHouse-Key
  std::optional<std::string> database;
  std::optional<TlsMaterial> tls;
  std::chrono::milliseconds connect_timeout{10000};
  // Once an answer's body has begun, the longest the server may send nothing while it is awaited
  // (a long query that keeps streaming is never cut).
  std::chrono::milliseconds body_idle_timeout{300000};
  // Set once the server refused the streaming settings; shared with forks.
  std::shared_ptr<std::atomic<bool>> stream_settings_refused =
      std::make_shared<std::atomic<bool>>(false);
  // Set once the server refused cancel_http_readonly_queries_on_client_close; shared with forks.
  std::shared_ptr<std::atomic<bool>> close_cancel_refused = std::make_shared<std::atomic<bool>>(false);
  // Set once the server refused the JSON output settings every JSON request asks for; shared
  // with forks.
  std::shared_ptr<std::atomic<bool>> output_settings_refused = std::make_shared<std::atomic<bool>>(false);
  // The server's version as (major, minor), read at connect; {0, 0} when unknown.
  std::pair<int, int> version{0, 0};
  // A connection marked read-only whose user the server does not already hold read-only: every
  // request ends with readonly=2 (readonly=1 where the server does not let a read-only query
  // change settings then), so the server refuses writes and any change of readonly itself (a
  // statement's own SETTINGS readonly=0 among them); with 2 a statement's other SETTINGS run.
  bool force_readonly = false;
  bool readonly_allows_settings = true;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct ChRequest {
  std::string statement;
  std::optional<std::string> format;
  std::optional<std::string> query_id;
  QueryPairs settings;
  // Set from another thread to end the exchange (QUERY_002) at its next wait.
  std::shared_ptr<const std::atomic<bool>> stop;
};

// How a successful answer marks the server's error inside its body.
struct BodyErrors {
  // The answer's X-ClickHouse-Exception-Tag: the error is only the block this tag frames
  // ("__exception__<tag>", the text, "<size> <tag>__exception__"), whatever the rows hold.
  std::optional<std::string> tag;
  // The server ends the transfer without its last chunk after an error (24.11 on): text after
  // the rows of a body that ends normally is rows.
  bool cut_after_error = false;
  // The answer's X-ClickHouse-Exception-Code on a successful status: the body is the server's
  // error, not rows.
  std::optional<std::string> head_code;
  // The server's version as (major, minor), which decides how its error text is worded; {0, 0}
  // when unknown (every wording is taken).
  std::pair<int, int> version{0, 0};
};

// The most of an error body kept in its message; the rest is not read.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// The most a text answer (versions, plans, kill reports) may hold.
inline constexpr std::size_t kTextAnswerLimit = 16 * 1024 * 1024;

// The URL's query: default_format, database, query_id, then the settings, form-urlencoded; with
// force_readonly the request's own readonly is dropped and readonly=2 (or 1) comes last.
std::string build_query_string(const ChConnection& conn, const ChRequest& request);
// The charset parameter of a Content-Type value, unquoted; absent when none is named.
std::optional<std::string> content_type_charset(std::string_view content_type);
// application/x-www-form-urlencoded: space as "+", all but ALNUM and "*-._" percent-encoded.
std::string form_urlencode(std::string_view text);

// One request in flight. The constructor sends it and waits for the answer's head; the body is
// then pulled with next_chunk. Destroying it drops the connection.
class ChResponse {
 public:
  // Throws QUERY_001 "ClickHouse request failed: ..." when no head arrives. `deadline`, when set,
  // bounds the whole exchange (QUERY_006 once passed). A request for a JSON format also asks for
  // NaN and the infinities as texts ("nan", "inf", "-inf"), and on servers from 21.x on for text
  // that is UTF-8 only, unless the server refuses that.
  ChResponse(const ChConnection& conn, const ChRequest& request,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  ~ChResponse();
  ChResponse(const ChResponse&) = delete;
  ChResponse& operator=(const ChResponse&) = delete;

  long status() const { return status_; }
  bool ok() const { return status_ >= 200 && status_ <= 299; }
  // The value of a response header (name compared without case), if sent.
  std::optional<std::string> header(std::string_view name) const;
  // How this answer marks the server's error in its body: the tag it names, whether its server
  // (by the connection's version) cuts the transfer off after one, the exception code a
  // successful head names, and the version that words the error text.
  BodyErrors body_errors() const;
  // The next piece of the body, turned into UTF-8 when the Content-Type names another charset
  // (the constructor refuses, QUERY_001, one it cannot read); false at its end. Throws
  // QUERY_001 "Failed to read ClickHouse response: ..." on a transfer error, and when nothing
  // arrives for the connection's body_idle_timeout.
  bool next_chunk(std::string& out);
  // The first kErrorBodyLimit bytes of the rest of the body (cut on a character boundary); the
  // rest is left unread and goes with the connection.
  std::string read_error_body();
  // The rest of a successful answer's body, read in the request's format (TabSeparated when it
  // names none): QUERY_001 "ClickHouse error: ..." where that format frames the server's error,
  // and once the body passes kTextAnswerLimit bytes.
  std::string read_ok_body();
  // The same under the ceiling of one answer: the ceiling's QUERY_001 once the body passes it.
  std::string read_ok_body_within(std::uint64_t ceiling);
  // Reads the rest of a successful answer the same way without keeping it.
  void discard_ok_body();
  // QUERY_001 "ClickHouse error (N): <trimmed body>" from the start of the rest of the body.
  [[noreturn]] void throw_status_error();

  struct Impl;

 private:
  void start(const ChConnection& conn, const ChRequest& request,
             std::optional<std::chrono::steady_clock::time_point> deadline);
  bool next_raw_chunk(std::string& out);
  std::string read_framed(std::uint64_t limit, bool keep);
  std::unique_ptr<Impl> impl_;
  long status_ = 0;
};

// QUERY_001 "ClickHouse error (N): body" with the body trimmed.
AppError clickhouse_status_error(long status, std::string_view body);

// The whole body of a successful answer; a non-success answer throws its status error.
std::string fetch_text(const ChConnection& conn, const ChRequest& request,
                       std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Whether a server error text carries the exception code N, in either form the servers write
// ("Code: 115." or "Code: 115,").
bool has_error_code(std::string_view body, int code);

}  // namespace qv::ch
