/*
 * Backs up and restores one CockroachDB database through SQL: the server does the work as a
 * detached job on a collection it can reach itself, and this side starts the job and waits for it.
 * After a backup the collection may be copied out of a local Docker container; if that does not
 * succeed, the backup still counts as done and the result carries a warning. A restore inspects
 * the collection first and drops an existing target only with the overwrite option. Cancellation
 * leaves both methods as BACKUP_005.
 */
#include "providers/backup_restore/clients/cockroach/cockroach_client.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "domain/connections/host_key_prompt.hpp"
#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/tools/docker.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultContainer = "qn-cockroach";
constexpr std::string_view kStorageFolder = "/cockroach/cockroach-data/extern";

std::string ident(std::string_view name) { return quote_identifier(SqlDialect::PostgreSql, name); }
std::string literal(std::string_view text) { return sql_string_literal(text, StringEscaping::Standard); }

// A requested name wins as soon as it is present: an empty request fails here and does not fall
// back to the connection's database. With no request and shop in the connection, the result is
// shop.
std::string resolve_target(const std::optional<std::string>& requested, const ConnectionConfig& connection,
                           ErrorCode code) {
  const std::optional<std::string>& chosen = requested ? requested : connection.database;
  if (!chosen || chosen->empty()) {
    throw make_app_error(code, "CockroachDB backup/restore requires a target database; none was selected");
  }
  return *chosen;
}

// Looks for the manifest at any depth below the folder. A walk that breaks off on an error gives
// false, so a copy that could not be examined is not accepted.
bool holds_manifest(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == "BACKUP_MANIFEST") return true;
  }
  return false;
}

// Gives nothing when the folder cannot be opened. A file whose size cannot be read is left out,
// and an error midway ends the walk with the sum so far, so the figure is information and not a
// check of the copy.
std::optional<std::uint64_t> tree_size(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  std::uint64_t total = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate code, so that one unreadable file does not set ec and end the walk.
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      const auto size = it->file_size(e2);
      if (!e2) total += size;
    }
  }
  return total;
}

// Either warning or output_path is set, not both. size goes with output_path and may be missing
// even then.
struct CopyOutcome {
  std::optional<std::string> warning;
  std::optional<std::string> output_path;
  std::optional<std::uint64_t> size;
};

// Pulls the collection out of the application's container into a new output path.
CopyOutcome copy_to_host(const std::string& container, const CrdbCollection& collection, const std::string& output,
                         const std::string& note) {
  if (container != kDefaultContainer) return {note, {}, {}};
  std::error_code ec;
  const fs::path out(output);
  // symlink_status does not follow links, so a link whose target is gone still counts as an
  // existing path and is left alone.
  if (fs::symlink_status(out, ec).type() != fs::file_type::not_found && !ec) {
    return {fmt::format("Copy-to-host was skipped: the output path '{}' already exists. Quorvanta will not delete or "
                        "overwrite it. Choose a new, empty destination to pull the collection here; the backup stayed "
                        "server-side at '{}'.",
                        output, collection.uri),
            {}, {}};
  }
  // Pulled into a folder made beside the output, which takes its place once it holds a complete
  // collection; otherwise only that folder goes.
  std::optional<StagedFolder> stage;
  try {
    stage.emplace(StagedFolder::beside(output));
  } catch (const StagedFileError&) {
    return {note, {}, {}};
  }
  try {
    // The trailing "/." makes docker copy the folder's contents rather than the folder itself, so
    // the collection's files land directly in the stage.
    docker_copy_from_container(container, fmt::format("{}/{}/.", kStorageFolder, collection.path), stage->path(),
                               ErrorCode::BACKUP_001);
  } catch (const AppError& e) {
    return {fmt::format("Copy-to-host failed while pulling the collection from container '{}': {}. The backup ran "
                        "server-side and the SST collection stays on the node at '{}'; retrieve it there.",
                        container, e.message(), collection.uri),
            {}, {}};
  }
  // Checked before commit, so that an incomplete pull does not take the output path; the backup on
  // the node is not touched.
  if (!holds_manifest(stage->path())) return {note, {}, {}};
  try {
    stage->commit(output, {});
  } catch (const StagedFileError&) {
    return {note, {}, {}};
  }
  return {std::nullopt, output, tree_size(out)};
}

}  // namespace

BackupCapabilities CockroachdbBackupClient::capabilities() const {
  return backup_client_traits(DatabaseType::Cockroachdb).capabilities;
}

BackupSupport CockroachdbBackupClient::check_backup_support(const BackupConnection& connection) {
  crdb_endpoint(connection, ErrorCode::BACKUP_001);
  return BackupSupport{true, std::nullopt};
}

std::vector<std::string> CockroachdbBackupClient::list_databases(const BackupConnection& connection) {
  const std::unique_ptr<CrdbExecutor> sql = connect_(connection, ErrorCode::BACKUP_001);
  return list_crdb_user_databases(*sql, ErrorCode::BACKUP_001);
}

BackupResult CockroachdbBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                             const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_001;
  if (config.scope != BackupScope::FullDatabase) {
    throw make_app_error(code, fmt::format("CockroachDB backup supports the full-database scope only; scope {} is not "
                                           "supported (BACKUP DATABASE has no schema-only / data-only mode).",
                                           backup_scope_variant_name(config.scope)));
  }
  const auto start = std::chrono::steady_clock::now();
  const CockroachdbBackupOptions options = config.cockroachdb.value_or(CockroachdbBackupOptions{});
  const std::string database = resolve_target(config.database, connection.config, code);
  send_progress(events, progress_event(0, "Starting CockroachDB backup...", 0, BackupProgressStatus::Running));

  // A collection the user named may already hold earlier backups (BACKUP INTO appends to it);
  // only one this run named itself is removed after a failure.
  const bool named_by_user = options.collection && !is_white_space_only(*options.collection);
  // The new UUID gives this run a folder of its own, which is what allows the clean-up below to
  // delete it whole.
  const std::string chosen = named_by_user ? *options.collection : "quorvanta-backup-" + new_uuid_v4();
  const CrdbCollection collection = normalize_crdb_collection(chosen, code);
  // DETACHED makes the server return a job id at once, which the waiting and cancelling below
  // need. The data is read as of ten seconds earlier, so a row written three seconds before the
  // start is not in the backup.
  const std::string statement = fmt::format("BACKUP DATABASE {} INTO {} AS OF SYSTEM TIME '-10s' WITH DETACHED",
                                            ident(database), literal(collection.uri));

  std::optional<AppError> failure;
  bool cancelled = false;
  {
    // Connecting stands outside the try: if it fails, no job has started and the error leaves
    // directly. A later failure is kept until the clean-up has run, and the scope closes the
    // connection before Docker is called.
    const std::unique_ptr<CrdbExecutor> sql = connect_(connection, code);
    try {
      const std::int64_t job = start_detached_job(*sql, statement, code);
      cancelled = await_crdb_job(*sql, job, code, cancel, events, *clock_) == CrdbJobOutcome::Cancelled;
    } catch (const AppError& e) {
      failure = e;
    }
  }

  const CrdbEndpoint endpoint = crdb_endpoint(connection, code);
  const bool local = is_local_host(endpoint.host);
  const std::optional<std::string> container = find_docker_container_by_port(
      options.docker_container_name, options.copy_to_host, local, endpoint.host, endpoint.port);
  if (failure || cancelled) {
    // The deletion needs both a name generated by this run and the default container. Otherwise
    // whatever the job wrote stays where it is.
    if (!named_by_user && container && *container == kDefaultContainer) {
      docker_exec_as_root(*container, {"rm", "-rf", fmt::format("{}/{}", kStorageFolder, collection.path)});
    }
    if (failure) throw *failure;
    throw app_error_from_code(ErrorCode::BACKUP_005);
  }

  const std::string note = fmt::format(
      "Backup succeeded, but the SST directory is on the CockroachDB node at '{}', not on this machine. For a local "
      "single-node Docker cluster, enable \"Copy backup from the container to this host\" (and set the container name) "
      "to pull the collection here. Otherwise the backup stays on the node - retrieve it there.",
      collection.uri);
  BackupResult result;
  result.success = true;
  result.remote_location = collection.uri;
  // Three cases: a copy is tried; a copy was wanted but the node is remote or no container was
  // found; or none was wanted. success stays true in each, because the backup is complete on the
  // server.
  if (local && options.copy_to_host && container) {
    CopyOutcome copied = copy_to_host(*container, collection, config.output_path, note);
    result.warning = std::move(copied.warning);
    result.output_path = std::move(copied.output_path);
    if (result.output_path) result.file_size = copied.size;
  } else if (options.copy_to_host) {
    result.warning = "Copy-to-host was requested, but this CockroachDB node is not a local / Docker node Quorvanta can "
                     "pull files from (docker cp is local-only). The backup ran server-side and the SST collection "
                     "stays on the node; it was not copied to this machine. " +
                     note;
  } else {
    result.warning = note;
  }
  finish_run(result, start, events, "Backup completed");
  return result;
}

BackupResult CockroachdbBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                              const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  constexpr ErrorCode code = ErrorCode::BACKUP_002;
  const auto start = std::chrono::steady_clock::now();
  const CockroachdbRestoreOptions options = config.cockroachdb.value_or(CockroachdbRestoreOptions{});
  const std::string target = resolve_target(config.database, connection.config, code);
  if (trim_white_space(options.collection).empty()) {
    throw make_app_error(code, "CockroachDB restore requires the server-side collection to restore from");
  }
  const CrdbCollection collection = normalize_crdb_collection(options.collection, code);
  send_progress(events, progress_event(0, "Starting CockroachDB restore...", 0, BackupProgressStatus::Running));

  // The session names defaultdb rather than the target, which may not exist yet or may be dropped
  // further down.
  const std::unique_ptr<CrdbExecutor> sql =
      connect_(BackupConnection{connection.config, std::string("defaultdb")}, code);
  std::vector<CrdbRow> rows;
  try {
    // The square brackets let SELECT read the rows of a SHOW statement. LATEST picks the newest
    // backup in the collection, as the RESTORE below does.
    rows = sql->query(fmt::format("SELECT DISTINCT database_name FROM [SHOW BACKUP FROM LATEST IN {}]",
                                  literal(collection.uri)),
                      std::nullopt);
  } catch (const CrdbSqlError& e) {
    throw crdb_statement_error(e.text(), code);
  }
  std::vector<std::string> sources;
  for (const CrdbRow& row : rows) {
    const auto it = row.find("database_name");
    if (it != row.end() && it->second && !it->second->empty()) sources.push_back(*it->second);
  }
  // unique removes just neighbouring duplicates, hence the sort: the rows null, shop, shop leave a
  // single shop.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  // Both checks on the number of databases come before the DROP below, so a collection that cannot
  // be restored does not cost the existing database.
  if (sources.empty()) {
    throw make_app_error(code, fmt::format("The CockroachDB backup collection '{}' contains no database to restore "
                                           "(SHOW BACKUP returned no database_name).",
                                           collection.uri));
  }
  if (sources.size() > 1) {
    std::string names;
    for (const std::string& s : sources) names += (names.empty() ? "" : ", ") + s;
    throw make_app_error(code, fmt::format("The CockroachDB backup collection '{}' contains multiple databases ({}); "
                                           "whole-database restore needs exactly one.",
                                           collection.uri, names));
  }
  const std::string& source = sources.front();

  bool exists = target == "defaultdb" || target == "postgres" || target == "system";
  if (!exists) {
    const std::vector<std::string> existing = list_crdb_user_databases(*sql, code);
    exists = std::find(existing.begin(), existing.end(), target) != existing.end();
  }
  bool dropped = false;
  if (exists) {
    if (!options.overwrite) {
      throw make_app_error(ErrorCode::BACKUP_012, fmt::format("Database '{}' already exists. Restoring will DROP and "
                                                              "recreate it; confirm the destructive overwrite to proceed.",
                                                              target));
    }
    try {
      // The drop has to come first, as RESTORE DATABASE refuses a name that is in use. It is not
      // undone if the job later fails or is cancelled.
      sql->execute(fmt::format("DROP DATABASE {} CASCADE", ident(target)), std::nullopt);
    } catch (const CrdbSqlError& e) {
      throw crdb_statement_error(e.text(), code);
    }
    dropped = true;
  }
  // new_db_name is added when the names differ. Restoring shop to shop_copy names shop as an
  // identifier and passes 'shop_copy' as a string, since it is an option's value; without it the
  // database would come back as shop.
  const std::string statement =
      source == target
          ? fmt::format("RESTORE DATABASE {} FROM LATEST IN {} WITH DETACHED", ident(source), literal(collection.uri))
          : fmt::format("RESTORE DATABASE {} FROM LATEST IN {} WITH DETACHED, new_db_name = {}", ident(source),
                        literal(collection.uri), literal(target));
  const std::int64_t job = start_detached_job(*sql, statement, code);
  if (await_crdb_job(*sql, job, code, cancel, events, *clock_) == CrdbJobOutcome::Cancelled) {
    throw make_app_error(ErrorCode::BACKUP_005, "Backup cancelled");
  }
  BackupResult result;
  result.success = true;
  if (dropped) {
    result.warning = fmt::format("CockroachDB restore dropped and recreated database '{}' from the backup collection. A "
                                 "restore that fails mid-operation leaves the database dropped.",
                                 target);
  }
  finish_run(result, start, events, "Restore completed");
  return result;
}

}  // namespace qv
