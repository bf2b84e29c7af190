#pragma once
// Measurement hooks for the window benchmarks, switched on by QV_SHELL_PROBE:
//   "startup": print when the page's first call has been answered, then quit;
//   "throughput": also time invoke round trips from the page, print them, then quit;
//   "console-stream": store and connect the connection QV_SHELL_PROBE_CONNECTION (JSON), stream
//     QV_SHELL_PROBE_QUERY through the page's console, print markers as it goes (connected; idle
//     when the stream starts; stream with its answer; settled QV_SHELL_PROBE_SETTLE seconds
//     later), then quit.
#include <string_view>

namespace qv::shell {

class Shell;

void install_probe(Shell& shell, std::string_view mode);

}  // namespace qv::shell
