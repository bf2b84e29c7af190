#include "providers/backup_restore/clients/static_clients.hpp"

#include "providers/database/factory/engine_registry.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

BackupCapabilities caps(bool cli, bool parallel, bool schema_only, bool data_only, bool listing,
                        std::vector<std::string> formats) {
  return BackupCapabilities{cli, parallel, schema_only, data_only, listing, std::move(formats)};
}

}  // namespace

bool has_backup_engine(DatabaseType kind) {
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
      return true;
    default:
      return false;
  }
}

BackupClientTraits backup_client_traits(DatabaseType kind) {
  BackupClientTraits t;
  t.kind = kind;
  switch (kind) {
    case DatabaseType::Postgresql:
      t.capabilities = caps(true, true, true, true, true, {"custom", "plain", "tar", "directory"});
      t.required_tools = {"pg_dump", "pg_restore", "psql"};
      t.file_extensions = {"dump", "sql", "tar"};
      t.tools_follow_server_major = true;
      break;
    case DatabaseType::Cockroachdb:
      t.capabilities = caps(false, false, false, false, true, {"crdb"});
      t.restore_needs_local_input = false;
      break;
    case DatabaseType::Mysql:
    case DatabaseType::Mariadb: {
      const bool maria = kind == DatabaseType::Mariadb;
      t.capabilities = caps(true, false, true, true, true, {"sql"});
      t.required_tools = maria ? std::vector<std::string>{"mariadb-dump", "mariadb"}
                               : std::vector<std::string>{"mysqldump", "mysql"};
      t.tool_engine_name = maria ? "mariadb" : "mysql";
      t.file_extensions = {"sql", "gz"};
      break;
    }
    case DatabaseType::Sqlite:
      t.capabilities = caps(false, false, false, false, false, {"binary_copy", "sql_dump"});
      t.file_extensions = {"db", "sqlite", "sqlite3", "sql"};
      break;
    case DatabaseType::Mssql:
      t.capabilities = caps(false, false, false, false, true, {"bak"});
      t.file_extensions = {"bak"};
      break;
    case DatabaseType::Oracle:
      t.capabilities = caps(false, false, true, true, false, {"sql"});
      t.file_extensions = {"sql"};
      break;
    case DatabaseType::Redis:
      t.capabilities = caps(false, false, false, false, false, {"rdb_snapshot", "key_level"});
      t.file_extensions = {"rdb", "json"};
      break;
    case DatabaseType::Mongodb:
      t.capabilities = caps(true, true, false, false, true, {"archive", "directory"});
      t.required_tools = {"mongodump", "mongorestore"};
      t.file_extensions = {"archive", "gz"};
      break;
    default:
      break;
  }
  return t;
}

BackupResult UnsupportedBackupClient::backup(const BackupConfig&, const std::string&, const ConnectionConfig&,
                                             const std::shared_ptr<EventEmitter>&, const CancelFlag&) {
  throw make_app_error(ErrorCode::BACKUP_001, "Backup is not supported for this connection");
}

BackupResult UnsupportedBackupClient::restore(const RestoreConfig&, const std::string&, const ConnectionConfig&,
                                              const std::shared_ptr<EventEmitter>&, const CancelFlag&) {
  throw make_app_error(ErrorCode::BACKUP_001, "Restore is not supported for this connection");
}

BackupSupport UnsupportedBackupClient::check_backup_support(const std::string&) {
  return BackupSupport{false, "Backup and restore are not supported for " +
                                  std::string(engine_for(kind_).display_name) + " connections"};
}

void UnsupportedBackupClient::create_database(const std::string&, const std::string&) {
  throw make_app_error(ErrorCode::BACKUP_001, "Backup is not supported for this connection");
}

}  // namespace qv
