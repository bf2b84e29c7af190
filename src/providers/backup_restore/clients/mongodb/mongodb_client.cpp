#include "providers/backup_restore/clients/mongodb/mongodb_client.hpp"

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "domain/database/provider_records.hpp"
#include "domain/events/events.hpp"
#include "domain/backup_restore/url_database.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "providers/backup_restore/clients/mongodb/mongo_tool_args.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/backup_restore/clients/mongodb/mongo_credentials.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;
using backup::MongoCredentialsFile;

constexpr std::string_view kEngine = "mongodb";

std::optional<std::string> path_of(const std::optional<MongoCredentialsFile>& file) {
  if (!file) return std::nullopt;
  return file->path().string();
}

// mongosh, else the legacy shell; none when neither is found.
std::optional<fs::path> find_shell(CliManager& cli) {
  for (const char* shell : {"mongosh", "mongo"}) {
    try {
      return find_cli_tool(cli, kEngine, shell, std::nullopt);
    } catch (const AppError&) {
    }
  }
  return std::nullopt;
}

// The shell run with the password on its standard input, wiped from memory after the run.
CliProcessOutput run_shell(const fs::path& shell, const MongoUriSecrets& secrets, std::string_view script) {
  CliProcessRequest run;
  run.program = tool_program(shell, "mongosh");
  run.arguments = backup::mongosh_args(secrets.uri, secrets.password.has_value(), script);
  struct WipedInput {
    std::optional<std::string>& input;
    ~WipedInput() { wipe_string(input); }
  } wipe{run.input};
  if (secrets.password) {
    run.input.emplace();
    run.input->reserve(secrets.password->size() + 1);
    *run.input += *secrets.password;
    *run.input += '\n';
  }
  return run_backup_tool(run);
}

// Collection sizes before a dump, best effort: an empty table on any failure.
std::map<std::string, std::uint64_t> collection_sizes(CliManager& cli, const std::string& uri,
                                                      const std::vector<std::string>& collections,
                                                      std::uint64_t& total) {
  total = 0;
  try {
    const std::optional<fs::path> shell = find_shell(cli);
    if (!shell) return {};
    const MongoUriSecrets secrets = split_mongo_uri_secrets(uri);
    if (secrets.tls_key_password) return {};
    const CliProcessOutput out = run_shell(*shell, secrets, backup::mongo_collection_sizes_script(collections));
    if (out.exit_code != 0) return {};
    return parse_size_lines(out.stdout_text, '\t', true, total);
  } catch (const AppError&) {
    total = 0;
    return {};
  }
}

// The connection's client-key passphrase goes to the tools' configuration file as the URI's
// would (the connection URL does not carry it).
MongoUriSecrets with_key_password(MongoUriSecrets secrets, const ConnectionConfig& connection) {
  if (!secrets.tls_key_password && connection.ssl && connection.ssl->client_key_password &&
      !connection.ssl->client_key_password->empty()) {
    secrets.tls_key_password = connection.ssl->client_key_password;
  }
  return secrets;
}

}  // namespace

BackupCapabilities MongodbBackupClient::capabilities() const {
  return backup_client_traits(DatabaseType::Mongodb).capabilities;
}

std::optional<std::string> MongodbBackupClient::detect_format(const std::string& path) const {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return "directory";
  if (fs::path(path).extension() == ".bson") return "bson";
  return "archive";
}

std::optional<CliToolStatus> MongodbBackupClient::cli_tool_status(std::optional<std::uint32_t>) {
  return locate_tool_status(*cli_, kEngine, required_tools(), std::nullopt);
}

BackupConnection MongodbBackupClient::restore_connection(RestoreConfig& config, const BackupConnection& connection) {
  prepare_mongo_restore_target(config, connection_text(connection));
  return BackupConnection{connection.config, std::string()};
}

std::vector<std::string> MongodbBackupClient::list_databases(const BackupConnection& connection) {
  const std::optional<fs::path> shell = find_shell(*cli_);
  if (!shell) {
    throw make_app_error(ErrorCode::BACKUP_003, "mongosh or mongo shell not found. Install mongosh to list databases.");
  }
  const MongoUriSecrets secrets = split_mongo_uri_secrets(connection_text(connection));
  if (secrets.tls_key_password) {
    throw make_app_error(ErrorCode::RES_003,
                         "Cannot list databases: mongosh cannot supply the encrypted TLS client-key passphrase.");
  }
  const CliProcessOutput out = run_shell(*shell, secrets, backup::mongo_database_list_script());
  if (out.exit_code != 0) throw make_app_error(ErrorCode::BACKUP_001, "mongosh failed: " + out.stderr_text);
  return trimmed_lines(out.stdout_text);
}

std::optional<OutputKind> MongodbBackupClient::backup_output_kind(const BackupConfig& config) const {
  const bool folder = config.mongodb && config.mongodb->format == MongodbBackupFormat::Directory;
  return folder ? OutputKind::Folder : OutputKind::File;
}

bool MongodbBackupClient::accepts_existing_folder(const BackupConfig&, const std::string& folder) const {
  const auto ends_with = [](const std::string& name, std::string_view end) {
    return name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
  };
  std::error_code ec;
  bool any_collection = false;
  for (fs::directory_iterator top(folder, ec), end; !ec && top != end; top.increment(ec)) {
    const std::string name = top->path().filename().string();
    const fs::file_status status = top->symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(status) && (name == "oplog.bson" || name == "prelude.json")) continue;
    if (!fs::is_directory(status)) return false;
    for (fs::directory_iterator in(top->path(), ec); !ec && in != end; in.increment(ec)) {
      const std::string file = in->path().filename().string();
      if (!fs::is_regular_file(in->symlink_status(ec)) ||
          !(ends_with(file, ".bson") || ends_with(file, ".bson.gz") || ends_with(file, ".metadata.json") ||
            ends_with(file, ".metadata.json.gz"))) {
        return false;
      }
      any_collection = true;
    }
    if (ec) return false;
  }
  return !ec && any_collection;
}

BackupResult MongodbBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                         const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  const std::string connection_string = connection_text(connection);
  const auto start = std::chrono::steady_clock::now();
  const fs::path dump = find_cli_tool(*cli_, kEngine, "mongodump", std::nullopt);
  const MongoUriSecrets secrets = with_key_password(split_mongo_uri_secrets(connection_string), connection.config);
  const std::optional<MongoCredentialsFile> credentials =
      MongoCredentialsFile::write(secrets.password, secrets.tls_key_password);
  check_backup_selection(config);

  // mongodump takes one --collection: several collections are one run each into a dump folder;
  // an archive holds what one run wrote, so it takes one collection at most.
  const bool directory = config.mongodb && config.mongodb->format == MongodbBackupFormat::Directory;
  if (config.selected_items.size() > 1 && !directory) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         fmt::format("A MongoDB archive backup holds one collection, but {} were selected. Choose the "
                                     "directory format to back up several collections, or select one.",
                                     config.selected_items.size()));
  }
  std::vector<std::optional<std::string>> runs;
  for (const std::string& item : config.selected_items) runs.emplace_back(item);
  if (runs.empty()) runs.emplace_back(std::nullopt);

  ProgressTracker tracker;
  tracker.start = start;
  tracker.sizes = collection_sizes(*cli_, connection_string, config.selected_items, tracker.expected_bytes);
  tracker.objects_total = static_cast<std::uint32_t>(tracker.sizes.size());
  tracker.marker = "done dumping";
  tracker.name_mode = ProgressNameMode::Prefix;
  tracker.name_prefix = "done dumping ";
  StagedToolOutput staged(config.output_path, *backup_output_kind(config),
                          [&](const std::string& folder) { return accepts_existing_folder(config, folder); });
  BackupConfig staged_config = config;
  staged_config.output_path = staged.tool_path();
  tracker.output_path = staged.held_path();
  tracker.output_is_folder = directory;

  BackupProgressEvent first = progress_event(0, "Starting mongodump...", 0, BackupProgressStatus::Running);
  if (tracker.objects_total != 0) first.objects_total = tracker.objects_total;
  send_progress(events, first);

  std::string diagnostics;
  for (const std::optional<std::string>& collection : runs) {
    CliProcessRequest run;
    run.program = tool_program(dump, "mongodump");
    run.arguments = backup::mongodump_args(staged_config, secrets.uri, path_of(credentials), collection);
    run.cancelled = tool_cancel(cancel);
    staged.hand_to(run);
    run.on_line = [&](const std::string& line) { send_progress(events, progress_from_output_line(tracker, line)); };
    run.on_tick = [&] {
      if (auto tick = progress_tick(tracker)) send_progress(events, *tick);
    };
    const CliProcessOutput out = run_backup_tool(run);
    diagnostics += out.stderr_text;
    if (out.exit_code != 0) {
      throw make_app_error(ErrorCode::BACKUP_001,
                           fmt::format("mongodump failed (exit code {}): {}", out.exit_code, diagnostics));
    }
  }

  staged.commit();
  BackupResult result;
  result.success = true;
  result.output_path = config.output_path;
  result.file_size = path_size(config.output_path);
  if (!diagnostics.empty()) result.cli_output = diagnostics;
  finish_run(result, start, events, "Backup completed");
  return result;
}

BackupResult MongodbBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                          const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  // Aimed elsewhere, the text keeps authenticating where the connection's own did.
  const std::string connection_string = keep_mongo_auth_source(
      connection_text(BackupConnection{connection.config, std::nullopt}), connection_text(connection));
  const auto start = std::chrono::steady_clock::now();
  const fs::path tool = find_cli_tool(*cli_, kEngine, "mongorestore", std::nullopt);
  const MongoUriSecrets secrets = with_key_password(split_mongo_uri_secrets(connection_string), connection.config);
  const std::optional<MongoCredentialsFile> credentials =
      MongoCredentialsFile::write(secrets.password, secrets.tls_key_password);
  CliProcessRequest run;
  run.program = tool_program(tool, "mongorestore");
  run.arguments = backup::mongorestore_args(config, secrets.uri, path_of(credentials));
  run.cancelled = tool_cancel(cancel);
  send_progress(events, progress_event(0, "Starting mongorestore...", 0, BackupProgressStatus::Running));
  std::atomic<std::uint32_t> restored{0};
  run.on_line = [&](const std::string& line) {
    if (line.find("finished restoring") != std::string::npos) ++restored;
    if (!events) return;
    const std::uint32_t n = restored.load();
    send_progress(events, restore_line_event(object_count_percent(n), line, n, start, path_size(config.input_path)));
  };
  const CliProcessOutput out = run_backup_tool(run);
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_002,
                         fmt::format("mongorestore failed (exit code {}): {}", out.exit_code, out.stderr_text));
  }
  BackupResult result;
  result.success = true;
  result.output_path = config.input_path;
  result.file_size = path_size(config.input_path);
  if (!out.stderr_text.empty()) result.cli_output = out.stderr_text;
  result.warning = "Restore is not transactional: on failure the target database may be left partially modified.";
  finish_run(result, start, events, "Restore completed");
  return result;
}

}  // namespace qv
