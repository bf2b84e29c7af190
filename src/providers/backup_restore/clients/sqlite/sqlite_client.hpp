#pragma once
// The SQLite backup client: a binary copy through SQLite's online backup or an SQL dump, and
// restores by a staged, checked replacement of the file or by running a script, each on the
// runtime's blocking pool. The connection's own file is always the one backed up or restored,
// whatever the request's database says.
#include <functional>
#include <string>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"

namespace qv {

class SqliteBackupClient : public BackupProvider {
 public:
  // Called with the target file before a replace-mode restore swaps it, so that no open
  // connection keeps writing to the replaced file.
  using ReleaseFile = std::function<void(const std::string& path)>;
  explicit SqliteBackupClient(ReleaseFile release_file = {}) : release_file_(std::move(release_file)) {}

  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {"db", "sqlite", "sqlite3", "sql"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  // The connection's file with its journal, write-ahead log and shared-memory index.
  std::optional<SourceFile> source_file(const ConnectionConfig& connection) const override {
    if (!connection.file_path || connection.file_path->empty()) return std::nullopt;
    return SourceFile{*connection.file_path, {"-journal", "-wal", "-shm"}};
  }
  BackupCapabilities capabilities() const override {
    return backup_client_traits(DatabaseType::Sqlite).capabilities;
  }
  BackupConnection backup_connection(const BackupConfig&, const BackupConnection& connection) override {
    return connection;
  }
  BackupConnection restore_connection(RestoreConfig&, const BackupConnection& connection) override {
    return connection;
  }

 private:
  ReleaseFile release_file_;
};

}  // namespace qv
