#include "services/assistant/provider_configs.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "providers/ai/anthropic_provider.hpp"
#include "providers/ai/gemini_provider.hpp"
#include "providers/ai/ollama_provider.hpp"
#include "providers/ai/openai_provider.hpp"
#include "repositories/store/app_database.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/worker_pool.hpp"
#include "services/assistant/conversations.hpp"
#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/sqlite/sqlite.hpp"
#include "services/assistant/provider_type_json.hpp"
#include "support/strict_json.hpp"
#include "support/text/unicode.hpp"
#include "domain/connections/host_key_prompt.hpp"

namespace qv::strict {
template <>
struct RecordSpec<assistant::AiProviderConfigFormData> {
  using F = assistant::AiProviderConfigFormData;
  static constexpr std::string_view name = "AiProviderConfigFormData";
  static const auto& fields() {
    static const std::array kFields{
        optional_field<&F::id>("id"),
        required_field<&F::provider_type>("provider_type"),
        optional_field<&F::display_name>("display_name"),
        optional_field<&F::api_key>("api_key"),
        optional_field<&F::base_url>("base_url"),
        optional_field<&F::default_model>("default_model"),
        Field<F>{"custom_headers", Presence::Optional,
                 [](F& f, Cursor& c) {
                   Json v = c.read_any();
                   if (!v.is_object()) throw_invalid_type(v, "a map");
                   assistant::HeaderMap map;
                   for (auto it = v.begin(); it != v.end(); ++it) {
                     if (!it.value().is_string()) throw_invalid_type(it.value(), "a string");
                     map[it.key()] = it.value().get<std::string>();
                   }
                   f.custom_headers = std::move(map);
                 }},
        optional_field<&F::models>("models")};
    return kFields;
  }
};
}  // namespace qv::strict

namespace qv::assistant {

namespace {

using ai::AiProviderType;

struct KeyShape {
  std::string_view prefix;
  std::string_view description;
  std::optional<AiProviderType> kind;
  std::string_view label;
};

constexpr std::array<KeyShape, 8> kKeyShapes{{
    {"github_pat_", "a GitHub personal access token", std::nullopt, ""},
    {"sk-proj-", "an OpenAI key", AiProviderType::OpenAi, "OpenAI"},
    {"sk-ant-", "an Anthropic key", AiProviderType::Anthropic, "Anthropic"},
    {"sk-or-", "an OpenRouter key", AiProviderType::OpenRouter, "OpenRouter"},
    {"AIza", "a Google AI key", AiProviderType::GoogleAi, "Google AI"},
    {"ghp_", "a GitHub personal access token", std::nullopt, ""},
    {"gho_", "a GitHub Copilot key", AiProviderType::GithubCopilot, "GitHub Copilot"},
    {"ghu_", "a GitHub Copilot key", AiProviderType::GithubCopilot, "GitHub Copilot"},
}};

constexpr const char* kConfigColumns =
    "SELECT id, provider_type, display_name, api_key, base_url, default_model, custom_headers, models, "
    "is_connected, created_at, updated_at FROM ai_provider_configs";

HeaderMap headers_from_text(std::string_view text) {
  HeaderMap map;
  try {
    Json v = parse_json_bounded(text);
    if (!v.is_object()) return {};
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!it.value().is_string()) return {};
      map[it.key()] = it.value().get<std::string>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return map;
}

std::vector<std::string> models_from_text(std::string_view text) {
  std::vector<std::string> out;
  try {
    Json v = parse_json_bounded(text);
    if (!v.is_array()) return {};
    for (const Json& m : v) {
      if (!m.is_string()) return {};
      out.push_back(m.get<std::string>());
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

std::string headers_text(const HeaderMap& map) {
  Json v = Json::object();
  for (const auto& [k, val] : map) v[k] = val;
  return strict::dump_compact(v);
}

std::string models_text(const std::vector<std::string>& models) {
  Json v = Json::array();
  for (const auto& m : models) v.push_back(m);
  return strict::dump_compact(v);
}

AiProviderConfig map_provider_config_row(const Statement& st) {
  AiProviderConfig c;
  c.id = text_column(st, 0);
  c.provider_type = stored_provider_type(text_column(st, 1));
  c.display_name = text_column(st, 2);
  c.api_key = text_column(st, 3);
  c.base_url = text_column(st, 4);
  c.default_model = text_column(st, 5);
  c.custom_headers = headers_from_text(text_column(st, 6));
  c.models = models_from_text(text_column(st, 7));
  c.is_connected = st.column_int(8) != 0;
  c.created_at = time_column(st, 9);
  c.updated_at = time_column(st, 10);
  return c;
}

std::optional<AiProviderConfig> first_row(AppDatabase& db, const std::string& where, const std::string& value) {
  return db.with_connection([&](SqliteConnection& c) -> std::optional<AiProviderConfig> {
    Statement st = c.cached(std::string(kConfigColumns) + where);
    st.bind(1, value);
    if (!st.step()) return std::nullopt;
    return map_provider_config_row(st);
  });
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_white_space(*text)) : std::string();
}

// The stored form of a secret: empty stays empty; without a cipher a secret cannot be kept.
std::string seal(const SecretCipher* cipher, const std::string& plain) {
  if (plain.empty()) return {};
  if (cipher == nullptr) throw app_error_from_code(ErrorCode::ENC_003);
  return cipher->encrypt(plain);
}

std::string open(const SecretCipher* cipher, const std::string& stored) {
  if (cipher == nullptr || stored.empty()) return stored;
  return cipher->decrypt(stored);
}

HeaderMap open_headers(const SecretCipher* cipher, const HeaderMap& stored) {
  HeaderMap out;
  for (const auto& [k, v] : stored) out[k] = open(cipher, v);
  return out;
}

// Where the user information of a URL lies ("user:password" before the host's "@"), or none.
std::optional<std::pair<std::size_t, std::size_t>> userinfo_span(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  return std::make_pair(start, at);
}

// A base URL with user information is a secret: stored in cipher text whole.
std::string seal_base_url(const SecretCipher* cipher, const std::string& plain) {
  return userinfo_span(plain) ? seal(cipher, plain) : plain;
}

std::string open_base_url(const SecretCipher* cipher, const std::string& stored) {
  return classify_stored_text(stored) == StoredTextKind::EncryptedV2 ? open(cipher, stored) : stored;
}

// What a view shows of a base URL: its user information masked.
std::string masked_base_url(std::string url) {
  if (const auto span = userinfo_span(url)) url.replace(span->first, span->second - span->first, kMaskedHeaderValue);
  return url;
}

// A form's base URL in plain: the saved URL when the form sent back its masked view unchanged.
std::string unmask_base_url(const std::string& form, const std::string* saved_plain) {
  if (saved_plain != nullptr && userinfo_span(*saved_plain) && form == masked_base_url(*saved_plain)) {
    return *saved_plain;
  }
  return form;
}

// The form's headers in stored form: a masked value keeps the stored value of that name.
HeaderMap seal_headers(const SecretCipher* cipher, const HeaderMap& form, const HeaderMap* existing_stored) {
  HeaderMap out;
  for (const auto& [name, value] : form) {
    if (value == kMaskedHeaderValue && existing_stored != nullptr) {
      auto it = existing_stored->find(name);
      if (it != existing_stored->end()) {
        out[name] = it->second;
        continue;
      }
    }
    out[name] = seal(cipher, value);
  }
  return out;
}

// Plain header values of a form: masked values take the saved plain ones.
HeaderMap unmask_headers(const HeaderMap& form, const HeaderMap* saved_plain) {
  HeaderMap out = form;
  if (saved_plain == nullptr) return out;
  for (auto& [name, value] : out) {
    if (value != kMaskedHeaderValue) continue;
    auto it = saved_plain->find(name);
    if (it != saved_plain->end()) value = it->second;
  }
  return out;
}

void write_config(SqliteConnection& c, const AiProviderConfig& v, bool insert) {
  // Both statements take the same ten values; the insert adds created_at as ?11.
  Statement st = c.cached(insert ? "INSERT INTO ai_provider_configs (id, provider_type, display_name, api_key, base_url, "
                                   "default_model, custom_headers, models, is_connected, updated_at, created_at) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"
                                 : "UPDATE ai_provider_configs SET provider_type = ?2, display_name = ?3, api_key = ?4, "
                                   "base_url = ?5, default_model = ?6, custom_headers = ?7, models = ?8, "
                                   "is_connected = ?9, updated_at = ?10 WHERE id = ?1");
  st.bind(1, v.id)
      .bind(2, ai::provider_type_text(v.provider_type))
      .bind(3, v.display_name)
      .bind(4, v.api_key)
      .bind(5, v.base_url)
      .bind(6, v.default_model)
      .bind(7, headers_text(v.custom_headers))
      .bind(8, models_text(v.models))
      .bind(9, v.is_connected)
      .bind(10, format_store_time(v.updated_at));
  if (insert) st.bind(11, format_store_time(v.created_at));
  st.run();
}

ai::AiHttpSettings http_settings(const AiEndpoints& e, std::chrono::milliseconds probe, ai::ToolCallBounds tool_calls,
                                 std::chrono::milliseconds reply_timeout) {
  ai::AiHttpSettings s;
  s.reply_timeout = reply_timeout;
  s.tool_calls = tool_calls;
  s.connect_timeout = std::chrono::milliseconds(10000);
  s.read_timeout = std::chrono::milliseconds(120000);
  s.probe_timeout = probe;
  s.ca_file = e.ca_file;
  return s;
}

ai::ProviderTestResult timed_out(std::chrono::milliseconds deadline) {
  ai::ProviderTestResult r;
  r.success = false;
  r.response_time_ms = 0;
  r.error = "No response within " + std::to_string(deadline.count() / 1000) + " seconds";
  return r;
}

}  // namespace

AiEndpoints AiEndpoints::public_roots() {
  AiEndpoints e;
  e.openai = ai::kOpenAiRoot;
  e.anthropic = ai::kAnthropicRoot;
  e.google = ai::kGeminiRoot;
  e.openrouter = ai::kOpenRouterRoot;
  e.deepseek = ai::kDeepSeekRoot;
  e.ollama = ai::kOllamaDefaultUrl;
  return e;
}

AiProviderConfigFormData read_form_data(const Json& value) { return strict::read_value<AiProviderConfigFormData>(value); }

// ---- store ----

std::optional<AiProviderConfig> find_provider_config(AppDatabase& db, const std::string& id) {
  return first_row(db, " WHERE id = ?1", id);
}

std::optional<AiProviderConfig> find_provider_config_by_type(AppDatabase& db, AiProviderType type) {
  // The oldest first, so that a second row of one kind never shadows the first.
  return first_row(db, " WHERE provider_type = ?1 ORDER BY created_at ASC, id ASC LIMIT 1",
                   std::string(ai::provider_type_text(type)));
}

std::vector<AiProviderConfig> list_all_provider_configs(AppDatabase& db) {
  return db.with_connection([&](SqliteConnection& c) {
    Statement st = c.cached(std::string(kConfigColumns) + " ORDER BY created_at ASC");
    std::vector<AiProviderConfig> out;
    while (st.step()) out.push_back(map_provider_config_row(st));
    return out;
  });
}

void insert_provider_config(AppDatabase& db, const AiProviderConfig& config) {
  db.transaction([&](SqliteConnection& c) { write_config(c, config, true); });
}

void update_provider_config(AppDatabase& db, const AiProviderConfig& config) {
  db.transaction([&](SqliteConnection& c) { write_config(c, config, false); });
}

bool set_provider_connected(AppDatabase& db, const AiProviderConfig& config, bool connected) {
  return db.transaction([&](SqliteConnection& c) {
    Statement st = c.cached(std::string(kConfigColumns) + " WHERE id = ?1");
    st.bind(1, config.id);
    if (!st.step()) return false;
    AiProviderConfig row = map_provider_config_row(st);
    st.reset();
    if (row.api_key != config.api_key || row.base_url != config.base_url ||
        row.custom_headers != config.custom_headers) {
      return false;
    }
    c.cached("UPDATE ai_provider_configs SET is_connected = ?2, updated_at = ?3 WHERE id = ?1")
        .bind(1, config.id)
        .bind(2, connected)
        .bind(3, format_store_time(utc_now()))
        .run();
    return true;
  });
}

void delete_provider_config_row(AppDatabase& db, const std::string& id) {
  db.transaction([&](SqliteConnection& c) { c.cached("DELETE FROM ai_provider_configs WHERE id = ?1").bind(1, id).run(); });
}

// ---- records ----

std::string decrypt_api_key(const SecretCipher* cipher, const std::string& stored) { return open(cipher, stored); }

AiProviderConfig decrypt_provider_config(const SecretCipher* cipher, const AiProviderConfig& config) {
  AiProviderConfig out = config;
  out.api_key = open(cipher, config.api_key);
  out.base_url = open_base_url(cipher, config.base_url);
  out.custom_headers = open_headers(cipher, config.custom_headers);
  return out;
}

AiProviderConfig provider_config_view(const SecretCipher* cipher, const AiProviderConfig& config) {
  AiProviderConfig v = config;
  v.api_key.clear();
  for (auto& [name, value] : v.custom_headers) value = std::string(kMaskedHeaderValue);
  try {
    v.base_url = masked_base_url(open_base_url(cipher, config.base_url));
  } catch (const std::exception&) {
    v.base_url = std::string(kMaskedHeaderValue);
  }
  try {
    const std::string plain = open(cipher, config.api_key);
    const std::string_view last = utf8_last_chars(plain, 4);
    if (last.size() < plain.size()) v.api_key_fingerprint = std::string(last);
  } catch (const std::exception&) {
  }
  return v;
}

Json provider_config_json(const AiProviderConfig& v) {
  Json out = Json::object();
  out["id"] = v.id;
  out["provider_type"] = ai::provider_type_text(v.provider_type);
  out["display_name"] = v.display_name;
  out["api_key"] = v.api_key;
  out["base_url"] = v.base_url;
  out["default_model"] = v.default_model;
  Json headers = Json::object();
  for (const auto& [k, val] : v.custom_headers) headers[k] = val;
  out["custom_headers"] = std::move(headers);
  Json models = Json::array();
  for (const auto& m : v.models) models.push_back(m);
  out["models"] = std::move(models);
  out["is_connected"] = v.is_connected;
  out["created_at"] = format_rfc3339(v.created_at);
  out["updated_at"] = format_rfc3339(v.updated_at);
  if (v.api_key_fingerprint) out["api_key_fingerprint"] = *v.api_key_fingerprint;
  return out;
}

Json provider_test_result_json(const ai::ProviderTestResult& r) {
  Json out = Json::object();
  out["success"] = r.success;
  out["response_time_ms"] = r.response_time_ms;
  out["error"] = r.error ? Json(*r.error) : Json(nullptr);
  return out;
}

// ---- factory, key shape, test ----

std::optional<std::string> normalize_base_url(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void check_api_key_shape(AiProviderType type, std::string_view key) {
  if (type == AiProviderType::Custom || type == AiProviderType::Ollama) return;
  for (const KeyShape& row : kKeyShapes) {
    if (key.substr(0, row.prefix.size()) != row.prefix || key.size() < row.prefix.size()) continue;
    if (row.kind == type) return;
    std::string message = "This is " + std::string(row.description) + " (starts with " + std::string(row.prefix) + ").";
    message += row.kind ? " Paste it under " + std::string(row.label) + " instead." : " No AI provider accepts it.";
    throw make_app_error(ErrorCode::AI_011, std::move(message));
  }
}

std::shared_ptr<const ai::AiProvider> create_ai_provider(const AiProviderConfig& config, const AiEndpoints& e,
                                                         ai::ToolCallBounds tool_calls,
                                                         std::chrono::milliseconds reply_timeout) {
  const std::optional<std::string> base = normalize_base_url(config.base_url);
  const ai::AiHttpSettings settings = http_settings(e, std::chrono::milliseconds(120000), tool_calls, reply_timeout);
  switch (config.provider_type) {
    case AiProviderType::OpenAi:
      return ai::create_openai_provider(config.api_key, base, settings, e.openai);
    case AiProviderType::Anthropic:
      return ai::create_anthropic_provider(config.api_key, base, settings, e.anthropic);
    case AiProviderType::GoogleAi:
      return std::make_shared<ai::GoogleAiProvider>(config.api_key, ai::build_ai_http_client(settings), e.google);
    case AiProviderType::OpenRouter:
      return ai::create_openrouter_provider(config.api_key, settings, e.openrouter);
    case AiProviderType::DeepSeek:
      return ai::create_deepseek_provider(config.api_key, settings, e.deepseek);
    case AiProviderType::GithubCopilot:
      return std::make_shared<ai::CopilotProvider>(config.api_key, settings, e.copilot);
    case AiProviderType::Ollama:
      return ai::create_ollama_provider(base, http_settings(e, std::chrono::milliseconds(15000), tool_calls, reply_timeout), e.ollama);
    case AiProviderType::Custom:
      break;
  }
  ai::HeaderList headers(config.custom_headers.begin(), config.custom_headers.end());
  return ai::create_custom_provider(config.api_key, base, std::move(headers), settings, e.openai);
}

ai::ProviderTestResult run_provider_test(const std::shared_ptr<const ai::AiProvider>& provider,
                                         std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto [sender, receiver] = OneShot<ai::ProviderTestResult>::make();
  // The test runs on its own thread so that an expired one can be left behind.
  auto shared_sender = std::make_shared<OneShot<ai::ProviderTestResult>::Sender>(std::move(sender));
  const bool posted = blocking_pool().post([provider, shared_sender] {
    try {
      shared_sender->send(provider->test_connection());
    } catch (...) {
      shared_sender->fail(std::current_exception());
    }
  });
  if (!posted) return timed_out(deadline);
  bool expired = false;
  std::optional<ai::ProviderTestResult> result = receiver.wait_until(until, expired);
  if (expired || !result) return timed_out(deadline);
  return *result;
}

// ---- the services ----

std::vector<AiProviderConfig> ProviderConfigService::list_provider_configs() const {
  std::vector<AiProviderConfig> rows = list_all_provider_configs(*db);
  std::vector<AiProviderConfig> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(provider_config_view(cipher.get(), r));
  return out;
}

ProviderConfigService::SaveResult ProviderConfigService::upsert_provider_config(
    const AiProviderConfigFormData& form) const {
  const UtcTime now = utc_now();
  const std::string key = trimmed(form.api_key);
  check_api_key_shape(form.provider_type, key);
  const std::string stored = seal(cipher.get(), key);

  std::optional<AiProviderConfig> existing;
  if (form.id) existing = find_provider_config(*db, *form.id);
  if (!existing && form.provider_type != AiProviderType::Custom) {
    existing = find_provider_config_by_type(*db, form.provider_type);
  }

  AiProviderConfig saved;
  if (existing) {
    const AiProviderConfig existing_plain = decrypt_provider_config(cipher.get(), *existing);
    saved = *existing;
    saved.updated_at = now;
    saved.provider_type = form.provider_type;
    if (!key.empty()) saved.api_key = stored;
    if (form.display_name) saved.display_name = *form.display_name;
    std::string plain_base = existing_plain.base_url;
    if (form.base_url) {
      plain_base = unmask_base_url(*form.base_url, &existing_plain.base_url);
      // Re-sealed when it changed, or when an older row kept it in clear.
      if (plain_base != existing_plain.base_url || plain_base == existing->base_url) {
        saved.base_url = seal_base_url(cipher.get(), plain_base);
      }
    }
    if (form.default_model) saved.default_model = *form.default_model;
    if (form.custom_headers) saved.custom_headers = seal_headers(cipher.get(), *form.custom_headers, &existing->custom_headers);
    if (form.models) saved.models = *form.models;
    const bool key_changed = !key.empty() && key != existing_plain.api_key;
    const HeaderMap merged_plain = open_headers(cipher.get(), saved.custom_headers);
    saved.is_connected = existing->is_connected && !key_changed && plain_base == existing_plain.base_url &&
                         merged_plain == existing_plain.custom_headers;
    update_provider_config(*db, saved);
  } else {
    saved.id = new_uuid_v4();
    saved.provider_type = form.provider_type;
    saved.display_name = form.display_name.value_or("");
    saved.api_key = stored;
    saved.base_url = seal_base_url(cipher.get(), form.base_url.value_or(""));
    saved.default_model = form.default_model.value_or("");
    if (form.custom_headers) saved.custom_headers = seal_headers(cipher.get(), *form.custom_headers, nullptr);
    saved.models = form.models.value_or(std::vector<std::string>{});
    saved.is_connected = false;
    saved.created_at = now;
    saved.updated_at = now;
    insert_provider_config(*db, saved);
  }

  const AiProviderConfig plain = decrypt_provider_config(cipher.get(), saved);
  auto provider = create_ai_provider(plain, endpoints);
  if (plain.api_key.empty() && !provider->works_without_api_key()) {
    return {provider_config_view(cipher.get(), saved), std::nullopt};
  }
  ai::ProviderTestResult result;
  try {
    result = run_provider_test(provider, endpoints.test_deadline);
  } catch (const AppError& e) {
    result = ai::ProviderTestResult{false, 0, e.message()};
  }
  if (set_provider_connected(*db, saved, result.success)) saved.is_connected = result.success;
  return {provider_config_view(cipher.get(), saved), result};
}

void ProviderConfigService::delete_provider_config(const std::string& id) const { delete_provider_config_row(*db, id); }

ai::ProviderTestResult ProviderConfigService::test_provider_connection(const AiProviderConfigFormData& form) const {
  std::string key = trimmed(form.api_key);
  std::optional<AiProviderConfig> saved;
  if (form.id) {
    saved = find_provider_config(*db, *form.id);
  } else if (form.provider_type != AiProviderType::Custom) {
    saved = find_provider_config_by_type(*db, form.provider_type);
  }
  std::optional<AiProviderConfig> saved_plain;
  if (saved) saved_plain = decrypt_provider_config(cipher.get(), *saved);
  const std::string form_base =
      unmask_base_url(form.base_url.value_or(""), saved_plain ? &saved_plain->base_url : nullptr);
  // A saved key only goes to the saved service: the same kind and the same endpoint.
  if (key.empty() && saved_plain && saved_plain->provider_type == form.provider_type &&
      normalize_base_url(saved_plain->base_url) == normalize_base_url(form_base)) {
    key = saved_plain->api_key;
  }
  check_api_key_shape(form.provider_type, key);

  AiProviderConfig transient;
  transient.id = new_uuid_v4();
  transient.provider_type = form.provider_type;
  transient.display_name = form.display_name.value_or("");
  transient.api_key = key;
  transient.base_url = form_base;
  transient.default_model = form.default_model.value_or("");
  if (form.custom_headers) {
    transient.custom_headers = unmask_headers(*form.custom_headers, saved_plain ? &saved_plain->custom_headers : nullptr);
  }
  transient.models = form.models.value_or(std::vector<std::string>{});
  transient.created_at = transient.updated_at = utc_now();

  auto provider = create_ai_provider(transient, endpoints);
  ai::ProviderTestResult result = run_provider_test(provider, endpoints.test_deadline);
  if (result.success && saved && saved_plain && saved_plain->api_key == key &&
      saved_plain->base_url == transient.base_url && saved_plain->custom_headers == transient.custom_headers) {
    set_provider_connected(*db, *saved, true);
  }
  return result;
}

std::vector<std::string> ProviderConfigService::list_provider_models(AiProviderType type,
                                                                     const std::optional<std::string>& config_id) const {
  const AiProviderConfig config = config_for_chat(type, config_id);
  const AiProviderConfig plain = decrypt_provider_config(cipher.get(), config);
  return create_ai_provider(plain, endpoints)->list_models();
}

AiProviderConfig ProviderConfigService::config_for_chat(AiProviderType type,
                                                        const std::optional<std::string>& config_id) const {
  std::optional<AiProviderConfig> found =
      config_id ? find_provider_config(*db, *config_id) : find_provider_config_by_type(*db, type);
  if (!found) {
    throw make_app_error(ErrorCode::AI_001, "No config found for provider: " + std::string(ai::provider_type_text(type)));
  }
  return *found;
}

}  // namespace qv::assistant
