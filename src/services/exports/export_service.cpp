#include "services/exports/export_service.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "providers/database/common/engine_info.hpp"
#include "repositories/saved_queries/saved_query_store.hpp"
#include "services/database/database_service.hpp"
#include "services/exports/export_values.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/settings/settings_service.hpp"
#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/time.hpp"

namespace qv {

namespace {

AppError export_error(std::string message) { return make_app_error(ErrorCode::EXPORT_001, std::move(message)); }

}  // namespace

Json to_json(const ExportProgressEvent& event) {
  return Json{{"rowsExported", event.rows_exported}, {"totalRows", event.total_rows}, {"tableName", event.table_name}};
}

SqlDialect sql_dialect_for_display_name(std::string_view name) {
  if (name == "MySQL" || name == "MariaDB") return SqlDialect::MySql;
  if (name == "PostgreSQL" || name == "CockroachDB" || name == "Redshift") return SqlDialect::PostgreSql;
  if (name == "SQLite") return SqlDialect::Sqlite;
  if (name == "MSSQL") return SqlDialect::SqlServer;
  return SqlDialect::Generic;
}

bool inserts_on_one_line(std::string_view name) { return name == "clickhouse"; }

std::size_t export_chunk_size(const std::optional<std::string>& text) {
  if (!text) return 1000;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1000;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return 1000;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(value, 100, 50000));
}

void prepare_export_path(const std::filesystem::path& path) {
  // None, a folder, a FIFO or a device: refused before the query.
  refuse_export_target(path);
  std::error_code ec;
  const auto parent = path.parent_path();
  if (parent.empty()) return;
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0) return;
  std::filesystem::create_directories(parent, ec);
  if (ec) throw export_error("Cannot create output directory " + parent.string() + ": " + ec.message());
}

ExportService::ExportService(std::shared_ptr<DatabaseService> database, std::shared_ptr<QueryTracker> tracker)
    : database_(std::move(database)), tracker_(std::move(tracker)) {}

ExportService::RunScope::RunScope(ExportService& service, std::optional<std::string> export_id)
    : service_(service), run_(std::make_shared<ExportRun>()) {
  run_->export_id = std::move(export_id);
  run_->slot = std::make_shared<CurrentQuerySlot>();
  std::lock_guard lock(service_.runs_mutex_);
  service_.runs_.push_back(run_);
}

ExportService::RunScope::~RunScope() {
  std::lock_guard lock(service_.runs_mutex_);
  std::erase(service_.runs_, run_);
}

std::optional<CancelResult> ExportService::cancel(const std::optional<std::string>& export_id) {
  std::vector<std::shared_ptr<ExportRun>> targets;
  {
    std::lock_guard lock(runs_mutex_);
    for (const auto& run : runs_) {
      if (!export_id || run->export_id == export_id) targets.push_back(run);
    }
  }
  // Every flag first, so that no export starts another statement while the others are cancelled.
  for (const auto& run : targets) run->cancel_requested.store(true);
  std::optional<CancelResult> newest;
  for (const auto& run : targets) {
    if (auto result = cancel_current_query(*run->slot, *tracker_)) newest = result;
  }
  return newest;
}

std::string ExportService::display_name_of(const std::string& connection_id) {
  ProviderHandle provider = database_->pool()->get_provider(connection_id);
  ProviderGuard guard = provider->lock();
  return guard->display_name();
}

CellLiteral ExportService::cell_literal_of(const std::string& connection_id) const {
  const EngineInfo* engine = database_->pool()->engine_of(connection_id);
  return engine ? engine->cell_literal : nullptr;
}

void ExportService::refuse_own_database_file(const std::string& connection_id, const std::string& path) {
  std::optional<DatabaseProvider::DatabaseFile> own;
  try {
    ProviderHandle provider = database_->pool()->get_provider(connection_id);
    ProviderGuard guard = provider->lock();
    own = guard->database_file();
  } catch (const AppError&) {
    // No provider: the read reports the connection's failure.
  }
  if (own && names_source_file(path, own->path, own->companions)) {
    throw export_error("The export path is the connection's own database file: " + path);
  }
}

void ExportService::stream_batches(const std::string& connection_id, const std::string& sql, ExportRun& run,
                                   const std::function<void(QueryResult&)>& sink) {
  std::optional<std::string> chunk_text;
  try {
    if (auto setting = get_user_setting(*database_->database(), "export.chunk_size")) chunk_text = setting->value;
  } catch (const AppError&) {
  }
  const std::size_t chunk = export_chunk_size(chunk_text);
  const std::string query_id = generate_uuid();
  tracker_->register_query(sql, query_id, connection_id, std::nullopt);
  // A cancel learns from the read's end whether the server stopped it.
  const std::shared_ptr<ExecutionEnd> end = tracker_->execution_end(query_id);
  auto guard = set_current_query(run.slot, tracker_, query_id);
  try {
    ProviderHandle provider = database_->pool()->get_provider(connection_id);
    ProviderGuard lock = provider->lock();
    if (run.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
    try {
      lock->execute_read_streaming_stored(sql, {}, chunk, [&](QueryResult batch) { sink(batch); },
                                          std::string_view(query_id));
    } catch (const AppError& e) {
      if (end) end->publish(ExecutionEnd::of_failure(e));
      // The engine's own words for the interrupted read (SQLite's "Query cancelled") give way to
      // the export's answer to a cancel.
      if (run.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
      throw;
    }
    // A read the cancel ended early without an error stopped on the server all the same.
    if (end) end->publish(run.cancelled() ? ExecutionEnd::Kind::Cancelled : ExecutionEnd::Kind::Completed);
  } catch (const AppError& e) {
    if (end) end->publish(ExecutionEnd::of_failure(e));
    throw;
  } catch (...) {
    if (end) end->publish(ExecutionEnd::Kind::Failed);
    throw;
  }
  clear_current_query(*guard);
  // A cancel that reached the server may end the read early without an error.
  if (run.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
}

void ExportService::export_query(const QueryExportRequest& req, const ExportProgressCallback& progress,
                                 ExportRun& run) {
  SqlDialect dialect = SqlDialect::Generic;
  bool one_line = false;
  try {
    const std::string name = display_name_of(req.connection_id);
    dialect = sql_dialect_for_display_name(name);
    one_line = inserts_on_one_line(name);
  } catch (const AppError&) {
  }
  const std::filesystem::path path(req.file_path);
  prepare_export_path(path);
  refuse_own_database_file(req.connection_id, req.file_path);
  if (progress) progress({0, 0, "query_result"});

  ExportWriterSetup setup;
  setup.csv_options = req.csv_options;
  setup.table_name = req.sql_table_name.value_or("query_result");
  setup.dialect = dialect;
  setup.inserts_on_one_line = one_line;
  setup.cell_literal = cell_literal_of(req.connection_id);
  // A query naming another database than the connection's reads on a connection of its own to it.
  const std::shared_ptr<DatabaseLease> lease = database_->pool()->lease_for_statements(req.connection_id, req.database_name);
  if (req.format == ExportFormat::Sql) {
    // The inserts leave out the columns the engine computes, where it says which they are.
    try {
      ProviderHandle provider = database_->pool()->get_provider(lease ? lease->id() : req.connection_id);
      ProviderGuard guard = provider->lock();
      setup.generated_positions = guard->generated_result_columns(req.query);
      // As a table's export: identity values the engine always fills are written back overriding it.
      setup.overriding_system_value = guard->reads_identity_always_column(req.query);
    } catch (const AppError&) {
      // The read reports the connection's failure.
    }
  }
  const bool any = write_streamed(lease ? lease->id() : req.connection_id, req.query, req.format, path, std::move(setup), run,
                                  [&](std::uint64_t rows) {
                                    if (progress) progress({rows, rows, "query_result"});
                                  });
  if (!any) write_empty_export(req.format, path, ExportWriterSetup{.dialect = dialect});
}

bool ExportService::write_streamed(const std::string& connection_id, const std::string& sql, ExportFormat format,
                                   const std::filesystem::path& path, ExportWriterSetup setup, ExportRun& run,
                                   const std::function<void(std::uint64_t rows)>& after_batch) {
  std::unique_ptr<ExportWriter> writer;
  std::uint64_t rows = 0;
  try {
    stream_batches(connection_id, sql, run, [&](QueryResult& batch) {
      if (run.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
      if (!writer) {
        setup.columns = batch.columns;
        writer = open_export_writer(format, path, setup);
      }
      writer->write_batch(batch, run.cancel_requested);
      rows += batch.rows.size();
      after_batch(rows);
    });
  } catch (const AppError&) {
    // The writer's file is staged: dropping it leaves the target as it was.
    writer.reset();
    throw;
  }
  if (!writer) return false;
  writer->finish();
  return true;
}

void ExportService::export_database(const DatabaseExportRequest& req, ExportRun& run) {
  // Refused before any read; the dump's folder is not created (a missing one fails at the file).
  refuse_export_target(req.file_path);
  refuse_own_database_file(req.connection_id, req.file_path);
  SqlDialect dialect = SqlDialect::MySql;
  bool one_line = false;
  std::string display_name;
  try {
    display_name = display_name_of(req.connection_id);
    dialect = sql_dialect_for_display_name(display_name);
    one_line = inserts_on_one_line(display_name);
  } catch (const AppError&) {
  }
  // As for one table's export: where the statements cannot name the database, the listing and
  // every read run on a connection of its own to it, closed when the dump ends.
  std::string connection_id = req.connection_id;
  std::string database = req.database_name;
  const std::shared_ptr<DatabaseLease> lease = database_->pool()->lease_for_statements(connection_id, database);
  if (lease) {
    connection_id = lease->id();
    database.clear();
  }
  std::vector<TableInfo> listing;
  {
    ProviderHandle provider = database_->pool()->get_provider(connection_id);
    ProviderGuard guard = provider->lock();
    listing = guard->list_tables(database, false);
  }
  std::vector<const TableInfo*> tables;
  for (const auto& entry : listing) {
    if (entry.type != "TABLE" && entry.type != "VIEW") continue;
    const auto in = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), entry.name) != list.end();
    };
    if (req.include_tables ? !in(*req.include_tables) : in(req.exclude_tables)) continue;
    tables.push_back(&entry);
  }

  ExportFile file(req.file_path, "Failed to create file: ");
  file.write("-- Database dump for: " + comment_safe(req.database_name) + "\n");
  file.write("-- Generated at: " + format_rfc3339_offset(utc_now()) + "\n\n");
  file.write(sql_file_preamble(dialect));
  for (const TableInfo* entry : tables) {
    file.write("-- Table: " + comment_safe(entry->name) + "\n");
    if (req.include_schema) file.write("-- Schema for table: " + comment_safe(entry->name) + "\n");
    if (req.include_data) {
      if (run.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
      // The table as its own export names it: in its own schema where the engine has schemas,
      // each part quoted where it holds a dot, a quote or a blank.
      TableExportRequest table;
      table.connection_id = connection_id;
      table.database_name = database;
      table.table = entry->name;
      if (entry->schema && !entry->schema->empty() &&
          (dialect == SqlDialect::PostgreSql || dialect == SqlDialect::SqlServer || dialect == SqlDialect::Oracle)) {
        table.table = table_reference(dialect, *entry->schema, entry->name);
      }
      // The INSERTs name the table in the dialect's own quoting, from the same parts.
      const std::string target = table.table;
      if (display_name == "clickhouse") {
        // A dot in a ClickHouse name would read as its database.
        table.table = table_reference(SqlDialect::PostgreSql, "", entry->name);
      }
      table.format = ExportFormat::Sql;
      ExportWriterSetup setup;
      setup.dialect = dialect;
      setup.inserts_on_one_line = one_line;
      const std::string sql = table_read(table, setup);
      // Each batch is written as it arrives; a statement holds at most 1000 rows of one batch.
      // The dump names each table in the database it was asked for.
      SqlInserts inserts(qualified_table_name(dialect, req.database_name, target), setup);
      stream_batches(connection_id, sql, run, [&](QueryResult& batch) {
        if (run.cancelled()) throw app_error_from_code(ErrorCode::QUERY_002);
        inserts.write_batch(file, batch, run.cancel_requested);
      });
    }
    file.write("\n");
  }
  file.close();
}

}  // namespace qv
