#include "runtime/blocking_pool.hpp"

namespace qv {

WorkerPool& blocking_pool() {
  static WorkerPool pool(WorkerPool::Options{"blocking pool", 256, std::chrono::milliseconds(10000)});
  return pool;
}

}  // namespace qv
