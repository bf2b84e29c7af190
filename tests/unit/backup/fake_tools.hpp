#pragma once
// Small fake command-line tools written by a test: shell scripts with a chosen body, made
// executable in a folder of the test's own.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::test {

inline std::filesystem::path write_tool(const std::filesystem::path& dir, const std::string& name,
                                        const std::string& body) {
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace qv::test
