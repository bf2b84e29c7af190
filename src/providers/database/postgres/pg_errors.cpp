#include "providers/database/postgres/pg_errors.hpp"

#include "support/text/redact.hpp"

namespace qv::pg {

AppError map_connection_lost(const PgError& error, AppError built) {
  bool lost = error.kind() == PgErrorKind::Io;
  if (error.is_server()) {
    const std::string& s = error.sqlstate;
    lost = s == "57P01" || (s.size() == 5 && s.compare(0, 2, "08") == 0 && s != "08004");
  }
  // A session that broke says nothing yet about the server: it may have been ended on its own
  // (pg_terminate_backend) on a server that still answers. The liveness probe decides; the
  // server's own text stays when it answers.
  if (lost || error.kind() == PgErrorKind::PoolTimeout) built.add_context("probe_liveness", "1");
  return built;
}

AppError map_pool_error(const PgError& error, std::string_view context,
                        const std::vector<std::string>& secrets) {
  std::string message = std::string(context) + ": " + redact_secrets(error.text(), secrets);
  const std::string& t = error.text();
  bool tls = t.find("SSL") != std::string::npos || t.find("TLS") != std::string::npos ||
             t.find("certificate") != std::string::npos;
  if (tls) message += kTlsHint;
  bool auth = error.sqlstate.size() == 5 && error.sqlstate.compare(0, 2, "28") == 0;
  return make_app_error(auth ? ErrorCode::CONN_012 : ErrorCode::CONN_001, std::move(message));
}

AppError wire_error(ErrorCode code, std::string_view prefix, const PgError& error) {
  return make_app_error(code, std::string(prefix) + error.text());
}

AppError refined_error(ErrorCode code, std::string_view prefix, const PgError& error) {
  return map_connection_lost(error, wire_error(code, prefix, error));
}

AppError app_error_from_driver(const PgError& error) {
  switch (error.kind()) {
    case PgErrorKind::Config: return make_app_error(ErrorCode::VALID_007, error.text());
    case PgErrorKind::Io: return make_app_error(ErrorCode::SYS_001, error.text());
    case PgErrorKind::PoolTimeout: return app_error_from_code(ErrorCode::CONN_005);
    default: return make_app_error(ErrorCode::SYS_003, error.text());
  }
}

}  // namespace qv::pg
