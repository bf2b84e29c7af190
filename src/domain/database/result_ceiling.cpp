#include "domain/database/result_ceiling.hpp"

#include <string>

namespace qv {
namespace {

thread_local std::uint64_t t_ceiling = 0;

}  // namespace

AppError result_ceiling_error(std::uint64_t max_bytes) {
  return make_app_error(ErrorCode::QUERY_001,
                        "The result passed " + std::to_string(max_bytes) +
                            " bytes, the most one answer holds (setting query.max_result_bytes): read it in batches "
                            "with db_queries_execute_stream, or export it");
}

std::uint64_t result_ceiling() { return t_ceiling; }

ResultCeilingScope::ResultCeilingScope(std::uint64_t max_bytes) : previous_(t_ceiling) { t_ceiling = max_bytes; }

ResultCeilingScope::~ResultCeilingScope() { t_ceiling = previous_; }

}  // namespace qv
