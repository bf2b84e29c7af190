// The pool suite against the PostgreSQL and the MariaDB test servers: real opens, health checks, rebuilds and
// disconnects, with the suite's faults injected around the engine.
#include "unit/pool/pool_suite_cases.hpp"

namespace qv::testing {
namespace {

PoolBackend postgres_backend() {
  PoolBackend backend{"Postgres",
                      engine_builder,
                      "", DatabaseType::Postgresql};
  backend.target_var = "QV_TEST_PG_URL";
  return backend;
}

PoolBackend mariadb_backend() {
  PoolBackend backend{"MariaDb",
                      engine_builder,
                      "", DatabaseType::Mariadb};
  backend.target_var = "QV_TEST_MYSQL_URL";
  return backend;
}

INSTANTIATE_TEST_SUITE_P(MariaDb, PoolBehaviour, ::testing::Values(mariadb_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(MariaDb, MaintenanceBehaviour, ::testing::Values(mariadb_backend()), backend_name);

INSTANTIATE_TEST_SUITE_P(Postgres, PoolBehaviour, ::testing::Values(postgres_backend()), backend_name);
INSTANTIATE_TEST_SUITE_P(Postgres, MaintenanceBehaviour, ::testing::Values(postgres_backend()), backend_name);

}  // namespace
}  // namespace qv::testing
