#pragma once
// The code page of a collation's single-byte text (varchar, char, text), as the five collation
// bytes give it: a SQL collation by its sort order id, a Windows collation by its locale id
// (language and sub-language; the sort variant bits do not change the code page). Pure;
// thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::ms::tds {

struct CollationFacts {
  std::uint32_t lcid = 0;     // 20 bits: locale id with its sort variant
  std::uint8_t sort_id = 0;   // 0 for a Windows collation
  bool utf8 = false;          // a _UTF8 collation: single-byte text is UTF-8
};

CollationFacts collation_facts(const std::array<std::uint8_t, 5>& bytes);

// The code page, or none when the collation is not in the table (a Unicode-only locale, an
// unknown sort order). A _UTF8 collation answers 65001.
std::optional<std::uint16_t> collation_code_page(const std::array<std::uint8_t, 5>& bytes);

// The charset name the text decoder opens for a code page ("windows-1251", "cp437", ...).
std::string code_page_charset(std::uint16_t code_page);

// "LCID 0x0439, sort id 0": the collation as a message names it.
std::string describe_collation(const std::array<std::uint8_t, 5>& bytes);

}  // namespace qv::ms::tds
