#pragma once
// Paging of SQL Server reads with OFFSET ... FETCH, and the auto-limit eligibility that rests on
// the same decision. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/database/provider_records.hpp"

namespace qv::ms {

enum class PageShape : std::uint8_t { AppendOffsetFetch, AppendNullOrderAndOffsetFetch, LeaveUnchanged, WrapInSubquery };

PageShape mssql_page_shape(std::string_view sql);
std::string mssql_paged_query(std::string_view sql, std::uint64_t limit, std::uint64_t offset);
AutoLimitEligibility mssql_auto_limit_eligibility(std::string_view sql);

}  // namespace qv::ms
