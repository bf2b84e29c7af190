#include "domain/connections/validation.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

namespace qv {

bool is_blank_text(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

bool is_blank(const std::optional<std::string>& text) { return !text || is_blank_text(*text); }

void validate_host_required(const ConnectionConfig& config) {
  if (is_blank(config.host)) throw make_app_error(ErrorCode::VALID_006, "Host is required");
}

void validate_kind_matches_config(DatabaseType kind, const ConnectionConfig& config) {
  if (kind != config.type) {
    throw make_app_error(ErrorCode::VALID_007,
                         fmt::format("connection type `{}` does not match the configuration type `{}`",
                                     database_type_name(kind), database_type_name(config.type)));
  }
}

bool looks_like_key_text(std::string_view text) {
  return text.find("-----BEGIN") != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

void validate_ssl_client_key(const ConnectionConfig& config) {
  if (config.ssl && config.ssl->client_key && looks_like_key_text(*config.ssl->client_key)) {
    throw make_app_error(ErrorCode::VALID_007,
                         "TLS client key must be the path of a key file, not the key text");
  }
}

}  // namespace qv
