/*
 * Turns the five collation bytes that accompany single-byte text into a code page number, and that
 * number into a charset name. collation_facts unpacks the bytes; collation_code_page then asks the
 * UTF-8 flag, the sort id and the locale in that order, and the first that applies decides alone.
 * The tables are constant and no state is kept, so the functions may be called in any order.
 */
#include "providers/database/mssql/tds/tds_collation.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace qv::ms::tds {

namespace {

// A run of sort ids sharing one code page, both ends included. The rows do not overlap, so the
// first match is the only one; ids in the gaps between rows, such as 100, have no code page here.
struct Range {
  std::uint8_t first;
  std::uint8_t last;
  std::uint16_t code_page;
};

// The sort orders of the SQL collations; each one's name says its code page (CP1 is 1252).
constexpr Range kSortOrders[] = {
    {30, 34, 437},    // SQL_Latin1_General_CP437_*
    {40, 44, 850},    // SQL_Latin1_General_CP850_*
    {49, 49, 850},    // SQL_1xCompat_CP850_CI_AS
    {50, 54, 1252},   // Latin1_General_BIN, SQL_Latin1_General_CP1_*
    {55, 61, 850},    // SQL_AltDiction_CP850_*, SQL_Scandinavian_CP850_*
    {71, 75, 1252},   // Latin1_General, Danish_Norwegian, Finnish_Swedish, Icelandic
    {80, 96, 1250},   // SQL_*_CP1250_*: Latin1_General, Czech, Hungarian, Polish, Romanian, Croatian, Slovak, Slovenian
    {104, 108, 1251}, // SQL_Latin1_General_CP1251_*, SQL_Ukrainian_CP1251_*
    {112, 114, 1253}, // SQL_Latin1_General_CP1253_*
    {120, 122, 1253}, // SQL_MixDiction_CP1253, SQL_AltDiction_CP1253, SQL_AltDiction2_CP1253
    {124, 124, 1253}, // SQL_Latin1_General_CP1253_CI_AI
    {128, 130, 1254}, // SQL_Latin1_General_CP1254_*
    {136, 138, 1255}, // SQL_Latin1_General_CP1255_*
    {144, 146, 1256}, // SQL_Latin1_General_CP1256_*
    {152, 160, 1257}, // SQL_Latin1_General_CP1257_*, SQL_Estonian, SQL_Latvian, SQL_Lithuanian
    {183, 186, 1252}, // SQL_Danish_Pref_CP1, SQL_SwedishPhone/Std_Pref_CP1, SQL_Icelandic_Pref_CP1
    {192, 193, 932},  // Japanese
    {194, 195, 949},  // Korean_Wansung
    {196, 197, 950},  // Chinese_Taiwan_Stroke
    {198, 199, 936},  // Chinese_PRC
    {200, 200, 932},
    {201, 201, 949},
    {202, 202, 950},
    {203, 203, 936},
    {204, 206, 874},  // Thai
    {210, 217, 1252}, // SQL_EBCDIC*_CP1_CS_AS
};

// The ANSI code page of each locale a Windows collation may name (language and sub-language).
// Locales without one (Unicode-only collations: Hindi, Georgian, Armenian, ...) are absent.
constexpr std::pair<std::uint16_t, std::uint16_t> kLocales[] = {
    {0x0401, 1256}, {0x0402, 1251}, {0x0403, 1252}, {0x0404, 950},  {0x0405, 1250}, {0x0406, 1252},
    {0x0407, 1252}, {0x0408, 1253}, {0x0409, 1252}, {0x040A, 1252}, {0x040B, 1252}, {0x040C, 1252},
    {0x040D, 1255}, {0x040E, 1250}, {0x040F, 1252}, {0x0410, 1252}, {0x0411, 932},  {0x0412, 949},
    {0x0413, 1252}, {0x0414, 1252}, {0x0415, 1250}, {0x0416, 1252}, {0x0417, 1252}, {0x0418, 1250},
    {0x0419, 1251}, {0x041A, 1250}, {0x041B, 1250}, {0x041C, 1250}, {0x041D, 1252}, {0x041E, 874},
    {0x041F, 1254}, {0x0420, 1256}, {0x0421, 1252}, {0x0422, 1251}, {0x0423, 1251}, {0x0424, 1250},
    {0x0425, 1257}, {0x0426, 1257}, {0x0427, 1257}, {0x0428, 1251}, {0x0429, 1256}, {0x042A, 1258},
    {0x042C, 1254}, {0x042D, 1252}, {0x042E, 1252}, {0x042F, 1251}, {0x0432, 1252}, {0x0434, 1252},
    {0x0435, 1252}, {0x0436, 1252}, {0x0438, 1252}, {0x043B, 1252}, {0x043E, 1252}, {0x043F, 1251},
    {0x0440, 1251}, {0x0441, 1252}, {0x0442, 1250}, {0x0443, 1254}, {0x0444, 1251}, {0x0450, 1251},
    {0x0452, 1252}, {0x0456, 1252}, {0x045D, 1252}, {0x0462, 1252}, {0x0464, 1252}, {0x0468, 1252},
    {0x046A, 1252}, {0x046B, 1252}, {0x046C, 1252}, {0x046D, 1251}, {0x046E, 1252}, {0x046F, 1252},
    {0x0470, 1252}, {0x047A, 1252}, {0x047C, 1252}, {0x047E, 1252}, {0x0480, 1256}, {0x0481, 1252},
    {0x0483, 1252}, {0x0484, 1252}, {0x0485, 1251}, {0x0487, 1252}, {0x0488, 1252}, {0x048C, 1256},
    {0x0801, 1256}, {0x0804, 936},  {0x0807, 1252}, {0x0809, 1252}, {0x080A, 1252}, {0x080C, 1252},
    {0x0810, 1252}, {0x0813, 1252}, {0x0814, 1252}, {0x0816, 1252}, {0x081A, 1250}, {0x081D, 1252},
    {0x082C, 1251}, {0x082E, 1252}, {0x083B, 1252}, {0x083C, 1252}, {0x083E, 1252}, {0x0843, 1251},
    {0x085D, 1252}, {0x085F, 1252}, {0x0C01, 1256}, {0x0C04, 950},  {0x0C07, 1252}, {0x0C09, 1252},
    {0x0C0A, 1252}, {0x0C0C, 1252}, {0x0C1A, 1251}, {0x0C3B, 1252}, {0x1001, 1256}, {0x1004, 936},
    {0x1007, 1252}, {0x1009, 1252}, {0x100A, 1252}, {0x100C, 1252}, {0x101A, 1250}, {0x103B, 1252},
    {0x1401, 1256}, {0x1404, 950},  {0x1407, 1252}, {0x1409, 1252}, {0x140A, 1252}, {0x140C, 1252},
    {0x141A, 1250}, {0x143B, 1252}, {0x1801, 1256}, {0x1809, 1252}, {0x180A, 1252}, {0x180C, 1252},
    {0x181A, 1250}, {0x183B, 1252}, {0x1C01, 1256}, {0x1C09, 1252}, {0x1C0A, 1252}, {0x1C1A, 1251},
    {0x1C3B, 1252}, {0x2001, 1256}, {0x2009, 1252}, {0x200A, 1252}, {0x201A, 1251}, {0x203B, 1252},
    {0x2401, 1256}, {0x2409, 1252}, {0x240A, 1252}, {0x241A, 1250}, {0x243B, 1252}, {0x2801, 1256},
    {0x2809, 1252}, {0x280A, 1252}, {0x281A, 1251}, {0x2C01, 1256}, {0x2C09, 1252}, {0x2C0A, 1252},
    {0x2C1A, 1250}, {0x3001, 1256}, {0x3009, 1252}, {0x300A, 1252}, {0x301A, 1251}, {0x3401, 1256},
    {0x3409, 1252}, {0x340A, 1252}, {0x3801, 1256}, {0x380A, 1252}, {0x3C01, 1256}, {0x3C0A, 1252},
    {0x4001, 1256}, {0x4009, 1252}, {0x400A, 1252}, {0x4409, 1252}, {0x440A, 1252}, {0x4809, 1252},
    {0x480A, 1252}, {0x4C0A, 1252}, {0x500A, 1252}, {0x540A, 1252},
};

}  // namespace

CollationFacts collation_facts(const std::array<std::uint8_t, 5>& c) {
  CollationFacts f;
  // Little-endian: two whole bytes, then the low half of the third as bits 16 to 19. The upper
  // half of that byte holds comparison flags, not locale, and is masked off. Bytes 07 04 D1 give
  // 0x10407.
  f.lcid = static_cast<std::uint32_t>(c[0]) | (static_cast<std::uint32_t>(c[1]) << 8) |
           (static_cast<std::uint32_t>(c[2] & 0x0F) << 16);
  f.utf8 = (c[3] & 0x04) != 0;
  f.sort_id = c[4];
  return f;
}

std::optional<std::uint16_t> collation_code_page(const std::array<std::uint8_t, 5>& bytes) {
  const CollationFacts f = collation_facts(bytes);
  // The flag goes first: the locale of a UTF-8 collation would otherwise name an ANSI code page
  // its text is not in.
  if (f.utf8) return 65001;
  // A nonzero sort id is final. Id 52 falls in 50 to 54 and gives 1252; an id outside the ranges
  // gives none rather than falling through to the locale, whose code page may differ.
  if (f.sort_id != 0) {
    for (const Range& r : kSortOrders) {
      if (f.sort_id >= r.first && f.sort_id <= r.last) return r.code_page;
    }
    return std::nullopt;
  }
  // Dropping bits 16 to 19 leaves the key of the table: 0x10407 is looked up as 0x0407 and gives
  // 1252.
  const auto locale = static_cast<std::uint16_t>(f.lcid & 0xFFFF);
  const auto* end = std::end(kLocales);
  // A binary search, so kLocales must stay in ascending order of locale; a row added out of place
  // could be missed or hide others.
  const auto* it = std::lower_bound(std::begin(kLocales), end, locale,
                                    [](const auto& row, std::uint16_t key) { return row.first < key; });
  // lower_bound stops at the first row not below the key, which for an absent locale is a
  // neighbour: 0x0439 lands on 0x043B and must not take its code page. The end test comes first
  // because end cannot be dereferenced.
  if (it == end || it->first != locale) return std::nullopt;
  return it->second;
}

// Code pages outside 1250 to 1258 take the cp prefix, as 437 becomes cp437, except 65001 and 874,
// which have names of their own.
std::string code_page_charset(std::uint16_t code_page) {
  if (code_page == 65001) return "UTF-8";
  if (code_page >= 1250 && code_page <= 1258) return fmt::format("windows-{}", code_page);
  if (code_page == 874) return "windows-874";
  return fmt::format("cp{}", code_page);
}

std::string describe_collation(const std::array<std::uint8_t, 5>& bytes) {
  const CollationFacts f = collation_facts(bytes);
  // The width of four is a minimum: a locale with a sort variant prints five digits, as in
  // 0x10407.
  return fmt::format("LCID 0x{:04X}, sort id {}", f.lcid, f.sort_id);
}

}  // namespace qv::ms::tds
