#include "providers/database/mysql/my_errors.hpp"

#include "support/text/redact.hpp"

namespace qv::my {

AppError map_connection_lost(const MyError& error, AppError built) {
  bool lost = error.kind() == MyErrorKind::Io;
  if (error.is_server()) {
    const std::string& s = error.sqlstate();
    lost = s == "57P01" || (s.size() >= 2 && s.compare(0, 2, "08") == 0 && s != "08004");
  }
  // A broken session (2006, 2013, a KILL from another session) says nothing yet about the
  // server: the caller's liveness probe decides, and the driver's text stays when it answers.
  if (lost || error.kind() == MyErrorKind::PoolTimeout) built.add_context("probe_liveness", "1");
  return built;
}

AppError map_pool_error(const MyError& error, std::string_view context, const std::vector<std::string>& secrets) {
  std::string message = std::string(context) + ": " + redact_secrets(error.text(), secrets);
  if (error.kind() == MyErrorKind::Tls) message += kTlsHint;
  const std::string& s = error.sqlstate();
  bool auth = error.is_server() && s.size() >= 2 && s.compare(0, 2, "28") == 0;
  return make_app_error(auth ? ErrorCode::CONN_012 : ErrorCode::CONN_001, std::move(message));
}

AppError wire_error(ErrorCode code, std::string_view prefix, const MyError& error) {
  return make_app_error(code, std::string(prefix) + error.text());
}

AppError refined_error(ErrorCode code, std::string_view prefix, const MyError& error) {
  // A read whose connection broke under it is a lost connection, whatever the server's state.
  if (code == ErrorCode::QUERY_001 && error.kind() == MyErrorKind::Io) return make_app_error(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
  return map_connection_lost(error, wire_error(code, prefix, error));
}

bool is_statement_timeout(const MyError& error) {
  return error.is_server() && (error.number() == 3024 || error.number() == 1969);
}

}  // namespace qv::my
