/*
 * Runs shell lines through popen with stderr joined to stdout, and supplies the quoting and file
 * reading that go with them.
 */
#include "support/shell_output.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv::test {

std::string shell_output(const std::string& line) {
  const std::string with_errors = line + " 2>&1";
  // The deleter closes the pipe and discards the status; use shell_status_output where it matters.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(with_errors.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

// The number is pclose's wait status, not the exit code: on Linux exit 1 gives 256, so decode it
// with WEXITSTATUS. It is -1 if the pipe cannot be opened.
std::pair<int, std::string> shell_status_output(const std::string& line) {
  const std::string with_errors = line + " 2>&1";
  std::FILE* pipe = ::popen(with_errors.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  return {::pclose(pipe), out};
}

// Closes the quotes around each apostrophe: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A file that cannot be opened gives "", the same as an empty one.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qv::test
