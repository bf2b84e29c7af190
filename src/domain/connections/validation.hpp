#pragma once
// The engine-neutral checks made before a connection configuration is saved or tested; each
// kind's own target check is named by its row in the engine registry. Every check throws AppError.
#include <optional>
#include <string_view>

#include "domain/connections/connection_config.hpp"

namespace qv {

// Absent, or empty once Unicode White_Space is removed from both ends.
bool is_blank(const std::optional<std::string>& text);
bool is_blank_text(std::string_view text);

// VALID_006 "Host is required" unless `host` is not blank.
void validate_host_required(const ConnectionConfig& config);

// The target check of one database kind.
class ConnectionValidator {
 public:
  using Check = void (*)(const ConnectionConfig&);
  explicit ConnectionValidator(Check check) : check_(check) {}
  void validate(const ConnectionConfig& config) const { check_(config); }

 private:
  Check check_;
};

// VALID_002 when a name the connection is opened with (host, database, user, the tunnel's host
// and user) holds a NUL character: the client libraries would cut it there.
void refuse_nul_in_names(const ConnectionConfig& config);

// VALID_007 when a record's kind and its configuration's `type` disagree.
void validate_kind_matches_config(DatabaseType kind, const ConnectionConfig& config);

// VALID_007 when `ssl.clientKey` holds key text instead of a file path: the key material stays in
// its file, so no private key rests in the store or reaches the interface.
void validate_ssl_client_key(const ConnectionConfig& config);
bool looks_like_key_text(std::string_view text);

}  // namespace qv
