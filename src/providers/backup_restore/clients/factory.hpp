#pragma once
// The backup client of each database kind. A client is made per command or run and owned by
// the caller; the handles are shared and thread-safe.
#include <memory>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/connections/database_type.hpp"

namespace qv {

class CliManager;

// Never fails: every kind gets a client. The kinds without a backup engine (redshift,
// clickhouse, cassandra, ...) get the unsupported client, whose support check refuses with a
// reason and whose backup, restore and database creation refuse with BACKUP_001.
std::unique_ptr<BackupProvider> create_backup_provider(DatabaseType kind, std::shared_ptr<CliManager> cli,
                                                       std::shared_ptr<const BackupAppContext> context);

}  // namespace qv
