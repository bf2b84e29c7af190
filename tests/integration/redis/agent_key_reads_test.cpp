// The agents' read of one Redis key keeps to the ceiling of one answer: through MCP, qv-ipc under
// a 256 MB limit of its data memory reads a 300 MB string and a 2,000,000-item list in pages,
// answers what fits under the ceiling with `truncated`, and a small key whole without it. A list
// or a hash with one element of 300 MB is cut before that element, which is never read whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "providers/database/redis/redis_client.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "support/json/json_input.hpp"
#include "support/mcp_client.hpp"
#include "support/test_servers.hpp"

namespace qv::test {
namespace {

constexpr std::size_t kLimitBytes = 256u * 1024 * 1024;

TEST(AgentKeyReadsTest, GetKeyReadsEveryTypeInPagesAndCutsItAtTheCeiling) {
  std::string host, port, password;
  QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
  QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
  QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
  const std::string prefix = "qv-agent-read:" + std::to_string(::getpid()) + ":";
  std::unique_ptr<redis::RedisConnection> seed =
      redis::RedisConnection::open(redis::parse_redis_url("redis://:" + password + "@" + host + ":" + port + "/0"));
  auto cmd = [&](const std::vector<std::string>& c) {
    return seed->command(c, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  };
  // A 300 MB string (zeros up to its last byte) and a list of 2,000,000 items. The values are sent
  // as arguments, never built in a script: a script holds the server for as long as it runs, and
  // other test processes use the same server.
  cmd({"SETRANGE", prefix + "big", std::to_string(300u * 1024 * 1024 - 1), "x"});
  {
    std::vector<std::vector<std::string>> pushes;
    for (int i = 1; i <= 2000000; i += 1000) {
      std::vector<std::string> push{"RPUSH", prefix + "list"};
      for (int j = i; j < i + 1000; ++j) push.push_back(std::to_string(j));
      pushes.push_back(std::move(push));
    }
    seed->pipeline(pushes, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  }
  cmd({"HSET", prefix + "hash", "a", "1", "b", "2"});
  cmd({"XADD", prefix + "stream", "1-1", "n", "1"});
  cmd({"XADD", prefix + "stream", "2-1", "n", "2"});
  // One element of 300 MB after two small ones; a hash with one value of 300 MB.
  ASSERT_FALSE(cmd({"RPUSH", prefix + "biglist", "a", "b", std::string(300u * 1024 * 1024, 'y')}).is_error());
  ASSERT_FALSE(cmd({"HSET", prefix + "bighash", "big", std::string(300u * 1024 * 1024, 'z')}).is_error());
  struct Cleanup {
    std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] { cmd({"UNLINK", prefix + "big", prefix + "list", prefix + "hash", prefix + "biglist", prefix + "bighash", prefix + "stream"}); }};

  TempDir dir;
  IpcProcess ipc(dir.path() / "data", dir.path() / "stderr.txt", kLimitBytes);
  ipc.ok("settings_set", {{"key", "query.max_result_bytes"}, {"value", "3000000"}});
  Json config{{"type", "redis"},
              {"host", host},
              {"port", std::stoi(port)},
              {"auth", {{"type", "password"}, {"password", password}}},
              {"mcpExposed", true}};
  const std::string id = ipc.ok("connections_create", {{"data", {{"name", "redis"}, {"type", "redis"}, {"config", config}}}})["id"];
  ipc.ok("connections_connect", {{"id", id}});
  const std::uint16_t mcp_port = free_loopback_port();
  ipc.ok("mcp_set_port", {{"port", mcp_port}});
  ipc.ok("mcp_set_enabled", {{"enabled", true}});
  const std::string token = ipc.ok("mcp_get_token", Json::object()).get<std::string>();
  auto get_key = [&](const std::string& key) {
    Json result = mcp_tool(mcp_port, token, "get_key", {{"connection", id}, {"key", prefix + key}});
    EXPECT_TRUE(result.contains("content")) << result.dump().substr(0, 300);
    return parse_json_bounded(result["content"][0]["text"].get<std::string>());
  };
  struct Case {
    const char* key;
    const char* type;
    bool truncated;
  };
  for (const Case& c : {Case{"big", "string", true}, Case{"list", "list", true}, Case{"hash", "hash", false},
                       Case{"biglist", "list", true}, Case{"bighash", "hash", true}, Case{"stream", "stream", false}}) {
    SCOPED_TRACE(c.key);
    Json got = get_key(c.key);
    EXPECT_EQ(got["key_type"], c.type) << got.dump().substr(0, 300);
    EXPECT_EQ(got.value("truncated", false), c.truncated);
    EXPECT_LE(got["value"].dump().size(), 3200000u);
  }
  Json hash = get_key("hash");
  EXPECT_EQ(hash["value"], Json::parse(R"({"a":"1","b":"2"})"));
  EXPECT_EQ(get_key("biglist")["value"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(get_key("bighash")["value"], Json::object());
  EXPECT_EQ(get_key("stream")["value"], Json::parse(R"([{"id":"1-1","fields":{"n":"1"}},{"id":"2-1","fields":{"n":"2"}}])"));
  if (!kMemoryLimitsWaived) {
    EXPECT_LT(ipc.peak_rss_kb(), kLimitBytes / 1024);
  }
  EXPECT_EQ(ipc.finish(), 0);
}

}  // namespace
}  // namespace qv::test
