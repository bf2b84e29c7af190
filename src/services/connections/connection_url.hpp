#pragma once
// The connection URL of a configuration whose secrets are in clear, one form per database kind.
#include <string>

#include "domain/connections/connection_config.hpp"

namespace qv {

// VALID_007 ("Host is required", "Database is required", "SQLite file path is required",
// "Service name is required") when a needed field is missing; RES_003 "Connection string not
// implemented for {kind}" for the kinds without a URL form.
std::string build_connection_url(DatabaseType type, const ConnectionConfig& config);

// Percent-encodes every byte outside the unreserved set of RFC 3986.
std::string percent_encode(std::string_view text);

}  // namespace qv
