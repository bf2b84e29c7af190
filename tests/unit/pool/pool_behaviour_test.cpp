// The pool suite against the in-memory provider.
#include "unit/pool/pool_suite_cases.hpp"

namespace qv::testing {
namespace {

PoolBackend memory_backend() {
  return PoolBackend{"Memory", [] { return memory_provider_builder(std::make_shared<MemoryServer>()); },
                     "memory://127.0.0.1:1/main", DatabaseType::Sqlite};
}

INSTANTIATE_TEST_SUITE_P(Memory, PoolBehaviour, ::testing::Values(memory_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(Memory, MaintenanceBehaviour, ::testing::Values(memory_backend()), backend_name);

}  // namespace
}  // namespace qv::testing
