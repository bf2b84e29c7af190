#include "providers/backup_restore/clients/mysql/mysql_tool_sessions.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "domain/connections/host_key_prompt.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/mysql/my_native_session.hpp"

namespace qv::backup {
namespace {

using namespace std::chrono_literals;

constexpr auto kStopLimit = 5s;

}  // namespace

MysqlToolSessions::MysqlToolSessions(std::string url)
    : url_(std::move(url)), lock_("quorvanta-restore-" + new_uuid_v4()) {}

// The name is ours: a prefix and a UUID, nothing to quote.
std::string MysqlToolSessions::init_command() const { return "--init-command=DO GET_LOCK('" + lock_ + "', 0)"; }

std::optional<std::string> MysqlToolSessions::stop_on_server() const {
  const auto until = std::chrono::steady_clock::now() + kStopLimit;
  try {
    auto session = my::NativeSession::open(url_, 3s);
    while (true) {
      const std::optional<std::string> holder = session->value("SELECT IS_USED_LOCK('" + lock_ + "')");
      if (!holder) return std::nullopt;
      if (holder->empty() || holder->find_first_not_of("0123456789") != std::string::npos) {
        return "the server named the session " + *holder;
      }
      try {
        session->command("KILL " + *holder);
      } catch (const my::NativeSessionError&) {
        // Ended meanwhile: the next look tells.
      }
      if (std::chrono::steady_clock::now() >= until) return "the server still lists its session";
      std::this_thread::sleep_for(20ms);
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

CliProcessOutput MysqlToolSessions::run(CliProcessRequest request) {
  return run_backup_tool_ending_sessions(std::move(request), true, [this] { return stop_on_server(); });
}

}  // namespace qv::backup
