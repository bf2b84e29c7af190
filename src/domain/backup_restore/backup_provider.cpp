#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

namespace {

template <typename T>
void put(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

Json to_json(const BackupResult& r) {
  Json j = Json::object();
  j["success"] = r.success;
  j["cancelled"] = r.cancelled;
  put(j, "outputPath", r.output_path);
  put(j, "remoteLocation", r.remote_location);
  put(j, "fileSize", r.file_size);
  j["durationMs"] = r.duration_ms;
  put(j, "objectsCount", r.objects_count);
  put(j, "errorMessage", r.error_message);
  put(j, "cliOutput", r.cli_output);
  put(j, "warning", r.warning);
  put(j, "restoredCount", r.restored_count);
  put(j, "failedCount", r.failed_count);
  return j;
}

Json to_json(const BackupCapabilities& c) {
  Json j = Json::object();
  j["requiresCliTools"] = c.requires_cli_tools;
  j["supportsParallel"] = c.supports_parallel;
  j["supportsSchemaOnly"] = c.supports_schema_only;
  j["supportsDataOnly"] = c.supports_data_only;
  j["supportsDatabaseListing"] = c.supports_database_listing;
  j["supportedFormats"] = c.supported_formats;
  return j;
}

Json to_json(const BackupSupport& s) {
  Json j = Json::object();
  j["supported"] = s.supported;
  j["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
  return j;
}

std::string_view cli_tool_install_status_text(CliToolInstallStatus status) {
  switch (status) {
    case CliToolInstallStatus::Found: return "found";
    case CliToolInstallStatus::NotFound: return "not_found";
    case CliToolInstallStatus::VersionMismatch: return "version_mismatch";
    case CliToolInstallStatus::Downloading: return "downloading";
  }
  return "not_found";
}

Json to_json(const CliToolStatus& s) {
  Json j = Json::object();
  j["databaseType"] = s.database_type;
  j["toolName"] = s.tool_name;
  put(j, "path", s.path);
  put(j, "version", s.version);
  j["status"] = std::string(cli_tool_install_status_text(s.status));
  j["requiredTools"] = s.required_tools;
  return j;
}

std::optional<std::string> BackupProvider::primary_tool() const {
  std::vector<std::string> tools = required_tools();
  if (tools.empty()) return std::nullopt;
  return tools.front();
}

BackupSupport BackupProvider::check_backup_support(const BackupConnection&) {
  return BackupSupport{true, std::nullopt};
}

std::vector<std::string> BackupProvider::list_databases(const BackupConnection&) { return {}; }

void BackupProvider::create_database(const BackupConnection&, const std::string&) {}

BackupConnection BackupProvider::backup_connection(const BackupConfig& config, const BackupConnection& connection) {
  BackupConnection aimed = connection;
  if (config.database) aimed.database = config.database;
  return aimed;
}

BackupConnection BackupProvider::restore_connection(RestoreConfig& config, const BackupConnection& connection) {
  BackupConnection aimed = connection;
  if (config.database) aimed.database = config.database;
  return aimed;
}

}  // namespace qv
