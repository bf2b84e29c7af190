#pragma once
// The query id that asks a cancel handle to stop every statement its connection runs now,
// tracked or not (the program's exit). A handle that does not know it finds no such query and
// answers NotTracked. No query id a caller chooses can be it (it starts with a control byte).
#include <string_view>

namespace qv {

inline constexpr std::string_view kEveryStatementQueryId = "\x1f" "every-statement";

}  // namespace qv
