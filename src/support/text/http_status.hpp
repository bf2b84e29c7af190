#pragma once
#include <string>

namespace qv {

// "404 Not Found"; "599 <unknown status code>" for a status without a standard phrase.
std::string http_status_text(long status);

}  // namespace qv
