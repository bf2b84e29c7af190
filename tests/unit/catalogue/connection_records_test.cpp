// Connection records through the dispatcher: clearing stored credentials, which "***" counts as
// the redaction sentinel, and how a stored row that cannot be read is reported.
#include "unit/catalogue/catalogue_fixture.hpp"

namespace qv::test {
namespace {

using ConnectionRecordsTest = CatalogueTest;

Json with_credentials(const std::string& name, const Json& credentials) {
  Json form = pg_form(name);
  form["config"]["auth"]["credentials"] = credentials;
  return form;
}

TEST_F(ConnectionRecordsTest, NullCredentialsInAnEditClearThem) {
  const Json secret = {{"clientId", "app"}, {"clientSecret", "very-secret"}};
  const std::string id = create(with_credentials("c", secret));
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["config"]["auth"]["hasCredentials"], true);

  // Left out of the edit: the stored credentials stay.
  Json edit = pg_form("c");
  edit["config"]["auth"].erase("password");
  EXPECT_EQ(ipc.ok("connections_update", {{"id", id}, {"data", edit}})["config"]["auth"]["hasCredentials"], true);
  auto opened = services().connections->get_for_secret_use(id);
  ASSERT_TRUE(opened && opened->config.auth && opened->config.auth->credentials);
  EXPECT_EQ(*opened->config.auth->credentials, secret);

  // Null: cleared, at rest too; the password left out of the edit stays.
  Json cleared = ipc.ok("connections_update", {{"id", id}, {"data", with_credentials("c", nullptr)}});
  EXPECT_FALSE(cleared["config"]["auth"].contains("hasCredentials"));
  EXPECT_EQ(cleared["config"]["auth"]["hasPassword"], true);
  EXPECT_FALSE(ipc.ok("connections_get", {{"id", id}})["config"]["auth"].contains("hasCredentials"));
  const std::string stored = *scalar("SELECT config FROM connections WHERE id = ?1", id);
  EXPECT_EQ(stored.find("credentials\""), std::string::npos) << stored;
  opened = services().connections->get_for_secret_use(id);
  ASSERT_TRUE(opened && opened->config.auth);
  EXPECT_FALSE(opened->config.auth->credentials);
  EXPECT_EQ(opened->config.auth->password, "s3cret");

  // Null on create means none, as for any other absent member.
  Json made = ipc.ok("connections_create", {{"data", with_credentials("d", nullptr)}});
  EXPECT_FALSE(made["config"]["auth"].contains("hasCredentials"));
}

TEST_F(ConnectionRecordsTest, OnlyTheUserInfoPasswordCountsAsTheSentinelOnCreate) {
  struct Case {
    std::string connection_string;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"postgresql://u:p@h/db?password=***", true},
      {"postgresql://u:p@h/db?sslmode=require&pgpassword=***", true},
      {"postgresql://u@h/***", true},
      {"mongodb://h/db?tlsCertificateKeyFilePassword=***", true},
      {"host=h password=***", true},  // no "://": never counts as redacted
      {"postgresql://u:***@h/db", false},
      {"postgresql://u:***@h/db?password=***", false},
      {"redis://***@h:6379", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json form = pg_form("cs" + std::to_string(n++));
    form["config"]["connectionString"] = c.connection_string;
    IpcAnswer answer = ipc.call("connections_create", {{"data", form}});
    EXPECT_EQ(answer.ok, c.accepted) << c.connection_string << ": " << answer.value;
    if (!c.accepted) {
      EXPECT_EQ(answer.value["code"], "VALID_007");
      EXPECT_EQ(answer.value["message"], "connection string is redacted; re-enter the password");
      continue;
    }
    // The text is stored as written, "***" included.
    auto opened = services().connections->get_for_secret_use(answer.value["id"]);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->config.connection_string, c.connection_string);
  }
}

TEST_F(ConnectionRecordsTest, RefusedStoredRowsCarryTheConversionPrefix) {
  struct Case {
    std::string database_type;
    std::string config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nosuchdb", "{}", "Unknown database type: nosuchdb"},
      {"sqlite ", R"({"type":"sqlite"})", "Unknown database type: sqlite "},
      {"sqlite", "", "Failed to parse connection config: invalid type: null, expected struct ConnectionConfig"},
      {"sqlite", "{not json", "Failed to parse connection config: invalid type: null, expected struct ConnectionConfig"},
      {"sqlite", "{}", "Failed to parse connection config: missing field `type`"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "bad" + std::to_string(n++);
    services().db->with_connection([&](SqliteConnection& conn) {
      conn.prepare(
              "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) "
              "VALUES (?1, ?1, ?2, ?3, datetime('now'), datetime('now'))")
          .bind(1, id)
          .bind(2, c.database_type)
          .bind(3, c.config)
          .run();
    });
    for (const char* command : {"connections_get", "connections_connect", "connections_toggle_favorite"}) {
      Json e = ipc.err(command, {{"id", id}});
      EXPECT_EQ(e["code"], "SYS_004") << command << " " << id;
      EXPECT_EQ(e["message"], "Conversion error from type Text at index: 0, " + c.message) << command << " " << id;
    }
  }
  // The listings leave every such row out.
  EXPECT_EQ(ipc.ok("connections_list"), Json::array());
}

}  // namespace
}  // namespace qv::test
