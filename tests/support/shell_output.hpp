#pragma once
// Runs a shell line (a server's own command-line client) and answers what it printed, standard
// error included.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qv::test {

std::string shell_output(const std::string& line);
// The exit status (as pclose gives it) and what the line printed, standard error included.
std::pair<int, std::string> shell_status_output(const std::string& line);
// The text as one single-quoted shell word.
std::string shell_quote(std::string_view text);
// The bytes of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

}  // namespace qv::test
