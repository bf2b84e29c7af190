/*
 * Describes ClickHouse to the rest of the program as one constant row: ports, dialect,
 * capabilities, and pointers to the functions that check the host, write the URL, construct the
 * provider and write exported cell literals.
 */
#pragma once
// The registry row of ClickHouse, with its connection-URL form.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/clickhouse/ch_sql.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"

namespace qv {

std::string clickhouse_connection_url(const EngineInfo& engine, const ConnectionConfig& config);

// The flags are matched to the fields of StructureCapabilities by position alone, so a change of
// order there changes their meaning here.
inline constexpr StructureCapabilities kClickhouseStructure{true, true, false, false, false, false, true, false,
                                                            false, false, false, false, false};

inline constexpr EngineInfo kClickhouseRow{
    .kind = DatabaseType::Clickhouse,
    .display_name = "ClickHouse",
    .parser_dialect = ParserDialect::ClickHouse,
    .default_port = 8123,
    .default_tls_port = 8443,
    .structure = kClickhouseStructure,
    .target_check = &validate_host_required,
    .url_form = &clickhouse_connection_url,
    .provider_tls = ProviderTls::Certificates,
    .reports_server_version = true,
    .construct = &new_clickhouse_provider,
    .assistant = {.display_name = "ClickHouse", .tool_family = ToolFamily::Sql},
    .cell_literal = &ch::export_cell_literal};

}  // namespace qv
