#pragma once
// A cell of rows to insert, or of an export's read, that carries bytes: a binary value of its own
// subtype, which no JSON text parses to. The statement builders bind it as those bytes; the
// export writers write it as the engine's binary literal or in Base64.
#include <optional>
#include <string_view>

#include "domain/database/bind_value.hpp"

namespace qv {

Json bytes_cell(std::string_view bytes);
// The bytes of such a cell, or none for any other value.
std::optional<BindBytes> bytes_cell_data(const Json& cell);

// A text cell whose bytes are not UTF-8 (SQLite keeps any bytes as TEXT): bound as a text of
// those very bytes, written by the SQL export as the blob literal cast to text.
Json text_bytes_cell(std::string_view bytes);
std::optional<std::string> text_bytes_cell_data(const Json& cell);

}  // namespace qv
