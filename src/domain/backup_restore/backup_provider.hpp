#pragma once
// The per-kind backup client interface, the records it exchanges and the run's cancel flag.
//
// A client is made fresh for each command or run (create_backup_provider), used by that one
// thread and dropped; it keeps nothing between operations beyond the shared handles it was given.
// Every operation may block (services are synchronous); failures are thrown as AppError. A
// client answers a raised CancelFlag with BACKUP_005 "Backup cancelled"; a failure it describes
// itself comes back as a BackupResult with success false and errorMessage set.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/cancel_flag.hpp"
#include "domain/backup_restore/job_model.hpp"
#include "domain/connections/connection_config.hpp"
#include "support/files/staged_file.hpp"
#include "support/json.hpp"

namespace qv {

class EventEmitter;

struct BackupResult {
  bool success = false;
  bool cancelled = false;
  std::optional<std::string> output_path;
  std::optional<std::string> remote_location;
  std::optional<std::uint64_t> file_size;
  std::uint64_t duration_ms = 0;
  std::optional<std::uint32_t> objects_count;
  std::optional<std::string> error_message;
  std::optional<std::string> cli_output;
  std::optional<std::string> warning;
  std::optional<std::uint32_t> restored_count;
  std::optional<std::uint32_t> failed_count;
};
// Keys in declaration order; success, cancelled and durationMs always, optional members only
// when present.
Json to_json(const BackupResult& result);

struct BackupCapabilities {
  bool requires_cli_tools = false;
  bool supports_parallel = false;
  bool supports_schema_only = false;
  bool supports_data_only = false;
  bool supports_database_listing = false;
  std::vector<std::string> supported_formats;
};
Json to_json(const BackupCapabilities& capabilities);

struct BackupSupport {
  bool supported = true;
  std::optional<std::string> reason;
};
// {"supported":…,"reason":… or null}.
Json to_json(const BackupSupport& support);

enum class CliToolInstallStatus : std::uint8_t { Found, NotFound, VersionMismatch, Downloading };
std::string_view cli_tool_install_status_text(CliToolInstallStatus status);

struct CliToolStatus {
  std::string database_type;  // the tool family ("mysql", "mariadb", "postgresql", ...)
  std::string tool_name;
  std::optional<std::string> path;
  std::optional<std::string> version;
  CliToolInstallStatus status = CliToolInstallStatus::NotFound;
  std::vector<std::string> required_tools;
};
Json to_json(const CliToolStatus& status);

// The application context the Oracle client keeps: where the application data lives.
struct BackupAppContext {
  std::filesystem::path data_dir;
  // Closes the open connections to a SQLite file before a restore replaces it (absent: none).
  std::function<void(const std::string& path)> release_sqlite_file;
};

// The connection an operation works on: the stored configuration with its secrets in clear (its
// kind in `config.type`; TLS and tunnel settings as the service resolved them) and the database
// the operation is aimed at when that is not the configuration's own (empty: none). A client
// writes it in its engine's connection text only where a tool or session needs that text.
struct BackupConnection {
  ConnectionConfig config;
  std::optional<std::string> database;
};

class BackupProvider {
 public:
  virtual ~BackupProvider() = default;

  // `events` may be null (no window); progress goes only through it.
  virtual BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                              const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) = 0;
  virtual BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                               const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) = 0;
  // None: the kind needs no command-line tool.
  virtual std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t> server_major) = 0;
  virtual std::vector<std::string> file_extensions() const = 0;
  virtual std::optional<std::string> detect_format(const std::string& path) const = 0;
  virtual std::vector<std::string> required_tools() const { return {}; }
  // The first of required_tools().
  virtual std::optional<std::string> primary_tool() const;
  // None: the database kind's own name.
  virtual std::optional<std::string> tool_engine_name() const { return std::nullopt; }
  virtual bool tools_follow_server_major() const { return false; }
  virtual BackupCapabilities capabilities() const = 0;
  virtual BackupSupport check_backup_support(const BackupConnection& connection);
  virtual bool restore_needs_local_input() const { return true; }
  // Whether the run reads the local input through this process (its readers and the tools it
  // starts), so that it is handed the checked descriptor; false where another process reads the
  // path itself (a database server, a container copy). Default: true.
  virtual bool restore_reads_input_here() const { return true; }
  virtual std::vector<std::string> list_databases(const BackupConnection& connection);
  virtual void create_database(const BackupConnection& connection, const std::string& name);
  // Default: the connection aimed at config.database when set, else unchanged.
  virtual BackupConnection backup_connection(const BackupConfig& config, const BackupConnection& connection);
  // What the backup writes at the request's outputPath on this machine (checked and staged before
  // the client runs); none when it writes nothing there. Default: a file.
  virtual std::optional<OutputKind> backup_output_kind(const BackupConfig&) const { return OutputKind::File; }
  // Whether a folder output may go where the folder `folder` exists with entries in it: it holds
  // an earlier backup of the request's folder format (which the run replaces), or the client never
  // writes over a path that exists. A folder of other files is refused. Default: never.
  virtual bool accepts_existing_folder(const BackupConfig&, const std::string&) const { return false; }
  // The local database file the connection reads, which no output may name, with the suffixes
  // of its companion files; none for a server. Default: none.
  struct SourceFile {
    std::string path;
    std::vector<std::string> companions;
  };
  virtual std::optional<SourceFile> source_file(const ConnectionConfig&) const { return std::nullopt; }
  // The same with the restore's database. A client may change the request here; the restore
  // hands the request as it leaves this operation to restore().
  virtual BackupConnection restore_connection(RestoreConfig& config, const BackupConnection& connection);
};

}  // namespace qv
