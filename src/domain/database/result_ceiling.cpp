#include "domain/database/result_ceiling.hpp"

#include <string>

namespace qv {
namespace {

std::uint64_t value_bytes(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 8;
  if (!v.is_structured()) return 8;
  std::uint64_t bytes = 8;
  for (const Json& item : v) bytes += value_bytes(item);
  return bytes;
}

}  // namespace

std::uint64_t result_row_bytes(const std::vector<Json>& row) {
  std::uint64_t bytes = 2;
  for (const Json& cell : row) bytes += value_bytes(cell);
  return bytes;
}

AppError result_ceiling_error(std::uint64_t max_bytes) {
  return make_app_error(ErrorCode::QUERY_001,
                        "The result passed " + std::to_string(max_bytes) +
                            " bytes, the most one answer holds (setting query.max_result_bytes): read it in batches "
                            "with db_queries_execute_stream, or export it");
}

}  // namespace qv
