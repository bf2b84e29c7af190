#pragma once
// Saved AI service configurations (ai_provider_configs): the record, the form and the view, the
// store operations, the key-shape check, the provider factory and the bounded connection test.
//
// Secrets at rest: the API key and every custom header value are stored as the credential
// cipher's text form. Views carry no key and show header values masked; a masked value sent
// back unchanged keeps the stored one.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/ai/ai_provider.hpp"
#include "providers/ai/copilot/copilot_provider.hpp"
#include "support/json.hpp"
#include "support/time.hpp"

namespace qv {
class AppDatabase;
class SecretCipher;
}  // namespace qv

namespace qv::assistant {

using HeaderMap = std::map<std::string, std::string>;

// What a view shows for every header value.
inline constexpr std::string_view kMaskedHeaderValue = "********";

struct AiProviderConfig {
  std::string id;
  ai::AiProviderType provider_type = ai::AiProviderType::OpenAi;
  std::string display_name;
  std::string api_key;  // stored form, or plain in a decrypted copy
  std::string base_url;
  std::string default_model;
  HeaderMap custom_headers;  // values in stored form, or plain in a decrypted copy
  std::vector<std::string> models;
  bool is_connected = false;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<std::string> api_key_fingerprint;  // views only
};

struct AiProviderConfigFormData {
  std::optional<std::string> id;
  ai::AiProviderType provider_type = ai::AiProviderType::OpenAi;
  std::optional<std::string> display_name;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> default_model;
  std::optional<HeaderMap> custom_headers;
  std::optional<std::vector<std::string>> models;
};
// Reads the IPC argument `data` strictly (unknown members skipped). Throws JsonReadError.
AiProviderConfigFormData read_form_data(const Json& value);

// Where the providers reach their services (the public roots; tests aim them at a fake).
struct AiEndpoints {
  std::string openai;
  std::string anthropic;
  std::string google;
  std::string openrouter;
  std::string deepseek;
  std::string ollama;
  ai::CopilotRoots copilot;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds test_deadline{15000};
  static AiEndpoints public_roots();
};

// ---- store (each takes the store lock for its own duration) ----
std::optional<AiProviderConfig> find_provider_config(AppDatabase& db, const std::string& id);
std::optional<AiProviderConfig> find_provider_config_by_type(AppDatabase& db, ai::AiProviderType type);
std::vector<AiProviderConfig> list_all_provider_configs(AppDatabase& db);
void insert_provider_config(AppDatabase& db, const AiProviderConfig& config);
void update_provider_config(AppDatabase& db, const AiProviderConfig& config);
// Writes the flag only when the row still has the config's stored key, base URL and headers.
bool set_provider_connected(AppDatabase& db, const AiProviderConfig& config, bool connected);
void delete_provider_config_row(AppDatabase& db, const std::string& id);

// ---- records ----
std::string decrypt_api_key(const SecretCipher* cipher, const std::string& stored);
// The key and the header values in plain form.
AiProviderConfig decrypt_provider_config(const SecretCipher* cipher, const AiProviderConfig& config);
AiProviderConfig provider_config_view(const SecretCipher* cipher, const AiProviderConfig& config);
Json provider_config_json(const AiProviderConfig& view);
Json provider_test_result_json(const ai::ProviderTestResult& result);

// ---- factory, key shape, test ----
std::optional<std::string> normalize_base_url(std::string_view text);
// AI_011 for a key that visibly belongs to another kind.
void check_api_key_shape(ai::AiProviderType type, std::string_view key);
// `config` holds the plain key, header values and base URL; `tool_calls` bounds every streamed reply.
std::shared_ptr<const ai::AiProvider> create_ai_provider(const AiProviderConfig& config, const AiEndpoints& endpoints,
                                                         ai::ToolCallBounds tool_calls = {},
                                                         std::chrono::milliseconds reply_timeout = ai::kDefaultReplyTimeout);
// The provider's test, for at most the endpoints' deadline; expiry is a failed result.
ai::ProviderTestResult run_provider_test(const std::shared_ptr<const ai::AiProvider>& provider,
                                         std::chrono::milliseconds deadline);

// ---- the services of the commands ----
struct ProviderConfigService {
  std::shared_ptr<AppDatabase> db;
  std::shared_ptr<const SecretCipher> cipher;  // null without a usable key
  AiEndpoints endpoints;

  std::vector<AiProviderConfig> list_provider_configs() const;  // views
  struct SaveResult {
    AiProviderConfig view;
    std::optional<ai::ProviderTestResult> test_result;
  };
  SaveResult upsert_provider_config(const AiProviderConfigFormData& form) const;
  void delete_provider_config(const std::string& id) const;
  ai::ProviderTestResult test_provider_connection(const AiProviderConfigFormData& form) const;
  std::vector<std::string> list_provider_models(ai::AiProviderType type,
                                                const std::optional<std::string>& config_id) const;
  // The configuration a chat uses: by id when given, else by kind; AI_001 when none.
  AiProviderConfig config_for_chat(ai::AiProviderType type, const std::optional<std::string>& config_id) const;
};

}  // namespace qv::assistant
