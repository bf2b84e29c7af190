#pragma once
// GitHub Copilot chat: the GitHub OAuth token from the device sign-in is exchanged for a short
// session token, cached while more than five minutes of it remain; chat itself speaks the
// chat-completions protocol. Every request to GitHub and Copilot names this program.
//
// Thread-safety: calls may run at once. They share the session cache; one exchange runs at a
// time, outside the cache's lock, and calls that find no valid token wait for it (or for their
// own cancel) and use its token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/ai/ai_http.hpp"
#include "providers/ai/ai_provider.hpp"
#include "runtime/cancel_signal.hpp"

namespace qv::ai {

inline constexpr const char* kGithubApiRoot = "https://api.github.com";
inline constexpr const char* kGithubWebRoot = "https://github.com";
inline constexpr const char* kCopilotRoot = "https://api.githubcopilot.com";

// User-Agent, Editor-Version, Editor-Plugin-Version, in that order: this program's names, each
// with its version.
HeaderList copilot_identification_headers();

struct CopilotRoots {
  std::string github_api = kGithubApiRoot;  // the token exchange
  std::string copilot = kCopilotRoot;       // chat and models, without a path
  std::string github_web = kGithubWebRoot;  // named in the subscription message
};

class CopilotProvider final : public AiProvider {
 public:
  // `unix_now` gives the current Unix time in seconds (the system clock when empty).
  CopilotProvider(std::string oauth_token, AiHttpSettings settings = {}, CopilotRoots roots = {},
                  std::function<std::int64_t()> unix_now = {});

  ChatResponse chat(std::vector<ChatMessage> messages, const std::string& model,
                    std::optional<std::uint32_t> max_tokens) const override;
  void chat_stream(std::vector<ChatMessage> messages, const std::string& model,
                   std::optional<std::uint32_t> max_tokens, ChatEventSink on_event,
                   const CancelSignal* cancel) const override;
  ProviderTestResult test_connection() const override;
  std::vector<std::string> list_models() const override;
  AiProviderType provider_type() const override { return AiProviderType::GithubCopilot; }
  bool supports_tools() const override { return true; }
  bool works_without_api_key() const override { return false; }
  void chat_stream_with_tools(std::vector<ChatMessage> messages, const std::string& model,
                              std::optional<std::uint32_t> max_tokens, std::vector<ToolDefinition> tools,
                              ChatEventSink on_event, const CancelSignal* cancel) const override;

  // A valid session token, exchanged when none is cached with more than 300 s left. AI_012 when
  // GitHub rejects the OAuth token, AI_013 without a subscription, AI_003 otherwise; AI_005
  // "Cancelled" when `cancel` fires first.
  std::string session_token(const CancelSignal* cancel) const;
  std::string session_token() const { return session_token(nullptr); }

 private:
  struct Cached {
    std::string token;
    std::chrono::steady_clock::time_point expires_at;
  };
  // Any 401 from Copilot: the next call exchanges again.
  void forget_session() const;
  // The token exchange itself, without the cache.
  Cached exchange_session(const CancelSignal* cancel) const;
  HeaderList service_headers(const std::string& token, bool json_body) const;
  void stream(std::string body, const ChatEventSink& on_event, const CancelSignal* cancel) const;

  std::string oauth_token_;
  std::string token_url_;
  std::shared_ptr<const AiHttpClient> session_client_;
  std::string api_base_;
  std::shared_ptr<const AiHttpClient> chat_client_;
  std::string github_web_;
  std::function<std::int64_t()> unix_now_;
  mutable std::mutex cache_mutex_;
  mutable std::optional<Cached> cache_;
  // Fired when the exchange under way ends; empty while none runs.
  mutable std::shared_ptr<CancelSignal> exchanging_;
};

}  // namespace qv::ai
