/*
 * Ties the URL builder, the dump namer, the text classifier and the provider's constructor to
 * Redis in one constexpr row, so that code holding an EngineInfo reaches them through function
 * pointers without naming Redis.
 */
#pragma once
// The registry row of Redis, with its connection-URL and dump forms.
#include "providers/database/common/engine_info.hpp"
#include "providers/database/redis/redis_provider.hpp"
#include "providers/database/redis/redis_text.hpp"

namespace qv {

std::string redis_connection_url(const EngineInfo& engine, const ConnectionConfig& config);
std::string_view redis_dump(std::string_view extension, bool is_directory);

inline constexpr StructureCapabilities kRedisStructure{true, false, false, false, false, false, false, false,
                                                       false, false, false, false, false};

// Both ports are 6379, so TLS changes the URL's scheme but not its default port.
// redis_connection_url reads default_port in either case.
inline constexpr EngineInfo kRedisRow{
    .kind = DatabaseType::Redis,
    .display_name = "Redis",
    .default_port = 6379,
    .default_tls_port = 6379,
    .structure = kRedisStructure,
    .target_check = &validate_host_required,
    .url_form = &redis_connection_url,
    .provider_tls = ProviderTls::Certificates,
    .dump_format = &redis_dump,
    .construct = &new_redis_provider,
    .classify_text = &redis::classify_command_with_binds,
    .assistant = {.display_name = "Redis", .tool_family = ToolFamily::KeyValue, .builds_redis_tls = true},
    .backup_client = BackupClientKind::RedisKeys,
    .named_database = NamedDatabaseReach::EveryCommand};

}  // namespace qv
