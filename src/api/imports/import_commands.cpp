// IPC commands of the imports_ family: file previews, CSV, JSON and SQL imports and their cancel.
#include <fmt/format.h>

#include <algorithm>

#include "api/commands.hpp"
#include "domain/events/events.hpp"
#include "services/app_services.hpp"
#include "services/imports/import_preview.hpp"
#include "services/imports/import_service.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

template <>
struct JsonReader<ImportFormat> {
  // Two kinds of bad input get different messages: a value that is not a string, such as 3, is an
  // invalid type, while an unlisted word, such as "xml", is reported as an unknown variant
  // together with the accepted names.
  static ImportFormat read(const Json& v) {
    if (!v.is_string()) throw_invalid_type(v, "enum ImportFormat");
    const auto word = v.get<std::string>();
    if (auto format = import_format_from_name(word)) return *format;
    // The names in this message are written by hand, so a format added to import_format_from_name
    // has to be added here too.
    throw JsonReadError(
        fmt::format("unknown variant `{}`, expected one of `csv`, `json`, `sql`, `excel`", word));
  }
};

template <>
struct JsonReader<ImportConfig> {
  static ImportConfig read(const Json& v) { return import_config_from_json(v); }
};

namespace {

// The config, on the call's target: its connection and database are the ones the gate checked.
ImportConfig config_arg(CallContext& c) {
  auto config = c.arg<ImportConfig>("config");
  // Both fields are overwritten after the config is read, so a connection or database named inside
  // it has no effect. Without these two lines an import could run on a target that the gate did
  // not check.
  config.connection_id = c.connection_id();
  config.database = c.target().database;
  return config;
}

ImportService& service(CallContext& c) { return *c.services()->imports; }

// Sends each event to the window as "import://progress".
ImportProgressCallback progress_events(CallContext& c) {
  // The callback captures the shared emitter and not the call context. With no emitter, events are
  // dropped and the import still runs.
  std::shared_ptr<EventEmitter> events = c.services()->events;
  return [events](const ImportProgressEvent& event) {
    if (events) events->emit_json("import://progress", to_json(event));
  };
}

}  // namespace

void register_import_commands(CommandTable& t) {
  t.add("imports_preview", RunMode::Task, [](CallContext& c) -> Json {
    auto path = c.arg<std::string>("filePath");
    auto format = c.arg<ImportFormat>("format");
    auto limit = c.arg<std::uint64_t>("limit");
    CsvPreviewOptions options;
    options.delimiter = c.opt_arg<std::string>("delimiter");
    options.quote_char = c.opt_arg<std::string>("quoteChar");
    options.encoding = c.opt_arg<std::string>("encoding");
    // The ceiling is used twice: it first lowers the row count, then goes to the preview itself,
    // since real rows take more than the two bytes counted for each here.
    const std::uint64_t ceiling = result_ceiling_setting(*c.services()->db);
    // No more rows than fit under the ceiling ("[]" each at least).
    limit = count_under_ceiling(limit, ceiling, 2);
    return preview_import_file(path, format, limit, options, service(c).record_bound(), ceiling);
  });
  t.add("imports_preview_sql", RunMode::Task, [](CallContext& c) -> Json {
    auto path = c.arg<std::string>("filePath");
    // Without maxBytes the preview asks for 64 KiB. The smaller of request and ceiling wins: with
    // a ceiling of 10000, the default 65536 becomes 10000.
    auto max_bytes = c.opt_arg<std::uint64_t>("maxBytes").value_or(65536);
    // The caller's size stands under the ceiling of one answer.
    max_bytes = std::min(max_bytes, result_ceiling_setting(*c.services()->db));
    return preview_sql_file(path, max_bytes);
  });
  t.add("imports_from_csv", RunMode::Task, [](CallContext& c) -> Json {
    auto config = config_arg(c);
    auto progress = progress_events(c);
    // The service gets the address of a local callback, so it must not use it after import_csv
    // returns. The JSON and SQL imports below have the same rule.
    return to_json(service(c).import_csv(config, &progress));
  });
  t.add("imports_from_json", RunMode::Task, [](CallContext& c) -> Json {
    auto config = config_arg(c);
    auto progress = progress_events(c);
    return to_json(service(c).import_json(config, &progress));
  });
  t.add("imports_from_excel", RunMode::Task, [](CallContext& c) -> Json {
    // This import goes through the general entry point and passes no progress callback.
    return to_json(service(c).import(config_arg(c)));
  });
  t.add("imports_from_sql", RunMode::Task, [](CallContext& c) -> Json {
    // This command takes no config argument, so one is built here: the file path comes from the
    // caller, the connection and database from the call's target.
    ImportConfig config;
    config.connection_id = c.connection_id();
    config.file_path = c.arg<std::string>("filePath");
    config.database = c.target().database;
    config.format = ImportFormat::Sql;
    config.options.delimiter = ",";
    config.options.quote_char = "\"";
    config.options.encoding = "utf-8";
    config.options.batch_size = 1000;
    config.options.on_conflict = ConflictMode::Error;
    // Of the options only skipErrors is read, and only a JSON true turns it on: 1, "true" or an
    // options value that is not an object leaves errors unskipped. The values set above cannot be
    // changed by the caller.
    if (auto options = c.opt_arg<Json>("options"); options && options->is_object()) {
      auto skip = options->find("skipErrors");
      config.options.skip_errors = skip != options->end() && skip->is_boolean() && skip->get<bool>();
    }
    auto progress = progress_events(c);
    return to_json(service(c).import_sql(config, &progress));
  });
  t.add("imports_cancel", RunMode::Task, [](CallContext& c) -> Json {
    // The call takes no import id, so the caller cannot pick one import. The answer is null when
    // the service has no result to report.
    auto result = service(c).cancel_import();
    return result ? to_json(*result) : Json(nullptr);
  });
}

}  // namespace qv
