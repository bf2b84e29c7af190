#include "support/shell_output.hpp"

#include <array>
#include <cstdio>
#include <memory>

namespace qv::test {

std::string shell_output(const std::string& line) {
  const std::string with_errors = line + " 2>&1";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(::popen(with_errors.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()) != nullptr) out += buffer.data();
  return out;
}

}  // namespace qv::test
