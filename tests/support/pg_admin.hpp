#pragma once
// A plain libpq session of the test's own, outside the program: fixtures and the checks that
// nothing changed.
#include <string>

#include "support/test_servers.hpp"

struct pg_conn;

namespace qv::test {

struct PgLogin {
  std::string host, port, user, password, database;
};

// The login of a connection form such as QV_REQUIRE_PG_FORM gives, on `database`.
PgLogin pg_login_of(const Json& form, const std::string& database);

class AdminSession {
 public:
  AdminSession(const PgLogin& login, const std::string& database);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  bool alive();
  int pid() const;
  // Runs the text (one or several statements); a failure fails the test.
  void exec(const std::string& sql);
  // The same, for clean-up that may find nothing to do.
  void exec_quietly(const std::string& sql);
  // The first cell of the text's last result; a failure fails the test.
  std::string value(const std::string& sql);

 private:
  pg_conn* conn_ = nullptr;
};

}  // namespace qv::test

// Fills a PgLogin from the PostgreSQL test server's variables, or ends the test as
// QV_REQUIRE_SERVER does.
#define QV_REQUIRE_PG_LOGIN(out_login)                             \
  do {                                                             \
    QV_REQUIRE_SERVER((out_login).host, "QV_TEST_PG_HOST");         \
    QV_REQUIRE_SERVER((out_login).port, "QV_TEST_PG_PORT");         \
    QV_REQUIRE_SERVER((out_login).user, "QV_TEST_PG_USER");         \
    QV_REQUIRE_SERVER((out_login).password, "QV_TEST_PG_PASSWORD"); \
    QV_REQUIRE_SERVER((out_login).database, "QV_TEST_PG_DATABASE"); \
  } while (0)
