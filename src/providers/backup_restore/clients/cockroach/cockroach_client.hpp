#pragma once
// The CockroachDB backup client: BACKUP and RESTORE run by the cluster as detached jobs into and
// out of node-local storage ("nodelocal://1/<collection>"), followed to their end. For the
// application's own single-node container on this machine the collection can be copied to the
// output path. A failed or cancelled backup removes only a collection the run named itself.
// Stateless apart from how it reaches the cluster and the clock of its waits.
#include <memory>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/cockroach/crdb_jobs.hpp"

namespace qv {

class CockroachdbBackupClient : public BackupProvider {
 public:
  explicit CockroachdbBackupClient(CrdbConnector connect = open_cockroach_pool,
                                   std::shared_ptr<CrdbClock> clock = system_crdb_clock())
      : connect_(std::move(connect)), clock_(std::move(clock)) {}

  BackupResult backup(const BackupConfig& config, const BackupConnection& connection,
                      const std::shared_ptr<EventEmitter>& events,
                      const CancelFlag& cancel) override;
  BackupResult restore(const RestoreConfig& config, const BackupConnection& connection,
                       const std::shared_ptr<EventEmitter>& events,
                       const CancelFlag& cancel) override;
  std::optional<CliToolStatus> cli_tool_status(std::optional<std::uint32_t>) override { return std::nullopt; }
  std::vector<std::string> file_extensions() const override { return {"crdb"}; }
  std::optional<std::string> detect_format(const std::string&) const override { return "crdb"; }
  BackupCapabilities capabilities() const override;
  // A folder only when the collection is copied to this machine.
  std::optional<OutputKind> backup_output_kind(const BackupConfig& config) const override {
    if (config.cockroachdb && config.cockroachdb->copy_to_host) return OutputKind::Folder;
    return std::nullopt;
  }
  // The copy to this machine is skipped (with a warning) when its path exists: nothing there is
  // written over.
  bool accepts_existing_folder(const BackupConfig&, const std::string&) const override { return true; }
  // Parses the string only; any server is supported.
  BackupSupport check_backup_support(const BackupConnection& connection) override;
  bool restore_needs_local_input() const override { return false; }
  std::vector<std::string> list_databases(const BackupConnection& connection) override;

 private:
  CrdbConnector connect_;
  std::shared_ptr<CrdbClock> clock_;
};

}  // namespace qv
