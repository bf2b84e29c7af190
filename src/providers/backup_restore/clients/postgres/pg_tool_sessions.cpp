#include "providers/backup_restore/clients/postgres/pg_tool_sessions.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "domain/connections/host_key_prompt.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/postgres/pg_native_session.hpp"
#include "support/errors/errors.hpp"
#include "support/text/redact.hpp"

namespace qv::backup {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;

}  // namespace

PgToolSessions::PgToolSessions(const ConnectionConfig& connection, std::optional<std::string> database, Work work)
    : connection_(connection),
      database_(std::move(database)),
      work_(work),
      name_((work == Work::Backup ? "quorvanta-backup-" : "quorvanta-restore-") + new_uuid_v4()) {}

std::optional<std::string> PgToolSessions::stop_on_server() const {
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  // The name is ours: a prefix and a UUID, nothing to quote.
  const std::string sql = fmt::format(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE application_name = '{}' AND pid <> pg_backend_pid()",
      name_);
  try {
    auto session = pg::NativeSession::open(connection_, database_, pg::NativeServer::PostgreSql, 3s);
    while (true) {
      const pg::NativeRows rows = session->query(sql, 2s);
      if (!rows.rows.empty() && !rows.rows[0].empty() && rows.rows[0][0] == "0") return std::nullopt;
      if (std::chrono::steady_clock::now() >= until) return "the server still lists its session";
      std::this_thread::sleep_for(20ms);
    }
  } catch (const pg::NativeSessionError& e) {
    return redact_secrets(e.text());
  } catch (const AppError& e) {
    return redact_secrets(e.message());
  } catch (const std::exception& e) {
    return redact_secrets(e.what());
  }
}

CliProcessOutput PgToolSessions::run(CliProcessRequest request) {
  request.environment["PGAPPNAME"] = name_;
  return run_backup_tool_ending_sessions(std::move(request), work_ == Work::Restore, [this](int) { return stop_on_server(); });
}

}  // namespace qv::backup
