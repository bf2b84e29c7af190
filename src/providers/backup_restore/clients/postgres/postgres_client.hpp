#pragma once
// The PostgreSQL backup client: pg_dump backups in the custom, plain, tar and directory formats,
// restores with pg_restore or (plain SQL) with psql in restricted mode, and the database listing
// and creation of the restore dialog, all through the tools located for the server's major
// version. Made per call; holds only the shared tool lookup.
#include <memory>

#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

class CliManager;

class PostgresBackupClient : public BackupProvider {
 public:
  explicit PostgresBackupClient(std::shared_ptr<CliManager> cli) : cli_(std::move(cli)) {}

  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> file_extensions() const override { return {"dump", "sql", "backup", "tar", "gz"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {"pg_dump", "pg_restore", "psql"}; }
  bool tools_follow_server_major() const override { return true; }
  BackupCapabilities capabilities() const override;
  // The directory format writes a folder.
  std::optional<OutputKind> backup_output_kind(const BackupConfig& config) const override;
  // A directory-format dump: its table of contents, toc.dat, is there.
  bool accepts_existing_folder(const BackupConfig& config, const std::string& folder) const override;
  std::vector<std::string> list_databases(const BackupConnection& connection) override;
  void create_database(const BackupConnection& connection, const std::string& name) override;

 private:
  std::shared_ptr<CliManager> cli_;
};

}  // namespace qv
