/*
 * Picks the backup client for a database type in two steps: the engine registry maps the type to a
 * client key, and the key's index selects a row of a constant table whose function builds the
 * client. The table is indexed directly, without a search, so its length and order are checked at
 * compile time. Several database types may share a key, and a key without a function yields the
 * unsupported client.
 */
#include "providers/backup_restore/clients/factory.hpp"

#include <iterator>

#include "providers/backup_restore/clients/cockroach/cockroach_client.hpp"
#include "providers/backup_restore/clients/mongodb/mongodb_client.hpp"
#include "providers/backup_restore/clients/mssql/mssql_backup_client.hpp"
#include "providers/backup_restore/clients/mysql/mysql_client.hpp"
#include "providers/backup_restore/clients/oracle/oracle_backup_client.hpp"
#include "providers/backup_restore/clients/postgres/postgres_client.hpp"
#include "providers/backup_restore/clients/redis/redis_client.hpp"
#include "providers/backup_restore/clients/sqlite/sqlite_client.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/database/factory/engine_registry.hpp"

namespace qv {

namespace {

using Maker = std::unique_ptr<BackupProvider> (*)(std::shared_ptr<CliManager> cli,
                                                  std::shared_ptr<const BackupAppContext> context);

// Makers are plain function pointers, which lambdas without captures convert to; this lets the
// table be constexpr. They share one signature, and each takes only the arguments its client
// needs.
struct MakerRow {
  BackupClientKind key;
  Maker make;  // null: the unsupported client
};

// One row per client key, in the keys' order; the engine rows say which key serves a kind.
constexpr MakerRow kMakers[] = {
    {BackupClientKind::None, nullptr},
    {BackupClientKind::PostgresTools,
     [](std::shared_ptr<CliManager> cli, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       return std::make_unique<PostgresBackupClient>(std::move(cli));
     }},
    {BackupClientKind::CockroachJobs,
     [](std::shared_ptr<CliManager>, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       // Relies on the constructor's defaults: the real connection opener and the system clock.
       return std::make_unique<CockroachdbBackupClient>();
     }},
    {BackupClientKind::MysqlTools,
     [](std::shared_ptr<CliManager> cli, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       return std::make_unique<MysqlBackupClient>(std::move(cli), false);
     }},
    {BackupClientKind::MariadbTools,
     [](std::shared_ptr<CliManager> cli, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       // Same class as the MySQL row; only the flag tells the two apart.
       return std::make_unique<MysqlBackupClient>(std::move(cli), true);
     }},
    {BackupClientKind::SqliteFile,
     [](std::shared_ptr<CliManager>, std::shared_ptr<const BackupAppContext> context) -> std::unique_ptr<BackupProvider> {
       // A null context is allowed here and gives an empty ReleaseFile in place of the context's
       // function.
       return std::make_unique<SqliteBackupClient>(context ? context->release_sqlite_file
                                                           : SqliteBackupClient::ReleaseFile{});
     }},
    {BackupClientKind::MssqlNative,
     [](std::shared_ptr<CliManager>, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       return std::make_unique<MssqlBackupClient>();
     }},
    {BackupClientKind::OracleLogical,
     [](std::shared_ptr<CliManager>, std::shared_ptr<const BackupAppContext> context) -> std::unique_ptr<BackupProvider> {
       return std::make_unique<OracleBackupClient>(std::move(context));
     }},
    {BackupClientKind::RedisKeys,
     [](std::shared_ptr<CliManager>, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       return std::make_unique<RedisBackupClient>();
     }},
    {BackupClientKind::MongodbTools,
     [](std::shared_ptr<CliManager> cli, std::shared_ptr<const BackupAppContext>) -> std::unique_ptr<BackupProvider> {
       return std::make_unique<MongodbBackupClient>(std::move(cli));
     }},
};
static_assert(std::size(kMakers) == kBackupClientKindCount, "one maker row per client key");

// Compares each row's key with its position. If two rows were swapped, the build would stop here;
// otherwise the lookup would quietly hand one engine another engine's client. A new key therefore
// needs its row at the matching place.
constexpr bool makers_in_key_order() {
  for (std::size_t i = 0; i < std::size(kMakers); ++i) {
    if (kMakers[i].key != static_cast<BackupClientKind>(i)) return false;
  }
  return true;
}
static_assert(makers_in_key_order(), "maker rows in the keys' order");

}  // namespace

std::unique_ptr<BackupProvider> create_backup_provider(DatabaseType kind, std::shared_ptr<CliManager> cli,
                                                       std::shared_ptr<const BackupAppContext> context) {
  // The null test must come before the call, since the row for None holds no function. The
  // unsupported client is given the database type rather than the key, because different types can
  // end up at that one row.
  const Maker make = kMakers[backup_client_index(engine_for(kind).backup_client)].make;
  if (make == nullptr) return std::make_unique<UnsupportedBackupClient>(kind);
  return make(std::move(cli), std::move(context));
}

}  // namespace qv
