#pragma once
// The engine registry: the list of every database kind's row (common/engine_info.hpp), each
// defined in its engine's folder. Code outside this folder and the engines' folders reads these
// rows instead of branching on the kind. The rows are constants: safe to read from any thread.
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "providers/database/common/engine_info.hpp"

namespace qv {

// Every row, in the kinds' order.
const std::array<EngineInfo, kDatabaseTypeCount>& engine_rows();
const EngineInfo& engine_for(DatabaseType kind);

// The engine's classification of a text it would run (see TextClassifier).
StatementClassification classify_for_engine(const EngineInfo& engine, std::string_view text,
                                            const std::vector<BindValue>& binds);

// The kind's target check; none for the kinds without one (cassandra, elasticsearch, neo4j,
// dynamodb, influxdb).
std::optional<ConnectionValidator> validator_for_database_type(DatabaseType kind);

// The native client library a provider of the kind needs (its default client), or none.
std::optional<DriverSpec> provider_driver_spec(DatabaseType kind);
// The same for a chosen client major: none when the kind has no client of that major.
std::optional<DriverSpec> driver_spec_for_kind(DatabaseType kind, std::uint32_t major);

// The engine options a connection of the kind is built with: the given ones, else the engine's
// default; none for an engine that reads none.
std::optional<EngineOptions> settle_engine_options(DatabaseType kind, const std::optional<EngineOptions>& given);
// The engine options the connection's configuration asks for; none for engines that read none.
std::optional<EngineOptions> engine_options_for(DatabaseType kind, const ConnectionConfig& config);

}  // namespace qv
