/*
 * Runs the vendor's command line tools as child processes to dump, restore, list and create
 * databases. A backup builds the dump arguments, asks the client for table sizes to scale the
 * progress, then lets the dump tool write a staged file that is committed after exit code 0. A
 * restore checks the file for client commands before it feeds the bytes to the client on standard
 * input. Both take their target from the structured connection config and run through
 * MysqlToolSessions, while listing and creation parse the connection text and run the client
 * directly. The password travels in the environment built by mysql_env.
 */
#include "providers/backup_restore/clients/mysql/mysql_client.hpp"

#include <atomic>

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"
#include "providers/backup_restore/clients/mysql/mysql_tool_sessions.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/backup_restore/clients/connection_text.hpp"
#include "providers/backup_restore/clients/mysql/mysql_url.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

// The listing and creation target from the connection's text, with its TLS arguments.
backup::MysqlTarget url_target(const BackupConnection& connection, bool mariadb) {
  const std::string connection_string = connection_text(connection);
  const MysqlUrlParts parts = parse_mysql_url(connection_string);
  // The database stays unset: both callers work at server level, and CREATE DATABASE has to
  // connect before its database exists.
  backup::MysqlTarget t;
  t.host = parts.host;
  t.port = parts.port;
  t.user = parts.user;
  t.password = parts.password;
  t.tls_args = backup::mysql_tls_args_from_url(connection_string, mariadb);
  return t;
}

// What the tool prints for the option; empty when it cannot be run.
std::string tool_says(const std::filesystem::path& tool, std::string_view name, const char* option) {
  // A tool that cannot be run counts as one that says nothing, and the callers fall back: without
  // a version the dump gets no --column-statistics, and without an option list the restore
  // switches shrink to --binary-mode.
  try {
    CliProcessRequest run;
    run.program = tool_program(tool, name);
    run.arguments = {option};
    const CliProcessOutput out = run_backup_tool(run);
    // Both streams are joined and the exit code is not looked at, because the callers just search
    // the text.
    return out.stdout_text + out.stderr_text;
  } catch (const AppError&) {
    return {};
  }
}

std::string version_output(const std::filesystem::path& tool, std::string_view name) {
  return tool_says(tool, name, "--version");
}

// The client's option list ("--help").
std::string client_options(const std::filesystem::path& client) { return tool_says(client, "mysql", "--help"); }

}  // namespace

BackupCapabilities MysqlBackupClient::capabilities() const {
  return backup_client_traits(mariadb_ ? DatabaseType::Mariadb : DatabaseType::Mysql).capabilities;
}

std::optional<std::string> MysqlBackupClient::detect_format(const std::string& path) const {
  // Only the last path component counts, so "/a.sql/dump" has no format despite the dot in its
  // directory.
  const auto slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot belongs to the name, so ".sql" has no format. The last dot decides, so
  // "dump.sql.gz" gives "compressed". Letter case matters: "dump.SQL" gives none.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (ext == "sql") return "sql";
  if (ext == "gz") return "compressed";
  return std::nullopt;
}

std::optional<CliToolStatus> MysqlBackupClient::cli_tool_status(std::optional<std::uint32_t>) {
  return locate_tool_status(*cli_, engine(), required_tools(), std::nullopt);
}

BackupResult MysqlBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                       const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path dump = find_cli_tool(*cli_, engine(), dump_tool(), std::nullopt);
  check_backup_selection(config);
  const backup::MysqlTarget target = backup::build_mysql_tool_target(connection.config, config.database, mariadb_);
  // Database and table names become bare arguments of the dump tool, which would read one
  // beginning with '-' as an option.
  backup::refuse_option_like("Database name", target.database);
  for (const std::string& item : config.selected_items) backup::refuse_option_like("Table name", item);

  std::vector<std::string> args = backup::mysql_connection_args(target);
  // A config without a MySQL block turns on the transaction, routines and triggers whatever the
  // defaults of MysqlBackupOptions are; events and the database drop follow those defaults.
  const bool no_block = !config.mysql;
  const MysqlBackupOptions o = config.mysql.value_or(MysqlBackupOptions{});
  if (o.single_transaction || no_block) args.emplace_back("--single-transaction");
  if (o.include_routines || no_block) args.emplace_back("--routines");
  if (o.include_triggers || no_block) args.emplace_back("--triggers");
  if (o.include_events) args.emplace_back("--events");
  if (o.add_drop_database) args.emplace_back("--add-drop-database");
  // Only Oracle's dump tool from 8.0 on knows it; MariaDB's refuses it.
  if (!mariadb_ && backup::is_oracle_mysql_8_or_later(version_output(dump, dump_tool()))) {
    args.emplace_back("--column-statistics=0");
  }
  if (config.scope == BackupScope::SchemaOnly) args.emplace_back("--no-data");
  if (config.scope == BackupScope::DataOnly) args.emplace_back("--no-create-info");
  // The progress depends on this: the tool announces each table in its verbose output, and the
  // tracker's marker below matches those announcements.
  args.emplace_back("--verbose");
  // The order matters from here: the first bare argument is the database and the ones after it are
  // its tables. With no selected items the tool dumps the whole database.
  args.push_back(target.database);
  for (const std::string& item : config.selected_items) args.push_back(item);
  // The tool gets the staged path, not the requested one. Every throw before commit() therefore
  // leaves the output uncommitted.
  StagedToolOutput staged(config.output_path, OutputKind::File);
  args.push_back("--result-file=" + staged.tool_path());

  backup::MysqlToolSessions sessions(connection, target.port, backup::MysqlToolSessions::Work::Backup);
  ProgressTracker tracker;
  tracker.start = start;
  // The size query uses the same target and the same sessions object as the dump. Other errors
  // than the two rethrown below, such as a client that is not found, just cost the progress its
  // sizes.
  try {
    const std::filesystem::path client = find_cli_tool(*cli_, engine(), client_tool(), std::nullopt);
    CliProcessRequest size_run;
    size_run.program = tool_program(client, client_tool());
    size_run.arguments = backup::mysql_connection_args(target);
    size_run.arguments.insert(size_run.arguments.end(),
                              {"--batch", "--skip-column-names", "-e",
                               backup::mysql_size_query(target.database, config.selected_items)});
    size_run.environment = backup::mysql_env(target);
    size_run.cancelled = tool_cancel(cancel);
    const CliProcessOutput out = sessions.run(std::move(size_run));
    // Fills tracker.expected_bytes through the reference as well. A non-zero exit leaves the sizes
    // empty and the dump still goes ahead.
    if (out.exit_code == 0) tracker.sizes = backup::parse_mysql_sizes(out.stdout_text, tracker.expected_bytes);
  } catch (const AppError& e) {
    // A cancel ends the run here; sizes are best effort.
    if (e.is(ErrorCode::BACKUP_005) || e.is(ErrorCode::BACKUP_001)) throw;
  }
  // Zero when the query failed or found no table; the first event then carries no total.
  tracker.objects_total = static_cast<std::uint32_t>(tracker.sizes.size());
  tracker.marker = "Retrieving table structure for table";
  tracker.name_mode = ProgressNameMode::Backticks;
  tracker.output_path = staged.held_path();

  BackupProgressEvent first = progress_event(0, "Starting " + dump_tool() + "...", 0, BackupProgressStatus::Running);
  if (tracker.objects_total != 0) first.objects_total = tracker.objects_total;
  send_progress(events, first);

  CliProcessRequest run;
  run.program = tool_program(dump, dump_tool());
  run.arguments = std::move(args);
  run.environment = backup::mysql_env(target);
  run.cancelled = tool_cancel(cancel);
  staged.hand_to(run);
  // Both callbacks hold tracker and staged by reference, so these locals must outlive
  // sessions.run() below.
  run.on_line = [&](const std::string& line) { send_progress(events, progress_from_output_line(tracker, line)); };
  run.on_tick = [&] {
    staged.write_back();
    if (auto tick = progress_tick(tracker)) send_progress(events, *tick);
  };
  const CliProcessOutput out = sessions.run(std::move(run));
  // Must come before commit(): a dump that stopped halfway would otherwise be put in place as a
  // finished backup.
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         fmt::format("{} failed (exit code {}): {}", dump_tool(), out.exit_code, out.stderr_text));
  }
  staged.commit();
  return tool_run_result(config.output_path, start, out, events, "Backup completed");
}

BackupResult MysqlBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                        const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path client = find_cli_tool(*cli_, engine(), client_tool(), std::nullopt);
  const backup::MysqlTarget target = backup::build_mysql_tool_target(connection.config, config.database, mariadb_);
  backup::refuse_option_like("Database name", target.database);
  // Comes before the check and the feed open the path, and file errors are turned into the restore
  // error code that callers of this class expect.
  try {
    refuse_special_file(config.input_path);
  } catch (const InputFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
  }
  // Before any connection: a client command in the file would act on the client itself.
  backup::refuse_client_commands(config.input_path, cancel, config.input_length);
  // The client reads the bytes that were checked, never the path again.
  std::optional<InputFile> feed(open_restore_feed(config, cancel));
  std::vector<std::string> args = backup::mysql_connection_args(target);
  // The file comes on standard input and runs as SQL only: binary mode sends every client
  // command but DELIMITER to the server as text; MySQL's client turns its commands off as well,
  // MariaDB's sandbox refuses those that reach the system.
  const std::vector<std::string> switches = backup::mysql_restore_switches(client_options(client));
  args.insert(args.end(), switches.begin(), switches.end());
  backup::MysqlToolSessions sessions(connection, target.port, backup::MysqlToolSessions::Work::Restore);
  // Options have to stand before the database name, which is the last argument.
  args.push_back(sessions.init_command());
  args.push_back(target.database);

  send_progress(events, progress_event(0, "Starting restore...", 0, BackupProgressStatus::Running));
  std::atomic<std::uint32_t> lines{0};
  CliProcessRequest run;
  run.program = tool_program(client, client_tool());
  run.arguments = std::move(args);
  run.environment = backup::mysql_env(target);
  // Keeps a read failure of the file apart from other errors of the run, so that the catch below
  // can tell which of them ended it.
  std::optional<AppError> unread;
  run.input_source = [&](std::string& out) {
    try {
      // Appends up to 1 MiB (1u << 20 = 1048576 bytes) per call, so a large dump is never held in
      // memory whole.
      return feed->read_append(out, 1u << 20);
    } catch (const InputFileError& e) {
      unread = make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
      throw *unread;
    }
  };
  run.cancelled = tool_cancel(cancel);
  run.on_line = [&](const std::string& line) {
    // Blank lines do not raise the count, yet they still send an event with the unchanged number.
    if (!line.empty()) ++lines;
    if (!events) return;
    const std::uint32_t n = lines.load();
    send_progress(events, restore_line_event(object_count_percent(n), line, n, start, file_size_or_zero(config.input_path)));
  };
  CliProcessOutput out;
  try {
    out = sessions.run(std::move(run));
  } catch (const AppError&) {
    // The client may already have executed earlier chunks when the read fails, so the error has to
    // mention the partial restore. Without a read failure the original error passes on unchanged.
    if (unread) {
      throw_unread_restore(*unread, "The statements the client had read before that ran and stay: the target "
                                    "database may be partially restored");
    }
    throw;
  }
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_002, fmt::format("{} restore failed (exit code {}): {}", client_tool(),
                                                            out.exit_code, out.stderr_text));
  }
  BackupResult result = tool_run_result(config.input_path, start, out, events, "Restore completed");
  // Set on success too, as the caller shows one result for the run.
  result.warning = "Restore is not transactional: on failure the target database may be left partially modified.";
  return result;
}

std::vector<std::string> MysqlBackupClient::list_databases(const BackupConnection& connection) {
  const backup::MysqlTarget target = url_target(connection, mariadb_);
  const std::filesystem::path client = find_cli_tool(*cli_, engine(), client_tool(), std::nullopt);
  CliProcessRequest run;
  run.program = tool_program(client, "mysql");
  run.arguments = backup::mysql_connection_args(target);
  // Batch mode without column names prints one bare database name per line, which is what the loop
  // below relies on.
  run.arguments.insert(run.arguments.end(), {"--batch", "--skip-column-names", "-e", "SHOW DATABASES"});
  run.environment = backup::mysql_env(target);
  const CliProcessOutput out = run_backup_tool(run);
  if (out.exit_code != 0) throw make_app_error(ErrorCode::BACKUP_001, "mysql failed: " + out.stderr_text);
  std::vector<std::string> names;
  for (std::string& line : trimmed_lines(out.stdout_text)) {
    // Drops these two server-provided schemas; "mysql" and "sys" stay in the list.
    if (line != "information_schema" && line != "performance_schema") names.push_back(std::move(line));
  }
  return names;
}

void MysqlBackupClient::create_database(const BackupConnection& connection, const std::string& name) {
  const backup::MysqlTarget target = url_target(connection, mariadb_);
  const std::filesystem::path client = find_cli_tool(*cli_, engine(), client_tool(), std::nullopt);
  CliProcessRequest run;
  run.program = tool_program(client, "mysql");
  run.arguments = backup::mysql_connection_args(target);
  // IF NOT EXISTS makes an existing database of that name a success and leaves it as it is. The
  // name sits quoted inside the -e statement, so it needs no check for a leading '-'.
  run.arguments.insert(run.arguments.end(), {"-e", "CREATE DATABASE IF NOT EXISTS " + quote_identifier(SqlDialect::MySql, name)});
  run.environment = backup::mysql_env(target);
  const CliProcessOutput out = run_backup_tool(run);
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Failed to create database '{}': {}", name, out.stderr_text));
  }
}

}  // namespace qv
