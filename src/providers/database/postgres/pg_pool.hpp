#pragma once
// The pool of PgConnections: the shared lease pool over PostgreSQL connections. Closing it
// cancels the statements of borrowed connections; `reset_on_return` resets each session before
// it goes back to the idle list.
#include "providers/database/common/lease_pool.hpp"
#include "providers/database/postgres/pg_client.hpp"

namespace qv::pg {

struct PgPoolErrors {
  [[noreturn]] static void closed() {
    throw PgError(PgErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
  }
  [[noreturn]] static void timed_out() {
    throw PgError(PgErrorKind::PoolTimeout, "pool timed out while waiting for an open connection");
  }
};

using PoolSettings = LeasePoolSettings;
using PgPool = LeasePool<PgConnection, PgPoolErrors>;
using PgLease = PoolLease<PgConnection, PgPoolErrors>;
using qv::idle_probe_due;

}  // namespace qv::pg
