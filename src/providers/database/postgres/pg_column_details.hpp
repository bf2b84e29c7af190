#pragma once
// What the PostgreSQL provider keeps of a loaded column (load_column_descriptors) for its typed
// binds: the column type's oid and structure, its enum labels and its catalogue name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/database/provider_records.hpp"

namespace qv {

struct PostgresColumnDetails final : ColumnEngineDetails {
  TypeStructure type_structure = TypeStructure::Base;
  bool nullable = true;
  std::uint32_t type_oid = 0;
  std::uint32_t base_oid = 0;  // a domain's base type; 0 for every other structure
  std::string base_type_name;  // the base type's catalogue name ("_int4"), for a domain
  std::optional<std::vector<std::string>> enum_values;
  std::string native_type_name;

  // Sets the column's native type name, type structure and enum labels.
  void annotate(ColumnDescriptor& column) const override;
};

// The column's PostgreSQL details, or null when it carries none (or another engine's).
inline const PostgresColumnDetails* postgres_details(const TableColumnDescriptor& column) {
  return column.details_as<PostgresColumnDetails>();
}

}  // namespace qv
