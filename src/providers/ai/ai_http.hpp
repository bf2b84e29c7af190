#pragma once
// The HTTP layer of the chat-model clients and the Copilot sign-in, over libcurl: the client with
// its time-outs and default headers, the wording of transport failures, the mappings from a
// failed step to an AI error, the connection-test step, and the line reader of streamed answers.
//
// Time-outs: `connect_timeout` bounds connecting (TLS included); `read_timeout` bounds each wait
// for data (the answer's head, then every further piece of the body), never the whole exchange,
// so a stream lasts as long as data keeps coming; probes (model lists, tests, the Copilot token
// exchange) are also bounded as a whole by `probe_timeout`, and every other exchange (a streamed
// reply) by `reply_timeout`, however often data comes. A call is abandoned when its cancel
// signal fires. Answers come unencoded ("Accept-Encoding: identity"): an answer in any other
// Content-Encoding fails as a transport failure.
//
// Thread-safety: a client is immutable once built and may be used from any number of threads at
// once; its requests share one connection cache. Body callbacks run on the calling thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/ai/ai_records.hpp"
#include "support/errors/errors.hpp"
#include "support/text/http_status.hpp"

namespace qv {
class CancelSignal;
}

namespace qv::ai {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "ai.max_reply_tool_calls" and "ai.max_reply_tool_input_bytes": the tool calls one streamed reply
// may hold (each counted once it opens, finished or not) and the bytes of all their arguments.
inline constexpr std::uint64_t kDefaultMaxReplyToolCalls = 256;
inline constexpr std::uint64_t kDefaultMaxReplyToolInputBytes = std::uint64_t{8} << 20;

struct ToolCallBounds {
  std::uint64_t max_calls = kDefaultMaxReplyToolCalls;
  std::uint64_t max_input_bytes = kDefaultMaxReplyToolInputBytes;
};

// Counts the tool calls of one reply against its bounds; past either, AI_005 ends the call.
class ToolCallTally {
 public:
  explicit ToolCallTally(ToolCallBounds bounds = {}) : bounds_(bounds) {}
  void open();
  void add(std::size_t argument_bytes);

 private:
  ToolCallBounds bounds_;
  std::uint64_t calls_ = 0;
  std::uint64_t bytes_ = 0;
};

// "ai.reply_timeout_ms": the longest one reply may take, from the request to its last byte.
inline constexpr std::chrono::milliseconds kDefaultReplyTimeout{600000};

struct AiHttpSettings {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{120000};
  std::chrono::milliseconds probe_timeout{15000};
  std::chrono::milliseconds reply_timeout = kDefaultReplyTimeout;
  HeaderList default_headers;  // sent with every request; a later name replaces an earlier one
  std::optional<std::string> ca_file;  // a CA to trust instead of the system's (tests)
  std::size_t max_body_bytes = std::size_t{16} << 20;  // a whole answer, or one streamed line
  ToolCallBounds tool_calls;  // of every streamed reply
};

// A header name and value that can be sent (a token name; no line break or NUL in the value).
bool valid_header(std::string_view name, std::string_view value);

// One failed exchange as the transport reported it.
struct TransportFailure {
  int curl_code = 0;   // the CURLcode; 0 for a failure of this layer (see `detail`)
  std::string detail;  // the transport's own text, which may name the host
  std::string host;    // the request's host name and address, kept out of every message
  std::string address;
};

// "Timed out: " for a time-out, "Could not connect: " for a failure to resolve, connect or
// complete the TLS handshake, then the failure's short text; never the host or its address.
std::string describe_transport_error(const TransportFailure& failure);

inline std::string status_text(long status) { return http_status_text(status); }
inline bool is_success(long status) { return status >= 200 && status <= 299; }

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // the request's own; a default header of the same name gives way
  std::optional<std::string> body;
  bool probe = false;  // bounded as a whole by probe_timeout
  const CancelSignal* cancel = nullptr;
};

// Receives one answer. on_data returning false stops reading without a failure.
class BodyReader {
 public:
  virtual void on_head(long status) { (void)status; }
  virtual bool on_data(std::string_view bytes) = 0;

 protected:
  ~BodyReader() = default;
};

struct Exchange {
  long status = 0;  // 0: no head arrived
  std::chrono::steady_clock::time_point head_at{};
  std::optional<TransportFailure> failure;  // before the head: not sent; after it: body not read
  bool stopped = false;
};

class AiHttpClient {
 public:
  explicit AiHttpClient(AiHttpSettings settings);
  ~AiHttpClient();
  AiHttpClient(const AiHttpClient&) = delete;
  AiHttpClient& operator=(const AiHttpClient&) = delete;

  const AiHttpSettings& settings() const;
  // Sends the request and hands the answer to `reader`. An exception from the reader ends the
  // exchange and is rethrown.
  Exchange perform(const HttpRequest& request, BodyReader& reader) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A client that cannot be set up as asked (its time-outs or default headers) is still returned,
// and every request it makes fails before sending, with the reason.
std::shared_ptr<const AiHttpClient> build_ai_http_client(AiHttpSettings settings);

// ---- the steps of a request ----

// A whole answer; the body is empty when it could not be read (`body_failure` says why).
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<TransportFailure> body_failure;
  std::chrono::steady_clock::time_point head_at{};
};

// The error of a request that could not be sent: `code` with the failure's description.
[[noreturn]] void throw_send_error(const TransportFailure& failure, ErrorCode code);

// Sends and reads the whole answer (a refused answer's body only up to 64 KiB, as text for
// messages). A request that cannot be sent throws `send_code` with describe_transport_error.
HttpAnswer fetch(const AiHttpClient& client, const HttpRequest& request, ErrorCode send_code);
// The body of a successful answer as JSON; AI_003 with the transport's text when it could not be
// read or is not JSON.
Json json_body_or_throw(const HttpAnswer& answer);

// The probe of a connection test: success on a 2xx status (its body is not read), else the
// failure's text or "HTTP {status}: {body}" cut to 200 characters. The time runs from `start` to
// the answer's head (or the failure). Never throws.
ProviderTestResult finish_connection_test(const AiHttpClient& client, const HttpRequest& request,
                                          std::chrono::steady_clock::time_point start);
ProviderTestResult failed_connection_test(std::chrono::steady_clock::time_point start, std::string error);

// Splits received bytes into lines at "\n"; each line is decoded as UTF-8 (ill-formed sequences
// become U+FFFD) and trimmed of white space at both ends before it is handed on. A line longer
// than `max_line` bytes fails with AI_005. Bytes after the last newline wait for more.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // Hands every completed line to on_line; stops (answering false) when on_line answers false.
  template <typename F>
  bool feed(std::string_view bytes, F&& on_line) {
    std::string_view text = bytes;
    bool go_on = true;
    if (!buffer_.empty()) {
      // Only the end of the held line is copied; the rest of the chunk is read where it lies.
      const std::size_t nl = text.find('\n');
      if (nl == std::string_view::npos) {
        buffer_.append(text);
        keep_rest(buffer_, 0);
        return true;
      }
      buffer_.append(text.substr(0, nl));
      go_on = on_line(decode(buffer_));
      buffer_.clear();
      text.remove_prefix(nl + 1);
    }
    std::size_t start = 0;
    while (go_on) {
      const std::size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) break;
      go_on = on_line(decode(text.substr(start, nl - start)));
      start = nl + 1;
    }
    keep_rest(text, start);
    return go_on;
  }

 private:
  std::string_view decode(std::string_view line);
  void keep_rest(std::string_view text, std::size_t start);

  std::size_t max_line_;
  std::string buffer_;
  std::string decoded_;
};

// A streamed request read line by line. A send failure is AI_005 (describe_transport_error); a
// refused answer calls `on_refused` with its status, then fails with AI_005 "Stream request
// failed: {body}"; a failure while reading is AI_005. Returns when the body ends or on_line
// answers false.
void stream_lines(const AiHttpClient& client, const HttpRequest& request,
                  const std::function<bool(std::string_view line)>& on_line,
                  const std::function<void(long status)>& on_refused = {});

// The payload of an SSE "data: " line (exactly "data: " then the rest, trimmed), or none.
std::optional<std::string_view> sse_data(std::string_view line);

// ---- reading answers ----

// The member of an object, or null (not an object, or no such member).
const Json* json_member(const Json& object, const char* key);
// The member when it is a string, or null.
const std::string* json_text(const Json& object, const char* key);
// The first element of the member when it is a non-empty array, or null.
const Json* json_first(const Json& object, const char* key);
// The `item_key` strings of the objects in the `list_key` array, in order; others are skipped.
std::vector<std::string> listed_texts(const Json& answer, const char* list_key, const char* item_key);
// A streamed value that carries a non-null "error" fails the call: AI_005 with its message.
void fail_on_stream_error(const Json& value);

// A configured base URL without surrounding white space and trailing "/"; none when nothing is
// left.
std::optional<std::string> normalized_base_url(const std::optional<std::string>& url);

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// An unsigned JSON count as the services send it: absent, negative, fractional or other kinds
// read as 0; larger integers keep their low 32 bits.
std::uint32_t json_count(const Json& object, const char* key);
// The compact JSON text of a value; `fallback` when it cannot be written.
std::string compact_json(const Json& value, std::string_view fallback = "");
// The tool name of every tool-use id in the messages (a later use of an id wins).
std::map<std::string, std::string> tool_names_by_id(const std::vector<ChatMessage>& messages);
// The ids of one reply's tool calls. A call the service sends without one gets "call_" and a
// count from 1, passing over every tool-use id the conversation already holds and every id of
// this reply so far (given or made up), so that no id repeats across its turns or within it. A
// given id that this reply already used is replaced by a made-up one.
class MadeUpCallIds {
 public:
  MadeUpCallIds() = default;
  explicit MadeUpCallIds(const std::vector<ChatMessage>& messages);
  std::string next();
  // The id of a call: `given` unless this reply already used it, else a made-up one.
  std::string take(const std::string* given);
  // An id the service gives further on in the same chunk of the reply, kept from the made-up ones.
  void reserve(const std::string& given) { taken_.insert(given); }

 private:
  std::set<std::string> taken_;
  std::set<std::string> used_;
  std::uint32_t count_ = 0;
};
// {"role", "content"} per message, content blocks ignored.
Json to_plain_messages(const std::vector<ChatMessage>& messages);
// "a" "\n\n" "b": the texts of a message's text blocks.
std::string joined_text_blocks(const std::vector<ContentBlock>& blocks, bool* any = nullptr);
// The message the service put in an error value (its "message" text, or the value itself).
std::string service_error_message(const Json& error);

}  // namespace qv::ai
