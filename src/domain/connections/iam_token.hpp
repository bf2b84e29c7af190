#pragma once
// The IAM database authentication token of managed AWS databases: an AWS Signature Version 4
// presigned GET for the action "connect" of the service "rds-db", valid for 900 seconds. Every
// failure is AppError IAM_001. Nothing here logs or returns the secret key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/time.hpp"

namespace qv {

struct AwsKeys {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};
struct AwsProfile {
  std::string name;  // looked up in ~/.aws/credentials
};
using IamCredentialSource = std::variant<AwsKeys, AwsProfile>;

// 1 to 64 characters of [a-z0-9-].
void validate_aws_region(std::string_view region);

// "host:port/?Action=connect&DBUser=...&X-Amz-Algorithm=...&...&X-Amz-Signature=...".
std::string generate_iam_auth_token(std::string_view db_user, std::uint16_t port, std::string_view host,
                                    std::string_view region, const IamCredentialSource& source);
// The same at a given signing time.
std::string generate_iam_auth_token_at(std::string_view db_user, std::uint16_t port, std::string_view host,
                                       std::string_view region, const IamCredentialSource& source,
                                       UtcTime now);

// The keys of one profile of an AWS credentials file's text; none when the profile lacks the
// access key id or the secret access key.
std::optional<AwsKeys> find_aws_profile(std::string_view file_text, std::string_view profile);

// ---- Signature Version 4 building blocks (query-string signing) ----

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct SigV4PresignRequest {
  std::string method = "GET";
  std::string host_header;  // "host" or "host:port"
  std::string path = "/";
  QueryPairs query;         // the request's own query pairs, decoded
  std::string region;
  std::string service;
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
  UtcTime time{};
  std::uint32_t expires_seconds = 900;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SigV4Presigned {
  QueryPairs added;  // algorithm, credential, date, expires, signed headers, [token], signature
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;  // lower-case hex
};

SigV4Presigned sigv4_presign(const SigV4PresignRequest& request);
// HMAC chain "AWS4"+secret -> date -> region -> service -> "aws4_request", lower-case hex.
std::string sigv4_signing_key_hex(std::string_view secret, std::string_view date, std::string_view region,
                                  std::string_view service);
std::string sha256_hex(std::string_view data);
// RFC 3986 unreserved characters kept, everything else %XX (upper case).
std::string aws_uri_encode(std::string_view text);
// HTML form encoding: letters, digits, "*-._" kept, blank as "+", else %XX.
std::string form_urlencode(std::string_view text);

}  // namespace qv
