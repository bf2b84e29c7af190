// Conversations listed by connection and database, the chat request's strict decoding, and the
// schema context of a SQLite connection from the schema cache.
#include <gtest/gtest.h>

#include "assistant_support.hpp"
#include "repositories/store/app_database.hpp"
#include "services/app_services.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

using test::AiFake;

class Conversations : public ::testing::Test {
 protected:
  Conversations() : ipc(test::ai_options(fake)) {}
  void seed(const std::string& id, const char* connection, const char* database, const std::string& updated,
            const std::string& kind = "openai") {
    ipc.app().services()->db->with_connection([&](SqliteConnection& c) {
      c.prepare("INSERT INTO ai_conversations (id, provider_type, model, title, connection_id, database, created_at, "
                "updated_at) VALUES (?1, ?2, 'm', 't', ?3, ?4, '2025-06-01 12:34:56.120+00:00', ?5)")
          .bind(1, id)
          .bind(2, kind)
          .bind(3, connection ? std::optional<std::string>(connection) : std::nullopt)
          .bind(4, database ? std::optional<std::string>(database) : std::nullopt)
          .bind(5, updated)
          .run();
    });
  }
  std::vector<std::string> ids(const Json& args) {
    std::vector<std::string> out;
    for (const auto& c : ipc.ok("assistant_conversations_list", args)) out.push_back(c["id"]);
    return out;
  }
  AiFake fake;
  test::IpcHarness ipc;
  test::TempDir files;
};

TEST_F(Conversations, ListedByConnectionAndDatabaseNewestFirst) {
  EXPECT_TRUE(ipc.ok("assistant_conversations_list").empty());
  seed("free", nullptr, nullptr, "2025-06-01 12:00:05");
  seed("a", "A", nullptr, "2025-06-01 12:00:04+00:00");
  seed("a-main", "A", "main", "2025-06-01 12:00:03");
  seed("a-aux", "A", "aux", "2025-06-01 12:00:02");
  seed("b", "B", "main", "2025-06-01 12:00:01");
  seed("empty", "", nullptr, "2025-06-01 12:00:00");
  struct Case {
    Json args;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {Json::object(), {"free", "a", "a-main", "a-aux", "b", "empty"}},
      {{{"database", "main"}}, {"free", "a", "a-main", "a-aux", "b", "empty"}},
      {{{"connectionId", "A"}}, {"free", "a", "a-main", "a-aux"}},
      {{{"connectionId", "A"}, {"database", "main"}}, {"free", "a", "a-main"}},
      {{{"connectionId", "nobody"}}, {"free"}},
      {{{"connectionId", ""}}, {"free", "empty"}},
      {{{"connectionId", nullptr}, {"database", nullptr}}, {"free", "a", "a-main", "a-aux", "b", "empty"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.args), c.expected) << c.args.dump();
  Json first = ipc.ok("assistant_conversations_list")[0];
  EXPECT_EQ(first.dump(), R"({"id":"free","provider_type":"openai","model":"m","title":"t",)"
                          R"("created_at":"2025-06-01T12:34:56.120Z","updated_at":"2025-06-01T12:00:05Z"})");
  EXPECT_EQ(ipc.ok("assistant_conversations_list", {{"connectionId", "A"}})[1]["connection_id"], "A");

  seed("bad", nullptr, nullptr, "2025-06-01 11:00:00", "OpenAI");
  Json err = ipc.err("assistant_conversations_list");
  EXPECT_EQ(err["code"], "RES_007");
  EXPECT_EQ(err["message"], "Unknown provider type: OpenAI");
}

TEST_F(Conversations, ChatRequestsDecodeStrictly) {
  ipc.ok("assistant_provider_configs_create", {{"data", {{"provider_type", "anthropic"}}}});
  const Json base = {{"stream_id", "s"}, {"provider_type", "openai"}, {"model", "m"}, {"message", "x"}};
  struct Case {
    Json change;
    const char* reason;
  };
  const std::vector<Case> cases{
      {{{"stream_id", nullptr}}, "missing field `stream_id`"},
      {{{"model", 3}}, "invalid type"},
      {{{"provider_type", "OpenAI"}}, "unknown variant `OpenAI`, expected one of `openai`, `anthropic`"},
      {{{"max_tokens", -1}}, "invalid"},
      {{{"max_tokens", 1.5}}, "invalid"},
      {{{"max_tokens", 4294967296LL}}, "invalid"},
      {{{"context", {{"database", "d"}, {"tables", {{{"name", "t"}, {"columns", {{{"name", "c"}, {"data_type", "int"},
                                                                                     {"is_primary_key", true}}}}}}}}}},
       "missing field `is_nullable`"},
      {{{"context", "shop"}}, "expected struct SchemaContext"},
  };
  for (const auto& c : cases) {
    Json r = base;
    for (auto it = c.change.begin(); it != c.change.end(); ++it) {
      if (it.value().is_null()) {
        r.erase(it.key());
      } else {
        r[it.key()] = it.value();
      }
    }
    auto answer = ipc.call("assistant_chat_send", {{"request", r}});
    ASSERT_FALSE(answer.ok);
    ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
    const std::string text = answer.value;
    EXPECT_EQ(text.rfind("invalid args `request` for command `assistant_chat_send`: ", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
  // Decoded fine (null optionals, max_tokens 0): the chat then finds no openai configuration.
  Json r = base;
  r["max_tokens"] = 0;
  r["context"] = nullptr;
  r["system_prompt"] = nullptr;
  r["streamId"] = "ignored";
  EXPECT_EQ(ipc.err("assistant_chat_send", {{"request", r}})["code"], "AI_001");
}

TEST_F(Conversations, SchemaContextComesFromTheSchemaOfTheConnection) {
  const std::string path = (files.path() / "shop.db").string();
  {
    SqliteConnection c(path, sqlite_open::kReadWrite | sqlite_open::kCreate);
    c.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT); CREATE TABLE orders (n INT NOT NULL);");
  }
  const std::string id = ipc.connect_sqlite("shop", path);
  Json all = ipc.ok("assistant_schema_context_get", {{"connectionId", id}, {"databaseName", "main"}, {"tableNames", Json::array()}});
  ASSERT_EQ(all["tables"].size(), 2u) << all.dump();
  EXPECT_EQ(test::keys_of(all), (std::vector<std::string>{"database", "tables"}));
  EXPECT_EQ(all["database"], "main");
  const Json* users = test::find_named(all["tables"], "users");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ((*users)["columns"][0], Json::parse(R"({"name":"id","data_type":"INTEGER","is_nullable":true,"is_primary_key":true})"))
      << users->dump();
  EXPECT_EQ((*users)["columns"][1]["is_primary_key"], false);

  Json picked = ipc.ok("assistant_schema_context_get", {{"connectionId", id}, {"databaseName", "main"},
                                                        {"tableNames", {"users", "orders", "USERS", "nothing", "users"}}});
  ASSERT_EQ(picked["tables"].size(), 2u);
  EXPECT_EQ(picked["tables"][0]["name"], all["tables"][0]["name"]);  // schema order, not the request's
  Json none = ipc.ok("assistant_schema_context_get", {{"connectionId", id}, {"databaseName", "main"}, {"tableNames", {"Users"}}});
  EXPECT_EQ(none, Json::parse(R"({"database":"main","tables":[]})"));
  EXPECT_FALSE(ipc.call("assistant_schema_context_get", {{"connectionId", id}, {"databaseName", "main"}, {"tableNames", nullptr}}).ok);
  EXPECT_EQ(ipc.err("assistant_schema_context_get", {{"connectionId", "nope"}, {"databaseName", "main"}, {"tableNames", Json::array()}})["code"],
            "CONN_002");
}

}  // namespace
}  // namespace qv
