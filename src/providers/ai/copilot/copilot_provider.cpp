#include "providers/ai/copilot/copilot_provider.hpp"

#include <algorithm>

#include "providers/ai/openai_provider.hpp"
#include "support/strict_json.hpp"

namespace qv::ai {

namespace {

constexpr auto kRenewBefore = std::chrono::seconds(300);

struct SessionTokenRaw {
  std::string token;
  std::int64_t expires_at = 0;
};

std::int64_t system_unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, s.count());
}

}  // namespace
}  // namespace qv::ai

namespace qv::strict {
template <>
struct RecordSpec<ai::SessionTokenRaw> {
  static constexpr std::string_view name = "SessionTokenRaw";
  static const auto& fields() {
    static const std::array kFields{required_field<&ai::SessionTokenRaw::token>("token"),
                                    required_field<&ai::SessionTokenRaw::expires_at>("expires_at")};
    return kFields;
  }
};
}  // namespace qv::strict

namespace qv::ai {

HeaderList copilot_identification_headers() {
  return {{"User-Agent", std::string("QuorvantaAIClient/") + QV_VERSION},
          {"Editor-Version", std::string("Quorvanta/") + QV_VERSION},
          {"Editor-Plugin-Version", std::string("quorvanta-ai/") + QV_VERSION}};
}

CopilotProvider::CopilotProvider(std::string oauth_token, AiHttpSettings settings, CopilotRoots roots,
                                 std::function<std::int64_t()> unix_now)
    : oauth_token_(std::move(oauth_token)),
      token_url_(roots.github_api + "/copilot_internal/v2/token"),
      session_client_(build_ai_http_client(settings)),
      api_base_(std::move(roots.copilot)),
      chat_client_(build_ai_http_client(std::move(settings))),
      github_web_(std::move(roots.github_web)),
      unix_now_(unix_now ? std::move(unix_now) : system_unix_now) {}

void CopilotProvider::forget_session() const {
  std::lock_guard lock(cache_mutex_);
  cache_.reset();
}

std::string CopilotProvider::session_token(const CancelSignal* cancel) const {
  const auto cancelled = [] { return make_app_error(ErrorCode::AI_005, "Cancelled"); };
  for (;;) {
    std::shared_ptr<CancelSignal> running;
    std::shared_ptr<CancelSignal> mine;
    {
      std::lock_guard lock(cache_mutex_);
      if (cache_ && cache_->expires_at > std::chrono::steady_clock::now() + kRenewBefore) return cache_->token;
      if (exchanging_) {
        running = exchanging_;
      } else {
        exchanging_ = mine = make_cancel_signal();
      }
    }
    if (running) {
      // Another call exchanges: its end (with or without a token) or this call's cancel.
      CancelSignal woken;
      {
        auto ended = running->subscribe([&woken] { woken.fire(); });
        CancelSignal::Subscription stop;
        if (cancel != nullptr) stop = cancel->subscribe([&woken] { woken.fire(); });
        woken.wait();
      }
      if (cancel != nullptr && cancel->fired()) throw cancelled();
      continue;
    }
    std::optional<Cached> fresh;
    struct Finish {
      const CopilotProvider& self;
      const std::shared_ptr<CancelSignal>& mine;
      std::optional<Cached>& fresh;
      ~Finish() {
        {
          std::lock_guard lock(self.cache_mutex_);
          if (fresh) self.cache_ = *fresh;
          self.exchanging_.reset();
        }
        mine->fire();
      }
    } finish{*this, mine, fresh};
    try {
      fresh = exchange_session(cancel);
    } catch (const AppError&) {
      if (cancel != nullptr && cancel->fired()) throw cancelled();
      throw;
    }
    return fresh->token;
  }
}

CopilotProvider::Cached CopilotProvider::exchange_session(const CancelSignal* cancel) const {
  HttpRequest request;
  request.url = token_url_;
  request.headers = {{"Authorization", "token " + oauth_token_}, {"Accept", "application/json"}};
  for (auto& h : copilot_identification_headers()) request.headers.push_back(std::move(h));
  request.probe = true;
  request.cancel = cancel;
  HttpAnswer answer = fetch(*session_client_, request, ErrorCode::AI_003);
  if (answer.status == 401) {
    throw make_app_error(ErrorCode::AI_012, "GitHub OAuth token rejected \u2014 please sign in again");
  }
  if (answer.status == 403) {
    throw make_app_error(ErrorCode::AI_013,
                         "GitHub Copilot subscription required \u2014 sign up at " + github_web_ + "/features/copilot");
  }
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "Copilot session-token exchange failed (" + status_text(answer.status) +
                                                "): " + answer.body);
  }
  if (answer.body_failure) throw_send_error(*answer.body_failure, ErrorCode::AI_003);
  SessionTokenRaw raw;
  try {
    raw = strict::read_text<SessionTokenRaw>(answer.body);
  } catch (const std::exception& e) {
    throw make_app_error(ErrorCode::AI_003, std::string("error decoding response body: ") + e.what());
  }
  const std::int64_t left = std::max<std::int64_t>(0, raw.expires_at - std::max<std::int64_t>(0, unix_now_()));
  return Cached{raw.token, std::chrono::steady_clock::now() + std::chrono::seconds(left)};
}

HeaderList CopilotProvider::service_headers(const std::string& token, bool json_body) const {
  HeaderList h{{"Authorization", "Bearer " + token}};
  if (json_body) h.emplace_back("Content-Type", "application/json");
  for (auto& id : copilot_identification_headers()) h.push_back(std::move(id));
  return h;
}

ChatResponse CopilotProvider::chat(std::vector<ChatMessage> messages, const std::string& model,
                                   std::optional<std::uint32_t> max_tokens) const {
  std::string body = openai_body(model, to_plain_messages(messages), false, max_tokens, {});
  const std::string token = session_token();
  HttpRequest request;
  request.method = "POST";
  request.url = api_base_ + "/chat/completions";
  request.headers = service_headers(token, true);
  request.body = std::move(body);
  HttpAnswer answer = fetch(*chat_client_, request, ErrorCode::AI_003);
  if (answer.status == 401) forget_session();
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "Request failed (" + status_text(answer.status) + "): " + answer.body);
  }
  return openai_chat_answer(json_body_or_throw(answer), model);
}

void CopilotProvider::stream(std::string body, const ChatEventSink& on_event, const CancelSignal* cancel) const {
  const std::string token = session_token(cancel);
  stream_openai_sse(*chat_client_, api_base_ + "/chat/completions", "Bearer " + token,
                    copilot_identification_headers(), std::move(body), on_event, cancel, [this](long status) {
                      if (status == 401) forget_session();
                    });
}

void CopilotProvider::chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                                  std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                                  const CancelSignal* cancel) const {
  stream(openai_body(model, to_plain_messages(messages), true, max_tokens, {}), on_event, cancel);
}

void CopilotProvider::chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                                             std::optional<std::uint32_t> max_tokens,
                                             std::vector<ToolDefinition> tools, ChatEventSink on_event,
                                             const CancelSignal* cancel) const {
  stream(openai_body(model, to_openai_messages(messages), true, max_tokens, tools), on_event, cancel);
}

std::vector<std::string> CopilotProvider::list_models() const {
  const std::string token = session_token();
  HttpRequest request;
  request.url = api_base_ + "/models";
  request.headers = service_headers(token, false);
  request.probe = true;
  HttpAnswer answer = fetch(*chat_client_, request, ErrorCode::AI_003);
  if (answer.status == 401) forget_session();
  if (!is_success(answer.status)) {
    throw make_app_error(ErrorCode::AI_003, "List models failed (" + status_text(answer.status) + "): " + answer.body);
  }
  const Json value = json_body_or_throw(answer);
  std::vector<std::string> ids;
  if (!value.is_object()) return ids;
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return ids;
  for (const Json& item : *data) {
    if (!item.is_object()) continue;
    auto picker = item.find("model_picker_enabled");
    auto id = item.find("id");
    if (picker != item.end() && picker->is_boolean() && picker->get<bool>() && id != item.end() && id->is_string()) {
      ids.push_back(id->get<std::string>());
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

ProviderTestResult CopilotProvider::test_connection() const {
  const auto start = std::chrono::steady_clock::now();
  std::string token;
  try {
    token = session_token();
  } catch (const AppError& e) {
    return failed_connection_test(start, e.message());
  }
  HttpRequest request;
  request.url = api_base_ + "/models";
  request.headers = service_headers(token, false);
  request.probe = true;
  ProviderTestResult result = finish_connection_test(*chat_client_, request, start);
  if (result.error && result.error->rfind("HTTP 401 ", 0) == 0) forget_session();
  return result;
}

}  // namespace qv::ai
