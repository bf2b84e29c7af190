#pragma once
// Runs a shell line (a server's own command-line client) and answers what it printed, standard
// error included.
#include <string>

namespace qv::test {

std::string shell_output(const std::string& line);

}  // namespace qv::test
