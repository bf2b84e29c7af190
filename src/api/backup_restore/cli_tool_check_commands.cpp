// IPC commands that check a kind's command-line tools before a backup or restore: whether they
// are installed, and whether the main tool is new enough for the server.
#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "domain/connections/database_type.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "runtime/process_runner.hpp"
#include "services/app_services.hpp"
#include "services/database/server_version.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

// A tool that never answers "--version" must not hold a worker.
constexpr auto kVersionRunLimit = std::chrono::seconds(60);

// Decodes the kind before anything else happens, so both commands reject an unknown name with
// VALID_001, quoting the text, before a provider is built.
DatabaseType database_type_arg(CallContext& c) {
  const auto text = c.arg<std::string>("databaseType");
  auto kind = parse_database_type(text);
  if (!kind) throw make_app_error(ErrorCode::VALID_001, "Unknown database type: " + text);
  return *kind;
}

// Builds a new provider for each call from the services' tool manager and app context. The caller
// owns it, and neither command keeps one between calls.
std::unique_ptr<BackupProvider> engine_for_kind(CallContext& c, DatabaseType kind) {
  auto services = c.services();
  return create_backup_provider(kind, services->cli_manager, services->app_context);
}

}  // namespace

void register_cli_tool_check_commands(CommandTable& t) {
  t.add("cli_tools_check_installed", RunMode::Task, [](CallContext& c) -> Json {
    const DatabaseType kind = database_type_arg(c);
    const auto server_major = c.opt_arg<std::uint32_t>("serverMajor");
    // The provider is a temporary that ends with this statement; only the status is used
    // afterwards. An empty status is answered as JSON null, not as an error.
    auto status = engine_for_kind(c, kind)->cli_tool_status(server_major);
    if (!status) return nullptr;
    return to_json(*status);
  });
  t.add("cli_tools_check_version", RunMode::Task, [](CallContext& c) -> Json {
    const DatabaseType kind = database_type_arg(c);
    const auto server_version = c.opt_arg<std::string>("serverVersion");
    const auto server_major_arg = c.opt_arg<std::uint32_t>("serverMajor");
    auto engine = engine_for_kind(c, kind);
    Json answer = Json::object();
    const auto tool = engine->primary_tool();
    // A kind without a main tool has no client version to compare, so it counts as compatible and
    // the answer carries no clientVersion.
    if (!tool) {
      answer["compatible"] = true;
      if (server_version) answer["serverVersion"] = *server_version;
      return answer;
    }
    const std::string engine_name =
        engine->tool_engine_name().value_or(std::string(database_type_name(kind)));
    // The caller's major takes part in the lookup only for engines whose tools follow the server's
    // major; for other engines it is dropped.
    const auto major = engine->tools_follow_server_major() ? server_major_arg : std::nullopt;
    const auto path = find_cli_tool(*c.services()->cli_manager, engine_name, *tool, major);
    CliProcessRequest request;
    request.program = path.string();
    request.arguments = {"--version"};
    // The deadline is a point in time, so it is set after the lookup and right before the run.
    request.deadline = std::chrono::steady_clock::now() + kVersionRunLimit;
    CliProcessOutput out;
    try {
      out = run_cli_process(request);
    } catch (const ProcessError& e) {
      throw make_app_error(ErrorCode::BACKUP_003, fmt::format("Failed to run '{}': {}", *tool, e.what()));
    }
    // Both streams are joined, standard output first, so the version can be found whichever one
    // the tool prints to.
    const auto client_version =
        parse_tool_version(lossy_utf8(out.stdout_text) + lossy_utf8(out.stderr_text), *tool);
    const auto client_major = client_version ? parse_server_major(*client_version) : std::nullopt;
    const auto server_major = server_version ? parse_server_major(*server_version) : std::nullopt;
    // Only two known majors can prove a mismatch: client 14 with server 16 is incompatible, client
    // 16 with server 14 is fine, and an unreadable or absent version on either side counts as
    // compatible.
    const bool compatible = !(client_major && server_major && *client_major < *server_major);
    answer["compatible"] = compatible;
    if (client_version) answer["clientVersion"] = *client_version;
    if (server_version) answer["serverVersion"] = *server_version;
    if (!compatible) {
      // The dereferences hold because an incompatible result needs both majors, and a client major
      // exists only when the client version was parsed.
      answer["message"] = fmt::format(
          "{} {} is older than the server (major {}). Install {} {} or newer to back up this "
          "server.",
          *tool, *client_version, *server_major, *tool, *server_major);
    }
    return answer;
  });
}

}  // namespace qv
