/*
 * Checks a connection configuration one rule at a time and throws an AppError at the first breach;
 * a normal return means the rule holds. The checks change nothing and share no state, so their
 * order only decides which error is seen first. looks_like_key_text also serves
 * redact_connection_config, so both agree on what counts as key text.
 */
#include "domain/connections/validation.hpp"

#include <fmt/format.h>

#include "support/text/unicode.hpp"

namespace qv {

bool is_blank_text(std::string_view text) { return is_white_space_only(text); }

bool is_blank(const std::optional<std::string>& text) { return !text || is_blank_text(*text); }

void validate_host_required(const ConnectionConfig& config) {
  if (is_blank(config.host)) throw make_app_error(ErrorCode::VALID_006, "Host is required");
}

void refuse_nul_in_names(const ConnectionConfig& config) {
  auto check = [](std::string_view what, const std::optional<std::string>& text) {
    // The search covers the full length of the std::string, not just the part before a NUL. Absent
    // names pass.
    if (text && text->find('\0') != std::string::npos) {
      throw make_app_error(ErrorCode::VALID_002, fmt::format("The {} must not contain a NUL character", what));
    }
  };
  check("host", config.host);
  check("database", config.database);
  if (config.auth) check("user name", config.auth->username);
  if (config.ssh_tunnel) {
    check("SSH host", config.ssh_tunnel->host);
    check("SSH user name", config.ssh_tunnel->username);
  }
}

void validate_kind_matches_config(DatabaseType kind, const ConnectionConfig& config) {
  if (kind != config.type) {
    throw make_app_error(ErrorCode::VALID_007,
                         fmt::format("connection type `{}` does not match the configuration type `{}`",
                                     database_type_name(kind), database_type_name(config.type)));
  }
}

bool looks_like_key_text(std::string_view text) {
  // A line break alone is enough, so key text pasted without its BEGIN line is caught too, while
  // "/home/u/key.pem" passes.
  return text.find("-----BEGIN") != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

void validate_ssl_client_key(const ConnectionConfig& config) {
  if (config.ssl && config.ssl->client_key && looks_like_key_text(*config.ssl->client_key)) {
    throw make_app_error(ErrorCode::VALID_007,
                         "TLS client key must be the path of a key file, not the key text");
  }
}

}  // namespace qv
