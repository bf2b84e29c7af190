/*
 * Runs the two steps of GitHub's device sign-in as form-encoded POSTs with JSON answers.
 * start_device_flow fetches the codes; the device code and interval it returns are the input of
 * poll_for_token, which repeats its request until GitHub gives a token or a final error. Both
 * build their requests through form_request, which ties them to the stop signal, and read answers
 * through decode, which reports an unreadable body as AI_003. The RecordSpec specializations tell
 * the strict reader which JSON keys fill the raw structs.
 */
#include "providers/ai/copilot/device_flow.hpp"

#include "support/text/percent.hpp"
#include "support/strict_json.hpp"

namespace qv::ai {

namespace {

struct DeviceCodeRaw {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

// The token endpoint answers with either a token or an error, so the fields are all optional and
// poll_for_token decides by which one is present.
struct OAuthTokenRaw {
  std::optional<std::string> access_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::uint64_t> interval;
};

}  // namespace
}  // namespace qv::ai

namespace qv::strict {
// Specializations of a strict template have to stand in an enclosing namespace and come before
// decode instantiates read_text, hence the namespaces closed and reopened around them.
template <>
struct RecordSpec<ai::DeviceCodeRaw> {
  static constexpr std::string_view name = "DeviceCodeRaw";
  static const auto& fields() {
    static const std::array kFields{required_field<&ai::DeviceCodeRaw::device_code>("device_code"),
                                    required_field<&ai::DeviceCodeRaw::user_code>("user_code"),
                                    required_field<&ai::DeviceCodeRaw::verification_uri>("verification_uri"),
                                    required_field<&ai::DeviceCodeRaw::expires_in>("expires_in"),
                                    required_field<&ai::DeviceCodeRaw::interval>("interval")};
    return kFields;
  }
};
template <>
struct RecordSpec<ai::OAuthTokenRaw> {
  static constexpr std::string_view name = "OAuthTokenRaw";
  static const auto& fields() {
    static const std::array kFields{optional_field<&ai::OAuthTokenRaw::access_token>("access_token"),
                                    optional_field<&ai::OAuthTokenRaw::error>("error"),
                                    optional_field<&ai::OAuthTokenRaw::error_description>("error_description"),
                                    optional_field<&ai::OAuthTokenRaw::interval>("interval")};
    return kFields;
  }
};
}  // namespace qv::strict

namespace qv::ai {

namespace {

// Turns a received answer into T. It doesn't look at the HTTP status; a caller that cares checks
// it first.
template <typename T>
T decode(const HttpAnswer& answer) {
  // A body that broke off is reported as a transfer failure before parsing; otherwise it would
  // show up as a misleading JSON error.
  if (answer.body_failure) throw_send_error(*answer.body_failure, ErrorCode::AI_003);
  try {
    return strict::read_text<T>(answer.body);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::AI_003, std::string("error decoding response body: ") + e.what());
  }
}

}  // namespace

Json device_code_json(const DeviceCode& code) {
  return Json{{"device_code", code.device_code},
              {"user_code", code.user_code},
              {"verification_uri", code.verification_uri},
              {"expires_in", code.expires_in},
              {"interval", code.interval}};
}

CopilotSignIn::CopilotSignIn(DeviceFlowSettings settings, CancelSignalPtr stop)
    : settings_(std::move(settings)), stop_(std::move(stop)) {}

// The body must already be form-encoded: callers percent-encode each value so that a reserved
// character in it can't begin another field. The request borrows the stop signal as a raw pointer,
// which stop_ keeps alive while this object exists.
HttpRequest CopilotSignIn::form_request(const std::string& path, std::string body) const {
  HttpRequest r;
  r.method = "POST";
  r.url = settings_.web_root + path;
  r.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = std::move(body);
  r.cancel = stop_.get();
  return r;
}

DeviceCode CopilotSignIn::start_device_flow() const {
  auto client = build_ai_http_client(settings_.http);
  HttpAnswer answer = fetch(*client,
                            form_request("/login/device/code",
                                         "client_id=" + percent_encode(settings_.client_id) + "&scope=" +
                                             percent_encode("read:user")),
                            ErrorCode::AI_003);
  // Checked before decoding, so a refusal carries the status and GitHub's own text instead of a
  // complaint about missing fields.
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003,
                         "Device flow start failed (" + status_text(answer.status) + "): " + answer.body);
  }
  DeviceCodeRaw raw = decode<DeviceCodeRaw>(answer);
  return DeviceCode{raw.device_code, raw.user_code, raw.verification_uri, raw.expires_in, raw.interval};
}

// The body stays the same for the whole loop; only the interval can change between rounds. The
// loop ends by returning the token or by throwing.
std::string CopilotSignIn::poll_for_token(const std::string& device_code, std::uint64_t interval_secs) const {
  auto client = build_ai_http_client(settings_.http);
  const auto start = std::chrono::steady_clock::now();
  const std::string body = "client_id=" + percent_encode(settings_.client_id) +
                           "&device_code=" + percent_encode(device_code) +
                           "&grant_type=" + percent_encode("urn:ietf:params:oauth:grant-type:device_code");
  std::uint64_t interval = interval_secs;
  for (;;) {
    // The limit is checked before the wait, not after it, so the last request can go out later
    // than the limit. With 600 s and an interval of 5, a check passed at 598 s still leads to a
    // request at about 603 s.
    if (std::chrono::steady_clock::now() - start > settings_.poll_limit) {
      throw make_app_error(ErrorCode::AI_003, "Device code expired before authorization completed");
    }
    if (interval > 0) {
      // The cap of 365 days keeps the addition to the clock's time point from overflowing when the
      // service or caller gives a huge interval.
      const auto wait = std::chrono::seconds(std::min<std::uint64_t>(interval, 365ull * 24 * 3600));
      if (stop_->wait_until(std::chrono::steady_clock::now() + wait)) {
        throw make_app_error(ErrorCode::AI_003, "Sign-in stopped");
      }
    }
    HttpAnswer answer = fetch(*client, form_request("/login/oauth/access_token", body), ErrorCode::AI_003);
    // The status is not examined here; the fields of the body alone decide what happens next.
    OAuthTokenRaw raw = decode<OAuthTokenRaw>(answer);
    if (raw.access_token) return *raw.access_token;
    if (!raw.error) throw make_app_error(ErrorCode::AI_003, "OAuth response missing both access_token and error");
    const std::string& error = *raw.error;
    // Not approved yet: go round again with the same interval.
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The new interval stays in force for the later rounds too. An answer without one leaves the
      // current value as it is.
      if (raw.interval) interval = *raw.interval;
      continue;
    }
    if (error == "expired_token") throw make_app_error(ErrorCode::AI_003, "Device code expired \u2014 please try again");
    // The one outcome with its own code, AI_002, so that a user's refusal can be told from expiry
    // and technical failures.
    if (error == "access_denied") throw make_app_error(ErrorCode::AI_002, "GitHub authorization was denied");
    throw make_app_error(ErrorCode::AI_003,
                         "OAuth error: " + error + " \u2014 " + raw.error_description.value_or(""));
  }
}

}  // namespace qv::ai
