/*
 * Checks how an application error is built, changed and rendered. Errors come from a code's table
 * entry, from a code with a message of its own, or from a bare name. Each is then read back as one
 * line of text or as the JSON invoke form, and the last test turns that JSON into an error again.
 * The expected strings are exact, so a change of wording, spacing or key order fails here.
 */
#include "support/errors/errors.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(AppErrorTest, CodeTableHasEveryCodeWithItsCategory) {
  struct Row {
    ErrorCode code;
    const char* name;
    const char* category;
    const char* message;
  };
  const Row rows[] = {
      {ErrorCode::CONN_001, "CONN_001", "CONNECTION", ""},
      {ErrorCode::CONN_012, "CONN_012", "CONNECTION", "Authentication failed \u2014 check username/password"},
      {ErrorCode::SSH_001, "SSH_001", "CONNECTION", "SSH tunnel could not be established"},
      {ErrorCode::IAM_001, "IAM_001", "CONNECTION", "AWS IAM authentication failed"},
      {ErrorCode::QUERY_002, "QUERY_002", "QUERY", "Query was cancelled"},
      {ErrorCode::SCHEMA_011, "SCHEMA_011", "SCHEMA", "Database type not supported"},
      {ErrorCode::TX_007, "TX_007", "TRANSACTION",
       "An agent write you approved is running on this connection; it ends within its query timeout"},
      {ErrorCode::VALID_012, "VALID_012", "VALIDATION", "Circular reference detected"},
      {ErrorCode::IMPORT_006, "IMPORT_006", "IMPORT", "Another import is still running. Wait for it to finish or stop."},
      {ErrorCode::FBK_001, "FBK_001", "SYSTEM", "Could not submit feedback"},
      {ErrorCode::DRIVER_003, "DRIVER_003", "SYSTEM", "Database driver download was cancelled"},
      {ErrorCode::MCP_005, "MCP_005", "SYSTEM", "Agent requests can only be answered from the main window"},
      {ErrorCode::ENC_006, "ENC_006", "ENCRYPTION", "Credential migration failed"},
  };
  for (const auto& r : rows) {
    AppError e = app_error_from_code(r.code);
    EXPECT_EQ(e.code(), r.name);
    EXPECT_EQ(e.message(), r.message);
    // Stops the test on a code without a category, since the next line dereferences it.
    ASSERT_TRUE(e.category());
    EXPECT_EQ(error_category_name(*e.category()), r.category) << r.name;
  }
  // Pins the numeric value of MCP_005 at 124; with implicit numbering, an enumerator inserted
  // ahead of it shifts this.
  EXPECT_EQ(static_cast<int>(ErrorCode::MCP_005) + 1, 125);
  EXPECT_EQ(error_code_from_name("BACKUP_012"), ErrorCode::BACKUP_012);
  EXPECT_FALSE(error_code_from_name("INVALID_CONFIG"));
}

TEST(AppErrorTest, TextFormEscapesOnlyContext) {
  AppError e = app_error_from_code(ErrorCode::CONN_011);
  e.add_context("probe_liveness", "1");
  EXPECT_STREQ(e.what(), "[CONN_011] Connection error occurred (context: {\"probe_liveness\": \"1\"})");

  AppError quoted = make_app_error(ErrorCode::QUERY_001, "near \"x\"\nline");
  quoted.add_context("op", "say \"hi\"\\");
  EXPECT_EQ(format_app_error(quoted),
            "[QUERY_001] near \"x\"\nline (context: {\"op\": \"say \\\"hi\\\"\\\\\"})");
}

TEST(AppErrorTest, ContextReplacesAndStaysPresentWhenEmptied) {
  AppError e = app_error_from_code(ErrorCode::RES_001);
  EXPECT_FALSE(app_error_to_invoke_error(e).contains("context"));
  e.add_context("k", "a").add_context("k", "b");
  // The second add under the same key replaced "a" with "b" instead of adding an entry.
  EXPECT_EQ(e.context()->size(), 1u);
  EXPECT_EQ(*e.context_value("k"), "b");
  e.remove_context("k");
  EXPECT_EQ(format_app_error(e), "[RES_001] Resource not found");
  Json ipc = app_error_to_invoke_error(e);
  // Removing the last key leaves an empty context object here, though the text form drops its
  // suffix. The comparison also fixes the key order, with category last.
  EXPECT_EQ(ipc.dump(), R"({"code":"RES_001","message":"Resource not found","context":{},"category":"RESOURCE"})");
}

TEST(AppErrorTest, ErrorOutsideTheTableHasNoCategory) {
  AppError e("INVALID_CONFIG", "bad", std::nullopt);
  // Without a category the key is left out, not written as null.
  EXPECT_EQ(app_error_to_invoke_error(e).dump(), R"({"code":"INVALID_CONFIG","message":"bad"})");
  EXPECT_EQ(format_app_error(e), "[INVALID_CONFIG] bad");
}

TEST(AppErrorTest, InvokeFormRoundTrips) {
  AppError e = make_app_error(ErrorCode::MCP_001, "port busy");
  e.add_context("port", "5225");
  auto back = app_error_from_invoke_error(app_error_to_invoke_error(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(format_app_error(*back), format_app_error(e));
  // Compared separately because the text form does not show the category.
  EXPECT_EQ(back->category(), e.category());
}

}  // namespace
}  // namespace qv
