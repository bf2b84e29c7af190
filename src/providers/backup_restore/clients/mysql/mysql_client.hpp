#pragma once
// The MySQL and MariaDB backup client: plain SQL dumps with the vendor's dump tool, restores
// with its client reading the file on standard input in sandbox mode (no shell command or
// "source" of the file runs), and the database listing and creation of the restore dialog. The
// flavour picks the tool names and TLS arguments. Made per call; holds only the tool lookup.
#include <memory>

#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

class CliManager;

class MysqlBackupClient : public BackupProvider {
 public:
  MysqlBackupClient(std::shared_ptr<CliManager> cli, bool mariadb) : cli_(std::move(cli)), mariadb_(mariadb) {}

  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t> server_major) override;
  std::vector<std::string> file_extensions() const override { return {"sql", "gz"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  std::vector<std::string> required_tools() const override { return {dump_tool(), client_tool()}; }
  std::optional<std::string> tool_engine_name() const override { return engine(); }
  BackupCapabilities capabilities() const override;
  std::vector<std::string> list_databases(const BackupConnection& connection) override;
  void create_database(const BackupConnection& connection, const std::string& name) override;

 private:
  std::string dump_tool() const { return mariadb_ ? "mariadb-dump" : "mysqldump"; }
  std::string client_tool() const { return mariadb_ ? "mariadb" : "mysql"; }
  std::string engine() const { return mariadb_ ? "mariadb" : "mysql"; }

  std::shared_ptr<CliManager> cli_;
  bool mariadb_;
};

}  // namespace qv
