/*
 * Turns a generic backup or restore job into a Redis key-level request and turns its outcome back
 * into a BackupResult. Both directions take the same path: the job's options are defaulted, one
 * logical database is settled on, the TLS files are picked from the connection, and the work is
 * handed to redis_key_backup or redis_key_restore. Progress flows the other way, through a sink
 * that rewrites RedisProgress reports as BackupProgressEvent. A job that settles on no database is
 * refused before either worker is called.
 */
#include "providers/backup_restore/clients/redis/redis_client.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/redis/redis_key_backup.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/redis/redis_native_session.hpp"
#include "support/errors/errors.hpp"

namespace qv {
namespace {

// Thrown by backup and restore alike when job_database finds neither a name nor a number.
constexpr const char* kAllDatabases =
    "Backing up or restoring all Redis databases at once is not supported; select a specific DB (0-15).";

// The database a backup dumps or a restore writes: the one the job names ("14" or "db14"), else
// the number of its Redis options; a job naming two different ones, or a name that is no database
// number, is refused.
std::optional<unsigned> job_database(const std::optional<std::string>& database, std::optional<std::uint8_t> number,
                                     std::string_view job, std::string_view number_name) {
  // An empty name counts as no name, so the number from the options decides, and with neither the
  // caller gets nothing and must refuse the job.
  if (!database || database->empty()) {
    if (!number) return std::nullopt;
    return *number;
  }
  const std::optional<std::uint64_t> named = redis::database_number(*database);
  // The parsed number is 64 bits wide and is narrowed at the end, so a value above the range of
  // unsigned is refused here; with a 32-bit unsigned, 4294967296 would otherwise turn into
  // database 0.
  if (!named || *named > std::numeric_limits<unsigned>::max()) {
    throw make_app_error(ErrorCode::RES_003, fmt::format("Redis database '{}' is not a database number", *database));
  }
  // Naming the database twice is fine while both agree: "db14" with number 14 passes, "db14" with
  // number 3 is refused.
  if (number && *number != *named) {
    throw make_app_error(ErrorCode::RES_003, fmt::format("The {} names Redis database {} and {} {}; choose one", job,
                                                         *named, number_name, *number));
  }
  return static_cast<unsigned>(*named);
}

// Without an emitter the sink is an empty function, so callers test it before calling. The lambda
// holds its own shared_ptr, which keeps the emitter alive as long as the sink.
backup::RedisProgressSink sink_of(const std::shared_ptr<EventEmitter>& events,
                                  std::chrono::steady_clock::time_point start) {
  if (!events) return {};
  return [events, start](const backup::RedisProgress& p) {
    BackupProgressEvent e;
    e.percent = p.percent;
    e.current_object = p.current_object;
    e.objects_completed = p.objects_completed;
    e.objects_total = p.objects_total;
    e.bytes_processed = p.bytes_processed;
    e.elapsed_ms = p.with_elapsed ? elapsed_ms_since(start) : 0;
    // The failed flag counts only on the last report; earlier ones go out as Running whatever it
    // says.
    e.status = !p.last ? BackupProgressStatus::Running
                       : (p.failed ? BackupProgressStatus::Failed : BackupProgressStatus::Success);
    events->emit_backup_progress(e);
  };
}

// With no TLS settings, or with TLS disabled, all three paths stay empty and connect() loads no
// certificate.
backup::RedisTlsFiles tls_files(const ConnectionConfig& connection) {
  backup::RedisTlsFiles files;
  if (connection.ssl && connection.ssl->mode != SslMode::Disable) {
    files.ca_cert = connection.ssl->ca_cert;
    files.client_cert = connection.ssl->client_cert;
    files.client_key = connection.ssl->client_key;
  }
  return files;
}

}  // namespace

std::optional<std::string> RedisBackupClient::detect_format(const std::string& path) const {
  // The directory part goes first so that a dot in it is not taken for an extension:
  // "/data/v1.2/dump" has none. The comparison is case-sensitive, so "x.JSON" yields nothing.
  const auto slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "rdb" || ext == "json") return std::string(ext);
  return std::nullopt;
}

BackupResult RedisBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                       const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  check_backup_selection(config);
  // Taken before any work, so the duration and the elapsed times in progress events include the
  // time spent connecting.
  const auto start = std::chrono::steady_clock::now();
  const RedisBackupOptions options = config.redis.value_or(RedisBackupOptions{});
  const backup::RedisProgressSink sink = sink_of(events, start);
  const std::optional<unsigned> database =
      job_database(config.database, options.database_number, "backup", "database number");
  if (!database) {
    // The closing false sets with_elapsed, so this first event carries an elapsed time of 0.
    if (sink) sink({"Connecting to Redis...", 0, {}, {}, {}, false});
    throw make_app_error(ErrorCode::RES_003, kAllDatabases);
  }
  if (options.method == RedisBackupMethod::RdbSnapshot) {
    throw make_app_error(ErrorCode::RES_003,
                         "RDB snapshot backup is only supported for local Redis instances. Use key-level backup for "
                         "remote connections.");
  }
  backup::RedisKeyBackupRequest request;
  request.connection = connection;
  request.tls = tls_files(connection.config);
  request.database = *database;
  request.output_path = config.output_path;
  // Missing filters widen the backup: the pattern falls back to every key, and an empty type list
  // makes the worker skip its TYPE queries.
  request.key_pattern = options.key_pattern.value_or("*");
  request.key_types = options.key_types.value_or(std::vector<std::string>{});
  request.include_ttl = options.include_ttl;
  const backup::RedisKeyBackupOutcome outcome =
      backup::redis_key_backup(request, sink, [cancel] { return cancel.raised(); });
  BackupResult result;
  // A key that could not be captured does not throw, so an unsuccessful result can still come with
  // a finished file at output_path. The warning below is none when nothing failed, which leaves
  // error_message unset too.
  result.success = outcome.failed == 0;
  result.output_path = config.output_path;
  result.file_size = outcome.file_size;
  result.duration_ms = elapsed_ms_since(start);
  result.warning = backup::uncaptured_keys_warning(outcome.failed);
  result.error_message = result.warning;
  if (outcome.failed > 0) result.failed_count = static_cast<std::uint32_t>(outcome.failed);
  return result;
}

BackupResult RedisBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                        const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const RedisRestoreOptions options = config.redis.value_or(RedisRestoreOptions{});
  const std::optional<unsigned> database =
      job_database(config.database, options.target_database, "restore", "target database");
  if (!database) throw make_app_error(ErrorCode::RES_003, kAllDatabases);
  backup::RedisKeyRestoreRequest request;
  request.connection = connection;
  request.tls = tls_files(connection.config);
  request.database = *database;
  request.input_path = config.input_path;
  request.restore_ttl = options.restore_ttl;
  request.strategy = options.conflict_strategy;
  request.flush_before = options.flush_before_restore;
  const backup::RedisKeyRestoreOutcome outcome =
      backup::redis_key_restore(request, sink_of(events, start), [cancel] { return cancel.raised(); });
  BackupResult result;
  // Fatal errors leave by exception, so reaching this point means the run got through all entries;
  // keys the server refused along the way show in failed_count and the warning.
  result.success = true;
  result.output_path = config.input_path;
  result.file_size = outcome.file_size;
  result.duration_ms = elapsed_ms_since(start);
  result.objects_count = outcome.total;
  result.warning = outcome.warning;
  result.restored_count = outcome.restored;
  result.failed_count = outcome.failed;
  return result;
}

}  // namespace qv
