#pragma once
// Turning wire-client errors into AppErrors at the provider boundary.
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mysql/my_client.hpp"
#include "support/errors/errors.hpp"

namespace qv::my {

inline constexpr std::string_view kConnectionLostMessage =
    "Connection lost - the database server is unreachable";
inline constexpr std::string_view kTlsHint =
    " - TLS could not be established. If the server does not support TLS, set the SSL mode to "
    "'disable' or 'prefer'; otherwise check the CA certificate and verify mode.";

// A broken session (I/O errors, 57P01, class 08 but 08004) and a pool time-out gain the context
// "probe_liveness" = "1", so the caller's liveness probe turns them into CONN_011 only when the
// server does not answer; anything else unchanged.
AppError map_connection_lost(const MyError& error, AppError built);
// "{context}: {error}" with secrets removed; CONN_012 for class 28, CONN_001 otherwise; the TLS
// hint when the TLS handshake failed.
AppError map_pool_error(const MyError& error, std::string_view context, const std::vector<std::string>& secrets);
// code with "{prefix}{error text}".
AppError wire_error(ErrorCode code, std::string_view prefix, const MyError& error);
// The same, then map_connection_lost.
AppError refined_error(ErrorCode code, std::string_view prefix, const MyError& error);
// The statement-time limit of MySQL (3024) or MariaDB (1969).
bool is_statement_timeout(const MyError& error);

}  // namespace qv::my
