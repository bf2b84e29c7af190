/*
 * Builds connection forms, creates connections and groups through the IPC commands, and reads or
 * changes the store behind them with plain SQL. A test usually passes a form to create, keeps the
 * returned id and then checks the stored row with scalar or order_of. A separate runtime double
 * stands in for live connections and is not wired into the fixture here.
 */
#pragma once
// Shared fixture of the catalogue's IPC-level tests: a fresh start-up, and helpers that build
// connection forms and reach the store directly to plant rows the commands would never write.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "services/connections/connection_service.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {

inline Json pg_form(const std::string& name, Json extra = Json::object()) {
  Json form = {{"name", name},
               {"type", "postgresql"},
               {"config",
                {{"type", "postgresql"},
                 {"host", "db.example.com"},
                 {"port", 5432},
                 {"database", "app"},
                 {"auth", {{"type", "password"}, {"username", "alice"}, {"password", "s3cret"}}}}}};
  // Replaces whole top-level entries and does not merge deeper: an extra "config" has to bring
  // host, port and auth itself.
  for (auto& [k, v] : extra.items()) form[k] = v;
  return form;
}

inline Json sqlite_form(const std::string& name, const std::string& path = "/tmp/x.db") {
  return {{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", path}}}};
}

// A runtime stand-in: records calls, reports chosen ids as live, and can refuse to disconnect.
struct FakeRuntime : ConnectionRuntimeHooks {
  std::mutex mutex;
  std::set<std::string> live;
  std::vector<std::string> disconnected;
  bool fail_disconnect = false;
  std::function<void(const std::string&)> on_disconnect;  // runs without the lock held

  bool is_connected(const std::string& id) override {
    std::lock_guard lock(mutex);
    return live.count(id) > 0;
  }
  void disconnect(const std::string& id) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex);
      // Thrown before anything is recorded, so a refused id stays live and does not appear in
      // disconnected.
      if (fail_disconnect) throw make_app_error(ErrorCode::TX_007, "busy");
      disconnected.push_back(id);
      live.erase(id);
      // Copied under the lock and called after it is released, so the hook may call is_connected
      // or disconnect without deadlock.
      hook = on_disconnect;
    }
    if (hook) hook(id);
  }
};

struct CatalogueTest : ::testing::Test {
  IpcHarness ipc{SetupOptions{.data_dir = std::nullopt, .reveal_fallback = false}};

  AppServices& services() { return *ipc.app().services(); }

  void sql(const std::string& text) {
    services().db->with_connection([&](SqliteConnection& c) { c.exec(text); });
  }
  std::optional<std::string> scalar(const std::string& query, const std::string& bind = "") {
    return services().db->with_connection([&](SqliteConnection& c) -> std::optional<std::string> {
      auto st = c.prepare(query);
      // An empty bind means the query has no parameter, so an empty string cannot be bound through
      // this helper.
      if (!bind.empty()) st.bind(1, bind);
      if (!st.step()) return std::nullopt;
      return st.column_opt_text(0);
    });
  }
  std::string create(const Json& form) { return ipc.ok("connections_create", {{"data", form}})["id"]; }
  std::string group(const std::string& name, Json extra = Json::object()) {
    Json data = {{"name", name}};
    for (auto& [k, v] : extra.items()) data[k] = v;
    return ipc.ok("connections_groups_create", {{"data", data}})["id"];
  }
  std::int64_t order_of(const std::string& table, const std::string& id) {
    // The row must exist with a number in order_index, as the result is used without a check. The
    // table name is pasted in; only the id is bound.
    return std::stoll(*scalar("SELECT order_index FROM " + table + " WHERE id = ?1", id));
  }
};

}  // namespace qv::test
