#pragma once
// A SQLite provider connected to a fresh database file in a temporary folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/errors/errors.hpp"
#include "providers/database/sqlite/provider/provider.hpp"
#include "support/ipc_harness.hpp"

namespace qv::testing {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir.path() / "test.db").string();
    provider.connect(path);
  }

  void exec(const std::string& sql) { provider.execute_write(sql, {}); }

  std::vector<ResultRow> rows(const std::string& sql, const std::vector<BindValue>& params = {}) {
    return provider.execute_read(sql, params).rows;
  }

  qv::test::TempDir dir;
  std::string path;
  SqliteProvider provider{default_provider_options()};
};

// Runs the call and checks that it throws an AppError with the code and the exact message (or,
// with `prefix` set, a message that begins with it).
inline void expect_error(const std::function<void()>& call, ErrorCode code, const std::string& message,
                         bool prefix = false) {
  try {
    call();
    ADD_FAILURE() << "expected " << error_code_name(code) << " " << message;
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), error_code_name(code)) << e.message();
    if (prefix) {
      EXPECT_EQ(e.message().rfind(message, 0), 0u) << e.message();
    } else {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// A statement that runs until it is interrupted.
inline constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

}  // namespace qv::testing
