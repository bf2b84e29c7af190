#pragma once
// Comparing result cells with what an engine's own command-line client prints for the same rows.
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace qv::test {

// The standard output of a shell command (empty when it cannot be started).
std::string command_output(const std::string& command);

// Text split into rows at `row` and each row into fields at `field`; one trailing row separator
// ends the last row.
std::vector<std::vector<std::string>> split_rows(std::string_view text, char field, char row);

// Whether a result cell is what the client printed for it: null as `null_text`, booleans as 1 and
// 0, integers by their digits, other numbers by value, texts letter for letter.
bool cell_matches(const Json& cell, const std::string& printed, std::string_view null_text);

}  // namespace qv::test
