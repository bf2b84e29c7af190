#pragma once
// The fake Oracle client installed for one test: a fresh process client state, a fake client
// directory of the chosen major, and the server's rules and log cleared.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/database/oracle/oracle_connection.hpp"
#include "providers/database/oracle/oracle_loader.hpp"
#include "support/ipc_harness.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"

namespace qv::ora::test {

using fake::ScriptedResult;

inline ColumnInfo text_col(const char* name) {
  ColumnInfo c;
  c.name = name;
  c.type = OracleType::Varchar2;
  return c;
}

// Answers statements containing `marker` with rows of text cells (an empty optional is NULL).
inline void answer(const std::string& marker, std::vector<std::vector<std::optional<std::string>>> rows, int columns = 3) {
  fake::server().add_rule([=](const std::string& sql, const std::vector<Bind>&) -> std::optional<ScriptedResult> {
    if (sql.find(marker) == std::string::npos) return std::nullopt;
    ScriptedResult r;
    for (int i = 0; i < columns; ++i) r.columns.push_back(text_col("C"));
    for (const auto& row : rows) {
      Row out;
      for (const auto& cell : row) out.push_back(cell ? Value(*cell) : Value(std::monostate{}));
      r.rows.push_back(std::move(out));
    }
    return r;
  });
}

inline void fail(const std::string& marker, const std::string& code) {
  fake::server().add_rule([=](const std::string& sql, const std::vector<Bind>&) -> std::optional<ScriptedResult> {
    if (sql.find(marker) != std::string::npos) throw OracleClientError("OCI Error: " + code + ": scripted");
    return std::nullopt;
  });
}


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
    // A connection thread a test left behind (a bounded join that gave up) still uses the fake:
    // it ends before the fake goes.
    fake::server().wait_for_no_open_connections(std::chrono::seconds(30));
    set_client_library_for_tests(nullptr);
    reset_loaded_client_for_tests();
    set_handle_join_bound(std::chrono::milliseconds(10000));
  }
  qv::test::TempDir tmp;
  std::string client_dir;
};

}  // namespace qv::ora::test
