#pragma once
// How the PostgreSQL tools are pointed at a server: host, port and user as options, the database
// only as a quoted conninfo ("dbname='…'"), so no database name can carry connection settings
// (another host, a URI) to a tool that holds the password. Passwords and TLS files go in the
// environment. Pure; thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.hpp"

namespace qv::backup {

struct PgToolTarget {
  std::string host;
  std::string user;
  std::string database;
  std::uint16_t port = 5432;
};

// "dbname='…'" with backslashes and single quotes escaped.
std::string pg_dbname_conninfo(std::string_view database);
// "-h", host, "-p", port, then "-U", user when set, then "-d", the quoted conninfo when a
// database is set.
std::vector<std::string> pg_connection_args(const PgToolTarget& target);
// Throws BACKUP_001 when the connection has no host.
PgToolTarget resolve_pg_tool_target(const ConnectionConfig& connection, const std::optional<std::string>& database);
// PGPASSWORD and the PGSSL* variables of a connection.
std::map<std::string, std::string> pg_tool_env(const ConnectionConfig& connection);

// A connection string taken apart: a postgresql:// or postgres:// URL, or the key=value form.
// The password and the TLS settings go to the environment; nothing of it reaches an argument.
struct PgUrlTarget {
  PgToolTarget target;
  std::map<std::string, std::string> env;
};
PgUrlTarget pg_target_from_url(std::string_view connection_string);

// The size query of a backup (all user tables, or the selected ones), with every literal's quotes
// doubled and the schema quoted too.
std::string pg_size_query(const std::vector<std::string>& selected);
// "name|bytes" lines → sizes; lines that do not parse are skipped.
std::map<std::string, std::uint64_t> parse_pg_sizes(std::string_view output, std::uint64_t& total);

// Whether a plain SQL file may run under psql without our own restriction key: it opens with
// the dump tool's own "\restrict KEY" line and leaves restricted mode ("\unrestrict") nowhere before
// its last line. Blank and "--" comment lines may come before it. Reads the file in chunks.
enum class PsqlFileRestriction : std::uint8_t { None, OwnUntilEnd, LeavesEarly };
PsqlFileRestriction psql_file_restriction(const std::string& path);

// Whether a plain SQL file runs transaction control of its own (BEGIN, COMMIT, END, ROLLBACK,
// ABORT, START TRANSACTION as statements of the script, as a dump with large objects does): a
// COMMIT of it would end psql's --single-transaction halfway. Read with the PostgreSQL script
// reader, so function bodies and COPY data do not count; a file the reader cannot read counts as
// without.
bool plain_dump_controls_transactions(const std::string& path);

}  // namespace qv::backup
