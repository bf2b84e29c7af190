#pragma once
// The pool of MyConnections: the shared lease pool over MySQL/MariaDB connections.
#include "providers/database/common/lease_pool.hpp"
#include "providers/database/mysql/my_client.hpp"

namespace qv::my {

struct MyPoolErrors {
  [[noreturn]] static void closed() {
    throw MyError(MyErrorKind::PoolClosed, "attempted to acquire a connection on a closed pool");
  }
  [[noreturn]] static void timed_out() {
    throw MyError(MyErrorKind::PoolTimeout, "pool timed out while waiting for an open connection");
  }
};

using PoolSettings = LeasePoolSettings;
using MyPool = LeasePool<MyConnection, MyPoolErrors>;
using MyLease = PoolLease<MyConnection, MyPoolErrors>;
using qv::idle_probe_due;

}  // namespace qv::my
