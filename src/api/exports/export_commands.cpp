// IPC commands of the exports_ family: query results and databases written to files, and the
// cancel of the running export.
#include <filesystem>

#include "api/commands.hpp"
#include "domain/events/events.hpp"
#include "domain/database/provider_records.hpp"
#include "services/app_services.hpp"
#include "services/exports/export_service.hpp"
#include "support/errors/errors.hpp"
#include "support/json_read.hpp"

namespace qv {

namespace {

ExportService& service(CallContext& c) { return *c.services()->exports; }

// The options object read key by key: a value of another JSON type counts as absent.
std::optional<std::string> text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> text_elements(const Json& array) {
  std::vector<std::string> out;
  for (const auto& e : array) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool flag_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return !(it != options.end() && it->is_boolean() && !it->get<bool>());
}

// An object or nothing; another JSON value is refused as the command layer refuses a wrong type.
Json options_arg(CallContext& c) {
  auto value = c.opt_arg<Json>("options");
  if (!value) return Json::object();
  if (!value->is_object()) c.fail_arg("options", "invalid type: " + describe_json_value(*value) + ", expected a map");
  return *value;
}

ExportProgressCallback progress_to_window(CallContext& c) {
  std::shared_ptr<EventEmitter> events = c.services()->events;
  return [events](const ExportProgressEvent& event) {
    if (events) events->emit_json("export://progress", to_json(event));
  };
}

}  // namespace

void register_export_commands(CommandTable& t) {
  t.add("exports_query", RunMode::Task, [](CallContext& c) -> Json {
    QueryExportRequest req;
    req.connection_id = c.arg<std::string>("connectionId");
    req.query = c.arg<std::string>("query");
    req.database_name = c.arg<std::string>("databaseName");
    const auto format_text = c.arg<std::string>("format");
    const Json options = options_arg(c);
    const auto format = parse_export_format(format_text);
    if (!format) throw make_app_error(ErrorCode::VALID_008, "Unsupported export format");
    req.format = *format;
    req.file_path = text_option(options, "filePath")
                        .value_or("query_export." + std::string(export_extension(*format)));
    if (auto it = options.find("csvOptions"); it != options.end()) req.csv_options = read_csv_export_options(*it);
    req.sql_table_name = text_option(options, "sqlTableName");
    service(c).export_query(req, progress_to_window(c));
    return nullptr;
  });
  t.add("exports_database", RunMode::Task, [](CallContext& c) -> Json {
    DatabaseExportRequest req;
    req.connection_id = c.arg<std::string>("connectionId");
    req.database_name = c.arg<std::string>("databaseName");
    const Json options = options_arg(c);
    if (auto it = options.find("includeTables"); it != options.end() && it->is_array()) {
      req.include_tables = text_elements(*it);
    }
    if (auto it = options.find("excludeTables"); it != options.end() && it->is_array()) {
      req.exclude_tables = text_elements(*it);
    }
    req.include_data = flag_option(options, "includeData");
    req.include_schema = flag_option(options, "includeSchema");
    // The default name stays one file-name component in the working directory.
    req.file_path = text_option(options, "filePath").value_or(file_name_component(req.database_name) + "_dump.sql");
    service(c).export_database(req);
    return nullptr;
  });
  t.add("exports_cancel", RunMode::Task, [](CallContext& c) -> Json {
    auto result = service(c).cancel();
    if (!result) return nullptr;
    return to_json(*result);
  });
}

}  // namespace qv
