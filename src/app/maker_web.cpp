#include "app/maker_web.hpp"

#include <stdexcept>

#include "providers/delivery/tool_manifest.hpp"

namespace qv {

FeedbackHttpSettings maker_feedback_settings(const SetupOptions& options) {
  FeedbackHttpSettings s;
  s.base_url = options.maker_base_url.value_or(QV_MAKER_BASE_URL);
  s.ca_file = options.maker_ca_file;
  if (options.maker_timeout_ms) s.total_timeout_ms = *options.maker_timeout_ms;
  return s;
}

PromoSettings maker_promo_settings(const SetupOptions& options) {
  PromoSettings s;
  s.base_url = options.maker_base_url.value_or(QV_MAKER_BASE_URL);
  s.web_domain = options.maker_web_domain.value_or(QV_MAKER_WEB_DOMAIN);
  s.ca_file = options.maker_ca_file;
  if (options.maker_timeout_ms) s.total_timeout_ms = *options.maker_timeout_ms;
  return s;
}

ai::DeviceFlowSettings copilot_sign_in_settings(const SetupOptions& options) {
  ai::DeviceFlowSettings s;
  s.web_root = options.github_web_url.value_or(QV_GITHUB_WEB_URL);
  s.client_id = QV_GITHUB_OAUTH_CLIENT_ID;
  s.http.ca_file = options.github_ca_file;
  return s;
}

DriverManager driver_manager(const SetupOptions& options, const std::filesystem::path& data_dir) {
  DriverManager m;
  m.base_dir = data_dir;
  m.endpoint = options.drivers_url.value_or(QV_DRIVERS_BASE_URL);
  const std::string hex = options.drivers_key_hex.value_or(QV_DRIVERS_MANIFEST_KEY);
  auto key = delivery::key_from_hex(hex);
  if (!key) throw std::runtime_error("the driver manifest key is not 64 hexadecimal digits");
  m.key = *key;
  return m;
}

ToolDownloadSettings tool_download_settings(const SetupOptions& options) {
  ToolDownloadSettings s;
  s.base_url = options.cli_tools_url.value_or(QV_CLI_TOOLS_BASE_URL);
  auto key = delivery::key_from_hex(options.cli_tools_key_hex.value_or(QV_CLI_TOOLS_MANIFEST_KEY));
  if (!key) throw std::runtime_error("the CLI-tools manifest key is not 64 hexadecimal digits");
  s.key = *key;
  s.mongodb_host = options.mongodb_tools_url.value_or(QV_MONGODB_TOOLS_HOST);
  s.mongodb_sha256 = options.mongodb_tools_sha256.value_or(QV_MONGODB_TOOLS_SHA256);
  return s;
}

assistant::AiEndpoints ai_endpoints(const SetupOptions& options) {
  assistant::AiEndpoints e = assistant::AiEndpoints::public_roots();
  if (options.ai_base_url) {
    const std::string& u = *options.ai_base_url;
    e.openai = u + "/v1";
    e.anthropic = u;
    e.google = u + "/v1beta";
    e.openrouter = u + "/api/v1";
    e.deepseek = u + "/v1";
    e.ollama = u;
    e.copilot.github_api = u;
    e.copilot.copilot = u;
  }
  e.ca_file = options.ai_ca_file;
  return e;
}

}  // namespace qv
