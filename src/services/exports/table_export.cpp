// One table to a file: the provider builds the reading statement from the chosen columns and the
// window's filters, the rows stream through the format's writer, and the progress events carry
// the table's name and the catalogue's row estimate.
#include <filesystem>

#include <fmt/format.h>

#include "domain/database/provider_handle.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/app_services.hpp"
#include "services/catalogue/structure_ops.hpp"
#include "services/catalogue/table_ops.hpp"
#include "services/database/database_service.hpp"
#include "services/exports/export_service.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

// Name to declared type; a later column of the same name wins.
ColumnTypeMap column_type_map(const std::vector<TableColumnInfo>& columns) {
  ColumnTypeMap types;
  for (const auto& column : columns) types[column.name] = column.type;
  return types;
}

// The table's generated columns, and whether one of its columns is an identity the engine
// always fills; nothing when the structure cannot be read (the INSERTs then list every column).
void generated_columns_of(DatabaseProvider& provider, const std::string& database, const std::string& table,
                          ExportWriterSetup& setup) {
  ServerFilledColumns filled = server_filled_columns(provider, database, table);
  setup.generated_columns = std::move(filled.generated);
  if (!filled.identity_always.empty()) setup.overriding_system_value = true;
}

}  // namespace

std::string ExportService::table_statement(const TableExportRequest& req) {
  ProviderHandle provider = database_->pool()->get_provider(req.connection_id);
  ProviderGuard guard = provider->lock();
  std::string table = req.table;
  const ParserDialect dialect = guard->parser_dialect();
  if (!req.database_name.empty() && dialect == ParserDialect::ClickHouse && first_name_dot(table) == std::string::npos) {
    // The statement builders read `database`.table as the table of that database.
    if (req.database_name.find_first_of("`\".") != std::string::npos) {
      throw make_app_error(ErrorCode::EXPORT_001,
                           fmt::format("Database name '{}' cannot be used to export from", req.database_name));
    }
    table = "`" + req.database_name + "`." + table;
  }
  std::optional<ColumnTypeMap> types;
  try {
    types = column_type_map(guard->table_columns(req.database_name, "", req.table));
  } catch (const AppError&) {
    // Without the types, filter values are written as text.
  }
  static const std::vector<FilterCondition> kNone;
  return guard->export_table_statement(req.database_name, table, req.selected_columns,
                                       req.filters ? *req.filters : kNone, types ? &*types : nullptr);
}

std::string ExportService::table_read(const TableExportRequest& req, ExportWriterSetup& setup) {
  const std::string sql = table_statement(req);
  if (req.format != ExportFormat::Sql) return sql;
  setup.cell_literal = cell_literal_of(req.connection_id);
  try {
    ProviderHandle provider = database_->pool()->get_provider(req.connection_id);
    ProviderGuard guard = provider->lock();
    // Where the structure does not mark them (MariaDB), the engine's description of the read does.
    setup.generated_positions = guard->generated_result_columns(sql);
    generated_columns_of(*guard, req.database_name, req.table, setup);
  } catch (const AppError&) {
    // The read reports the connection's failure.
  }
  return sql;
}

void ExportService::export_table(const AppServices& services, const TableExportRequest& requested,
                                 const ExportProgressCallback& progress, ExportRun& run) {
  refuse_own_database_file(requested.connection_id, requested.file_path);
  SqlDialect dialect = SqlDialect::Generic;
  bool one_line = false;
  try {
    const std::string name = display_name_of(requested.connection_id);
    dialect = sql_dialect_for_display_name(name);
    one_line = inserts_on_one_line(name);
  } catch (const AppError&) {
    // The statement step reports the connection's failure.
  }
  // Where the connection's session cannot reach the named database, every step of the export
  // runs on a connection of its own to it, closed when the export ends.
  TableExportRequest req = requested;
  const std::shared_ptr<DatabaseLease> lease =
      database_->pool()->lease_for_statements(req.connection_id, req.database_name);
  if (lease) {
    req.connection_id = lease->id();
    req.database_name.clear();
  }
  std::optional<std::string> ddl;
  if (req.include_schema && req.format == ExportFormat::Sql) {
    try {
      ddl = get_table_ddl(services, req.connection_id, req.database_name, req.table);
    } catch (const AppError&) {
      // The file is written without its DDL head.
    }
  }
  std::uint64_t total = 0;
  try {
    const auto estimate = get_estimated_count(services, req.connection_id, req.table, req.database_name, std::nullopt);
    if (estimate && *estimate > 0) total = static_cast<std::uint64_t>(*estimate);
  } catch (const AppError&) {
    // No estimate: the totals follow the rows written.
  }
  const std::filesystem::path path(req.file_path);
  prepare_export_path(path);
  if (progress) progress({0, total, req.table});

  ExportWriterSetup setup;
  setup.csv_options = req.csv_options;
  setup.table_name = req.table;
  setup.dialect = dialect;
  setup.inserts_on_one_line = one_line;
  setup.ddl = ddl;
  const std::string sql = table_read(req, setup);
  const bool any = write_streamed(req.connection_id, sql, req.format, path, setup, run, [&](std::uint64_t rows) {
    if (progress) progress({rows, total != 0 ? total : rows, req.table});
  });
  if (any) return;
  // No batch at all: the file of an empty result, with the table's DDL head for SQL.
  setup.columns.clear();
  write_empty_export(req.format, path, setup);
  if (req.format == ExportFormat::Sql && progress) progress({0, 0, req.table});
}

}  // namespace qv
