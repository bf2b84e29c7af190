// Several processes started at once on one fresh data folder: each waits for the store's write
// lock, finds what the others applied and starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "repositories/store/app_database.hpp"
#include "repositories/store/migrations.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"

namespace qv::test {
namespace {

TEST(ConcurrentStartTest, TwentyProcessesOnAFreshDataFolderAllStart) {
  TempDir dir;
  const auto data = dir.path() / "data";
  constexpr int kProcesses = 20;
  std::vector<std::unique_ptr<IpcProcess>> procs;
  for (int i = 0; i < kProcesses; ++i) {
    procs.push_back(std::make_unique<IpcProcess>(data, dir.path() / ("stderr-" + std::to_string(i) + ".txt")));
  }
  for (int i = 0; i < kProcesses; ++i) {
    procs[i]->send({{"id", 1}, {"cmd", "connections_list"}, {"args", Json::object()}});
  }
  for (int i = 0; i < kProcesses; ++i) {
    Json a = procs[i]->answer(1, std::chrono::seconds(120));
    EXPECT_TRUE(a.is_object() && a.contains("ok")) << "process " << i << ": " << a.dump().substr(0, 300);
    EXPECT_EQ(procs[i]->finish(), 0) << "process " << i;
  }
  std::ostringstream log;
  auto db = open_app_database(data / "quorvanta.db", log);
  std::uint32_t highest = 0;
  for (const Migration& m : migrations()) highest = std::max(highest, m.version);
  EXPECT_EQ(log.str(), "Database schema is up to date (version " + std::to_string(highest) + ")\n");
  const std::size_t recorded = db->with_connection([](SqliteConnection& c) {
    auto st = c.prepare("SELECT COUNT(*) FROM schema_migrations");
    st.step();
    return static_cast<std::size_t>(st.column_int(0));
  });
  EXPECT_EQ(recorded, migrations().size());
}

}  // namespace
}  // namespace qv::test
