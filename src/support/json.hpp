#pragma once
// The JSON value type used for records, arguments and small answers.
#include <nlohmann/json.hpp>

namespace qv {
using Json = nlohmann::ordered_json;
}  // namespace qv
