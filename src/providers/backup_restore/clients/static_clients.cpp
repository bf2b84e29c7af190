/*
 * Answers questions about backup clients from a constant table, without opening a connection or
 * running a tool. A database kind goes through engine_for to a client key, the key picks a table
 * row, and the caller gets a copy of that row with its own kind filled in. The client for kinds
 * without backups stands at the end: its backup, restore and create_database throw BACKUP_001,
 * while its support check returns the reason as a value.
 */
#include "providers/backup_restore/clients/static_clients.hpp"

#include <array>

#include "providers/database/factory/engine_registry.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

// The five flags are positional and share one type, so two swapped arguments still compile. Their
// order has to match the leading fields of BackupCapabilities, which is filled by position.
BackupCapabilities caps(bool cli, bool parallel, bool schema_only, bool data_only, bool listing,
                        std::vector<std::string> formats) {
  return BackupCapabilities{cli, parallel, schema_only, data_only, listing, std::move(formats)};
}

}  // namespace

// The enum value itself is the array index. The table's operator[] does not check its range, so
// each key in use must stay below kBackupClientKindCount.
std::size_t backup_client_index(BackupClientKind key) { return static_cast<std::size_t>(key); }

namespace {

// The traits of each backup client, by its key; the engine rows say which client serves a kind.
const std::array<BackupClientTraits, kBackupClientKindCount>& traits_table() {
  // Built on the first call and then shared. C++ makes the initialization of a local static
  // thread-safe, and the const table needs no lock afterwards.
  static const std::array<BackupClientTraits, kBackupClientKindCount> table = [] {
    // A row that is not filled below keeps the defaults of BackupClientTraits: no tools, no
    // extensions, and a restore that needs local input.
    std::array<BackupClientTraits, kBackupClientKindCount> t{};
    auto row = [&t](BackupClientKind key) -> BackupClientTraits& { return t[backup_client_index(key)]; };

    BackupClientTraits& pg = row(BackupClientKind::PostgresTools);
    pg.capabilities = caps(true, true, true, true, true, {"custom", "plain", "tar", "directory"});
    pg.required_tools = {"pg_dump", "pg_restore", "psql"};
    pg.file_extensions = {"dump", "sql", "tar"};
    pg.tools_follow_server_major = true;

    BackupClientTraits& crdb = row(BackupClientKind::CockroachJobs);
    crdb.capabilities = caps(false, false, false, false, true, {"crdb"});
    // Overrides a default of true; the other rows leave it alone.
    crdb.restore_needs_local_input = false;

    for (const bool maria : {false, true}) {
      BackupClientTraits& my = row(maria ? BackupClientKind::MariadbTools : BackupClientKind::MysqlTools);
      my.capabilities = caps(true, false, true, true, true, {"sql"});
      // The dump tool comes first on purpose: locate_tool_status looks up only the first entry of
      // such a list.
      my.required_tools = maria ? std::vector<std::string>{"mariadb-dump", "mariadb"}
                                : std::vector<std::string>{"mysqldump", "mysql"};
      my.tool_engine_name = maria ? "mariadb" : "mysql";
      my.file_extensions = {"sql", "gz"};
    }

    BackupClientTraits& sqlite = row(BackupClientKind::SqliteFile);
    sqlite.capabilities = caps(false, false, false, false, false, {"binary_copy", "sql_dump"});
    sqlite.file_extensions = {"db", "sqlite", "sqlite3", "sql"};

    BackupClientTraits& mssql = row(BackupClientKind::MssqlNative);
    mssql.capabilities = caps(false, false, false, false, true, {"bak"});
    mssql.file_extensions = {"bak"};

    BackupClientTraits& oracle = row(BackupClientKind::OracleLogical);
    oracle.capabilities = caps(false, false, true, true, false, {"sql"});
    oracle.file_extensions = {"sql"};

    BackupClientTraits& redis = row(BackupClientKind::RedisKeys);
    redis.capabilities = caps(false, false, false, false, false, {"rdb_snapshot", "key_level"});
    redis.file_extensions = {"rdb", "json"};

    BackupClientTraits& mongo = row(BackupClientKind::MongodbTools);
    mongo.capabilities = caps(true, true, false, false, true, {"archive", "directory"});
    mongo.required_tools = {"mongodump", "mongorestore"};
    mongo.file_extensions = {"archive", "gz"};
    return t;
  }();
  return table;
}

}  // namespace

bool has_backup_engine(DatabaseType kind) { return engine_for(kind).backup_client != BackupClientKind::None; }

BackupClientTraits backup_client_traits(DatabaseType kind) {
  BackupClientTraits t = traits_table()[backup_client_index(engine_for(kind).backup_client)];
  // Set on the copy, because the table rows never get a kind and would all report the default,
  // Postgresql.
  t.kind = kind;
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

// Unlike the throwing methods, this one names the engine, using the kind given at construction.
BackupSupport UnsupportedBackupClient::check_backup_support(const std::string&) {
  return BackupSupport{false, "Backup and restore are not supported for " +
                                  std::string(engine_for(kind_).display_name) + " connections"};
}

void UnsupportedBackupClient::create_database(const std::string&, const std::string&) {
  throw make_app_error(ErrorCode::BACKUP_001, "Backup is not supported for this connection");
}

}  // namespace qv
