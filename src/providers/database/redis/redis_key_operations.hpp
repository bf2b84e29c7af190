#pragma once
// The Redis key-editing interface that a provider hands out through redis_operations. Only the
// Redis provider implements it; the key commands and the statement runner's console path reach
// Redis through it and refuse a provider that answers null. Same thread-safety as the provider:
// called under the pool's lock on that provider.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"

namespace qv {

struct ConsolePage {
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
};

class RedisKeyOperations {
 public:
  virtual ~RedisKeyOperations() = default;
  // Runs a console command on the given database ("3", "db3", "+3"). Throws AppError.
  virtual QueryResult console_exec(std::string_view database, std::string_view command,
                                   const std::vector<BindValue>& params,
                                   std::optional<ConsolePage> page) = 0;
};

}  // namespace qv
