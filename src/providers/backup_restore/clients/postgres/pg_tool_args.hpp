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

#include "domain/backup_restore/cancel_flag.hpp"
#include "domain/connections/connection_config.hpp"
#include "support/files/input_file.hpp"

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

// A plain SQL file as psql reads it on standard input under the program's own restriction key:
// the dump tool's own "\restrict KEY" line (the first line past blank and "--" lines) and its
// "\unrestrict KEY" line (the last non-blank line, the same key, nothing else on it) are read as
// empty lines; every other byte passes as it is, and any other meta-command is left for the
// restricted psql to refuse. next() follows the script reader's source contract. Not thread-safe.
class PsqlRestoreFeed {
 public:
  explicit PsqlRestoreFeed(InputFile file);
  bool next(std::string& out);

 private:
  bool read_more(std::string& into);
  void settle_head();

  InputFile file_;
  bool eof_ = false;
  bool head_done_ = false;
  bool emitted_ = false;    // bytes before held_ went out
  std::string key_;         // the dump's own key, when its line was taken out
  std::string held_;        // the file's last bytes, kept back until its end is known
};

// Whether the psql of this "--version" text has restricted mode ("\restrict"): 13.22, 14.19,
// 15.14, 16.10, 17.6 and every later release.
bool psql_can_restrict(std::string_view version_output);

// The refusal of a plain restore through a psql of this "--version" text without restricted mode:
// "This psql ({version}) has no restricted mode (\restrict), so the plain SQL file is not run: a
// plain restore runs only through psql 13.22, 14.19, 15.14, 16.10, 17.6 or a later release. ..."
std::string psql_without_restricted_mode(std::string_view version_output);

// The version a psql's "--version" output shows: its release number, else the word after
// "(PostgreSQL)" on the line that names psql (a pre-release such as "18beta2"), else that line.
std::string psql_version_shown(std::string_view version_output);

// Whether a plain SQL file runs transaction control of its own (BEGIN, COMMIT, END, ROLLBACK,
// ABORT, START TRANSACTION as statements of the script, as a dump with large objects does): a
// COMMIT of it would end psql's --single-transaction halfway. Read with the PostgreSQL script
// reader, so function bodies and COPY data do not count; a file the reader cannot read counts as
// without. Reads no more than `length` bytes when given. A raised cancel stops the reading
// (BACKUP_005).
bool plain_dump_controls_transactions(const std::string& path, const CancelFlag& cancel = CancelFlag(),
                                      std::optional<std::uint64_t> length = std::nullopt);

}  // namespace qv::backup
