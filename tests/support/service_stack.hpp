#pragma once
// The statement services over a provider factory, without a program start.
#include <cstddef>
#include <filesystem>
#include <memory>

#include "services/app_services.hpp"
#include "providers/database/factory/factory.hpp"
#include "services/database/execution_log.hpp"

namespace qv::test {

// Fills the store (in dir), pool, column registry, automatic-limit cache, database and query
// services, tracker and workers of `services`; the execution log goes to `sink`. The connection
// "c1" is registered with the target "127.0.0.1:1".
void build_statement_services(AppServices& services, const std::filesystem::path& dir, ProviderFactory factory,
                              std::shared_ptr<DatabaseEventSink> sink, std::size_t workers);

}  // namespace qv::test
