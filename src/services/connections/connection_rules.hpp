#pragma once
// The checks of a connection configuration that depend on its engine, read from the kind's row
// in the engine registry. Every check throws AppError.
#include <string_view>

#include "domain/connections/connection_config.hpp"

namespace qv {

// The full check before a save: the name (VALID_004 "Connection name cannot be empty"), the kind
// against `config.type`, the kind's target check, then the TLS client key.
void validate_connection_fields(std::string_view name, DatabaseType kind, const ConnectionConfig& config);

// VALID_007 "recursion limit exceeded" for a configuration that nests so deep that a connection
// file holding it could not be read back (the readers' bound, three levels down in the file).
void check_config_nesting(const ConnectionConfig& config);

// VALID_007 when the SSL mode cannot work through an enabled SSH tunnel: verify-full on every
// engine, verify-ca on the engines whose driver checks the host name under verify-ca.
void check_ssl_mode_with_tunnel(const ConnectionConfig& config);

}  // namespace qv
