#pragma once
// Measurement hooks for the start-up benchmark, switched on by QV_SHELL_PROBE:
//   "startup": print when the page's first call has been answered, then quit;
//   "throughput": also time invoke round trips from the page, print them, then quit.
#include <string_view>

namespace qv::shell {

class Shell;

void install_probe(Shell& shell, std::string_view mode);

}  // namespace qv::shell
