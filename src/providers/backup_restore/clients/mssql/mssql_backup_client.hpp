#pragma once
// The SQL Server backup client: native BACKUP DATABASE / RESTORE DATABASE run by the server
// itself over a one-connection TDS pool of its own. The .bak lives on the server's file system,
// so only servers on this machine are served: a local server process writes the requested path
// directly; a server in a local Docker container writes into the container's /tmp and the file
// is copied out (or in, for a restore) with docker. Stateless; the cancel flag is not consulted
// (a native backup or restore runs to its end).
#include <string>
#include <string_view>

#include "domain/backup_restore/backup_provider.hpp"

namespace qv {

class MssqlBackupClient : public BackupProvider {
 public:
  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {"bak"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  BackupCapabilities capabilities() const override;
  // Supported only for a server on this host.
  BackupSupport check_backup_support(const BackupConnection& connection) override;
  // The server (or a container copy) reads the backup file by its path.
  bool restore_reads_input_here() const override { return false; }
  std::vector<std::string> list_databases(const BackupConnection& connection) override;
};

// Every character that is not an ASCII letter, digit or "-" becomes "_" (one per character,
// multi-byte ones included); "restore" for an empty name.
std::string mssql_file_stem(std::string_view database);
// "BACKUP DATABASE [db] TO DISK = N'path'" with the encryption clause the options ask for.
// BACKUP_001 when encryption is on without an encryptor name.
std::string mssql_backup_statement(std::string_view database, std::string_view server_path,
                                   const MssqlBackupOptions& options);

}  // namespace qv
