// IPC commands of the exports_ family: query results, tables and databases written to files, and
// the cancel of running exports. An export named by the "exportId" of its options can be
// cancelled on its own; exports_cancel without one cancels every running export.
#include <algorithm>
#include <array>
#include <filesystem>

#include "api/commands.hpp"
#include "domain/events/events.hpp"
#include "domain/database/provider_records.hpp"
#include "services/app_services.hpp"
#include "services/catalogue/row_ops.hpp"
#include "services/exports/export_service.hpp"
#include "support/errors/errors.hpp"
#include "support/json_read.hpp"
#include "support/strict_json.hpp"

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

// One target of exports_tables: both members required.
struct TableExportTarget {
  std::string table;
  std::string file_path;
};

}  // namespace

template <>
struct strict::RecordSpec<TableExportTarget> {
  static constexpr std::string_view name = "TableExportTarget";
  static const auto& fields() {
    static const std::array kFields{required_field<&TableExportTarget::table>("table"),
                                    required_field<&TableExportTarget::file_path>("filePath")};
    return kFields;
  }
};

template <>
struct JsonReader<std::vector<TableExportTarget>> {
  static std::vector<TableExportTarget> read(const Json& v) {
    return strict::read_value<std::vector<TableExportTarget>>(v);
  }
};

namespace {

// The table export options, each key read on its own. Filters are the one exception to the
// lenient reading: filters that do not read are refused, never dropped, so a malformed filter
// cannot widen the export to the whole table.
TableExportRequest read_table_export_request(std::string connection_id, std::string database_name,
                                             std::string table, std::string_view format_text,
                                             const Json& options) {
  const auto format = parse_export_format(format_text);
  if (!format) throw make_app_error(ErrorCode::VALID_008, "Unsupported export format");
  TableExportRequest req;
  req.connection_id = std::move(connection_id);
  req.database_name = std::move(database_name);
  req.table = std::move(table);
  req.format = *format;
  if (auto it = options.find("filters"); it != options.end() && !it->is_null()) {
    try {
      req.filters = read_filter_conditions(*it);
    } catch (const JsonReadError& e) {
      throw make_app_error(ErrorCode::VALID_001, std::string("Invalid export filters: ") + e.what());
    }
  }
  if (auto it = options.find("selectedColumns"); it != options.end() && it->is_array() && !it->empty() &&
                                                 std::all_of(it->begin(), it->end(),
                                                             [](const Json& e) { return e.is_string(); })) {
    req.selected_columns = text_elements(*it);
  }
  if (auto it = options.find("includeSchema"); it != options.end() && it->is_boolean()) {
    req.include_schema = it->get<bool>();
  }
  if (auto it = options.find("csvOptions"); it != options.end()) req.csv_options = read_csv_export_options(*it);
  // The default name stays one file-name component in the working directory.
  req.file_path = text_option(options, "filePath")
                      .value_or(file_name_component(req.table) + "." + std::string(export_extension(*format)));
  return req;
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
    req.connection_id = c.connection_id();
    req.query = c.arg<std::string>("query");
    req.database_name = c.database();
    const auto format_text = c.arg<std::string>("format");
    const Json options = options_arg(c);
    const auto format = parse_export_format(format_text);
    if (!format) throw make_app_error(ErrorCode::VALID_008, "Unsupported export format");
    req.format = *format;
    req.file_path = text_option(options, "filePath")
                        .value_or("query_export." + std::string(export_extension(*format)));
    if (auto it = options.find("csvOptions"); it != options.end()) req.csv_options = read_csv_export_options(*it);
    req.sql_table_name = text_option(options, "sqlTableName");
    ExportService::RunScope scope(service(c), text_option(options, "exportId"));
    service(c).export_query(req, progress_to_window(c), scope.run());
    return nullptr;
  });
  t.add("exports_table", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database_name = c.database();
    auto table = c.arg<std::string>("table");
    const auto format_text = c.arg<std::string>("format");
    const Json options = options_arg(c);
    TableExportRequest req = read_table_export_request(std::move(connection_id), std::move(database_name),
                                                       std::move(table), format_text, options);
    ExportService& exports = service(c);
    ExportService::RunScope scope(exports, text_option(options, "exportId"));
    exports.export_table(*c.services(), req, progress_to_window(c), scope.run());
    return nullptr;
  });
  t.add("exports_tables", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database_name = c.database();
    const auto format_text = c.arg<std::string>("format");
    auto targets = c.arg<std::vector<TableExportTarget>>("tables");
    const Json options = options_arg(c);
    // Every request is read before the first table is written.
    std::vector<TableExportRequest> requests;
    for (auto& target : targets) {
      Json own = options;
      own["filePath"] = target.file_path;
      requests.push_back(read_table_export_request(connection_id, database_name, std::move(target.table),
                                                   format_text, own));
    }
    if (requests.empty()) return nullptr;
    ExportService& exports = service(c);
    const ExportProgressCallback progress = progress_to_window(c);
    ExportService::RunScope scope(exports, text_option(options, "exportId"));
    for (const auto& req : requests) {
      if (scope.run().cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
      exports.export_table(*c.services(), req, progress, scope.run());
    }
    return nullptr;
  });
  t.add("exports_database", RunMode::Task, [](CallContext& c) -> Json {
    DatabaseExportRequest req;
    req.connection_id = c.connection_id();
    req.database_name = c.database();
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
    ExportService::RunScope scope(service(c), text_option(options, "exportId"));
    service(c).export_database(req, scope.run());
    return nullptr;
  });
  t.add("exports_cancel", RunMode::Task, [](CallContext& c) -> Json {
    auto result = service(c).cancel(c.opt_arg<std::string>("exportId"));
    if (!result) return nullptr;
    return to_json(*result);
  });
}

}  // namespace qv
