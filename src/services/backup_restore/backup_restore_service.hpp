#pragma once
// Backups and restores of stored connections, one at a time in the whole application, with
// their history, cancel, support, capability and target-database operations.
//
// Each run loads the connection with its secrets, checks that it has a connection text, makes the kind's
// backup client, lets it aim the connection and check support, takes the one active-operation slot,
// awaits the client, frees the slot, and records one history row. Runs refused before the slot
// is taken record nothing. Outcomes of a client pass through the redactor before they leave.
//
// Thread-safety: every operation may run concurrently; the slot's mutex is held only to check
// and store or to clear a flag, never across a client's work.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/connections/database_type.hpp"
#include "repositories/backup_history/backup_history_repository.hpp"
#include "support/json.hpp"

namespace qv {

class AppDatabase;
class CliManager;
class ConnectionService;
class EventEmitter;

using BackupProviderFactory = std::function<std::unique_ptr<BackupProvider>(DatabaseType kind)>;

struct BackupRestoreParts {
  std::shared_ptr<ConnectionService> connections;
  std::shared_ptr<AppDatabase> db;
  std::shared_ptr<CliManager> cli;
  std::shared_ptr<const BackupAppContext> context;
  // The server's version text for a connection (connecting briefly under a key of its own when
  // it is not live, giving up after a few seconds); none on any failure.
  std::function<std::optional<std::string>(const std::string& connection_id)> server_version;
  // Drops the connection's cached column descriptions.
  std::function<void(const std::string& connection_id)> invalidate_columns;
};

// "Backup written in plaintext (owner-only permissions where supported). Store it securely;
// encryption-at-rest is not yet applied."
extern const char* const kPlaintextBackupWarning;

class BackupRestoreService {
 public:
  explicit BackupRestoreService(BackupRestoreParts parts);

  // backups_start / restores_start: a missing serverMajor is filled first, then the run.
  BackupResult start_backup(BackupConfig config, const std::shared_ptr<EventEmitter>& events);
  BackupResult start_restore(RestoreConfig config, const std::shared_ptr<EventEmitter>& events);
  // The runs themselves (serverMajor as given).
  BackupResult backup(const BackupConfig& config, const std::shared_ptr<EventEmitter>& events);
  BackupResult restore(RestoreConfig config, const std::shared_ptr<EventEmitter>& events);

  // The server's major version for kinds whose client needs command-line tools; none otherwise
  // or on any failure. The connection is left as it was.
  std::optional<std::uint32_t> resolve_server_major(const std::string& connection_id);

  // Raises the running operation's flag; nothing when none runs.
  void cancel();
  // The program is ending: the running job is cancelled, and one that starts from now on is
  // cancelled from its start (it ends at its first look at the flag, recorded as cancelled).
  void cancel_for_exit();
  // Whether a backup or restore holds the slot now.
  bool busy() const;

  // Newest first, error messages redacted.
  std::vector<BackupHistoryRow> history(const std::optional<std::string>& connection_id, std::uint32_t limit) const;
  BackupSupport support(const std::string& connection_id);
  // [{databaseType, capabilities}] for the nine kinds with a backup engine, in their fixed order.
  Json capabilities_list();
  std::vector<std::string> list_databases(const std::string& connection_id);
  void create_database(const std::string& connection_id, const std::string& name);

  // The client of a kind (tests replace the factory with scripted clients).
  std::unique_ptr<BackupProvider> make_client(DatabaseType kind) const;
  void set_provider_factory(BackupProviderFactory factory);

  const std::shared_ptr<CliManager>& cli() const { return parts_.cli; }

 private:
  struct Loaded;
  Loaded load(const std::string& connection_id) const;
  // Check-and-store of the slot; BACKUP_011 when taken.
  CancelFlag take_slot();
  void free_slot();
  void record(BackupHistoryRow row) const;

  BackupRestoreParts parts_;
  BackupHistoryRepository history_;
  mutable std::mutex factory_mutex_;
  BackupProviderFactory factory_;
  mutable std::mutex slot_mutex_;
  std::optional<CancelFlag> slot_;
  bool exiting_ = false;  // guarded by slot_mutex_
};

// An outcome with its messages masked: errorMessage, cliOutput and warning of a result.
BackupResult redact_backup_result(BackupResult result);

}  // namespace qv
