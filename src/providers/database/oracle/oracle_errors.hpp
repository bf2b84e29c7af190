#pragma once
// Turning Oracle client errors into AppErrors, in one place: "<what failed>: <error text>" under
// the caller's code, the explained login-protocol mismatches (ORA-28040/28041, CONN_015) and
// client-loading failures (DPI-1047), and lost connections (ORA-03113/03114/03135, CONN_011).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors/errors.hpp"

namespace qv::ora {

// "ORA-nnnnn" or "DPI-nnnn": the first occurrence of each prefix, ORA- first.
std::optional<std::string> extract_oracle_error_code(std::string_view text);
std::optional<std::string> oracle_error_hint(std::string_view text);
// CONN_001 and a hint: CONN_015 for 28040/28041 (with the suggested older major), else CONN_001
// with the hint; otherwise "<message>: <text>" under the code.
AppError oracle_app_error(ErrorCode code, std::string_view message, std::string_view text,
                          std::optional<std::uint32_t> requested_major);
AppError oracle_init_error(const std::filesystem::path& dir, std::string_view text);
// QUERY_002 "Query cancelled" for ORA-01013; CONN_011 "<message>: <text>" for a lost connection;
// else QUERY_001 "<message>: <text>".
AppError oracle_query_error(std::string_view message, std::string_view text);
// The server connection is gone (ORA-03113, ORA-03114, ORA-03135).
bool is_lost_connection(std::string_view text);
// The error code's family unless the connection was lost (CONN_011, same message).
AppError with_lost_connection(AppError error, std::string_view text);

inline constexpr std::string_view kPoisonedMessage =
    "Oracle connection is in an unknown state after a failed commit/rollback or an uncleared break; "
    "reconnect to continue";
inline constexpr std::string_view kThreadGoneMessage = "Oracle connection thread is gone";
inline constexpr std::string_view kReplyDroppedMessage = "Oracle connection thread dropped the reply";
inline constexpr std::string_view kLeftoverBreakMessage =
    "Statement interrupted by a break left over from an earlier statement on this connection; it did not "
    "complete";

}  // namespace qv::ora
