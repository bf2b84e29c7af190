/*
 * Maps drop kinds to their names and back through one table indexed by the enumerator's value, so
 * the table's order must follow DropObjectKind.
 */
#include "domain/database/statement_records.hpp"

#include <array>

namespace qv {
namespace {

constexpr std::array<std::string_view, 6> kDropKindNames{
    "table", "view", "materialized_view", "function", "procedure", "collection"};

}  // namespace

std::string_view drop_object_kind_name(DropObjectKind kind) {
  return kDropKindNames[static_cast<std::size_t>(kind)];
}

// The match is exact, including case: "view" gives View (index 1), "View" gives nullopt.
std::optional<DropObjectKind> drop_object_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kDropKindNames.size(); ++i) {
    if (kDropKindNames[i] == name) return static_cast<DropObjectKind>(i);
  }
  return std::nullopt;
}

}  // namespace qv
