/*
 * Opens a direct libpq connection and runs SQL on it synchronously, turning failed statements into
 * test failures. Each PGresult is cleared in the method that got it, and the connection is closed
 * by the destructor.
 */
#include "support/pg_admin.hpp"

#include <libpq-fe.h>

#include <gtest/gtest.h>

namespace qv::test {

// The form holds the port as a number but libpq takes text, so 5432 becomes "5432".
PgLogin pg_login_of(const Json& form, const std::string& database) {
  const Json& c = form["config"];
  return PgLogin{c["host"], std::to_string(c["port"].get<int>()), c["auth"]["username"], c["auth"]["password"],
                 database};
}

// Connects to `database`, not login.database. A failed connection is not reported here; alive()
// shows it.
AdminSession::AdminSession(const PgLogin& login, const std::string& database) {
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {login.host.c_str(), login.port.c_str(), login.user.c_str(), login.password.c_str(),
                          database.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 0);
  // An empty processor keeps server notices off stderr, where libpq prints them by default.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

AdminSession::~AdminSession() { PQfinish(conn_); }

bool AdminSession::alive() {
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  PGresult* r = PQexec(conn_, "SELECT 1");
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

int AdminSession::pid() const { return PQbackendPID(conn_); }

void AdminSession::exec(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  const ExecStatusType s = PQresultStatus(r);
  EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
  PQclear(r);
}

void AdminSession::exec_quietly(const std::string& sql) { PQclear(PQexec(conn_, sql.c_str())); }

// No rows counts as a failure, but a NULL cell gives "" without one.
std::string AdminSession::value(const std::string& sql) {
  PGresult* r = PQexec(conn_, sql.c_str());
  std::string out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
    out = PQgetvalue(r, 0, 0);
  } else {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
  }
  PQclear(r);
  return out;
}

}  // namespace qv::test
