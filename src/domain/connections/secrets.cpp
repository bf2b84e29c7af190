/*
 * Masks the secrets of a connection configuration on the way out and puts them back when an edited
 * copy is merged with the stored one. The text work rests on byte offsets: find_userinfo and
 * password_params locate the password parts for masking, detection and restoring alike, so the
 * places that get masked are the places searched later. A merge passes stored values on in their
 * stored form and encrypts only what the edit brings. A masked connection string therefore needs
 * the stored text in plain form first, from decrypt_stored_connection_string. No state is kept
 * between calls.
 */
#include "domain/connections/secrets.hpp"

#include <array>
#include <vector>

#include "domain/connections/validation.hpp"
#include "support/strict_json.hpp"
#include "support/text/ascii.hpp"

namespace qv {

namespace {

// URI query keys whose values count as passwords. Masking, detection and restoring read this list
// through password_params, so a key added here takes effect in all three at once.
constexpr std::array<std::string_view, 3> kSecretQueryKeys{"password", "pgpassword",
                                                           "tlsCertificateKeyFilePassword"};

// Texts of the VALID_007 errors thrown while restoring. They are fixed, so no part of a connection
// string gets into a message.
constexpr std::string_view kNoStoredPassword = "stored connection string has no password to restore into the redacted URI";
constexpr std::string_view kRedactedUnparsable = "redacted connection string could not be parsed to restore the password";
constexpr std::string_view kSentinelMismatch = "redacted connection string userinfo did not match the redaction sentinel";

// An empty secret counts as absent, so a has-flag set through this is true only for a value of at
// least one character.
bool present_and_not_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool is_redis_scheme(std::string_view text) {
  auto end = text.find("://");
  if (end == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(text.substr(0, end));
  return scheme == "redis" || scheme == "rediss";
}

bool is_secret_query_key(std::string_view key) {
  for (auto k : kSecretQueryKeys) {
    if (k == key) return true;
  }
  return false;
}

// One key with the place of its value, kept as offsets so the value can be replaced in the text.
// The offsets hold only until a replacement before them changes the length.
struct QueryParam {
  std::string key;
  std::size_t value_start;  // offset of the value in the whole text
  std::size_t value_end;
};

// The key=value pairs of a URI's query (after the first "?" following "://", up to "#").
std::vector<QueryParam> query_params(std::string_view text) {
  std::vector<QueryParam> params;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return params;
  auto q = text.find('?', scheme_end + 3);
  if (q == std::string_view::npos) return params;
  auto end = text.find('#', q + 1);
  if (end == std::string_view::npos) end = text.size();
  std::size_t pos = q + 1;
  // amp is clamped to end, so after the last pair pos becomes end + 1 and the loop stops, also for
  // an empty query.
  while (pos <= end) {
    auto amp = text.find('&', pos);
    if (amp == std::string_view::npos || amp > end) amp = end;
    std::string_view pair = text.substr(pos, amp - pos);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) {
      params.push_back({std::string(pair.substr(0, eq)), pos + eq + 1, amp});
    }
    pos = amp + 1;
  }
  return params;
}

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The pairs of a keyword/value connection string: "host=h password='p w'" (libpq, blank
// separated, quoted values) or "Server=h;Password=p w;" (semicolon separated). Keys are lower-cased;
// a value spans its quotes or braces.
std::vector<QueryParam> keyword_params(std::string_view text) {
  std::vector<QueryParam> params;
  // One semicolon anywhere selects the semicolon form, where blanks belong to values: "Password=p
  // w;" keeps "p w". Without one, a blank ends an unquoted value.
  const bool semicolons = text.find(';') != std::string_view::npos;
  auto is_separator = [&](char c) { return c == ';' || (!semicolons && is_blank_char(c)); };
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    while (pos < n && (is_separator(text[pos]) || is_blank_char(text[pos]))) ++pos;
    const std::size_t key_start = pos;
    while (pos < n && text[pos] != '=' && !is_separator(text[pos])) ++pos;
    std::string key = ascii_lower(text.substr(key_start, pos - key_start));
    while (!key.empty() && is_blank_char(key.back())) key.pop_back();
    while (pos < n && is_blank_char(text[pos])) ++pos;  // "key = value"
    // A word without "=" yields no parameter. pos already stands behind it, so the outer loop
    // moves on.
    if (pos >= n || text[pos] != '=') continue;
    ++pos;
    while (pos < n && is_blank_char(text[pos])) ++pos;
    // The span begins at the opening quote or brace, so masking replaces the quotes too and
    // restoring brings them back with the value. In "host=h password='p w'" it runs from 16 to 21.
    const std::size_t value_start = pos;
    if (pos < n && (text[pos] == '\'' || text[pos] == '"' || text[pos] == '{')) {
      const char close = text[pos] == '{' ? '}' : text[pos];
      ++pos;
      while (pos < n) {
        // A backslash escapes the next character only between single quotes, so 'a\'b' does not
        // end at the inner quote.
        if (close == '\'' && text[pos] == '\\' && pos + 1 < n) {
          pos += 2;
          continue;
        }
        if (text[pos] == close) {
          // A doubled closing character stands for itself.
          if (close != '\'' && pos + 1 < n && text[pos + 1] == close) {
            pos += 2;
            continue;
          }
          // Steps past the closing character so that the span includes it. Without one, the value
          // runs to the end of the text.
          ++pos;
          break;
        }
        ++pos;
      }
    } else {
      while (pos < n && !is_separator(text[pos])) ++pos;
    }
    // Blanks before a semicolon are not part of the value: "Password=p ;" spans just "p". The
    // lower bound keeps an empty value from reaching back before its start.
    std::size_t value_end = pos;
    while (value_end > value_start && is_blank_char(text[value_end - 1])) --value_end;
    params.push_back({std::move(key), value_start, value_end});
  }
  return params;
}

// The password-bearing parameters of a connection string: the query values password,
// pgpassword and tlsCertificateKeyFilePassword of a URI, or the password/pwd values of a
// keyword/value string.
std::vector<QueryParam> password_params(std::string_view text) {
  // The "://" decides how the text is read. Results come in text order and do not overlap, which
  // lets callers replace from last to first. Keyword keys arrive lower-cased, so "Pwd" matches
  // "pwd".
  std::vector<QueryParam> out;
  if (text.find("://") != std::string_view::npos) {
    for (auto& p : query_params(text)) {
      if (is_secret_query_key(p.key)) out.push_back(std::move(p));
    }
  } else {
    for (auto& p : keyword_params(text)) {
      if (p.key == "password" || p.key == "pwd") out.push_back(std::move(p));
    }
  }
  return out;
}

AppError valid7(std::string_view message) { return make_app_error(ErrorCode::VALID_007, std::string(message)); }

// Carries a stored value over in its stored form but lets a legacy one go, so a save does not
// write it again.
std::optional<std::string> keep_unless_legacy(const std::optional<std::string>& stored) {
  if (!stored || is_legacy_encrypted(*stored)) return std::nullopt;
  return stored;
}

// Only a JSON string can hold encrypted text, so credentials kept as an object are never legacy.
bool json_is_legacy(const Json& value) {
  return value.is_string() && is_legacy_encrypted(value.get_ref<const std::string&>());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Redaction

std::optional<std::pair<std::size_t, std::size_t>> find_userinfo(std::string_view text) {
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t start = scheme_end + 3;
  auto authority_end = text.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = text.size();
  auto at = text.find('@', start);
  if (at == std::string_view::npos || at >= authority_end) return std::nullopt;
  return std::make_pair(start, at);
}

std::string mask_connection_string(std::string_view text) {
  std::string out(text);
  if (auto ui = find_userinfo(out)) {
    std::string_view userinfo = std::string_view(out).substr(ui->first, ui->second - ui->first);
    auto colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      if (colon + 1 < userinfo.size()) {
        out.replace(ui->first + colon + 1, userinfo.size() - colon - 1, kRedactionSentinel);
      }
    } else if (is_redis_scheme(out) && !userinfo.empty()) {
      // Without ":" the user-info is treated as a password in redis URIs only; elsewhere it is a
      // user name and stays readable.
      out.replace(ui->first, userinfo.size(), kRedactionSentinel);
    }
  }
  // Parsed only now, because masking the user-info may have moved the query and earlier offsets
  // would be off.
  auto params = password_params(out);
  // Last to first, so a replacement of another length leaves the offsets still to be used valid.
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    if (it->value_end > it->value_start) {
      out.replace(it->value_start, it->value_end - it->value_start, kRedactionSentinel);
    }
  }
  return out;
}

// Expects the secrets still in place: a second call would find them gone and set the flags to
// false. For the same reason the flags are taken before the resets in each section.
void redact_connection_config(ConnectionConfig& config) {
  if (config.auth) {
    AuthConfig& a = *config.auth;
    a.has_password = present_and_not_empty(a.password);
    a.has_api_key = present_and_not_empty(a.api_key);
    a.has_token = present_and_not_empty(a.token);
    a.has_private_key = present_and_not_empty(a.private_key);
    a.has_certificate = present_and_not_empty(a.certificate);
    a.has_secret_access_key = present_and_not_empty(a.secret_access_key);
    a.has_session_token = present_and_not_empty(a.session_token);
    // True for any JSON value that is present, null or an empty object included.
    a.has_credentials = a.credentials.has_value();
    a.password.reset();
    a.api_key.reset();
    a.token.reset();
    a.private_key.reset();
    a.certificate.reset();
    a.secret_access_key.reset();
    a.session_token.reset();
    a.credentials.reset();
  }
  if (config.ssh_tunnel) {
    SSHTunnelConfig& t = *config.ssh_tunnel;
    t.has_password = present_and_not_empty(t.password);
    t.has_private_key = present_and_not_empty(t.private_key);
    t.has_passphrase = present_and_not_empty(t.passphrase);
    t.password.reset();
    t.private_key.reset();
    t.passphrase.reset();
  }
  if (config.ssl) {
    SslConfig& s = *config.ssl;
    s.has_client_key_password = present_and_not_empty(s.client_key_password);
    s.client_key_password.reset();
    // A file path stays visible; text that looks like the key itself is removed, and no has-flag
    // records it.
    if (s.client_key && looks_like_key_text(*s.client_key)) s.client_key.reset();
  }
  if (config.connection_string) config.connection_string = mask_connection_string(*config.connection_string);
}

// ---------------------------------------------------------------------------------------------
// Sentinel detection and restoring

bool has_redaction_sentinel(std::string_view text) {
  auto ui = find_userinfo(text);
  if (!ui) return false;
  std::string_view userinfo = text.substr(ui->first, ui->second - ui->first);
  auto colon = userinfo.find(':');
  // The whole password must equal the sentinel, so "a***" is an ordinary password.
  if (colon != std::string_view::npos) return userinfo.substr(colon + 1) == kRedactionSentinel;
  return userinfo == kRedactionSentinel;
}

bool has_masked_query_secret(std::string_view text) {
  for (const auto& p : password_params(text)) {
    if (text.substr(p.value_start, p.value_end - p.value_start) == kRedactionSentinel) {
      return true;
    }
  }
  return false;
}

bool connection_string_is_masked(std::string_view text) {
  return has_redaction_sentinel(text) || has_masked_query_secret(text);
}

// Both sides are checked before any text is built, so a refusal leaves nothing half restored. Only
// the password comes from the stored text; the rest is the edit's.
std::string restore_redacted_password(std::string_view redacted, std::string_view stored) {
  auto stored_ui = find_userinfo(stored);
  if (!stored_ui) throw valid7(kNoStoredPassword);
  std::string_view stored_userinfo = stored.substr(stored_ui->first, stored_ui->second - stored_ui->first);
  auto stored_colon = stored_userinfo.find(':');
  const bool password_only = stored_colon == std::string_view::npos;
  // Masking leaves an empty password as it is, so a "***" cannot stem from a stored "u:@h".
  if (!password_only && stored_colon + 1 == stored_userinfo.size()) throw valid7(kNoStoredPassword);
  // Only redis URIs carry a password without a user name.
  if (password_only && (stored_userinfo.empty() || !is_redis_scheme(stored))) throw valid7(kNoStoredPassword);

  auto ui = find_userinfo(redacted);
  if (!ui) throw valid7(kRedactedUnparsable);
  std::string_view userinfo = redacted.substr(ui->first, ui->second - ui->first);
  auto colon = userinfo.find(':');
  std::string new_userinfo;
  if (colon != std::string_view::npos) {
    if (userinfo.substr(colon + 1) != kRedactionSentinel) throw valid7(kSentinelMismatch);
    // A stored user-info without ":" is a password alone and cannot go behind a user name.
    if (password_only) throw valid7(kNoStoredPassword);
    new_userinfo = std::string(userinfo.substr(0, colon)) + ":" +
                   std::string(stored_userinfo.substr(stored_colon + 1));
  } else {
    if (userinfo != kRedactionSentinel) throw valid7(kSentinelMismatch);
    // The password-only form (redis) comes back whole.
    new_userinfo = password_only ? std::string(stored_userinfo)
                                 : ":" + std::string(stored_userinfo.substr(stored_colon + 1));
  }
  std::string out(redacted);
  out.replace(ui->first, ui->second - ui->first, new_userinfo);
  return out;
}

std::string restore_masked_connection_string(std::string_view redacted, std::string_view stored) {
  // Called only when the sentinel is there, since restore_redacted_password throws on a user-info
  // without it.
  std::string out = has_redaction_sentinel(redacted) ? restore_redacted_password(redacted, stored)
                                                     : std::string(redacted);
  if (!has_masked_query_secret(out)) return out;
  const auto stored_params = password_params(stored);
  auto params = password_params(out);
  // Each masked value takes the stored value of the same key and the same occurrence.
  std::vector<std::pair<QueryParam, std::string>> replacements;
  // Collects the replacements before changing out, so the spans in params stay right throughout
  // the loop.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    std::size_t occurrence = 0;
    // Counts earlier parameters of the same key, masked or not. In "password=new&password=***" the
    // second has occurrence 1 and takes the second stored password.
    for (std::size_t j = 0; j < i; ++j) occurrence += params[j].key == p.key ? 1 : 0;
    if (std::string_view(out).substr(p.value_start, p.value_end - p.value_start) != kRedactionSentinel) continue;
    std::optional<std::string> value;
    std::size_t seen = 0;
    for (const auto& s : stored_params) {
      if (s.key != p.key) continue;
      if (seen++ == occurrence) {
        value = std::string(stored.substr(s.value_start, s.value_end - s.value_start));
        break;
      }
    }
    // Writing an empty or masked counterpart would lose the password or store the mask. Keys must
    // agree too: an edited "pwd" does not find a stored "password".
    if (!value || value->empty() || *value == kRedactionSentinel) throw valid7(kNoStoredPassword);
    replacements.emplace_back(p, *value);
  }
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    out.replace(it->first.value_start, it->first.value_end - it->first.value_start, it->second);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Merging

bool is_legacy_encrypted(std::string_view text) {
  // "enc:abc" is legacy, "enc:v2:abc" is not. substr clamps to the text length, so a bare "enc:"
  // is handled and counts as legacy.
  return text.size() >= 4 && text.substr(0, 4) == "enc:" && text.substr(0, 7) != "enc:v2:";
}

std::string encrypt_or_copy(const SecretCipher* cipher, std::string_view text) {
  if (cipher) return cipher->encrypt(text);
  return std::string(text);
}

std::optional<std::string> encrypt_secret_field(const SecretCipher* cipher,
                                                const std::optional<std::string>& edited,
                                                const std::optional<std::string>& stored) {
  // The stored value is already in stored form; encrypting it here would wrap it twice.
  if (!edited) return keep_unless_legacy(stored);
  if (edited->empty()) return std::nullopt;
  return encrypt_or_copy(cipher, *edited);
}

std::optional<std::string> decrypt_stored_connection_string(const ConnectionConfig& stored,
                                                            const SecretCipher* cipher) {
  if (!stored.connection_string) return std::nullopt;
  if (!cipher) return stored.connection_string;
  try {
    return cipher->decrypt(*stored.connection_string);
  } catch (const std::exception&) {
    // A failed decryption gives none instead of an error, so merge_config_secrets can still accept
    // an edit whose connection string is absent, empty or unmasked; a masked one is refused there.
    return std::nullopt;
  }
}

namespace {

// In-place counterpart of keep_unless_legacy, for sections copied whole from the stored
// configuration.
void drop_legacy(std::optional<std::string>& value) {
  if (value && is_legacy_encrypted(*value)) value.reset();
}

}  // namespace

// Starts from the edit, then settles each secret: absent keeps the stored value, empty clears it,
// new text is encrypted. The plain stored connection string serves only to fill in masked parts.
ConnectionConfig merge_config_secrets(const ConnectionConfig& edited, const ConnectionConfig& stored,
                                      const SecretCipher* cipher,
                                      const std::optional<std::string>& plain_stored_connection_string) {
  ConnectionConfig out = edited;

  // auth
  if (out.auth) {
    AuthConfig& a = *out.auth;
    const AuthConfig empty{};
    // With no stored section the empty one stands in, so an absent edit yields an absent secret.
    // The reference needs the named object to outlive it.
    const AuthConfig& s = stored.auth ? *stored.auth : empty;
    a.password = encrypt_secret_field(cipher, a.password, s.password);
    a.api_key = encrypt_secret_field(cipher, a.api_key, s.api_key);
    a.token = encrypt_secret_field(cipher, a.token, s.token);
    a.private_key = encrypt_secret_field(cipher, a.private_key, s.private_key);
    a.certificate = encrypt_secret_field(cipher, a.certificate, s.certificate);
    a.secret_access_key = encrypt_secret_field(cipher, a.secret_access_key, s.secret_access_key);
    a.session_token = encrypt_secret_field(cipher, a.session_token, s.session_token);
    if (!a.credentials) {
      // Credentials follow the same rule, with JSON null in the place of the empty text as the way
      // to clear them.
      if (s.credentials && !json_is_legacy(*s.credentials)) a.credentials = s.credentials;
    } else if (a.credentials->is_null()) {
      a.credentials.reset();
    } else {
      // The JSON is written as compact text and kept as a JSON string, so an object such as
      // {"a":1} is no longer an object in the result.
      a.credentials = Json(encrypt_or_copy(cipher, strict::dump_compact(*a.credentials)));
    }
    a.has_password = a.has_api_key = a.has_token = a.has_private_key = a.has_certificate =
        a.has_secret_access_key = a.has_session_token = a.has_credentials = false;
  } else if (stored.auth) {
    // An edit without this section takes the stored one whole, other settings included, minus its
    // legacy secrets.
    AuthConfig a = *stored.auth;
    drop_legacy(a.password);
    drop_legacy(a.api_key);
    drop_legacy(a.token);
    drop_legacy(a.private_key);
    drop_legacy(a.certificate);
    drop_legacy(a.secret_access_key);
    drop_legacy(a.session_token);
    if (a.credentials && json_is_legacy(*a.credentials)) a.credentials.reset();
    out.auth = std::move(a);
  }

  // sshTunnel
  if (out.ssh_tunnel) {
    SSHTunnelConfig& t = *out.ssh_tunnel;
    const SSHTunnelConfig empty{};
    const SSHTunnelConfig& s = stored.ssh_tunnel ? *stored.ssh_tunnel : empty;
    t.password = encrypt_secret_field(cipher, t.password, s.password);
    t.private_key = encrypt_secret_field(cipher, t.private_key, s.private_key);
    t.passphrase = encrypt_secret_field(cipher, t.passphrase, s.passphrase);
    t.has_password = t.has_private_key = t.has_passphrase = false;
  } else if (stored.ssh_tunnel) {
    SSHTunnelConfig t = *stored.ssh_tunnel;
    drop_legacy(t.password);
    drop_legacy(t.private_key);
    drop_legacy(t.passphrase);
    out.ssh_tunnel = std::move(t);
  }

  // ssl: only what the edit carries.
  if (out.ssl) {
    SslConfig& l = *out.ssl;
    const std::optional<std::string> none;
    // Unlike auth and the tunnel, an edit without ssl does not take over the stored section.
    // Within an edited one, an absent key password still falls back to the stored value.
    l.client_key_password =
        encrypt_secret_field(cipher, l.client_key_password, stored.ssl ? stored.ssl->client_key_password : none);
    l.has_client_key_password = false;
  }

  // connectionString
  if (!edited.connection_string) {
    // Needs no decryption, so an edit that leaves the connection string out succeeds even when the
    // stored one cannot be read.
    out.connection_string = keep_unless_legacy(stored.connection_string);
  } else if (edited.connection_string->empty()) {
    out.connection_string.reset();
  } else if (connection_string_is_masked(*edited.connection_string)) {
    // Without the stored text in plain form the masked parts cannot be put back: refuse rather
    // than store "***" or silently drop the edit.
    if (!plain_stored_connection_string) throw valid7(kNoStoredPassword);
    out.connection_string = encrypt_or_copy(
        cipher, restore_masked_connection_string(*edited.connection_string, *plain_stored_connection_string));
  } else {
    // Unmasked text replaces the stored one in full.
    out.connection_string = encrypt_or_copy(cipher, *edited.connection_string);
  }

  // Cleared by each merge that gets this far, even if the edit arrived with it set.
  out.credentials_need_reentry = false;
  return out;
}

}  // namespace qv
