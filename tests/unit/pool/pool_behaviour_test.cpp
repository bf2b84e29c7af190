// The pool suite against the in-memory provider and against the SQL Server provider over the
// scripted TDS fake.
#include "unit/pool/pool_suite_cases.hpp"

#include <memory>

#include "support/tds_fake.hpp"

namespace qv::testing {
namespace {

PoolBackend memory_backend() {
  return PoolBackend{"Memory", [] { return memory_provider_builder(std::make_shared<MemoryServer>()); },
                     "memory://127.0.0.1:1/main", DatabaseType::Sqlite};
}

// Answers the probe with one row and anything else with an empty result.
void tds_script(const test::tds::Request& req, test::tds::Session& session) {
  using namespace test::tds;
  Reply r;
  if (req.sql == "SELECT 1" || req.sql.empty()) {
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  } else {
    r.done(0);
  }
  session.finish(r);
}

PoolBackend mssql_backend() {
  PoolBackend backend{"Mssql",
                      engine_builder,
                      "", DatabaseType::Mssql};
  backend.make_target = [] {
    // One fake for the whole run; each connection gets a thread of its own.
    static const auto fake = std::make_shared<test::tds::Server>(tds_script);
    return fake->url();
  };
  return backend;
}

INSTANTIATE_TEST_SUITE_P(Memory, PoolBehaviour, ::testing::Values(memory_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(Memory, MaintenanceBehaviour, ::testing::Values(memory_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(Mssql, PoolBehaviour, ::testing::Values(mssql_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(Mssql, MaintenanceBehaviour, ::testing::Values(mssql_backend()), backend_name);

}  // namespace
}  // namespace qv::testing
