#pragma once
// One HTTP GET whose body is handed over chunk by chunk, with time-outs, a cancel signal and a
// cap on the body. Used for the signed manifests and the bundles they name.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel_signal.hpp"

namespace qv::delivery {

struct HttpGetOptions {
  std::chrono::milliseconds connect_timeout{0};  // 0: the library's default
  std::chrono::milliseconds total_timeout{0};    // from the start to the end of the body; 0: none
  std::uint64_t max_body_bytes = 0;              // 0: no cap
  const CancelSignal* cancel = nullptr;
};

// How a request ended.
enum class HttpGetEnd : std::uint8_t {
  Done,        // the whole body arrived
  NoResponse,  // nothing answered: bad URL, connection, TLS or time-out before the status
  BadStatus,   // a status outside 200-299 (its body is not read)
  BodyFailed,  // the body broke off: connection, time-out or the cap
  Stopped,     // the chunk callback asked to stop
  Cancelled,   // the cancel signal fired
};

struct HttpGetResult {
  HttpGetEnd end = HttpGetEnd::Done;
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the response declares it
  std::string error;  // the library's description, for NoResponse/BodyFailed
};

// Called once the status is known to be 2xx, before the first chunk.
using HttpStartHandler =
    std::function<void(long status, std::optional<std::uint64_t> content_length)>;
// Each chunk of the body as it arrives; false stops the transfer (HttpGetEnd::Stopped).
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

HttpGetResult http_get(const std::string& url, const HttpGetOptions& options,
                       const HttpStartHandler& on_start, const HttpChunkHandler& on_chunk);

}  // namespace qv::delivery
