#pragma once
// A MySQL or MariaDB connection text taken apart for the tools (the listing and creation
// commands read the connection as its text, a raw connection string included), and credentials
// and TLS handed to a tool without the password on its command line. Pure; thread-safe.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct MysqlUrlParts {
  std::string user;
  std::string password;
  std::string host;
  std::uint16_t port = 3306;
};

// Never fails: what cannot be read is empty (the port 3306). User and password are
// percent-decoded (kept as written when the result would not be UTF-8).
MysqlUrlParts parse_mysql_url(std::string_view url);

// What a MySQL or MariaDB tool is pointed at (the engine adds its own members).
struct MysqlToolTarget {
  std::string password;
  std::vector<std::string> tls_args;
};

// MYSQL_PWD in the environment when the password is set; the TLS arguments right after the
// first "--protocol=TCP" (at the front without one).
void apply_mysql_auth_and_tls(std::vector<std::string>& args, std::map<std::string, std::string>& env,
                              const MysqlToolTarget& target);

}  // namespace qv
