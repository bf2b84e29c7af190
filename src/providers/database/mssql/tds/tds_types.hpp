#pragma once
// TDS data types: the type bytes, TYPE_INFO as COLMETADATA and RETURNVALUE carry it, and how a
// value of each type is framed on the wire. Pure; thread-safe.
#include <array>
#include <cstdint>
#include <string>

namespace qv::ms::tds {

// Fixed-length types.
inline constexpr std::uint8_t kNull = 0x1F;
inline constexpr std::uint8_t kInt1 = 0x30;
inline constexpr std::uint8_t kBit = 0x32;
inline constexpr std::uint8_t kInt2 = 0x34;
inline constexpr std::uint8_t kInt4 = 0x38;
inline constexpr std::uint8_t kDateTim4 = 0x3A;
inline constexpr std::uint8_t kFlt4 = 0x3B;
inline constexpr std::uint8_t kMoney = 0x3C;
inline constexpr std::uint8_t kDateTime = 0x3D;
inline constexpr std::uint8_t kFlt8 = 0x3E;
inline constexpr std::uint8_t kMoney4 = 0x7A;
inline constexpr std::uint8_t kInt8 = 0x7F;
// Types with a one-byte length.
inline constexpr std::uint8_t kGuid = 0x24;
inline constexpr std::uint8_t kIntN = 0x26;
inline constexpr std::uint8_t kDecimal = 0x37;
inline constexpr std::uint8_t kNumeric = 0x3F;
inline constexpr std::uint8_t kBitN = 0x68;
inline constexpr std::uint8_t kDecimalN = 0x6A;
inline constexpr std::uint8_t kNumericN = 0x6C;
inline constexpr std::uint8_t kFltN = 0x6D;
inline constexpr std::uint8_t kMoneyN = 0x6E;
inline constexpr std::uint8_t kDateTimN = 0x6F;
inline constexpr std::uint8_t kDateN = 0x28;
inline constexpr std::uint8_t kTimeN = 0x29;
inline constexpr std::uint8_t kDateTime2N = 0x2A;
inline constexpr std::uint8_t kDateTimeOffsetN = 0x2B;
inline constexpr std::uint8_t kChar = 0x2F;
inline constexpr std::uint8_t kVarChar = 0x27;
inline constexpr std::uint8_t kBinary = 0x2D;
inline constexpr std::uint8_t kVarBinary = 0x25;
// Types with a two-byte length (0xFFFF maximum: PLP).
inline constexpr std::uint8_t kBigVarBinary = 0xA5;
inline constexpr std::uint8_t kBigVarChar = 0xA7;
inline constexpr std::uint8_t kBigBinary = 0xAD;
inline constexpr std::uint8_t kBigChar = 0xAF;
inline constexpr std::uint8_t kNVarChar = 0xE7;
inline constexpr std::uint8_t kNChar = 0xEF;
// PLP types and types with a four-byte length.
inline constexpr std::uint8_t kXml = 0xF1;
inline constexpr std::uint8_t kUdt = 0xF0;
inline constexpr std::uint8_t kText = 0x23;
inline constexpr std::uint8_t kImage = 0x22;
inline constexpr std::uint8_t kNText = 0x63;
inline constexpr std::uint8_t kSsVariant = 0x62;

// How a value of the type is framed.
enum class Framing : std::uint8_t {
  Fixed,     // `fixed_length` bytes, no prefix
  ByteLen,   // 1-byte length, 0 is NULL
  UShortLen, // 2-byte length, 0xFFFF is NULL
  LongLen,   // 4-byte length, 0 is NULL (sql_variant)
  TextPtr,   // text pointer (absent: NULL), timestamp, 4-byte length (text, ntext, image)
  Plp,       // 8-byte total (all ones: NULL) then chunks up to a zero-length one
};

struct TypeInfo {
  std::uint8_t type = 0;
  Framing framing = Framing::Fixed;
  std::uint32_t max_length = 0;  // the longest value it may carry (not for Plp)
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  bool has_collation = false;
  std::array<std::uint8_t, 5> collation{};
};

// Whether the type holds UTF-16 text, or single-byte text in its collation's code page.
bool is_unicode_text(std::uint8_t type);
bool is_byte_text(std::uint8_t type);

// The longest value bytes a PLP value may hold (2^31 - 1 for every max type).
inline constexpr std::uint64_t kMaxPlpBytes = 0x7FFFFFFF;

}  // namespace qv::ms::tds
