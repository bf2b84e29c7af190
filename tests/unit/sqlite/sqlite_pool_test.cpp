// The pool's behaviour suite against real SQLite files.
#include "unit/pool/pool_suite.hpp"
#include "support/ipc_harness.hpp"

namespace qv::testing {
namespace {

PoolBackend sqlite_backend() {
  // Static, because the returned backend holds only a path into this folder and the suite's tests
  // use it after this function has returned.
  static qv::test::TempDir dir;
  return PoolBackend{"Sqlite",
                     [] {
                       return ProviderBuilder([](const CreateProviderRequest& r) {
                         // A request may come without options; the defaults stand in for them.
                         return construct_provider(r.database_type,
                                                   r.options ? *r.options : default_provider_options());
                       });
                     },
                     "sqlite://" + (dir.path() / "pool.db").string(), DatabaseType::Sqlite};
}

INSTANTIATE_TEST_SUITE_P(Sqlite, PoolBehaviour, ::testing::Values(sqlite_backend()), backend_name);

}  // namespace
}  // namespace qv::testing
