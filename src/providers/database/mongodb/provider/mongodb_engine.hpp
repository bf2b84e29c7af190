/*
 * Binds MongoDB's functions and constants into one compile-time EngineInfo value, through which
 * generic code can reach the engine without naming these functions.
 */
#pragma once
// The registry row of MongoDB, with its target check, shell-text classifier, connection-URL and
// dump forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/mongodb/provider/mongodb_provider.hpp"

namespace qv {

StatementClassification classify_mongodb_text(std::string_view text, const std::vector<BindValue>& binds);
void validate_mongodb_target(const ConnectionConfig& config);
std::string mongodb_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string_view mongodb_dump(std::string_view extension, bool is_directory);

// The flags are positional: their order has to follow the fields of StructureCapabilities, and a
// field inserted in the middle there would silently shift the meaning of those after it.
inline constexpr StructureCapabilities kMongoStructure{true, false, true, false, false, false, false, true,
                                                       false, true, false, false, false};

// Designated initialisers must keep the declaration order of EngineInfo. Both ports are 27017
// because MongoDB serves TLS on its ordinary port.
inline constexpr EngineInfo kMongodbRow{
    .kind = DatabaseType::Mongodb,
    .display_name = "MongoDB",
    .default_port = 27017,
    .default_tls_port = 27017,
    .structure = kMongoStructure,
    .target_check = &validate_mongodb_target,
    .url_form = &mongodb_connection_url,
    .tunnel_target = TunnelTarget::MongodbUri,
    .cli_tools = true,
    .dump_format = &mongodb_dump,
    .construct = &new_mongodb_provider,
    .classify_text = &classify_mongodb_text,
    .assistant = {.display_name = "MongoDB", .tool_family = ToolFamily::Document},
    .backup_client = BackupClientKind::MongodbTools};

}  // namespace qv
