#pragma once
// Turning wire-client errors into AppErrors at the provider boundary.
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.hpp"
#include "providers/database/postgres/pg_client.hpp"

namespace qv::pg {

inline constexpr std::string_view kConnectionLostMessage =
    "Connection lost - the database server is unreachable";
inline constexpr std::string_view kTlsHint =
    " - TLS could not be established. If the server does not support TLS, set the SSL mode to "
    "'disable' or 'prefer'; otherwise check the CA certificate and verify mode.";

// A broken session (I/O errors, 57P01, class 08 but 08004) and a pool time-out gain the context
// "probe_liveness" = "1", so the caller's liveness probe turns them into CONN_011 only when the
// server does not answer; anything else unchanged.
AppError map_connection_lost(const PgError& error, AppError built);
// "{context}: {error}" with the error text through redact_secrets; CONN_012 for class 28,
// CONN_001 otherwise; the TLS hint when the TLS handshake failed.
AppError map_pool_error(const PgError& error, std::string_view context,
                        const std::vector<std::string>& secrets);
// code with "{prefix}{error text}".
AppError wire_error(ErrorCode code, std::string_view prefix, const PgError& error);
// The same, then map_connection_lost.
AppError refined_error(ErrorCode code, std::string_view prefix, const PgError& error);
// VALID_007 / SYS_001 / CONN_005 / SYS_003 by the error's kind.
AppError app_error_from_driver(const PgError& error);

}  // namespace qv::pg
