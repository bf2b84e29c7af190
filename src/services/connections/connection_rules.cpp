/*
 * Refuses connection configurations that break a rule, by throwing AppError at the first one
 * broken. One function checks the fields as a whole, one the depth of the configuration's JSON
 * form, and one the pairing of an SSL mode with an SSH tunnel. None of them keeps state or changes
 * the configuration; what differs between engines comes from the validator and the registry entry
 * looked up for the database type.
 */
#include "services/connections/connection_rules.hpp"

#include "support/errors/errors.hpp"
#include "domain/connections/validation.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "support/json/json_input.hpp"

namespace qv {

void validate_connection_fields(std::string_view name, DatabaseType kind, const ConnectionConfig& config) {
  if (is_blank_text(name)) throw make_app_error(ErrorCode::VALID_004, "Connection name cannot be empty");
  validate_kind_matches_config(kind, config);
  // A kind for which the lookup gives no validator skips this step, and the client key is still
  // checked.
  if (auto validator = validator_for_database_type(kind)) validator->validate(config);
  validate_ssl_client_key(config);
}

void check_config_nesting(const ConnectionConfig& config) {
  // The file's payload, its list of connections and the connection's record hold the config.
  if (json_deeper_than(to_json(config), kMaxJsonDepth - 3)) {
    throw make_app_error(ErrorCode::VALID_007, std::string(kJsonDepthExceeded));
  }
}

void check_ssl_mode_with_tunnel(const ConnectionConfig& config) {
  if (!config.ssl) return;
  const bool tunnel = config.ssh_tunnel && config.ssh_tunnel->enabled;
  // A tunnel that is stored but switched off is no conflict, so verify-full passes with it.
  if (!tunnel) return;
  // Used only in the messages, so a missing host shows as a placeholder and is not an error here.
  const std::string host = config.host ? *config.host : "<host>";
  if (config.ssl->mode == SslMode::VerifyFull) {
    throw make_app_error(
        ErrorCode::VALID_007,
        "Can't use SSL mode 'verify-full' with an SSH tunnel. The tunnel forwards the connection through "
        "127.0.0.1, so verify-full checks the certificate's hostname against 127.0.0.1 instead of the real "
        "host '" + host +
            "' and the handshake fails. Switch to SSL mode 'verify-ca' - it still validates the certificate "
            "against your CA, and the SSH tunnel already secures the network path to the host - or connect "
            "without the SSH tunnel.");
  }
  // The engine matters only for verify-ca, since verify-full has been refused above for all of
  // them.
  if (config.ssl->mode == SslMode::VerifyCa && !engine_for(config.type).verify_ca_through_tunnel) {
    throw make_app_error(
        ErrorCode::VALID_007,
        "Can't use SSL mode 'verify-ca' with an SSH tunnel on this engine. The tunnel forwards the connection "
        "through 127.0.0.1, and this engine's driver still checks the certificate hostname under verify-ca - "
        "so it validates against 127.0.0.1 instead of the real host '" + host +
            "' and the handshake fails. Switch to SSL mode 'require' (still encrypted; the SSH tunnel already "
            "secures the network path to the host), or connect without the SSH tunnel.");
  }
}

}  // namespace qv
