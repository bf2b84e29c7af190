/*
 * Turns backup and restore options into command lines for pg_dump, pg_restore and psql, runs those
 * tools, and turns their output into progress events and results. An operation first locates its
 * tool and target, then builds the arguments, and checks the exit code before it reports success.
 * The dump, its size query and the restore go through PgToolSessions, so that a cancel also ends
 * their work on the server; archive listing, database listing and database creation use
 * run_backup_tool directly. Table sizes and entry counts gathered beforehand feed the progress
 * display, and a nonzero exit there does not stop the work.
 */
#include "providers/backup_restore/clients/postgres/postgres_client.hpp"

#include "providers/backup_restore/clients/connection_text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/clients/postgres/pg_tool_args.hpp"
#include "providers/backup_restore/clients/postgres/pg_tool_sessions.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "runtime/process_runner.hpp"
#include "support/crypto/password_seal.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

constexpr std::string_view kEngine = "postgresql";
// Added to the error when such a restore fails, and set as the warning when it succeeds.
constexpr std::string_view kOwnTransactionsNote =
    "The restore file runs its own transactions (BEGIN/COMMIT), so it was not restored as one transaction: "
    "what ran before a failure stays.";

// The folder part is cut off first, so a dot in a folder name does not count: "/srv/db.v2/dump"
// gives an empty string, and "a.sql.gz" gives "gz". Case is kept as written.
std::string extension_of(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

// A key for psql's restricted mode: letters and digits only, as psql requires.
std::string restrict_key() {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string key;
  // Two digits per byte, high half first: 0xa7 becomes "a7", so 16 random bytes make a key of 32
  // characters.
  for (unsigned char b : secure_random_bytes(16)) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xf]);
  }
  return key;
}

}  // namespace

BackupCapabilities PostgresBackupClient::capabilities() const {
  return backup_client_traits(DatabaseType::Postgresql).capabilities;
}

// A known extension settles the format without opening the file; otherwise the first five bytes
// are compared with the signature of pg_dump's custom format. An unreadable or unrecognised file
// gives nullopt, which restore() treats like an archive, since it looks for "plain" alone.
std::optional<std::string> PostgresBackupClient::detect_format(const std::string& path) const {
  const std::string ext = extension_of(path);
  if (ext == "backup" || ext == "dump") return "custom";
  if (ext == "sql") return "plain";
  if (ext == "tar") return "tar";
  try {
    InputFile file(path);
    char head[5];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated until five are there or the
    // file ends. A shorter file leaves got below 5 and is not compared, as the rest of head is
    // uninitialised.
    while (got < sizeof head) {
      const std::size_t n = file.read(head + got, sizeof head - got);
      if (n == 0) break;
      got += n;
    }
    if (got == sizeof head && std::string_view(head, sizeof head) == "PGDMP") return "custom";
  } catch (const InputFileError&) {
  }
  return std::nullopt;
}

// Without PostgreSQL options the output is a file. backup() dereferences the result unchecked, so
// a value must be returned for any config.
std::optional<OutputKind> PostgresBackupClient::backup_output_kind(const BackupConfig& config) const {
  const bool folder = config.postgres && config.postgres->format == PgBackupFormat::Directory;
  return folder ? OutputKind::Folder : OutputKind::File;
}

namespace {

// A file the dump tool writes into a directory dump: "toc.dat", a table's "<id>.dat", a large
// object's "blob_<oid>.dat" (each maybe with its compression's suffix), "blobs.toc" or
// "blobs_<id>.toc".
bool directory_dump_entry(std::string_view name) {
  if (name == "toc.dat" || name == "blobs.toc") return true;
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The 10 is "blobs_" (6) plus ".toc" (4): "blobs_16.toc" has 12 characters, which leaves the 2
  // of "16". "blobs_.toc" leaves nothing, and digits() refuses an empty string.
  if (name.starts_with("blobs_") && name.ends_with(".toc")) return digits(name.substr(6, name.size() - 10));
  // One compression suffix at most comes off: "3412.dat.gz" becomes "3412.dat", then "3412" below,
  // and is accepted. "3412.dat.gz.gz" still ends in ".gz" and is refused.
  for (std::string_view suffix : {".gz", ".lz4", ".zst"}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (!name.ends_with(".dat")) return false;
  name.remove_suffix(4);
  if (name.starts_with("blob_")) name.remove_prefix(5);
  return digits(name);
}

}  // namespace

bool PostgresBackupClient::accepts_existing_folder(const BackupConfig&, const std::string& folder) const {
  // An earlier dump: its toc.dat, and nothing but files the dump tool writes beside it.
  struct stat st {};
  // lstat does not follow links, so a toc.dat that is a symbolic link does not count as a dump. An
  // empty folder is refused here too.
  if (::lstat((folder + "/toc.dat").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::error_code ec;
  // The error_code overloads keep a folder that cannot be read from throwing; the error ends the
  // loop and is judged at the return.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!directory_dump_entry(it->path().filename().string())) return false;
    // symlink_status looks at the entry itself, so a subfolder or a link is refused even when its
    // name looks like a dump file's.
    if (!std::filesystem::is_regular_file(it->symlink_status(ec)) || ec) return false;
  }
  // A listing that broke off halfway has not shown all entries, so it counts as a refusal.
  return !ec;
}

std::optional<CliToolStatus> PostgresBackupClient::cli_tool_status(std::optional<std::uint32_t> server_major) {
  return locate_tool_status(*cli_, kEngine, required_tools(), server_major);
}

// Builds pg_dump's arguments, stages the output, asks the server for table sizes, then runs the
// dump. The staged output is committed after exit code 0 alone; any exception on the way leaves
// the function before commit().
BackupResult PostgresBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                          const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path pg_dump = find_cli_tool(*cli_, kEngine, "pg_dump", config.server_major);
  const backup::PgToolTarget target = backup::resolve_pg_tool_target(connection.config, config.database);
  check_backup_selection(config);
  const PgBackupOptions options = config.postgres.value_or(PgBackupOptions{});
  // Indexed by the numeric value of PgBackupFormat, so the entries must stand in the order of that
  // enum; a new format needs its flag here as well.
  static constexpr const char* kFormats[] = {"-Fc", "-Fp", "-Ft", "-Fd"};
  std::vector<std::string> args{kFormats[static_cast<int>(options.format)]};
  switch (config.compression) {
    case BackupCompression::None: break;
    case BackupCompression::Gzip: args.emplace_back("--compress=6"); break;
    case BackupCompression::Lz4: args.emplace_back("--compress=lz4"); break;
    case BackupCompression::Zstd: args.emplace_back("--compress=zstd:3"); break;
  }
  if (config.scope == BackupScope::SchemaOnly) args.emplace_back("--schema-only");
  if (config.scope == BackupScope::DataOnly) args.emplace_back("--data-only");
  if (options.no_owner) args.emplace_back("--no-owner");
  if (options.no_privileges) args.emplace_back("--no-privileges");
  if (options.use_inserts) args.emplace_back("--inserts");
  // pg_dump refuses parallel jobs in any format but the directory one, so the option is dropped
  // for the others instead of failing the run.
  if (options.parallel_jobs && options.format == PgBackupFormat::Directory) {
    args.push_back("--jobs=" + std::to_string(*options.parallel_jobs));
  }
  // Progress depends on this: the lines naming the table being dumped, which the tracker's marker
  // matches, are printed in verbose mode only.
  args.emplace_back("--verbose");
  // Repeated -t options add up. With no items selected there is no -t, and pg_dump takes the whole
  // database.
  for (const std::string& item : config.selected_items) {
    args.emplace_back("-t");
    args.push_back(item);
  }
  // pg_dump gets the staged path, not config.output_path. An existing folder is put to
  // accepts_existing_folder, which knows an earlier dump by its contents.
  StagedToolOutput staged(config.output_path, *backup_output_kind(config),
                          [&](const std::string& folder) { return accepts_existing_folder(config, folder); });
  args.emplace_back("-f");
  args.push_back(staged.tool_path());
  // Shared by the size query and the dump, so that both address the same database.
  const auto connection_args = backup::pg_connection_args(target);
  args.insert(args.end(), connection_args.begin(), connection_args.end());
  const auto env = backup::pg_tool_env(connection.config);
  backup::PgToolSessions sessions(connection.config, target.database.empty() ? std::nullopt : std::optional(target.database),
                                  backup::PgToolSessions::Work::Backup);

  ProgressTracker tracker;
  tracker.start = start;
  try {
    // nullopt asks for no particular server version, unlike the lookup of pg_dump above. The
    // lookup stands inside the try so that a missing psql can cost the sizes without costing the
    // backup.
    const std::filesystem::path psql = find_cli_tool(*cli_, kEngine, "psql", std::nullopt);
    CliProcessRequest size_run;
    size_run.program = tool_program(psql, "psql");
    // Tuples only, unaligned, with "|" between the columns: parse_pg_sizes gets bare rows without
    // headings or padding.
    size_run.arguments = {"-t", "-A", "-F|", "-c", backup::pg_size_query(config.selected_items)};
    size_run.arguments.insert(size_run.arguments.end(), connection_args.begin(), connection_args.end());
    size_run.environment = env;
    size_run.cancelled = tool_cancel(cancel);
    // A cancel during this query arrives as BACKUP_005, or as BACKUP_001 when the server did not
    // confirm that the session ended. Both must be rethrown below, or the dump would start after a
    // cancel.
    const CliProcessOutput out = sessions.run(std::move(size_run));
    if (out.exit_code == 0) tracker.sizes = backup::parse_pg_sizes(out.stdout_text, tracker.expected_bytes);
  } catch (const AppError& e) {
    // Sizes are best effort: progress then counts objects. A cancel ends the run here.
    if (e.is(ErrorCode::BACKUP_005) || e.is(ErrorCode::BACKUP_001)) throw;
  }
  // Zero here means that the sizes are unknown, which is why the first event then leaves its total
  // unset.
  tracker.objects_total = static_cast<std::uint32_t>(tracker.sizes.size());
  // pg_dump's verbose output names a table as: dumping contents of table "public.users". The
  // marker finds the line, and the name mode takes the name from the quotes.
  tracker.marker = "dumping contents of table";
  tracker.name_mode = ProgressNameMode::DoubleQuotes;
  tracker.output_path = staged.held_path();
  tracker.output_is_folder = staged.is_folder();

  BackupProgressEvent first = progress_event(0, "Starting pg_dump...", 0, BackupProgressStatus::Running);
  if (tracker.objects_total != 0) first.objects_total = tracker.objects_total;
  send_progress(events, first);

  CliProcessRequest run;
  run.program = tool_program(pg_dump, "pg_dump");
  run.arguments = std::move(args);
  run.environment = env;
  run.cancelled = tool_cancel(cancel);
  run.stdout_lines_to_callback = true;
  // Must come before the request is moved into sessions.run() below.
  staged.hand_to(run);
  // The callbacks hold tracker, staged and events by reference, so these must live until
  // sessions.run() returns.
  run.on_line = [&](const std::string& line) { send_progress(events, progress_from_output_line(tracker, line)); };
  run.on_tick = [&] {
    staged.write_back();
    if (auto tick = progress_tick(tracker)) send_progress(events, *tick);
  };
  const CliProcessOutput out = sessions.run(std::move(run));
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         fmt::format("pg_dump failed (exit code {}): {}", out.exit_code, out.stderr_text));
  }
  // Comes before the completion is reported, and after the exit code check, so that a failed dump
  // is not put in place as a finished one.
  staged.commit();
  return tool_run_result(config.output_path, start, out, events, "Backup completed");
}

// Plain SQL is fed to psql through standard input; anything else is opened by pg_restore from its
// path. Both branches fill the same args, and from there on one run, one progress callback and one
// set of error rules serve both.
BackupResult PostgresBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                           const std::shared_ptr<EventEmitter>& events, const CancelFlag& cancel) {
  const auto start = std::chrono::steady_clock::now();
  const bool plain = detect_format(config.input_path) == "plain";
  const backup::PgToolTarget target = backup::resolve_pg_tool_target(connection.config, config.database);
  // Without a database pg_restore would print the script and succeed, restoring nothing.
  if (target.database.empty()) {
    throw make_app_error(ErrorCode::BACKUP_002,
                         "Restore needs a target database: choose one, or give the connection a database");
  }
  const std::string tool = plain ? "psql" : "pg_restore";
  const std::filesystem::path path = find_cli_tool(*cli_, kEngine, tool, config.server_major);
  const auto connection_args = backup::pg_connection_args(target);
  std::vector<std::string> args;
  bool own_transactions = false;
  std::optional<backup::PsqlRestoreFeed> feed;
  if (plain) {
    // psql runs no client command of the file (\!, \o |, \c, \copy ... program): it is
    // restricted under a key of our own before the file's first line, which no line of the file
    // can lift; the file comes on standard input, the checked bytes only, without the dump tool's
    // own restrict lines. A psql without restricted mode runs no plain file at all.
    const std::optional<std::string> said = cli_tool_version_output(path);
    // No version output, output that cannot be parsed, and a version without restricted mode all
    // end in the refusal below: the mode must be known to exist before the file is fed.
    const std::optional<std::string> version = said ? parse_tool_version(*said, tool) : std::nullopt;
    if (!version || !backup::psql_can_restrict(*version)) {
      throw make_app_error(ErrorCode::BACKUP_002, backup::psql_without_restricted_mode(
                                                      said ? backup::psql_version_shown(*said) : std::string()));
    }
    // Without ON_ERROR_STOP psql goes on after a failed statement and still exits with 0, and the
    // exit code check below would report a broken restore as completed.
    args = {"-v", "ON_ERROR_STOP=1"};
    // Missing options count as a wish for one transaction, as in the pg_restore branch. When the
    // caller turned it off, the file is not scanned and own_transactions stays false, so the note
    // is not shown.
    if (!config.postgres || config.postgres->single_transaction) {
      // The dump's own COMMIT would end psql's transaction halfway: it runs as it is written then.
      if (backup::plain_dump_controls_transactions(config.input_path, cancel, config.input_length)) {
        own_transactions = true;
      } else {
        args.emplace_back("--single-transaction");
      }
    }
    // psql carries out -c and -f in the order given, so this pair must stay ahead of "-f".
    args.emplace_back("-c");
    args.push_back("\\restrict " + restrict_key());
    feed.emplace(open_restore_feed(config, cancel));
    // Once -c is present psql does not read standard input by itself; "-f -" makes it do so.
    args.insert(args.end(), {"-f", "-"});
    args.insert(args.end(), connection_args.begin(), connection_args.end());
  } else {
    // Designated initialisation sets this one field; the other options keep their defaults.
    const PgRestoreOptions o = config.postgres.value_or(PgRestoreOptions{.single_transaction = true});
    // pg_restore's single transaction stops at the first error, so without --if-exists the DROP of
    // an object that is not there would undo the whole restore.
    if (o.drop_existing) args.insert(args.end(), {"--clean", "--if-exists"});
    if (o.create_database) args.emplace_back("--create");
    if (o.single_transaction) args.emplace_back("--single-transaction");
    if (o.no_owner) args.emplace_back("--no-owner");
    if (o.no_privileges) args.emplace_back("--no-privileges");
    if (o.parallel_jobs) args.push_back("--jobs=" + std::to_string(*o.parallel_jobs));
    args.emplace_back("--verbose");
    args.insert(args.end(), connection_args.begin(), connection_args.end());
    args.push_back(config.input_path);
  }
  std::uint32_t count = 0;
  if (!plain) {
    try {
      const std::filesystem::path lister = find_cli_tool(*cli_, kEngine, "pg_restore", std::nullopt);
      CliProcessRequest list;
      list.program = tool_program(lister, "pg_restore");
      list.arguments = {"--list", config.input_path};
      list.cancelled = tool_cancel(cancel);
      // --list reads the archive and opens no server session, so there is nothing for
      // PgToolSessions to end on a cancel.
      const CliProcessOutput out = run_backup_tool(list);
      if (out.exit_code == 0) {
        // pg_restore starts the comment lines of its listing with ';', and each other line is one
        // entry: 12 comment lines and 40 entries give 40. front() needs lines that are not empty.
        for (const std::string& line : trimmed_lines(out.stdout_text)) count += line.front() != ';';
      }
    } catch (const AppError& e) {
      // The count is best effort; a cancel ends the run here.
      if (e.is(ErrorCode::BACKUP_005)) throw;
    }
  }
  BackupProgressEvent first = progress_event(0, "Starting restore...", 0, BackupProgressStatus::Running);
  if (count != 0) first.objects_total = count;
  send_progress(events, first);

  std::atomic<std::uint32_t> finished{0};
  CliProcessRequest run;
  run.program = tool_program(path, tool);
  run.arguments = std::move(args);
  run.environment = backup::pg_tool_env(connection.config);
  // A file cut short or changed while it is fed stops psql before its input ends: a transaction of
  // its own (--single-transaction) never commits then.
  std::optional<AppError> unread;
  // Looked up in run.arguments because args has been moved from. It is false both when the file
  // runs its own transactions and when the option was off.
  const bool one_transaction =
      std::find(run.arguments.begin(), run.arguments.end(), "--single-transaction") != run.arguments.end();
  if (feed) {
    // The error is kept in unread as well as rethrown, so that the catch around sessions.run() can
    // tell a failed input from a failure of the tool.
    run.input_source = [&](std::string& out) {
      try {
        return feed->next(out);
      } catch (const AppError& e) {
        unread = e;
        throw;
      }
    };
  }
  run.cancelled = tool_cancel(cancel);
  run.stdout_lines_to_callback = true;
  run.on_line = [&](const std::string& line) {
    if (!line.empty()) ++finished;
    if (!events) return;
    const std::uint32_t n = finished.load();
    double percent = 0;
    if (count > 0) percent = std::min(static_cast<double>(n) / count * 100.0, 99.0);
    else percent = object_count_percent(n);
    BackupProgressEvent e = restore_line_event(percent, line, n, start, file_size_or_zero(config.input_path));
    if (count != 0) e.objects_total = count;
    send_progress(events, e);
  };
  backup::PgToolSessions sessions(connection.config, target.database, backup::PgToolSessions::Work::Restore);
  CliProcessOutput out;
  try {
    out = sessions.run(std::move(run));
  } catch (const AppError& e) {
    // Checked first: when the input failed, that is the cause, whatever error the stopped run
    // ended with.
    if (unread) {
      throw_unread_restore(*unread, one_transaction
                                        ? "psql was stopped before its transaction committed: nothing of the file "
                                          "was restored"
                                        : "What the file's statements committed before that stays: the database "
                                          "may be partially restored");
    }
    // Its session ended on the server: what the file committed before that stays.
    if (e.is(ErrorCode::BACKUP_005) && own_transactions) {
      // The code stays BACKUP_005 and only the message changes: ending the session rolls back the
      // open transaction, but not what the file had already committed.
      throw make_app_error(ErrorCode::BACKUP_005,
                           "Restore cancelled. The restore file runs its own transactions (BEGIN/COMMIT): "
                           "what it committed before the cancel stays.");
    }
    throw;
  }
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_002,
                         fmt::format("Restore failed (exit code {}): {}{}", out.exit_code, out.stderr_text,
                                     own_transactions ? std::string(" ") + std::string(kOwnTransactionsNote) : std::string()));
  }
  BackupResult result = tool_run_result(config.input_path, start, out, events, "Restore completed");
  // A successful restore carries the note too, since the single transaction asked for was not
  // used.
  if (own_transactions) result.warning = std::string(kOwnTransactionsNote);
  return result;
}

std::vector<std::string> PostgresBackupClient::list_databases(const BackupConnection& connection) {
  const std::filesystem::path psql = find_cli_tool(*cli_, kEngine, "psql", std::nullopt);
  const backup::PgUrlTarget target = backup::pg_target_from_url(connection_text(connection));
  CliProcessRequest run;
  run.program = tool_program(psql, "psql");
  // Bare rows, one name a line, for trimmed_lines. Template databases such as template1 are left
  // out.
  run.arguments = {"-t", "-A", "-c", "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname"};
  const auto connection_args = backup::pg_connection_args(target.target);
  run.arguments.insert(run.arguments.end(), connection_args.begin(), connection_args.end());
  run.environment = target.env;
  const CliProcessOutput out = run_backup_tool(run);
  if (out.exit_code != 0) throw make_app_error(ErrorCode::BACKUP_001, "psql failed: " + out.stderr_text);
  return trimmed_lines(out.stdout_text);
}

void PostgresBackupClient::create_database(const BackupConnection& connection, const std::string& name) {
  const std::filesystem::path psql = find_cli_tool(*cli_, kEngine, "psql", std::nullopt);
  backup::PgUrlTarget target = backup::pg_target_from_url(connection_text(connection));
  // The new database does not exist yet, so psql connects to "postgres" instead, whatever database
  // the connection names.
  target.target.database = "postgres";
  CliProcessRequest run;
  run.program = tool_program(psql, "psql");
  // PostgreSQL refuses CREATE DATABASE inside a transaction block, and several statements in one
  // -c string run as one transaction, so this must stay a single statement. A name already in use
  // makes psql fail, which ends in the error below.
  run.arguments = {"-c", "CREATE DATABASE " + quote_identifier(SqlDialect::PostgreSql, name)};
  const auto connection_args = backup::pg_connection_args(target.target);
  run.arguments.insert(run.arguments.end(), connection_args.begin(), connection_args.end());
  run.environment = target.env;
  const CliProcessOutput out = run_backup_tool(run);
  if (out.exit_code != 0) {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("Failed to create database '{}': {}", name, out.stderr_text));
  }
}

}  // namespace qv
