#pragma once
// Unicode case mapping and White_Space handling for UTF-8 text, by ICU's rules (the only place
// that includes ICU's headers).
//
// Case mapping is the full mapping of the root locale (so "ß" upper-cases to "SS" and "İ"
// lower-cases to "i" followed by U+0307); ill-formed UTF-8 maps to U+FFFD. White_Space is the
// Unicode property; an ill-formed sequence is never white space. Pure and thread-safe.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// The byte length of the White_Space character that starts at pos, or 0.
std::size_t white_space_at(std::string_view text, std::size_t pos);
// The text without White_Space at both ends (or at its start).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
// Every character is White_Space (true for the empty text); false when any sequence is ill-formed.
bool is_white_space_only(std::string_view text);
// Well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);
// The text with each ill-formed sequence (its maximal part, as ICU converts) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qv
