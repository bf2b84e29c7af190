#pragma once
// Small text helpers of the SQL routines.
#include <cstddef>
#include <string_view>

namespace qv::sql {

// The byte length of the Unicode White_Space character that starts at pos, or 0.
std::size_t unicode_space_at(std::string_view text, std::size_t pos);
// The text without Unicode White_Space at both ends.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_unicode_space_start(std::string_view text);

}  // namespace qv::sql
