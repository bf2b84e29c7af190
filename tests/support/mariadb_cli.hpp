#pragma once
// The test server's MariaDB through its own command-line client, outside the program.
#include <string>

#include "runtime/process_runner.hpp"

namespace qv::test {

struct MariadbCli {
  std::string host, port, user, password;

  // `text` run in batch mode, its values without column names.
  CliProcessRequest request(const std::string& text) const;
  // Runs `text`, expecting it to succeed; its output without the trailing line ends.
  std::string value(const std::string& text) const;
};

}  // namespace qv::test
