/*
 * Writes a logical SQL dump of Oracle schemas or chosen tables through one dedicated session.
 * backup() turns the configuration into switches, and a BackupRun resolves the plan, lists its
 * tables, checks their column types and then writes the dump; each step relies on what the one
 * before left in the plan. Tables found unreadable while writing are remembered in the run, so the
 * later row and foreign key passes pass over them. The dump goes to a staged file that takes the
 * output path only after it is complete and synced.
 */
#include "providers/backup_restore/clients/oracle/oracle_backup_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/oracle/oracle_backup_session.hpp"
#include "providers/backup_restore/clients/oracle/oracle_dump_format.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/files/staged_file.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

using namespace ora;

namespace {

constexpr std::size_t kTempNameRandom = 32;

// One schema of the plan. With subset set, the tables are the user's selection as typed until
// list_tables() replaces them with the dictionary's names; otherwise the list is empty until then.
struct PlanEntry {
  std::string owner;
  std::vector<std::string> tables;
  bool subset = false;
};

// Statements counts each DDL statement once and each exported table's data once, however many
// INSERTs it took. It becomes the result's object count, and zero fails the backup.
struct DumpCounters {
  std::uint32_t statements = 0;
  std::uint32_t foreign_keys_omitted = 0;
  std::uint32_t objects_skipped = 0;
};

struct UnsupportedColumn {
  std::string owner, table, column, data_type;
};

using TableKey = std::pair<std::string, std::string>;

AppError backup_error(std::string message) { return make_app_error(ErrorCode::BACKUP_001, std::move(message)); }
AppError write_error(std::string_view what) { return backup_error(fmt::format("Failed to write backup file: {}", what)); }

std::string quote(std::string_view name) { return quote_identifier(SqlDialect::Oracle, name); }

// A schema option of spaces counts as not given, which selects the export of everything visible.
bool blank(const std::optional<std::string>& text) { return !text || trim_white_space(*text).empty(); }

// Trimmed, trailing semicolons removed, trimmed again.
std::string clean_ddl(std::string_view ddl) {
  // The first trim exposes a semicolon followed by a line break, and the second removes what stood
  // before it: "CREATE TABLE T (A NUMBER) ;\n" ends at the closing parenthesis.
  ddl = trim_white_space(ddl);
  while (!ddl.empty() && ddl.back() == ';') ddl.remove_suffix(1);
  return std::string(trim_white_space(ddl));
}

// An allow-list: a type not named here is refused rather than written wrongly. A type with an
// owner is user-defined and fails at once, as does a column whose type could not be read.
bool exportable_type(const std::optional<std::string>& data_type, const std::optional<std::string>& type_owner) {
  if (!blank(type_owner) || !data_type) return false;
  const std::string_view t = trim_white_space(*data_type);
  for (std::string_view plain : {"VARCHAR2", "NVARCHAR2", "CHAR", "NCHAR", "NUMBER", "FLOAT", "BINARY_FLOAT",
                                 "BINARY_DOUBLE", "DATE", "RAW", "TIMESTAMP"}) {
    if (t == plain) return true;
  }
  constexpr std::string_view kTs = "TIMESTAMP(";
  // "TIMESTAMP(6)" goes on to the digit check, while "TIMESTAMP(6) WITH TIME ZONE" fails here
  // because it does not end with a parenthesis.
  if (!t.starts_with(kTs) || !t.ends_with(")")) return false;
  const std::string_view digits = t.substr(kTs.size(), t.size() - kTs.size() - 1);
  // Three digits at most keep the sum below 1000, so it cannot overflow; "TIMESTAMP(256)" then
  // fails the limit at the end.
  if (digits.empty() || digits.size() > 3) return false;
  unsigned p = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  return p <= 255;
}

// Types are listed once each in sorted order, and columns are grouped under their table. Ten
// tables are spelled out and the rest counted: with 12 affected tables the text ends in "and 2
// more table(s)".
std::string unsupported_message(const std::vector<UnsupportedColumn>& found) {
  std::set<std::string> types;
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;  // first appearance order
  for (const auto& u : found) {
    types.insert(u.data_type);
    const std::string name = u.owner + "." + u.table;
    auto it = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == name; });
    if (it == tables.end()) tables.push_back({name, {u.column}});
    else it->second.push_back(u.column);
  }
  std::vector<std::string> items;
  for (std::size_t i = 0; i < tables.size() && i < 10; ++i) {
    items.push_back(fmt::format("{} ({})", tables[i].first, fmt::join(tables[i].second, ", ")));
  }
  std::string affected = fmt::format("{}", fmt::join(items, "; "));
  if (tables.size() > 10) affected += fmt::format("; and {} more table(s)", tables.size() - 10);
  return fmt::format(
      "Oracle backup cannot export the data of these column types yet: {}. Affected: {}. Nothing was written. "
      "Leave these tables out, or back up schema only. Full support for these types is planned.",
      fmt::join(types, ", "), affected);
}

// What the run writes. Tolerate lets it leave out objects the user has no privilege for; backup()
// sets it when neither tables nor a schema were named, since a named object that cannot be read
// must fail the backup.
struct Switches {
  bool ddl = true;
  bool data = true;
  bool sequences = true;
  bool tolerate = false;
};

// One backup run over its dedicated connection.
class BackupRun {
 public:
  BackupRun(NativeSession& conn, const CancelFlag& cancel, const std::shared_ptr<EventEmitter>& events,
            std::chrono::steady_clock::time_point start, Switches sw, std::shared_ptr<std::atomic<bool>> stop_rows)
      : conn_(conn), cancel_(cancel), events_(events), start_(start), sw_(sw), stop_rows_(std::move(stop_rows)) {}

  // Selected tables are grouped by owner, a named schema gives one entry, and otherwise each
  // schema not maintained by Oracle gets one. Table names of whole schemas are filled in later by
  // list_tables().
  std::vector<PlanEntry> resolve_plan(const BackupConfig& config, const OracleBackupOptions& options) {
    std::vector<PlanEntry> plan;
    if (config.scope == BackupScope::SelectedTables) {
      std::vector<std::string> current =
          query_strings(conn_, "SELECT SYS_CONTEXT('USERENV','SESSION_USER') FROM DUAL", {}, ErrorCode::BACKUP_001);
      if (current.empty()) throw backup_error("Could not resolve the current Oracle schema");
      check_cancelled(cancel_);
      for (const std::string& item : config.selected_items) {
        // The first dot splits the item: "HR.EMP" is table EMP of HR, while plain "EMP" belongs to
        // the session's user. Items of one owner share an entry, so that schema is listed and
        // checked once.
        const auto dot = item.find('.');
        std::string owner = dot == std::string::npos ? current[0] : item.substr(0, dot);
        std::string table = dot == std::string::npos ? item : item.substr(dot + 1);
        auto it = std::find_if(plan.begin(), plan.end(), [&](const PlanEntry& e) { return e.owner == owner; });
        if (it == plan.end()) plan.push_back(PlanEntry{std::move(owner), {std::move(table)}, true});
        else it->tables.push_back(std::move(table));
      }
    } else if (!blank(options.schema)) {
      // The name is trimmed but its case is kept, and later queries compare it exactly with the
      // dictionary's owner.
      plan.push_back(PlanEntry{std::string(trim_white_space(*options.schema)), {}, false});
    } else {
      for (std::string& user : query_strings(
               conn_, "SELECT username FROM all_users WHERE oracle_maintained = 'N' ORDER BY username", {},
               ErrorCode::BACKUP_001)) {
        plan.push_back(PlanEntry{std::move(user), {}, false});
      }
    }
    check_cancelled(cancel_);
    return plan;
  }

  // Must run before the column check and the dump, which take the names from here as the
  // dictionary spells them; the later queries compare them exactly.
  void list_tables(std::vector<PlanEntry>& plan) {
    for (PlanEntry& entry : plan) {
      std::vector<std::string> listed =
          query_strings(conn_, "SELECT table_name FROM ALL_TABLES WHERE owner = :1 ORDER BY table_name",
                        {entry.owner}, ErrorCode::BACKUP_001);
      if (!entry.subset) {
        entry.tables = std::move(listed);
        continue;
      }
      // Marking positions in the listing, rather than collecting names, drops duplicates and keeps
      // the dictionary's order: "emp" and "EMP" typed for a single table EMP export it once.
      std::vector<bool> matched(listed.size(), false);
      for (const std::string& wanted : entry.tables) {
        // An exact match goes first because quoted names can differ by case alone. With both "emp"
        // and "EMP" in the schema, each selection finds its own table; the looser match serves
        // names typed in another case.
        auto at = std::find(listed.begin(), listed.end(), wanted);
        if (at == listed.end()) {
          at = std::find_if(listed.begin(), listed.end(), [&](const std::string& t) { return ascii_iequals(t, wanted); });
        }
        if (at == listed.end()) {
          throw backup_error(fmt::format("Selected table '{}' does not exist in Oracle schema {}", wanted, entry.owner));
        }
        matched[static_cast<std::size_t>(at - listed.begin())] = true;
      }
      entry.tables.clear();
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (matched[i]) entry.tables.push_back(listed[i]);
      }
    }
    check_cancelled(cancel_);
  }

  // Refuses before any file exists when a planned table has a column the export cannot write.
  void check_column_types(const std::vector<PlanEntry>& plan) {
    std::vector<UnsupportedColumn> found;
    for (const PlanEntry& entry : plan) {
      if (entry.tables.empty()) continue;
      const std::set<std::string> tables(entry.tables.begin(), entry.tables.end());
      // One query per schema, filtered here against the planned tables. The view also lists
      // columns of database views, which the filter drops.
      NativeRows rows = run_oracle_query(
          conn_,
          "SELECT table_name, column_name, data_type, data_type_owner FROM ALL_TAB_COLUMNS WHERE owner = :1 "
          "ORDER BY table_name, column_id",
          {entry.owner}, ErrorCode::BACKUP_001);
      for (const auto& row : rows) {
        // A cell that is missing or failed to read becomes no value. For the data type, that makes
        // the column count as unsupported instead of passing unnoticed.
        auto cell = [&](std::size_t i) -> std::optional<std::string> {
          return i < row.size() && !row[i].error ? row[i].text : std::nullopt;
        };
        const auto table = cell(0);
        if (!table || !tables.contains(*table)) continue;
        if (exportable_type(cell(2), cell(3))) continue;
        found.push_back({entry.owner, *table, cell(1).value_or(""), cell(2).value_or("")});
      }
    }
    // Thrown after all schemas were looked at, so the user sees the affected tables together and
    // not one per attempt.
    if (!found.empty()) throw make_app_error(ErrorCode::RES_003, unsupported_message(found));
  }

  // The order lets the dump be replayed from top to bottom: sequences first, since column defaults
  // may use them, then tables, then rows, and foreign keys last, so rows can load without regard
  // to which table is the parent.
  DumpCounters write_dump(DumpWriter& writer, const std::vector<PlanEntry>& plan) {
    writer.write_header();
    // Filled before anything is written, because write_foreign_keys() asks it whether a referenced
    // table is part of the dump.
    for (const PlanEntry& e : plan) {
      for (const std::string& t : e.tables) backup_set_.insert({e.owner, t});
    }
    // DDL goes through this wrapper so it is counted. Row INSERTs and COMMITs go to the writer
    // directly and are not.
    auto frame = [&](std::string_view text) {
      writer.write_statement_frame(text);
      ++counters_.statements;
    };
    if (sw_.ddl && sw_.sequences) write_sequences(plan, frame);
    if (sw_.ddl) {
      // These settings last for the session and shape the table DDL fetched below. Turning
      // REF_CONSTRAINTS off keeps foreign keys out of CREATE TABLE, as they are written separately
      // at the end; the storage settings drop clauses tied to the source database's layout.
      for (std::string_view param : {"SEGMENT_ATTRIBUTES", "STORAGE", "TABLESPACE", "REF_CONSTRAINTS", "SQLTERMINATOR"}) {
        const std::string block = fmt::format(
            "BEGIN DBMS_METADATA.SET_TRANSFORM_PARAM(DBMS_METADATA.SESSION_TRANSFORM, '{}', FALSE); END;", param);
        try {
          send_oracle_statement(conn_, block);
        } catch (const AppError& e) {
          throw under_backup(e);
        }
      }
      for (const PlanEntry& e : plan) {
        for (const std::string& t : e.tables) {
          check_cancelled(cancel_);
          emit_progress(events_, fmt::format("Schema: {}.{}", e.owner, t), start_, counters_.statements);
          std::string ddl;
          try {
            ddl = fetch_ddl(conn_, "SELECT DBMS_METADATA.GET_DDL('TABLE', :1, :2) FROM DUAL", {t, e.owner},
                            fmt::format("table {}.{}", e.owner, t), ErrorCode::BACKUP_001);
          } catch (const AppError& err) {
            // The table lands in the skipped set, so the dump gets neither rows nor foreign keys
            // for a table it does not create.
            if (!skip_if_unreadable(err, {e.owner, t})) throw;
            continue;
          }
          frame(clean_ddl(ddl));
        }
      }
    }
    if (sw_.data) {
      for (const PlanEntry& e : plan) {
        for (const std::string& t : e.tables) {
          // Has an effect when DDL was written too; in a data-only run the set is still empty here
          // and export_table() finds unreadable tables itself.
          if (skipped_.contains({e.owner, t})) continue;
          check_cancelled(cancel_);
          emit_progress(events_, fmt::format("Data: {}.{}", e.owner, t), start_);
          if (export_table(writer, e.owner, t)) ++counters_.statements;
        }
      }
    }
    if (sw_.ddl) write_foreign_keys(plan, frame);
    return counters_;
  }

 private:
  // A server error of a transform parameter under BACKUP_001 with the server's message.
  static AppError under_backup(const AppError& e) {
    // These three codes pass unchanged so the caller can still tell them apart; other errors are
    // recoded.
    if (e.is(ErrorCode::QUERY_002) || e.is(ErrorCode::CONN_006) || e.is(ErrorCode::CONN_008)) return e;
    return make_app_error(ErrorCode::BACKUP_001, server_message(e));
  }

  // While exporting everything visible, a privilege error leaves the table out (once).
  bool skip_if_unreadable(const AppError& e, const TableKey& key) {
    // False tells the caller to rethrow. Several steps can report the same table, and the set's
    // insert result keeps it from being counted twice.
    if (!sw_.tolerate || !is_privilege_error(e.message())) return false;
    if (skipped_.insert(key).second) ++counters_.objects_skipped;
    return true;
  }

  template <typename Frame>
  void write_sequences(const std::vector<PlanEntry>& plan, Frame& frame) {
    for (const PlanEntry& e : plan) {
      // A selection of tables names no sequences, so none of the schema's are added.
      if (e.subset) continue;
      // In LIKE an underscore matches any one character, so it is escaped; otherwise a user's
      // sequence such as "ISEQ$$X1" would be left out as well.
      const std::vector<std::string> names = query_strings(
          conn_,
          "SELECT sequence_name FROM ALL_SEQUENCES WHERE sequence_owner = :1 AND sequence_name NOT LIKE "
          "'ISEQ$$\\_%' ESCAPE '\\' ORDER BY sequence_name",
          {e.owner}, ErrorCode::BACKUP_001);
      for (const std::string& name : names) {
        check_cancelled(cancel_);
        // Identity columns' sequences come with their tables.
        if (name.starts_with("ISEQ$$_")) continue;
        std::string ddl;
        try {
          ddl = fetch_ddl(conn_, "SELECT DBMS_METADATA.GET_DDL('SEQUENCE', :1, :2) FROM DUAL", {name, e.owner},
                          "sequence " + name, ErrorCode::BACKUP_001);
        } catch (const AppError& err) {
          // Counted without the skipped set, which holds table keys: a table is not to be skipped
          // for sharing a sequence's name.
          if (!sw_.tolerate || !is_privilege_error(err.message())) throw;
          ++counters_.objects_skipped;
          continue;
        }
        frame(clean_ddl(ddl));
      }
    }
  }

  // The table's rows and their COMMIT; false when the table was left out as unreadable.
  bool export_table(DumpWriter& writer, const std::string& owner, const std::string& table) {
    std::vector<std::string> columns;
    try {
      columns = query_strings(conn_,
                              "SELECT column_name FROM ALL_TAB_COLUMNS WHERE owner = :1 AND table_name = :2 "
                              "ORDER BY column_id",
                              {owner, table}, ErrorCode::BACKUP_001);
    } catch (const AppError& err) {
      if (skip_if_unreadable(err, {owner, table})) return false;
      throw;
    }
    if (columns.empty()) throw backup_error(fmt::format("Table {} has no columns (or is not visible)", table));
    std::vector<std::string> quoted;
    quoted.reserve(columns.size());
    for (const auto& c : columns) quoted.push_back(quote(c));
    // One quoted column list serves both the SELECT and the INSERT target, so values and columns
    // line up by position. For HR.EMP with ID and NAME, the rows are selected as "ID", "NAME" and
    // inserted into "HR"."EMP" ("ID", "NAME").
    const std::string list = fmt::format("{}", fmt::join(quoted, ", "));
    const std::string from = quote(owner) + "." + quote(table);
    // The condition is never true, so no row is read, but the server still checks the privilege.
    // An unreadable table is thus found before any of its rows are in the file.
    if (sw_.tolerate) {
      try {
        run_oracle_query(conn_, fmt::format("SELECT {} FROM {} WHERE 1 = 0", list, from), {}, ErrorCode::BACKUP_001);
      } catch (const AppError& err) {
        if (skip_if_unreadable(err, {owner, table})) return false;
        throw;
      }
    }
    export_table_rows(conn_, fmt::format("SELECT {} FROM {}", list, from), fmt::format("{} ({})", from, list),
                      stop_rows_, [&](std::string_view insert) { writer.write_statement_frame(insert); });
    // A stop between rows ends the export early: it must not look complete.
    check_cancelled(cancel_);
    // Each table's rows are committed on their own in the replay. An empty table gets its COMMIT
    // too and counts as exported.
    writer.write_statement_frame("COMMIT");
    return true;
  }

  template <typename Frame>
  void write_foreign_keys(const std::vector<PlanEntry>& plan, Frame& frame) {
    for (const PlanEntry& e : plan) {
      for (const std::string& t : e.tables) {
        if (skipped_.contains({e.owner, t})) continue;
        check_cancelled(cancel_);
        // The constraint row names only the referenced constraint, so the view is joined to itself
        // to learn which table that one belongs to.
        NativeRows rows = run_oracle_query(
            conn_,
            "SELECT c.constraint_name, c.r_owner, rt.table_name FROM ALL_CONSTRAINTS c JOIN ALL_CONSTRAINTS rt ON "
            "rt.owner = c.r_owner AND rt.constraint_name = c.r_constraint_name WHERE c.owner = :1 AND "
            "c.table_name = :2 AND c.constraint_type = 'R' ORDER BY c.constraint_name",
            {e.owner, t}, ErrorCode::BACKUP_001);
        for (const auto& row : rows) {
          auto cell = [&](std::size_t i) { return i < row.size() && !row[i].error ? row[i].text.value_or("") : ""; };
          const std::string name = cell(0);
          if (name.empty()) continue;
          check_cancelled(cancel_);
          const TableKey referenced{cell(1), cell(2)};
          // Such a key could not be created on restore, as its parent table is not in the dump.
          // With only EMP selected, its key to DEPT is omitted and counted, while a key from EMP
          // to itself stays.
          if (!backup_set_.contains(referenced) || skipped_.contains(referenced)) {
            ++counters_.foreign_keys_omitted;
            continue;
          }
          // No privilege error is tolerated here: a failure to read a foreign key's DDL ends the
          // backup.
          frame(clean_ddl(fetch_ddl(conn_, "SELECT DBMS_METADATA.GET_DDL('REF_CONSTRAINT', :1, :2) FROM DUAL",
                                    {name, e.owner}, "FK constraint " + name, ErrorCode::BACKUP_001)));
        }
      }
    }
  }

  // The session, the cancel flag and the emitter are held by reference, so they must outlive the
  // run. The stop flag is shared with the CancelWatcher that backup() creates.
  NativeSession& conn_;
  const CancelFlag& cancel_;
  const std::shared_ptr<EventEmitter>& events_;
  std::chrono::steady_clock::time_point start_;
  Switches sw_;
  std::shared_ptr<std::atomic<bool>> stop_rows_;
  std::set<TableKey> backup_set_;
  std::set<TableKey> skipped_;
  DumpCounters counters_;
};

// Call it right after the failing call, before another one can overwrite errno.
std::string os_error() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

// Goes by the extension alone and is case-sensitive: "dump.sql" is recognised, "dump.SQL" is not.
// The file is not opened.
std::optional<std::string> OracleBackupClient::detect_format(const std::string& path) const {
  const std::filesystem::path p(path);
  if (p.has_extension() && p.extension() == ".sql") return "sql";
  return std::nullopt;
}

BackupResult OracleBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                        const std::shared_ptr<EventEmitter>& events,
                                        const CancelFlag& cancel) {
  check_backup_selection(config);
  refuse_ssh_tunnel(connection.config);
  const auto start = std::chrono::steady_clock::now();
  const OracleBackupOptions options = config.oracle.value_or(OracleBackupOptions{});
  if (options.schema_only && options.data_only) {
    throw backup_error("Oracle backup: schema_only and data_only cannot both be set");
  }
  emit_progress(events, "Connecting to Oracle...", start);
  Switches sw;
  // The scope and the matching option can each switch a part off.
  sw.ddl = !(config.scope == BackupScope::DataOnly || options.data_only);
  sw.data = !(config.scope == BackupScope::SchemaOnly || options.schema_only);
  sw.sequences = options.include_sequences;
  sw.tolerate = config.scope != BackupScope::SelectedTables && blank(options.schema);

  std::unique_ptr<NativeSession> conn =
      open_oracle_backup_connection(connection, context_.get(), ErrorCode::BACKUP_001);
  DumpCounters counters;
  try {
    check_cancelled(cancel);
    auto stop_rows = std::make_shared<std::atomic<bool>>(false);
    BackupRun run(*conn, cancel, events, start, sw, stop_rows);
    std::vector<PlanEntry> plan = run.resolve_plan(config, options);
    // Declared inside the try block while the session lives outside it, so the watcher is gone
    // before the session it refers to. Until this point a cancel is noticed by the checks between
    // queries.
    CancelWatcher watcher(cancel, *conn, stop_rows);
    run.list_tables(plan);
    if (sw.data) {
      emit_progress(events, "Checking column types...", start);
      run.check_column_types(plan);
    }
    // Owner-only from the start, removed on every failure; the output appears only by the rename.
    const std::filesystem::path out(config.output_path);
    // Declared before the stream, so on a failure the stream is closed first and the staged file
    // is cleaned up after it.
    std::optional<StagedFile> staged;
    std::unique_ptr<std::FILE, FileCloser> stream;
    try {
      staged.emplace(parent_folder(config.output_path), out.filename().string() + ".", ".quorvanta.tmp",
                     kTempNameRandom);
      staged->record();
      // The stream gets its own descriptor: closing it leaves the staged file's descriptor open
      // for the sync below. The close-on-exec flag keeps child processes from inheriting the copy.
      const int fd = ::fcntl(staged->fd(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw StagedFileError(os_error());
      stream.reset(::fdopen(fd, "wb"));
      if (!stream) {
        // The reason is taken before close(), which may change errno. The descriptor is closed by
        // hand because no stream took ownership of it.
        const std::string why = os_error();
        ::close(fd);
        throw StagedFileError(why);
      }
      // The dump writer buffers; the stream passes its writes straight on.
      std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    } catch (const StagedFileError& e) {
      throw write_error(e.what());
    }
    DumpWriter writer(stream.get());
    counters = run.write_dump(writer, plan);
    // Empty tables still count as statements, so this means nothing at all was written. Throwing
    // before the commit leaves the output path untouched.
    if (counters.statements == 0) {
      throw backup_error(
          "No objects to back up - the selected database/schema is empty or not readable with the current "
          "privileges.");
    }
    check_cancelled(cancel);
    writer.flush();
    // The writer's buffer is flushed first, and fclose() can still report a failed write, so its
    // result is checked before the file is published. Releasing the pointer keeps the deleter from
    // closing the stream a second time.
    const int closed = std::fclose(stream.release());
    if (closed != 0) throw write_error(os_error());
    try {
      staged->sync();
      // The last point at which a cancel has an effect; once the commit is done, the backup is
      // reported as a success.
      check_cancelled(cancel);
      staged->commit(config.output_path);
    } catch (const StagedFileError& e) {
      throw write_error(e.what());
    }
  } catch (const AppError& e) {
    // File errors were turned into AppError above, so they come through here as well.
    throw cancelled_or(cancel, e);
  }
  conn.reset();

  BackupResult result;
  result.success = true;
  result.output_path = config.output_path;
  std::error_code ec;
  // The dump is already in place, so a failure to read its size leaves the field unset instead of
  // failing the backup.
  const auto size = std::filesystem::file_size(config.output_path, ec);
  if (!ec) result.file_size = size;
  result.duration_ms = elapsed_ms_since(start);
  result.objects_count = counters.statements;
  // Set on every successful backup, since each table is read by its own SELECT; the notes on
  // omitted keys and skipped objects are appended when their counts are not zero.
  std::string warning = "Best-effort logical export: per-table SELECTs are not a consistent snapshot under concurrent writes.";
  if (counters.foreign_keys_omitted > 0) {
    warning += fmt::format(
        " NOTE: {} foreign key(s) referencing tables outside this backup were omitted (partial dump).",
        counters.foreign_keys_omitted);
  }
  if (counters.objects_skipped > 0) {
    warning += fmt::format(
        " NOTE: {} object(s) were skipped because the current user cannot read them (grant SELECT / "
        "SELECT_CATALOG_ROLE to include them).",
        counters.objects_skipped);
  }
  result.warning = std::move(warning);
  emit_done(events, "Backup completed", result, counters.statements, counters.statements);
  return result;
}

// Refuses whatever the arguments, without contacting the server.
void OracleBackupClient::create_database(const BackupConnection&, const std::string&) {
  throw make_app_error(ErrorCode::RES_003,
                       "Oracle: a database (PDB) cannot be created for restore - restore into the existing connection");
}

}  // namespace qv
