#pragma once
#include <string>
#include <string_view>

namespace qv {

// The text in double quotes with the escapes of a debug-printed string ("a\"b\n", "\u{1b}").
std::string debug_quoted(std::string_view text);

}  // namespace qv
