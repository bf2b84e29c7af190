#pragma once
// The Redis backup client: key-level JSON backups of one logical database, restored with
// RESTORE under a conflict strategy. Needs no tool; holds nothing.
#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"

namespace qv {

class RedisBackupClient : public BackupProvider {
 public:
  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {"json", "rdb"}; }
  std::optional<std::string> detect_format(const std::string& path) const override;
  BackupCapabilities capabilities() const override { return backup_client_traits(DatabaseType::Redis).capabilities; }
};

}  // namespace qv
