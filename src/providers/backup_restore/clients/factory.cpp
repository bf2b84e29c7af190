#include "providers/backup_restore/clients/factory.hpp"

#include "providers/backup_restore/clients/cockroach/cockroach_client.hpp"
#include "providers/backup_restore/clients/mongodb/mongodb_client.hpp"
#include "providers/backup_restore/clients/mssql/mssql_backup_client.hpp"
#include "providers/backup_restore/clients/mysql/mysql_client.hpp"
#include "providers/backup_restore/clients/oracle/oracle_backup_client.hpp"
#include "providers/backup_restore/clients/postgres/postgres_client.hpp"
#include "providers/backup_restore/clients/redis/redis_client.hpp"
#include "providers/backup_restore/clients/sqlite/sqlite_client.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/utils/cli_manager.hpp"

namespace qv {

std::unique_ptr<BackupProvider> create_backup_provider(DatabaseType kind, std::shared_ptr<CliManager> cli,
                                                       std::shared_ptr<const BackupAppContext> context) {
  switch (kind) {
    case DatabaseType::Postgresql:
      return std::make_unique<PostgresBackupClient>(std::move(cli));
    case DatabaseType::Mysql:
      return std::make_unique<MysqlBackupClient>(std::move(cli), false);
    case DatabaseType::Mariadb:
      return std::make_unique<MysqlBackupClient>(std::move(cli), true);
    case DatabaseType::Sqlite:
      return std::make_unique<SqliteBackupClient>(context ? context->release_sqlite_file : SqliteBackupClient::ReleaseFile{});
    case DatabaseType::Redis:
      return std::make_unique<RedisBackupClient>();
    case DatabaseType::Oracle:
      return std::make_unique<OracleBackupClient>(std::move(context));
    case DatabaseType::Mssql:
      return std::make_unique<MssqlBackupClient>();
    case DatabaseType::Cockroachdb:
      return std::make_unique<CockroachdbBackupClient>();
    case DatabaseType::Mongodb:
      return std::make_unique<MongodbBackupClient>(std::move(cli));
    default:
      return std::make_unique<UnsupportedBackupClient>(kind);
  }
}

}  // namespace qv
