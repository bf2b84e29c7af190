#include "domain/connections/iam_token.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/errors/errors.hpp"
#include "support/text/ascii.hpp"

namespace qv {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kService = "rds-db";
constexpr std::uint32_t kExpiresSeconds = 900;

AppError iam_error(std::string message) { return make_app_error(ErrorCode::IAM_001, std::move(message)); }

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  std::string k = hmac_sha256(std::string("AWS4") + std::string(secret), date);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  return hmac_sha256(k, "aws4_request");
}

std::string trim_ascii(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool has_non_blank(std::string_view s) { return !trim_ascii(s).empty(); }

std::string amz_date(UtcTime t, bool date_only) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, date_only ? "%Y%m%d" : "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

AwsKeys resolve_profile(const AwsProfile& profile) {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) throw iam_error("could not locate the home directory for ~/.aws/credentials");
  std::filesystem::path path = std::filesystem::path(home) / ".aws" / "credentials";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    throw iam_error(fmt::format("failed to read {}: {}", path.string(), std::strerror(err)));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto keys = find_aws_profile(buffer.str(), profile.name);
  if (!keys) {
    throw iam_error(fmt::format(
        "AWS profile '{}' is missing aws_access_key_id / aws_secret_access_key in ~/.aws/credentials",
        profile.name));
  }
  return *keys;
}

// A host the URL may carry: a DNS name or address, or a bracketed IPv6 address.
std::optional<std::string> normalise_host(std::string_view host, std::string& reason) {
  if (host.empty()) {
    reason = "empty host";
    return std::nullopt;
  }
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']' ||
        host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      reason = "invalid IPv6 address";
      return std::nullopt;
    }
  } else {
    for (char c : host) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
      if (!ok) {
        reason = "invalid domain character";
        return std::nullopt;
      }
    }
  }
  return ascii_lower(host);
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return to_hex(digest, sizeof digest);
}

std::string sigv4_signing_key_hex(std::string_view secret, std::string_view date, std::string_view region,
                                  std::string_view service) {
  std::string k = signing_key(secret, date, region, service);
  return to_hex(reinterpret_cast<const unsigned char*>(k.data()), k.size());
}

std::string aws_uri_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

SigV4Presigned sigv4_presign(const SigV4PresignRequest& r) {
  const std::string date = amz_date(r.time, true);
  const std::string timestamp = amz_date(r.time, false);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, r.region, r.service);

  SigV4Presigned out;
  out.added = {
      {"X-Amz-Algorithm", std::string(kAlgorithm)},
      {"X-Amz-Credential", r.access_key_id + "/" + scope},
      {"X-Amz-Date", timestamp},
      {"X-Amz-Expires", std::to_string(r.expires_seconds)},
      {"X-Amz-SignedHeaders", "host"},
  };
  if (r.session_token) out.added.emplace_back("X-Amz-Security-Token", *r.session_token);

  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : r.query) encoded.emplace_back(aws_uri_encode(k), aws_uri_encode(v));
  for (const auto& [k, v] : out.added) encoded.emplace_back(aws_uri_encode(k), aws_uri_encode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string canonical_query;
  for (const auto& [k, v] : encoded) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    canonical_query += k + "=" + v;
  }

  out.canonical_request = fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\n{}", r.method, r.path, canonical_query,
                                      r.host_header, r.payload_hash);
  out.string_to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, timestamp, scope, sha256_hex(out.canonical_request));
  const std::string key = signing_key(r.secret_access_key, date, r.region, r.service);
  const std::string sig = hmac_sha256(key, out.string_to_sign);
  out.signature = to_hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  out.added.emplace_back("X-Amz-Signature", out.signature);
  return out;
}

void validate_aws_region(std::string_view region) {
  bool ok = !region.empty() && region.size() <= 64 &&
            std::all_of(region.begin(), region.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            });
  if (!ok) {
    throw iam_error(
        "invalid AWS region for IAM authentication: expected lowercase letters, digits and hyphens (1-64 chars)");
  }
}

std::optional<AwsKeys> find_aws_profile(std::string_view file_text, std::string_view profile) {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  bool in_profile = false;
  std::size_t pos = 0;
  while (pos <= file_text.size()) {
    auto nl = file_text.find('\n', pos);
    if (nl == std::string_view::npos) nl = file_text.size();
    const std::string line = trim_ascii(file_text.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      in_profile = trim_ascii(std::string_view(line).substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!in_profile || line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim_ascii(std::string_view(line).substr(0, eq));
    std::string value = trim_ascii(std::string_view(line).substr(eq + 1));
    if (key == "aws_access_key_id") {
      access_key_id = std::move(value);
    } else if (key == "aws_secret_access_key") {
      secret_access_key = std::move(value);
    } else if (key == "aws_session_token") {
      session_token = std::move(value);
    }
  }
  if (!access_key_id || !secret_access_key) return std::nullopt;
  return AwsKeys{*access_key_id, *secret_access_key, session_token};
}

std::string generate_iam_auth_token_at(std::string_view db_user, std::uint16_t port, std::string_view host,
                                       std::string_view region, const IamCredentialSource& source,
                                       UtcTime now) {
  validate_aws_region(region);
  AwsKeys keys;
  if (const auto* k = std::get_if<AwsKeys>(&source)) {
    if (!has_non_blank(k->access_key_id) || !has_non_blank(k->secret_access_key)) {
      throw iam_error("AWS access key id and secret access key are required");
    }
    keys = *k;
  } else {
    keys = resolve_profile(std::get<AwsProfile>(source));
  }

  std::string reason;
  auto normalised = normalise_host(host, reason);
  if (!normalised) throw iam_error(fmt::format("invalid RDS endpoint {}:{}: {}", host, port, reason));

  SigV4PresignRequest request;
  // The default HTTPS port is left out of the signed host header.
  request.host_header = port == 443 ? *normalised : fmt::format("{}:{}", *normalised, port);
  request.query = {{"Action", "connect"}, {"DBUser", std::string(db_user)}};
  request.region = std::string(region);
  request.service = std::string(kService);
  request.access_key_id = keys.access_key_id;
  request.secret_access_key = keys.secret_access_key;
  request.session_token = keys.session_token;
  request.time = now;
  request.expires_seconds = kExpiresSeconds;
  request.payload_hash = sha256_hex("");
  SigV4Presigned signed_request = sigv4_presign(request);

  std::string token = fmt::format("{}:{}/?", *normalised, port);
  bool first = true;
  auto append = [&](const std::string& k, const std::string& v) {
    if (!first) token.push_back('&');
    first = false;
    token += form_urlencode(k) + "=" + form_urlencode(v);
  };
  for (const auto& [k, v] : request.query) append(k, v);
  for (const auto& [k, v] : signed_request.added) append(k, v);
  return token;
}

std::string generate_iam_auth_token(std::string_view db_user, std::uint16_t port, std::string_view host,
                                    std::string_view region, const IamCredentialSource& source) {
  return generate_iam_auth_token_at(db_user, port, host, region, source, utc_now());
}

}  // namespace qv
