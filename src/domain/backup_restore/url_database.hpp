#pragma once
// Aiming a connection string at another database, keeping the scheme, credentials, hosts, port
// and query byte for byte. Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The string with its database replaced (or added): the path after the host list, or the
// "database=" entries of the semicolon form (sqlserver://host;database=x;...). A string without
// "://" is returned unchanged. The name is percent-encoded (every byte outside the unreserved
// set), so no name can change the host, user or options the string names; the parsers of this
// system decode it back. An empty name leaves the string naming no database.
std::string with_url_database(std::string_view connection_string, std::string_view database);

// True when the host part holds a ";" before its first "/" (or holds one and no "/").
bool uses_semicolon_parameters(std::string_view host_part);

// The value of a "database=..." entry (key in any ASCII letter case), or none.
std::optional<std::string> database_entry_value(std::string_view entry);

// The database a MongoDB URL names in its path, or none (the first "/" segment after the hosts,
// or the semicolon form's database entry); the text as written, not decoded.
std::optional<std::string> url_path_database(std::string_view url);

// A MongoDB URL whose path database is replaced or removed keeps authenticating where it did:
// when it carries credentials, no authSource and a path database other than the new one,
// "authSource=<old database>" is added to its query. Any other string comes back unchanged.
std::string keep_mongo_auth_source(std::string_view old_url, std::string new_url);

}  // namespace qv
