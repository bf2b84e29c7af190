/*
 * Two disjoint type tests choose how text is decoded; sql_variant fails both, since its text
 * depends on the value.
 */
#include "providers/database/mssql/tds/tds_types.hpp"

namespace qv::ms::tds {

bool is_unicode_text(std::uint8_t type) {
  return type == kNVarChar || type == kNChar || type == kNText || type == kXml;
}

bool is_byte_text(std::uint8_t type) {
  return type == kBigVarChar || type == kBigChar || type == kText || type == kChar || type == kVarChar;
}

}  // namespace qv::ms::tds
