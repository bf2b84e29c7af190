/*
 * Builds the client's command line for one statement and runs it, passing the password in the
 * environment rather than among the arguments.
 */
#include "support/mariadb_cli.hpp"

#include <gtest/gtest.h>

namespace qv::test {

CliProcessRequest MariadbCli::request(const std::string& text) const {
  return CliProcessRequest{.program = "mariadb",
                           .arguments = {"--host=" + host, "--port=" + port, "--protocol=TCP", "--user=" + user,
                                         "--batch", "--skip-column-names", "-e", text},
                           .environment = {{"MYSQL_PWD", password}}};
}

std::string MariadbCli::value(const std::string& text) const {
  const CliProcessOutput out = run_cli_process(request(text));
  // EXPECT_EQ marks the test as failed but does not leave the function, so whatever reached
  // standard output is still returned.
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  std::string value = out.stdout_text;
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

}  // namespace qv::test
