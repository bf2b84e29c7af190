#pragma once
// The GitHub device sign-in (OAuth 2.0 device authorization grant) that gives Copilot its OAuth
// token: start asks for a device code, poll waits for the user's approval. Nothing is kept.
//
// Thread-safety: every call builds its own client and shares nothing; calls may run at once.
#include <chrono>
#include <cstdint>
#include <string>

#include "providers/ai/ai_http.hpp"
#include "runtime/cancel_signal.hpp"

namespace qv::ai {

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};
// {"device_code", "user_code", "verification_uri", "expires_in", "interval"}.
Json device_code_json(const DeviceCode& code);

struct DeviceFlowSettings {
  AiHttpSettings http;
  std::string web_root;   // GitHub's web host, e.g. "https://github.com"
  std::string client_id;  // the product's OAuth application
  std::chrono::seconds poll_limit{600};
};

class CopilotSignIn {
 public:
  // `stop`, when fired (shutdown), ends a waiting poll.
  explicit CopilotSignIn(DeviceFlowSettings settings, CancelSignalPtr stop = make_cancel_signal());

  // AI_003 when the request cannot be sent, is refused or its answer cannot be read.
  DeviceCode start_device_flow() const;
  // The access token once approved. Waits `interval_secs` before each request (slow_down may
  // raise it). AI_002 when the user denies, AI_003 for expiry and every other failure.
  std::string poll_for_token(const std::string& device_code, std::uint64_t interval_secs) const;

 private:
  HttpRequest form_request(const std::string& path, std::string body) const;

  DeviceFlowSettings settings_;
  CancelSignalPtr stop_;
};

}  // namespace qv::ai
