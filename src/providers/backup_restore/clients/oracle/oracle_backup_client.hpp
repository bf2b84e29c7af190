#pragma once
// The Oracle backup client: a logical dump written by this program (no command-line tool), over a
// dedicated connection of its own. A backup writes sequences, table DDL, rows as INSERT
// statements with a COMMIT per table and foreign keys, as framed statements
// (oracle_dump_format.hpp), into an owner-only temporary file renamed over the output when
// complete; a restore checks every frame of the file first and then replays the statements in
// order, stopping at the first failure. Neither is atomic on the server: DDL commits.
#include <memory>
#include <string>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"

namespace qv {

class OracleBackupClient : public BackupProvider {
 public:
  explicit OracleBackupClient(std::shared_ptr<const BackupAppContext> context) : context_(std::move(context)) {}

  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {"sql"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  BackupCapabilities capabilities() const override {
    return backup_client_traits(DatabaseType::Oracle).capabilities;
  }
  // The current container, else the database name (at most one).
  std::vector<std::string> list_databases(const BackupConnection& connection) override;
  // Always RES_003: a PDB is not created for a restore.
  void create_database(const BackupConnection& connection, const std::string& name) override;
  // The dump names its owners itself: the request's database is not applied.
  BackupConnection backup_connection(const BackupConfig&, const BackupConnection& connection) override {
    return connection;
  }
  BackupConnection restore_connection(RestoreConfig&, const BackupConnection& connection) override {
    return connection;
  }

 private:
  std::shared_ptr<const BackupAppContext> context_;
};

}  // namespace qv
