/*
 * Overwrites three type fields of a descriptor with copies, leaving this object unchanged.
 */
#include "providers/database/postgres/pg_column_details.hpp"

namespace qv {

void PostgresColumnDetails::annotate(ColumnDescriptor& column) const {
  column.native_type_name = native_type_name;
  column.type_structure = type_structure;
  column.enum_values = enum_values;
}

}  // namespace qv
