#include "domain/connections/config_crypto.hpp"

#include <functional>

#include "support/json/json_input.hpp"
#include "support/strict_json.hpp"

namespace qv {

namespace {

// Calls `text` for each secret text field and `json` for credentials, in the fixed order.
template <typename Config, typename TextFn, typename JsonFn>
void for_each_secret(Config& c, TextFn&& text, JsonFn&& json) {
  if (c.auth) {
    auto& a = *c.auth;
    text(a.password);
    text(a.api_key);
    text(a.token);
    text(a.private_key);
    text(a.certificate);
    text(a.secret_access_key);
    text(a.session_token);
    json(a.credentials);
  }
  text(c.connection_string);
  if (c.ssh_tunnel) {
    auto& t = *c.ssh_tunnel;
    text(t.password);
    text(t.private_key);
    text(t.passphrase);
  }
  if (c.ssl) text(c.ssl->client_key_password);
}

Json decrypt_credentials(const CredentialCipher& cipher, const Json& value) {
  if (!value.is_string()) return value;
  std::string plain = cipher.decrypt(value.get_ref<const std::string&>());
  Json parsed = parse_json_bounded(plain);
  if (parsed.is_discarded()) return Json(std::move(plain));
  return parsed;
}

}  // namespace

ConnectionConfig encrypt_config(const CredentialCipher& cipher, const ConnectionConfig& config) {
  ConnectionConfig out = config;
  for_each_secret(
      out,
      [&](std::optional<std::string>& field) {
        if (field && !field->empty()) field = cipher.encrypt(*field);
      },
      [&](std::optional<Json>& field) {
        if (field) field = Json(cipher.encrypt(strict::dump_compact(*field)));
      });
  out.credentials_need_reentry = false;
  return out;
}

ConnectionConfig decrypt_config(const CredentialCipher& cipher, const ConnectionConfig& config) {
  ConnectionConfig out = config;
  for_each_secret(
      out,
      [&](std::optional<std::string>& field) {
        if (field) field = cipher.decrypt(*field);
      },
      [&](std::optional<Json>& field) {
        if (field) field = decrypt_credentials(cipher, *field);
      });
  return out;
}

ConnectionConfig decrypt_config_lenient(const CredentialCipher& cipher, const ConnectionConfig& config) {
  ConnectionConfig out = config;
  bool failed = false;
  for_each_secret(
      out,
      [&](std::optional<std::string>& field) {
        if (!field) return;
        try {
          field = cipher.decrypt(*field);
        } catch (const std::exception&) {
          field.reset();
          failed = true;
        }
      },
      [&](std::optional<Json>& field) {
        if (!field) return;
        try {
          field = decrypt_credentials(cipher, *field);
        } catch (const std::exception&) {
          field.reset();
          failed = true;
        }
      });
  if (failed) out.credentials_need_reentry = true;
  return out;
}

}  // namespace qv
