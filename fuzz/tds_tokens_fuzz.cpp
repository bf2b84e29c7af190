// The TDS token reader on arbitrary bytes fed in arbitrary pieces, keeping or dropping rows under
// a row limit: it either refuses the stream or yields tokens, and never keeps a row past the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "providers/database/mssql/tds/tds_bytes.hpp"
#include "providers/database/mssql/tds/tds_tokens.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::ms::tds;
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const bool keep = (data[1] & 1) != 0;
  const std::size_t limit = 1 + (data[1] >> 1) * 64;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  TokenReader reader;
  reader.set_keep_rows(keep);
  reader.set_row_limit(limit);
  try {
    for (std::size_t i = 0; i < input.size(); i += step) {
      reader.feed(std::string_view(input).substr(i, step));
      while (auto t = reader.next()) {
        if (*t == Token::Row) {
          if (!keep) __builtin_trap();
          std::size_t kept = 0;
          for (const auto& cell : reader.row()) kept += cell ? cell->size() : 0;
          if (kept > limit || reader.row().size() != reader.columns().size()) __builtin_trap();
        }
        if (*t == Token::RowTooLarge && !keep) __builtin_trap();
      }
    }
  } catch (const ProtocolError&) {
  }
  return 0;
}
