#pragma once
// The registry row of Oracle, with its client-library options, connection-URL and dump forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/oracle/oracle_provider.hpp"

namespace qv {

// The Oracle client when a connection names none: the default folders, Instant Client 23.
inline const EngineOptions kOracleClient{std::nullopt, 23, false};

std::unique_ptr<DatabaseProvider> construct_oracle(const ProviderOptions& options, const EngineOptions& engine,
                                                   const std::filesystem::path& base_dir);
std::unique_ptr<DatabaseProvider> construct_oracle_default(const ProviderOptions& options);
EngineOptions read_oracle_options(const ConnectionConfig& config);
std::optional<DriverSpec> oracle_native_driver(std::optional<std::uint32_t> major);
std::string oracle_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string_view oracle_dump(std::string_view extension, bool is_directory);

inline constexpr EngineInfo kOracleRow{
    .kind = DatabaseType::Oracle,
    .display_name = "Oracle",
    .sql_dialect = SqlDialect::Oracle,
    .parser_dialect = ParserDialect::Oracle,
    .default_port = 1521,
    .default_tls_port = 1521,
    .structure = kFullSqlStructure,
    .relational_keys = true,
    .paging = PageSyntax::OffsetFetch,
    .target_check = &validate_host_required,
    .url_form = &oracle_connection_url,
    .dump_format = &oracle_dump,
    .construct = &construct_oracle_default,
    // The client library is located from these before the provider is built.
    .default_engine_options = &kOracleClient,
    .construct_native = &construct_oracle,
    .read_engine_options = &read_oracle_options,
    .native_driver = &oracle_native_driver,
    .assistant = {.display_name = "Oracle", .tool_family = ToolFamily::Sql,
                  .caveat = "a column and a parameterless function look the same"},
    .backup_client = BackupClientKind::OracleLogical};

}  // namespace qv
