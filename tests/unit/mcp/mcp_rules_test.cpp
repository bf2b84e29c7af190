// The pure rules of the MCP server: result caps, redaction, error mapping, reasons, labels,
// version negotiation, the Origin/Host/bearer guards and the settings readers.
#include <gtest/gtest.h>

#include "domain/connections/connection_config.hpp"
#include "services/mcp/http_guards.hpp"
#include "services/mcp/mcp_protocol.hpp"
#include "services/mcp/mcp_results.hpp"
#include "services/mcp/mcp_settings.hpp"
#include "services/mcp/tool_calls.hpp"
#include "services/mcp/tool_catalogue.hpp"
#include "support/errors/errors.hpp"
#include "support/text/redact.hpp"
#include "support/text/unicode.hpp"

namespace qv {
namespace {

TEST(McpResults, ResponseLimitKeepsPrefixesAndCountsDropped) {
  // Exactly at the limit: unchanged; one byte more: trimmed.
  std::string pad(kMcpResponseLimit - std::string(R"({"value":""})").size(), 'x');
  Json exact = {{"value", pad}};
  ASSERT_EQ(result_json_size(exact), kMcpResponseLimit);
  EXPECT_EQ(fit_tool_result(exact), exact);
  Json over = {{"value", pad + "y"}};
  Json fitted = fit_tool_result(over);
  EXPECT_EQ(fitted["response_truncated"]["items_dropped"], 0);
  EXPECT_TRUE(fitted.contains("note") || fitted["response_truncated"].contains("note"));

  // An array over the limit: the placeholder.
  Json array = Json::array({std::string(kMcpResponseLimit, 'a')});
  EXPECT_EQ(fit_tool_result(array), truncated_result_placeholder(0));

  // Rows too large: a prefix of rows stays, every later payload element is dropped.
  Json rows = Json::array();
  for (int i = 0; i < 300; ++i) rows.push_back(std::string(10000, 'r'));
  Json big = {{"columns", {"a"}}, {"rows", rows}, {"documents", Json::array({1, 2, 3})}};
  Json cut = fit_tool_result(big);
  ASSERT_TRUE(cut.contains("rows"));
  std::size_t kept = cut["rows"].size();
  EXPECT_GT(kept, 90u);
  EXPECT_LT(kept, 300u);
  EXPECT_TRUE(cut["documents"].empty());
  EXPECT_EQ(cut["response_truncated"]["items_dropped"], 300 - kept + 3);
  EXPECT_EQ(cut["response_truncated"]["max_bytes"], kMcpResponseLimit);
  EXPECT_LE(result_json_size(cut), kMcpResponseLimit);
  EXPECT_EQ(std::prev(cut.end()).key(), "response_truncated");
}

TEST(McpResults, CellsTextsAndRowCounts) {
  Json v = {{"rows", {{"abcdef", "ab", 5}}}, {"columns", {"abcdef"}}, {"value", "ééééé"}};
  cap_result_cells(v, 3);
  EXPECT_EQ(v["rows"][0][0], "abc... [3 more chars]");
  EXPECT_EQ(v["rows"][0][1], "ab");
  EXPECT_EQ(v["columns"][0], "abcdef");  // not a payload key
  EXPECT_EQ(v["value"], "ééé... [2 more chars]");

  std::string text(2000000, 'a');
  text[1048319] = '\xC3';  // a two-byte character across the cut
  text[1048320] = '\xA9';
  std::string capped = cap_text_result(text, kMcpResponseLimit, "response");
  EXPECT_EQ(capped, std::string(1048319, 'a') + "... [response truncated at 1048576 bytes]");

  EXPECT_EQ(result_row_count(Json{{"row_count", 2.5}, {"returned", -3}}), -3);
  EXPECT_EQ(result_row_count(Json{{"rows_affected", 7}, {"count", 1}}), 7);
  EXPECT_EQ(result_row_count(Json{{"rows_affected", 9223372036854775808ull}, {"count", 1}}), 1);
  EXPECT_EQ(result_row_count(Json::array()), std::nullopt);
}

TEST(McpResults, RedactionAndErrorMapping) {
  ConnectionConfig config;
  config.host = "db";
  config.port = 5432;
  config.auth = AuthConfig{};
  config.auth->username = "alice";
  config.auth->password = "s3cr3t-pw";
  config.file_path = "x";  // one character: never redacted
  RedactionSet set = build_redaction_set(config);
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"db failed", "[redacted] failed"},
      {"dbadmin failed", "dbadmin failed"},
      {"login alice with s3cr3t-pw", "login [redacted] with [redacted]"},
      {"x marks", "x marks"},
      {"at port 5432 or :5432", "at [redacted] or [redacted]"},
      {"ran at /var/lib/data", "ran at[redacted]"},
      {"ran at /tmp", "ran at /tmp"},
      {"see postgres://u@h/x now", "see [redacted] now"},
      {"from 10.1.2.3:99 and [::1]:5", "from [redacted] and [redacted]"},
      {"file C:\\data\\x.db", "file [redacted]"},
      {"mail bob@example.com", "mail [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_tool_text(set, c.in), c.out) << c.in;

  EXPECT_EQ(format_tool_error(map_app_error(app_error_from_code(ErrorCode::CONN_002), set)),
            "Error [CONNECTION_FAILED]: the database could not be reached or refused the login (CONN_002)");
  EXPECT_EQ(map_app_error(app_error_from_code(ErrorCode::TX_001), set).error_class, McpErrorClass::TxActive);
  EXPECT_EQ(map_app_error(app_error_from_code(ErrorCode::QUERY_006), set).error_class, McpErrorClass::Timeout);
  EXPECT_EQ(map_app_error(app_error_from_code(ErrorCode::QUERY_010), set).message, "the connection is read-only");
  auto failed = map_app_error(make_app_error(ErrorCode::QUERY_001, "password s3cr3t-pw rejected"), set);
  EXPECT_EQ(format_tool_error(failed), "Error [QUERY_FAILED]: password [redacted] rejected (QUERY_001)");

  auto list = prepare_redaction_list({"ab", " a ", " ab ", "abcd", "ab", "x", "abc"});
  EXPECT_EQ(list, (std::vector<std::string>{" ab ", "abcd", "abc", "ab"}));
}

TEST(McpCallArguments, ReasonsCellsAndStatements) {
  std::string reason;
  for (int i = 1; i <= 20; ++i) reason += "line " + std::to_string(i) + "  \n\n";
  auto normal = normalize_reason("\n\n" + reason);
  ASSERT_TRUE(normal);
  // Twelve kept lines: six texts, each with the one blank line after it (the last one trimmed).
  EXPECT_EQ(std::count(normal->begin(), normal->end(), '\n'), 10);
  EXPECT_EQ(normal->substr(normal->size() - 6), "line 6");
  EXPECT_EQ(normal->substr(0, 14), "line 1\n\nline 2");
  EXPECT_EQ(normalize_reason("zero\xE2\x80\x8Bwidth"), "zerowidth");
  EXPECT_EQ(normalize_reason(" \n\t\n  "), std::nullopt);

  struct Cell {
    Json value;
    std::optional<std::uint64_t> expected;
  } cells[] = {{0, std::nullopt},      {-5, std::nullopt}, {2.5, std::nullopt}, {5.0, std::nullopt},
               {"100", std::nullopt},  {true, std::nullopt}, {1, 1},           {4000, 4000},
               {10000, 4000},          {nullptr, 200}};
  for (const auto& c : cells) {
    EXPECT_EQ(read_max_cell_chars(Json{{"max_cell_chars", c.value}}), c.expected) << c.value.dump();
  }
  EXPECT_EQ(read_max_cell_chars(Json::object()), 200u);

  EXPECT_EQ(call_statement_text("execute_statement", Json{{"statement", " SELECT 1"}}), " SELECT 1");
  EXPECT_EQ(call_statement_text("list_tables", Json{{"connection", "c"}}), R"(list_tables {"connection":"c"})");
  std::string long_text = call_statement_text("get_key", Json{{"key", std::string(5000, 'k')}});
  EXPECT_EQ(long_text.size(), 3840 + std::string("... [arguments truncated at 4096 bytes]").size());
}

TEST(McpProtocol, NegotiationLabelsAndCatalogueSchemas) {
  EXPECT_EQ(negotiate_protocol_version("2025-03-26"), "2025-03-26");
  EXPECT_EQ(negotiate_protocol_version("2024-11-05"), "2024-11-05");
  for (const char* v : {"2026-07-28", "2024-01-01", "2030-01-01", ""}) {
    EXPECT_EQ(negotiate_protocol_version(v), "2025-11-25") << v;
  }
  EXPECT_EQ(kMcpInstructions.size(), 363u);

  EXPECT_EQ(client_label("  agent/1.0  "), "agent/1.0");
  EXPECT_EQ(client_label(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(client_label("agent\x80"), "unknown client");
  EXPECT_EQ(client_label("\t\t"), "unknown client");
  EXPECT_EQ(client_label(std::nullopt), "unknown client");

  Json plain = mcp_input_schema("not an object", false);
  EXPECT_EQ(plain["type"], "object");
  EXPECT_EQ(plain["required"], Json::array({"connection"}));
  EXPECT_FALSE(plain["properties"].contains("reason"));
  Json own = mcp_input_schema(Json{{"type", "x"}, {"properties", {{"statement", {{"type", "string"}}}}},
                                   {"required", {"statement", "connection"}}},
                              true);
  EXPECT_EQ(own["required"], Json::array({"statement", "connection"}));
  EXPECT_EQ(own["properties"].begin().key(), "statement");
  EXPECT_TRUE(own["properties"].contains("reason"));
  EXPECT_EQ(mcp_input_schema(Json{{"required", "statement"}}, false)["required"], Json::array({"connection"}));
}

TEST(McpGuards, OriginHostAndBearer) {
  for (const char* ok : {"http://localhost:3000", "https://LOCALHOST", "http://127.0.0.1", "http://127.1:8",
                         "http://0x7f.0.0.1", "http://127.255.0.9", "http://[::1]:9", "http://[0:0::1]",
                         "http://user@localhost/x"}) {
    EXPECT_TRUE(origin_is_local(ok)) << ok;
  }
  for (const char* bad : {"null", "ws://localhost", "file:///etc/passwd", "http://example.com", "http://128.0.0.1",
                          "http://localhost.", "http://[::2]", "http://", "localhost", "http://127.0.0.1.5",
                          "http://999.0.0.1", "http://localhost@example.com"}) {
    EXPECT_FALSE(origin_is_local(bad)) << bad;
  }
  for (const char* ok : {"localhost:5225", "LOCALHOST:5225", "127.0.0.1:5225", "[::1]:5225"}) {
    EXPECT_TRUE(host_is_allowed(std::string(ok), 5225)) << ok;
  }
  for (const char* bad : {"localhost", "localhost:5226", "127.0.0.2:5225", "user@localhost:5225", "localhost:",
                          "example.com:5225", "localhost:5225:1", "[::1]"}) {
    EXPECT_FALSE(host_is_allowed(std::string(bad), 5225)) << bad;
  }
  EXPECT_FALSE(host_is_allowed(std::nullopt, 5225));

  const std::string token(64, 'a');
  EXPECT_TRUE(bearer_matches("Bearer " + token, token));
  EXPECT_TRUE(bearer_matches("bearer " + token, token));
  EXPECT_TRUE(bearer_matches("BEARER " + token, token));
  for (const std::string& bad : {"Bearer " + std::string(64, 'A'), "Bearer  " + token, std::string("Bearer"),
                                 "Bearer " + token + " more", "Basic " + token, "Token " + token,
                                 "Bearer " + token.substr(1), "Bearer\t" + token}) {
    EXPECT_FALSE(bearer_matches(bad, token)) << bad;
  }
  EXPECT_FALSE(bearer_matches(std::nullopt, token));
}

TEST(McpSettingsRules, StoredTexts) {
  struct Port {
    std::optional<std::string> text;
    std::uint16_t port;
  } ports[] = {{"80", 5225},     {"letters", 5225}, {"70000", 5225}, {"", 5225},    {std::nullopt, 5225},
               {"+6000", 6000},  {"1024", 1024},    {"1023", 5225},  {"-1", 5225},  {" 8080", 5225},
               {"+", 5225},      {"65535", 65535}};
  for (const auto& p : ports) EXPECT_EQ(parse_mcp_port(p.text), p.port) << p.text.value_or("<none>");
  EXPECT_TRUE(parse_mcp_enabled("true"));
  for (const char* t : {"TRUE", "1", "True", "false", ""}) EXPECT_FALSE(parse_mcp_enabled(std::string(t))) << t;
  EXPECT_FALSE(parse_mcp_enabled(std::nullopt));

  std::string token = generate_access_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  try {
    check_mcp_port(1023);
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "MCP_002");
    EXPECT_EQ(e.context_value("port"), "1023");
  }
}

TEST(McpFormatCharacters, Ranges) {
  EXPECT_FALSE(is_format_character('\t'));
  EXPECT_FALSE(is_format_character('\n'));
  EXPECT_TRUE(is_format_character(0x01));
  EXPECT_TRUE(is_format_character(0x85));
  EXPECT_TRUE(is_format_character(0x200B));
  EXPECT_TRUE(is_format_character(0x1D173));
  EXPECT_TRUE(is_format_character(0xE007F));
  EXPECT_FALSE(is_format_character(0x2030));
  EXPECT_EQ(find_format_character("a\tb\xF0\x9D\x85\xB3"), 0x1D173u);
  EXPECT_EQ(find_format_character("plain\n"), std::nullopt);
}

}  // namespace
}  // namespace qv
