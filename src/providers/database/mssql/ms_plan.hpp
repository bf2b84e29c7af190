#pragma once
// The operator tree of an XML showplan: one node per RelOp element, nested as in the XML.
//
// Pure functions; thread-safe.
#include <optional>
#include <string_view>

#include "domain/database/provider_records.hpp"

namespace qv::ms {

// The first RelOp of the text and the RelOps inside it; none when the text has no RelOp.
std::optional<PlanNode> parse_showplan(std::string_view xml);

}  // namespace qv::ms
