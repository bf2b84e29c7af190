#include "domain/database/result_ceiling.hpp"

#include <string>

namespace qv {
namespace {

thread_local std::uint64_t t_ceiling = 0;
thread_local std::uint64_t t_row_cap = 0;
thread_local bool t_scoped = false;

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

std::uint64_t result_ceiling() { return t_scoped ? t_ceiling : kUnscopedCeiling; }

std::uint64_t result_row_cap() { return t_row_cap; }

ResultCeilingScope::ResultCeilingScope(std::uint64_t max_bytes, std::uint64_t max_rows)
    : previous_(t_ceiling), previous_rows_(t_row_cap), previous_scoped_(t_scoped) {
  t_ceiling = max_bytes;
  t_row_cap = max_rows;
  t_scoped = true;
}

ResultCeilingScope::~ResultCeilingScope() {
  t_ceiling = previous_;
  t_row_cap = previous_rows_;
  t_scoped = previous_scoped_;
}

}  // namespace qv
