// IPC commands of backup and restore: the runs, their history and cancel, support and
// capabilities, and the target databases of a restore.
#include "api/commands.hpp"
#include "domain/backup_restore/job_model.hpp"
#include "repositories/backup_history/backup_history_repository.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

namespace {

// Shared by the commands below; the services keep ownership, so the reference is used within one
// command and not stored.
BackupRestoreService& service(CallContext& c) { return *c.services()->backup_restore; }

}  // namespace

void register_backup_commands(CommandTable& t) {
  t.add("backups_start", RunMode::Task, [](CallContext& c) -> Json {
    BackupConfig config = c.arg<BackupConfig>("config");
    // The connection and database of the call replace those in the config, and this has to happen
    // before the config is moved into the service. The event sink goes along so that the run can
    // report while it proceeds.
    config.connection_id = c.connection_id();
    config.database = c.target().database;
    return to_json(service(c).start_backup(std::move(config), c.services()->events));
  });
  t.add("restores_start", RunMode::Task, [](CallContext& c) -> Json {
    // Follows the same order as a backup: read, overwrite the ids from the call, then move.
    RestoreConfig config = c.arg<RestoreConfig>("config");
    config.connection_id = c.connection_id();
    config.database = c.target().database;
    return to_json(service(c).start_restore(std::move(config), c.services()->events));
  });
  t.add("backups_cancel", RunMode::Task, [](CallContext& c) -> Json {
    // Takes no id: the cancel is addressed to the service as a whole, not to a connection or a
    // single run.
    service(c).cancel();
    return nullptr;
  });
  t.add("backups_history_list", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.target().connection_id;
    // No more than fit under the ceiling of one answer (a history row takes a few hundred bytes).
    const auto limit = static_cast<std::uint32_t>(count_under_ceiling(
        c.opt_arg<std::uint32_t>("limit").value_or(50), result_ceiling_setting(*c.services()->db), 256));
    // The second bound works on the rows as encoded, because real rows may be larger than the 256
    // bytes assumed above.
    return entries_under_ceiling_bytes(service(c).history(connection_id, limit), result_ceiling_setting(*c.services()->db),
                                       [](const BackupHistoryRow& row) { return to_json(row); });
  });
  t.add("backup_support", RunMode::Task, [](CallContext& c) -> Json {
    const auto connection_id = c.connection_id();
    return to_json(service(c).support(connection_id));
  });
  t.add("backup_capabilities_list", RunMode::Task,
        [](CallContext& c) -> Json { return service(c).capabilities_list(); });
  t.add("cli_databases_list", RunMode::Task, [](CallContext& c) -> Json {
    const auto connection_id = c.connection_id();
    return service(c).list_databases(connection_id);
  });
  t.add("cli_databases_create", RunMode::Task, [](CallContext& c) -> Json {
    const auto connection_id = c.connection_id();
    // The call's database argument is here the name of the database to create.
    const auto name = c.database();
    service(c).create_database(connection_id, name);
    return nullptr;
  });
}

}  // namespace qv
