#pragma once
// The fake Oracle client installed for one test: a fresh process client state, a fake client
// directory of the chosen major, and the server's rules and log cleared.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_connection.hpp"
#include "providers/database/oracle/oracle_loader.hpp"
#include "support/ipc_harness.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"

namespace qv::ora::test {

class FakeOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_loaded_client_for_tests();
    set_client_library_for_tests(fake::make_fake_library());
    fake::server().clear_rules();
    fake::server().clear_log();
    fake::server().set_context_initialised_elsewhere(false);
    client_dir = (tmp.path() / "tools" / "oracle-instantclient-23").string();
    fake::write_fake_client(client_dir, 23);
  }
  void TearDown() override {
    set_client_library_for_tests(nullptr);
    reset_loaded_client_for_tests();
    set_handle_join_bound(std::chrono::milliseconds(10000));
  }
  qv::test::TempDir tmp;
  std::string client_dir;
};

}  // namespace qv::ora::test
