#pragma once
// How the MySQL and MariaDB tools are pointed at a server: "--host=", "--port=",
// "--protocol=TCP", the TLS arguments of the tool's own flavour, "--user=", the password only in
// MYSQL_PWD. Database and table names never start with "-" (a tool would read them as options),
// and the size query's literals have their quotes and backslashes doubled, so they stay literals
// whatever the server's sql_mode. Pure; thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/cancel_flag.hpp"
#include "domain/connections/connection_config.hpp"

namespace qv::backup {

struct MysqlTarget {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  std::string password;  // a secret
  std::string database;
  std::vector<std::string> tls_args;
};

// The TLS arguments of a connection for the tool's flavour. Oracle MySQL tools take
// "--ssl-mode=…"; MariaDB's take "--skip-ssl", "--ssl" and "--ssl-verify-server-cert" (which checks
// the chain and the host name). CA, certificate and key files follow in both.
std::vector<std::string> mysql_tls_args(const std::optional<SslConfig>& ssl, bool mariadb);
// The same from the "ssl-mode=", "ssl-ca=", "ssl-cert=", "ssl-key=" entries of a mysql:// URL's query.
std::vector<std::string> mysql_tls_args_from_url(std::string_view url, bool mariadb);

// Throws BACKUP_001 when the connection has no host.
MysqlTarget build_mysql_tool_target(const ConnectionConfig& connection, const std::optional<std::string>& database,
                                    bool mariadb);
// "--host=", "--port=", "--protocol=TCP", the TLS arguments, then "--user=" when set.
std::vector<std::string> mysql_connection_args(const MysqlTarget& target);
// MYSQL_PWD when the password is set.
std::map<std::string, std::string> mysql_env(const MysqlTarget& target);

// Throws BACKUP_001 "<what> '<name>' cannot start with '-'".
void refuse_option_like(std::string_view what, std::string_view name);

// The size query of a backup over information_schema.TABLES.
std::string mysql_size_query(std::string_view database, const std::vector<std::string>& selected);
// "name<TAB>bytes" lines → sizes; other lines are skipped.
std::map<std::string, std::uint64_t> parse_mysql_sizes(std::string_view output, std::uint64_t& total);

// Reads a restore file through the MySQL script reader and throws BACKUP_002 "Restore file holds
// the client command '{command}' at line {n}; it is not run" when a statement is one of the
// client's own commands (connect, system, source, tee, pager, charset, warnings, ...) or holds a
// backslash command (\r, \!, \. ...) outside its literals: the client would act on it (reconnect
// elsewhere with the password, run a program, read another file). DELIMITER and USE pass.
// Reads no more than `length` bytes when given. A raised cancel stops the reading between chunks
// (BACKUP_005).
void refuse_client_commands(const std::string& path, const CancelFlag& cancel = CancelFlag(),
                            std::optional<std::uint64_t> length = std::nullopt);

// The switches a restore runs the client with, from the client's "--help" text: "--binary-mode"
// (client commands but DELIMITER go to the server as text), "--commands=OFF" where the client has
// it (else "--system-command=OFF"), "--sandbox" where it has it. Always "--binary-mode".
std::vector<std::string> mysql_restore_switches(std::string_view help_text);

// Whether a dump tool's "--version" text is Oracle MySQL 8 or later (MariaDB's says "MariaDB").
bool is_oracle_mysql_8_or_later(std::string_view version_output);

}  // namespace qv::backup
