#pragma once
// Addresses and credentials of the servers started by scripts/test-servers.sh.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace qv::test {

// The value of a QV_TEST_* variable: from the environment when set there, else from the env file
// ($QV_TEST_ENV_FILE, default /tmp/qv-test-servers/env). Empty values count as unset.
std::optional<std::string> server_var(std::string_view name);

// True when running under CI (CI=true): a missing server is then a failure, not a skip.
bool ci_mode();

// "PostgreSQL test server not running (QV_TEST_PG_URL unset); start it with scripts/test-servers.sh start"
std::string missing_server_message(std::string_view name);

// Path of the env file that server_var() reads.
std::string env_file_path();

// Parses shell assignments as test-servers.sh writes them: NAME=value, NAME='value', NAME="value",
// optional "export ", blank lines and # comments. Malformed lines are ignored.
std::map<std::string, std::string> parse_env_text(std::string_view text);

// `name` made unique to this process and call ("mid-fail-4242-3"): a query id that a server shared
// by several runs sees (ClickHouse keeps query ids server-wide).
std::string unique_run_id(std::string_view name);

// The form of a PostgreSQL connection with password login, as connections_create takes it.
Json pg_connection_form(const std::string& host, const std::string& port, const std::string& user,
                        const std::string& password, const std::string& database);
// The form of a connection to the test server of "postgres", "mariadb" or "clickhouse", from the
// servers' environment (password login, the server's own database).
Json test_server_form(const std::string& engine);

}  // namespace qv::test

// Assigns the variable's value to out_var, or ends the current test: skipped locally, failed under CI.
// Use in a function returning void (a test body or SetUp()).
#define QV_REQUIRE_SERVER(out_var, name)                                   \
  do {                                                                     \
    auto qv_required_value_ = ::qv::test::server_var(name);                \
    if (!qv_required_value_) {                                             \
      if (::qv::test::ci_mode()) {                                         \
        GTEST_FAIL() << ::qv::test::missing_server_message(name);          \
      } else {                                                             \
        GTEST_SKIP() << ::qv::test::missing_server_message(name);          \
      }                                                                    \
    }                                                                      \
    (out_var) = std::move(*qv_required_value_);                            \
  } while (0)

// Assigns the PostgreSQL test server's connection form and database, or ends the test as
// QV_REQUIRE_SERVER does.
#define QV_REQUIRE_PG_FORM(out_form, out_database)                                      \
  do {                                                                                  \
    std::string qv_pg_host_, qv_pg_port_, qv_pg_user_, qv_pg_password_;                 \
    QV_REQUIRE_SERVER(qv_pg_host_, "QV_TEST_PG_HOST");                                  \
    QV_REQUIRE_SERVER(qv_pg_port_, "QV_TEST_PG_PORT");                                  \
    QV_REQUIRE_SERVER(qv_pg_user_, "QV_TEST_PG_USER");                                  \
    QV_REQUIRE_SERVER(qv_pg_password_, "QV_TEST_PG_PASSWORD");                          \
    QV_REQUIRE_SERVER(out_database, "QV_TEST_PG_DATABASE");                             \
    (out_form) = ::qv::test::pg_connection_form(qv_pg_host_, qv_pg_port_, qv_pg_user_,  \
                                                qv_pg_password_, out_database);         \
  } while (0)
