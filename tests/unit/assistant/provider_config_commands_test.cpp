// The AI provider configuration commands through the dispatcher against a loopback fake: saves
// by kind and by id, keys and header values encrypted at rest and kept out of views, the
// key-shape check, tests (bounded at 15 s), model lists.
#include <gtest/gtest.h>

#include "assistant_support.hpp"
#include "repositories/store/app_database.hpp"
#include "services/app_services.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

using test::AiFake;

class ProviderConfigs : public ::testing::Test {
 protected:
  ProviderConfigs() : ipc(test::ai_options(fake)) {
    fake.on("GET", "/v1/models", AiFake::Script{200, "application/json",
                                                AiFake::whole(R"({"data":[{"id":"m1"},{"id":"m2"}]})"), {}});
  }
  Json save(const Json& form) { return ipc.ok("assistant_provider_configs_create", {{"data", form}}); }
  std::string column(const std::string& id, const std::string& name) {
    return ipc.app().services()->db->with_connection([&](SqliteConnection& c) {
      Statement st = c.prepare("SELECT " + name + " FROM ai_provider_configs WHERE id = ?1");
      st.bind(1, id);
      EXPECT_TRUE(st.step());
      return st.column_text(0);
    });
  }
  AiFake fake;
  test::IpcHarness ipc;
};

TEST_F(ProviderConfigs, SavesByKindKeepTheKeyEncryptedAndOutOfViews) {
  const std::string key = "sk-test-abcdefghijklmnop1234";
  Json first = save({{"provider_type", "openai"}, {"api_key", "  " + key + " "}, {"display_name", "Main"}});
  const Json& view = first["config"];
  EXPECT_EQ(test::keys_of(view),
            (std::vector<std::string>{"id", "provider_type", "display_name", "api_key", "base_url", "default_model",
                                      "custom_headers", "models", "is_connected", "created_at", "updated_at",
                                      "api_key_fingerprint"}));
  EXPECT_EQ(view["api_key"], "");
  EXPECT_EQ(view["api_key_fingerprint"], "1234");
  EXPECT_EQ(view["is_connected"], true);
  EXPECT_EQ(first["test_result"]["success"], true);
  EXPECT_TRUE(first["test_result"]["error"].is_null());
  const std::string id = view["id"];
  const std::string stored = column(id, "api_key");
  EXPECT_EQ(stored.rfind("enc:v2:", 0), 0u);
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer " + key);

  // Without id and key: the same configuration, key and flag kept, only the name changes.
  Json second = save({{"provider_type", "openai"}, {"display_name", ""}});
  EXPECT_EQ(second["config"]["id"], id);
  EXPECT_EQ(second["config"]["display_name"], "");
  EXPECT_EQ(second["config"]["created_at"], view["created_at"]);
  EXPECT_EQ(column(id, "api_key"), stored);
  EXPECT_EQ(second["config"]["is_connected"], true);

  // Two custom saves without an id are two configurations; an anthropic one without a key is
  // saved untested.
  save({{"provider_type", "custom"}, {"base_url", fake.url() + "/v1/"}});
  save({{"provider_type", "custom"}, {"base_url", fake.url() + "/v1"}});
  Json untested = save({{"provider_type", "anthropic"}});
  EXPECT_TRUE(untested["test_result"].is_null());
  EXPECT_EQ(untested["config"]["is_connected"], false);
  EXPECT_FALSE(untested["config"].contains("api_key_fingerprint"));
  Json list = ipc.ok("assistant_provider_configs_list");
  ASSERT_EQ(list.size(), 4u);
  for (const auto& v : list) EXPECT_EQ(v["api_key"], "");

  EXPECT_TRUE(ipc.ok("assistant_provider_configs_delete", {{"configId", id}}).is_null());
  EXPECT_TRUE(ipc.ok("assistant_provider_configs_delete", {{"configId", "no-such"}}).is_null());
  EXPECT_EQ(ipc.ok("assistant_provider_configs_list").size(), 3u);
}

TEST_F(ProviderConfigs, KeysOfAnotherKindAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* kind;
    const char* key;
    const char* message;  // null: accepted
  };
  const std::vector<Case> cases{
      {"openai", "sk-ant-api03-xyz", "This is an Anthropic key (starts with sk-ant-). Paste it under Anthropic instead."},
      {"anthropic", "ghp_0123456789", "This is a GitHub personal access token (starts with ghp_). No AI provider accepts it."},
      {"openai", "gho_0123456789", "This is a GitHub Copilot key (starts with gho_). Paste it under GitHub Copilot instead."},
      {"custom", "ghp_0123456789", nullptr},
      {"openai", "sk-0123456789legacy", nullptr},
  };
  for (const auto& c : cases) {
    auto answer = ipc.call("assistant_provider_test_connection", {{"data", {{"provider_type", c.kind}, {"api_key", c.key},
                                                                            {"base_url", fake.url() + "/v1"}}}});
    if (c.message == nullptr) {
      EXPECT_TRUE(answer.ok) << c.key << answer.value.dump();
      continue;
    }
    ASSERT_FALSE(answer.ok) << c.key;
    EXPECT_EQ(answer.value["code"], "AI_011");
    EXPECT_EQ(answer.value["message"], c.message);
    Json err = ipc.err("assistant_provider_configs_create", {{"data", {{"provider_type", c.kind}, {"api_key", c.key}}}});
    EXPECT_EQ(err["code"], "AI_011");
  }
  EXPECT_TRUE(ipc.ok("assistant_provider_configs_list").empty());
}

TEST_F(ProviderConfigs, HeaderValuesAreSecretsAtRestAndMaskedInViews) {
  // Not the OpenAI root (the fake's /v1 here), so a custom configuration works without a key.
  fake.on("GET", "/custom/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  Json saved = save({{"provider_type", "custom"}, {"base_url", fake.url() + "/custom"},
                     {"custom_headers", {{"api-key", "header-secret"}, {"X-Team", "blue"}}}});
  const std::string id = saved["config"]["id"];
  EXPECT_EQ(saved["config"]["custom_headers"], Json({{"X-Team", "********"}, {"api-key", "********"}}));
  EXPECT_EQ(saved["config"]["is_connected"], true) << saved.dump();
  EXPECT_EQ(fake.requests().back().header("api-key"), "header-secret");
  const std::string stored = column(id, "custom_headers");
  EXPECT_EQ(stored.find("header-secret"), std::string::npos);
  EXPECT_NE(stored.find("enc:v2:"), std::string::npos);

  // The masked values sent back keep the stored ones, and the flag survives (same plain values).
  Json again = save({{"id", id}, {"provider_type", "custom"}, {"custom_headers", saved["config"]["custom_headers"]}});
  EXPECT_EQ(again["config"]["is_connected"], true);
  EXPECT_EQ(fake.requests().back().header("api-key"), "header-secret");
  // The test command fills masked values from the saved configuration too.
  ipc.ok("assistant_provider_test_connection",
         {{"data", {{"id", id}, {"provider_type", "custom"}, {"base_url", fake.url() + "/custom"},
                    {"custom_headers", {{"api-key", "********"}}}}}});
  EXPECT_EQ(fake.requests().back().header("api-key"), "header-secret");

  // A changed value is a change: the flag drops before the test, which then fails.
  fake.on("GET", "/custom/models", AiFake::Script{500, "text/plain", AiFake::whole("down"), {}});
  Json changed = save({{"id", id}, {"provider_type", "custom"}, {"custom_headers", {{"api-key", "new"}}}});
  EXPECT_EQ(changed["config"]["is_connected"], false);
  EXPECT_EQ(changed["test_result"]["success"], false);
  EXPECT_EQ(changed["test_result"]["error"].get<std::string>().rfind("HTTP 500", 0), 0u);
  EXPECT_EQ(fake.requests().back().header("api-key"), "new");
}

TEST_F(ProviderConfigs, ABaseUrlsUserInformationIsASecretAtRestAndMaskedInViews) {
  fake.on("GET", "/custom/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  const std::string host = fake.url().substr(std::string("http://").size());
  const std::string plain = "http://agent:pw-secret-9@" + host + "/custom";
  const std::string masked = "http://********@" + host + "/custom";
  Json saved = save({{"provider_type", "custom"}, {"base_url", plain}});
  const std::string id = saved["config"]["id"];
  EXPECT_EQ(saved["config"]["base_url"], masked);
  EXPECT_EQ(saved["config"]["is_connected"], true) << saved.dump();
  const std::string stored = column(id, "base_url");
  EXPECT_EQ(stored.find("pw-secret-9"), std::string::npos);
  EXPECT_EQ(stored.rfind("enc:v2:", 0), 0u);
  const std::string listed = ipc.ok("assistant_provider_configs_list", Json::object()).dump();
  EXPECT_EQ(listed.find("pw-secret-9"), std::string::npos);
  EXPECT_NE(listed.find(masked), std::string::npos) << listed;

  // The masked URL sent back keeps the stored one (the flag stays), for saves and for tests.
  Json again = save({{"id", id}, {"provider_type", "custom"}, {"base_url", masked}});
  EXPECT_EQ(again["config"]["is_connected"], true);
  EXPECT_EQ(again["config"]["base_url"], masked);
  EXPECT_EQ(column(id, "base_url").find("pw-secret-9"), std::string::npos);
  Json tested = ipc.ok("assistant_provider_test_connection",
                       {{"data", {{"id", id}, {"provider_type", "custom"}, {"base_url", masked}}}});
  EXPECT_EQ(tested["success"], true) << tested.dump();
  // A URL without user information stays as given.
  Json open = save({{"id", id}, {"provider_type", "custom"}, {"base_url", fake.url() + "/custom"}});
  EXPECT_EQ(open["config"]["base_url"], fake.url() + "/custom");
  EXPECT_EQ(column(id, "base_url"), fake.url() + "/custom");
}

TEST_F(ProviderConfigs, StandaloneTestsBorrowTheSavedKeyOnlyForTheSavedEndpoint) {
  const std::string key = "sk-test-saved-key-0001";
  save({{"provider_type", "openai"}, {"api_key", key}});
  Json result = ipc.ok("assistant_provider_test_connection", {{"data", {{"provider_type", "openai"}}}});
  EXPECT_EQ(test::keys_of(result), (std::vector<std::string>{"success", "response_time_ms", "error"}));
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer " + key);
  // Another endpoint named in the form never gets the saved key.
  fake.on("GET", "/elsewhere/models", AiFake::Script{200, "application/json", AiFake::whole("{}"), {}});
  ipc.ok("assistant_provider_test_connection",
         {{"data", {{"provider_type", "openai"}, {"base_url", fake.url() + "/elsewhere"}}}});
  EXPECT_EQ(fake.requests().back().target, "/elsewhere/models");
  EXPECT_EQ(fake.requests().back().header("Authorization").find(key), std::string::npos);
}

TEST_F(ProviderConfigs, ModelListsAndMissingConfigurations) {
  save({{"provider_type", "openai"}, {"api_key", "sk-test-1"}});
  EXPECT_EQ(ipc.ok("assistant_provider_models_list", {{"providerType", "openai"}}), Json({"m1", "m2"}));
  Json missing = ipc.err("assistant_provider_models_list", {{"providerType", "anthropic"}});
  EXPECT_EQ(missing["code"], "AI_001");
  EXPECT_EQ(missing["message"], "No config found for provider: anthropic");
  auto bad = ipc.call("assistant_provider_models_list", {{"providerType", "OpenAI"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("unknown variant `OpenAI`"), std::string::npos);
  // A stored kind in the wrong case fails the whole list.
  ipc.app().services()->db->with_connection(
      [](SqliteConnection& c) { c.exec("UPDATE ai_provider_configs SET provider_type = 'OpenAI'"); });
  Json listed = ipc.err("assistant_provider_configs_list");
  EXPECT_EQ(listed["code"], "RES_007");
  EXPECT_EQ(listed["message"], "Unknown provider type: OpenAI");
}

TEST_F(ProviderConfigs, QvIpcAimsTheServicesAtTheGivenOrigin) {
  auto answers = test::run_qv_ipc(
      {"--no-reveal-fallback", "--ai-url", fake.url()},
      {{{"id", 1}, {"cmd", "assistant_provider_configs_create"},
        {"args", {{"data", {{"provider_type", "openai"}, {"api_key", "sk-test-ipc-9999"}}}}}},
       {{"id", 2}, {"cmd", "assistant_provider_models_list"}, {"args", {{"providerType", "openai"}}}}});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["ok"]["test_result"]["success"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["config"]["api_key_fingerprint"], "9999");
  EXPECT_EQ(answers[0].dump().find("sk-test-ipc"), std::string::npos);
  EXPECT_EQ(answers[1]["ok"], Json({"m1", "m2"}));
}

TEST_F(ProviderConfigs, TwoRowsOfOneKindResolveToTheOldest) {
  save({{"provider_type", "openai"}, {"api_key", "sk-test-first"}});
  Json custom = save({{"provider_type", "custom"}, {"api_key", "sk-test-second"}});
  // A save by id may change a configuration's kind: now two openai rows exist.
  save({{"id", custom["config"]["id"]}, {"provider_type", "openai"}});
  for (int i = 0; i < 3; ++i) {
    ipc.ok("assistant_provider_models_list", {{"providerType", "openai"}});
    EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer sk-test-first");
  }
}

TEST_F(ProviderConfigs, ASilentServiceGivesTheTimeOutResultAndStaysSaved) {
  fake.on("GET", "/silent/models", AiFake::Script{200, "application/json", AiFake::whole("{}"),
                                                  std::chrono::milliseconds(30000)});
  Json saved = save({{"provider_type", "custom"}, {"base_url", fake.url() + "/silent"}});
  EXPECT_EQ(saved["test_result"], Json::parse(R"({"success":false,"response_time_ms":0,"error":"No response within 15 seconds"})"));
  EXPECT_EQ(saved["config"]["is_connected"], false);
  EXPECT_EQ(ipc.ok("assistant_provider_configs_list").size(), 1u);
}

}  // namespace
}  // namespace qv
