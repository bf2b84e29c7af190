// Feeds arbitrary command names and payloads to the dispatcher: it must never crash and must
// answer every call exactly once.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "app/application.hpp"
#include "api/dispatcher.hpp"
#include "support/json/json_input.hpp"

namespace {

class NullHost : public qv::Host {
 public:
  bool deliver_event(std::string_view, std::string_view, const std::string&) override { return true; }
  std::shared_ptr<qv::Channel> open_channel(const qv::Json&) override { return nullptr; }
  std::shared_ptr<qv::WindowHandle> find_window(std::string_view) override { return nullptr; }
};

qv::Application& app() {
  static qv::Application* instance = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::ostringstream quiet;
    auto* old = std::cout.rdbuf(quiet.rdbuf());
    auto* a = new qv::Application(std::make_shared<NullHost>(), {.data_dir = tmpl, .reveal_fallback = false});
    std::cout.rdbuf(old);
    return a;
  }();
  return *instance;
}

qv::Json call(const std::string& name, const qv::Json& args) {
  auto [ok, value] = app().dispatcher().call_sync(name, args);
  if (!ok) {
    std::cerr << name << " failed: " << value.dump() << "\n";
    std::abort();
  }
  return value;
}

// A SQLite connection holding one small table, which the table commands below reach.
const std::string& sqlite_connection() {
  static const std::string id = [] {
    auto dir = std::filesystem::temp_directory_path() / ("qv-fuzz-db-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    qv::Json form = {{"name", "fuzz"},
                     {"type", "sqlite"},
                     {"config", {{"type", "sqlite"}, {"filePath", (dir / "fuzz.db").string()}}}};
    std::string cid = call("connections_create", {{"data", form}})["id"];
    call("connections_connect", {{"id", cid}});
    call("db_queries_execute", {{"connectionId", cid},
                                {"query", "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, a TEXT, b REAL)"}});
    return cid;
  }();
  return id;
}

// Commands without files or servers of their own; the table commands get the SQLite connection.
const char* kNames[] = {"settings_get", "settings_set", "settings_set_many", "settings_delete", "settings_list",
                        "app_get_info", "files_get_size", "window_reveal", "app_get_version",
                        "rows_list", "rows_insert", "rows_update", "rows_update_cell", "rows_delete",
                        "tables_list", "tables_get_info", "tables_get_schema", "tables_get_estimated_count",
                        "tables_truncate", "tables_drop", "tables_rename", "structures_get_table",
                        "structures_get_ddl", "structures_get_capabilities", "schemas_get", "schemas_clear_cache",
                        "table_filters_get", "table_filters_save", "table_filters_clear", "databases_list",
                        "databases_get_overview"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte picks a known command (or a raw name from the input); the rest is the payload.
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string name;
  std::string payload_text = rest;
  std::uint8_t pick = data[0];
  if (pick < 200) {
    name = kNames[pick % (sizeof(kNames) / sizeof(kNames[0]))];
  } else {
    auto nl = rest.find('\n');
    name = rest.substr(0, nl);
    payload_text = nl == std::string::npos ? "" : rest.substr(nl + 1);
  }
  // As the transports read it: a payload nested too deep arrives bounded and is refused by name.
  qv::Json payload = qv::parse_json_envelope(payload_text, 0);
  if (payload.is_discarded()) payload = qv::Json(payload_text);
  if (payload.is_object() && pick % 5 != 0) payload["connectionId"] = sqlite_connection();
  std::promise<void> answered;
  int answers = 0;
  app().dispatcher().handle(name, payload, pick % 7 == 3, [&](bool, qv::Json) {
    ++answers;
    answered.set_value();
  });
  answered.get_future().wait();
  if (answers != 1) std::abort();
  return 0;
}
