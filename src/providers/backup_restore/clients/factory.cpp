#include "providers/backup_restore/clients/factory.hpp"

#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"

namespace qv {

std::unique_ptr<BackupProvider> create_backup_provider(DatabaseType kind, std::shared_ptr<CliManager> cli,
                                                       std::shared_ptr<const BackupAppContext> context) {
  (void)context;  // kept by the Oracle client only
  switch (kind) {
    case DatabaseType::Postgresql:
    case DatabaseType::Cockroachdb:
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb:
    case DatabaseType::Sqlite:
    case DatabaseType::Mssql:
    case DatabaseType::Oracle:
    case DatabaseType::Redis:
    case DatabaseType::Mongodb:
      return std::make_unique<PendingEngineClient>(backup_client_traits(kind), std::move(cli));
    default:
      return std::make_unique<UnsupportedBackupClient>(kind);
  }
}

}  // namespace qv
