/*
 * Checks that a SQLite target has a file path, builds its URL from that path and picks a dump's
 * format from its extension.
 */
#include "providers/database/sqlite/provider/sqlite_engine.hpp"

#include "providers/database/common/url_parts.hpp"
#include "support/errors/errors.hpp"

namespace qv {

void validate_sqlite_file_path(const ConnectionConfig& config) {
  if (is_blank(config.file_path)) throw make_app_error(ErrorCode::VALID_005, "File path is required for SQLite");
}

std::string sqlite_connection_url(const EngineInfo&, const ConnectionConfig& c) {
  if (url::blank(c.file_path)) throw url::required("SQLite file path is required");
  return "sqlite://" + *c.file_path;
}

// The match is exact, so "SQL" and ".sql" both give "binary".
std::string_view sqlite_dump(std::string_view ext, bool) { return ext == "sql" ? "sql" : "binary"; }

}  // namespace qv
