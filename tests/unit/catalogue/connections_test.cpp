#include <algorithm>
#include <future>
#include <regex>

#include "support/crypto/credential_cipher.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "repositories/connections/group_repository.hpp"
#include "support/concurrent_edits.hpp"
#include "unit/catalogue/catalogue_fixture.hpp"

namespace qv::test {
namespace {

using ConnectionsTest = CatalogueTest;

TEST_F(ConnectionsTest, CreateStoresEncryptedAndAnswersRedacted) {
  Json made = ipc.ok("connections_create", {{"data", pg_form("  Prod", {{"tags", Json::array()}})}});
  const std::string id = made["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(made["name"], "  Prod");  // stored untrimmed
  EXPECT_EQ(made["status"], "inactive");
  EXPECT_EQ(made["orderIndex"], 0);
  EXPECT_EQ(made["favorite"], false);
  EXPECT_EQ(made["readOnly"], false);
  EXPECT_EQ(made["tags"], Json::array());
  EXPECT_EQ(made["createdAt"], made["updatedAt"]);
  EXPECT_FALSE(made.contains("groupId"));
  EXPECT_FALSE(made["config"]["auth"].contains("password"));
  EXPECT_EQ(made["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(made["config"]["auth"]["username"], "alice");

  const std::string stored = *scalar("SELECT config FROM connections WHERE id = ?1", id);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_NE(stored.find("enc:v2:"), std::string::npos);
  EXPECT_EQ(stored.find("hasPassword"), std::string::npos);
  EXPECT_EQ(*scalar("SELECT tags FROM connections WHERE id = ?1", id), "[]");
  const std::string created = *scalar("SELECT created_at FROM connections WHERE id = ?1", id);
  EXPECT_EQ(created, *scalar("SELECT updated_at FROM connections WHERE id = ?1", id));
  EXPECT_EQ(created.substr(created.size() - 6), "+00:00");
  EXPECT_EQ(created[10], 'T');

  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}}), made);
  // Orders count per place, 100 apart from the largest present.
  EXPECT_EQ(ipc.ok("connections_create", {{"data", sqlite_form("B")}})["orderIndex"], 100);
  sql("UPDATE connections SET order_index = 5000 WHERE id = '" + id + "'");
  EXPECT_EQ(ipc.ok("connections_create", {{"data", sqlite_form("C")}})["orderIndex"], 5100);
  EXPECT_EQ(*scalar("SELECT tags IS NULL FROM connections WHERE name = 'B'"), "1");
}

TEST_F(ConnectionsTest, CreateRefusals) {
  struct Case {
    Json form;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {pg_form("   "), "VALID_004", "Connection name cannot be empty"},
      {{{"name", "x"}, {"type", "postgresql"}, {"config", {{"type", "postgresql"}}}}, "VALID_006", "Host is required"},
      {{{"name", "x"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}}}}, "VALID_005", "File path is required for SQLite"},
      {{{"name", "x"},
        {"type", "postgresql"},
        {"config", {{"type", "postgresql"}, {"host", "h"}, {"connectionString", "postgresql://u:***@h/db"}}}},
       "VALID_007",
       "connection string is redacted; re-enter the password"},
      {pg_form("x", {{"groupId", ""}}), "SYS_004", "FOREIGN KEY constraint failed"},
      {{{"name", "x"},
        {"type", "mssql"},
        {"config",
         {{"type", "mssql"},
          {"ssl", {{"mode", "verify-ca"}}},
          {"sshTunnel", {{"enabled", true}, {"host", "b"}, {"port", 22}, {"username", "u"}, {"authMethod", "agent"}}}}}},
       "VALID_006",
       "Host is required"},
  };
  for (const auto& c : cases) {
    Json e = ipc.err("connections_create", {{"data", c.form}});
    EXPECT_EQ(e["code"], c.code) << c.form.dump();
    EXPECT_EQ(e["message"], c.message) << c.form.dump();
  }
  EXPECT_EQ(ipc.ok("connections_list"), Json::array());
  // The SSL mode is checked against an enabled tunnel; verify-ca stays allowed for PostgreSQL.
  Json tunnel = {{"enabled", true}, {"host", "b"}, {"port", 22}, {"username", "u"}, {"authMethod", "agent"}};
  Json full = pg_form("t", {});
  full["config"]["sshTunnel"] = tunnel;
  full["config"]["ssl"] = {{"mode", "verify-full"}};
  Json e = ipc.err("connections_create", {{"data", full}});
  EXPECT_EQ(e["code"], "VALID_007");
  EXPECT_EQ(e["message"].get<std::string>().rfind("Can't use SSL mode 'verify-full' with an SSH tunnel.", 0), 0u);
  EXPECT_NE(e["message"].get<std::string>().find("real host 'db.example.com'"), std::string::npos);
  full["config"]["ssl"] = {{"mode", "verify-ca"}};
  ipc.ok("connections_create", {{"data", full}});
  Json mssql = {{"name", "ms"}, {"type", "mssql"}, {"config", {{"type", "mssql"}, {"ssl", {{"mode", "verify-ca"}}}, {"sshTunnel", tunnel}}}};
  mssql["config"]["host"] = "sql";
  e = ipc.err("connections_create", {{"data", mssql}});
  EXPECT_EQ(e["message"].get<std::string>().rfind("Can't use SSL mode 'verify-ca' with an SSH tunnel on this engine.", 0), 0u);
  sql("DELETE FROM connections");
  // Decoding failures are the dispatcher's plain strings.
  Json missing = ipc.err("connections_create", {{"data", {{"name", "x"}, {"type", "postgresql"}}}});
  ASSERT_TRUE(missing.is_string());
  EXPECT_NE(missing.get<std::string>().find("missing field `config`"), std::string::npos);
  EXPECT_TRUE(ipc.err("connections_get", Json::object()).is_string());
}

// A NUL inside a name the connection opens with would cut the name there: refused everywhere.
TEST_F(ConnectionsTest, NamesWithNulAreRefused) {
  const std::string nul("qv\0x", 4);
  const std::string id = create(pg_form("kept"));
  struct Case {
    const char* what;
    Json form;
  };
  std::vector<Case> cases;
  cases.push_back({"name", pg_form(nul)});
  for (const char* key : {"host", "database"}) {
    Json f = pg_form("n");
    f["config"][key] = nul;
    cases.push_back({key, f});
  }
  Json user = pg_form("n");
  user["config"]["auth"]["username"] = nul;
  cases.push_back({"user", user});
  for (const auto& c : cases) {
    EXPECT_EQ(ipc.err("connections_create", {{"data", c.form}})["code"], "VALID_002") << c.what;
    EXPECT_EQ(ipc.err("connections_update", {{"id", id}, {"data", c.form}})["code"], "VALID_002") << c.what;
    if (std::string(c.what) != "name") {
      EXPECT_EQ(ipc.err("connections_test", {{"request", c.form}})["code"], "VALID_002") << c.what;
    }
  }
  EXPECT_EQ(ipc.err("connections_patch", {{"id", id}, {"data", {{"name", nul}}}})["code"], "VALID_002");
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["name"], "kept");
  EXPECT_EQ(ipc.ok("connections_list").size(), 1u);
}

TEST_F(ConnectionsTest, ReadsRedactSecretsAndMaskConnectionStrings) {
  Json form = {{"name", "cs"},
               {"type", "postgresql"},
               {"config",
                {{"type", "postgresql"},
                 {"host", "h"},
                 {"connectionString", "postgresql://bob:pw1@h:5432/db?password=pw2&sslmode=require"},
                 {"auth", {{"type", "password"}, {"password", ""}, {"apiKey", "k"}}},
                 {"sshTunnel",
                  {{"enabled", true},
                   {"host", "bastion"},
                   {"port", 22},
                   {"username", "u"},
                   {"authMethod", "privateKey"},
                   {"privateKeyPath", "/keys/id"},
                   {"passphrase", "pp"}}},
                 {"ssl", {{"mode", "require"}, {"caCert", "/ca.pem"}, {"clientKeyPassword", "kp"}}}}}};
  const std::string id = create(form);
  for (const Json& c : {ipc.ok("connections_get", {{"id", id}}), ipc.ok("connections_list")[0],
                        ipc.ok("connections_list_ungrouped")[0], ipc.ok("connections_get_tree")["ungroupedConnections"][0]}) {
    const Json& cfg = c["config"];
    EXPECT_EQ(cfg["connectionString"], "postgresql://bob:***@h:5432/db?password=***&sslmode=require");
    EXPECT_FALSE(cfg["auth"].contains("password"));
    EXPECT_FALSE(cfg["auth"].contains("hasPassword"));  // an empty secret leaves no flag
    EXPECT_EQ(cfg["auth"]["hasApiKey"], true);
    EXPECT_FALSE(cfg["sshTunnel"].contains("passphrase"));
    EXPECT_EQ(cfg["sshTunnel"]["hasPassphrase"], true);
    EXPECT_EQ(cfg["sshTunnel"]["privateKeyPath"], "/keys/id");
    EXPECT_FALSE(cfg["ssl"].contains("clientKeyPassword"));
    EXPECT_EQ(cfg["ssl"]["hasClientKeyPassword"], true);
    EXPECT_EQ(cfg["ssl"]["caCert"], "/ca.pem");
    EXPECT_FALSE(cfg.contains("credentialsNeedReentry"));
  }
  EXPECT_EQ(ipc.ok("connections_get", {{"id", "nope"}}), Json(nullptr));
  EXPECT_EQ(ipc.ok("connections_list_by_group", {{"groupId", "nope"}}), Json::array());
}

// A secret that cannot be opened (an older scheme, or one written under another key) never makes
// a read fail: the record is shown with that secret dropped and marked for re-entry.
TEST_F(ConnectionsTest, UnreadableSecretsMarkReentryInsteadOfFailingReads) {
  const std::string good = create(pg_form("good"));
  const std::string g = group("G");
  const std::string legacy = create(pg_form("legacy", {{"groupId", g}}));
  const std::string foreign = create(pg_form("foreign"));
  KeyBytes other{};
  other.fill(7);
  const std::string wrong_key = CredentialCipher(other).encrypt("pw");
  sql("UPDATE connections SET config = '{\"type\":\"postgresql\",\"host\":\"h\",\"auth\":{\"type\":\"password\","
      "\"password\":\"enc:oldscheme\"}}' WHERE id = '" + legacy + "'");
  sql("UPDATE connections SET config = '{\"type\":\"postgresql\",\"host\":\"h\",\"connectionString\":\"" + wrong_key +
      "\"}' WHERE id = '" + foreign + "'");

  Json list = ipc.ok("connections_list");
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, Json> by_id;
  for (const auto& c : list) by_id[c["id"]] = c;
  EXPECT_FALSE(by_id[good]["config"].contains("credentialsNeedReentry"));
  EXPECT_EQ(by_id[legacy]["config"]["credentialsNeedReentry"], true);
  EXPECT_FALSE(by_id[legacy]["config"]["auth"].contains("password"));
  EXPECT_EQ(by_id[foreign]["config"]["credentialsNeedReentry"], true);
  EXPECT_FALSE(by_id[foreign]["config"].contains("connectionString"));

  EXPECT_EQ(ipc.ok("connections_get_tree")["groups"][0]["connections"][0]["config"]["credentialsNeedReentry"], true);
  EXPECT_EQ(ipc.ok("connections_groups_get", {{"id", g}})["connections"][0]["config"]["credentialsNeedReentry"], true);
  EXPECT_EQ(ipc.ok("connections_get", {{"id", foreign}})["config"]["credentialsNeedReentry"], true);
  // Using the secret still fails, with the cipher's own error.
  EXPECT_TRUE(ipc.err("connections_url", {{"id", foreign}}).contains("code"));
  // A damaged row is left out of the lists rather than failing them.
  sql("INSERT INTO connections (id, name, database_type, config, order_index, created_at, updated_at) VALUES "
      "('bad', 'bad', 'nosuchdb', '{}', 0, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')");
  EXPECT_EQ(ipc.ok("connections_list").size(), 3u);
  EXPECT_EQ(ipc.err("connections_get", {{"id", "bad"}})["message"],
            "Conversion error from type Text at index: 0, Unknown database type: nosuchdb");
}

TEST_F(ConnectionsTest, RowReading) {
  const std::string id = create(sqlite_form("row"));
  struct Case {
    std::string status, tags;
    std::string want_status;
    Json want_tags;
  };
  const std::vector<Case> cases = {{"error", "[\"a\"]", "error", Json::array({"a"})},
                                   {"ERROR", "not json", "inactive", nullptr},
                                   {"", "[]", "inactive", Json::array()},
                                   {"active", "[1]", "active", nullptr}};
  for (const auto& c : cases) {
    services().db->with_connection([&](SqliteConnection& conn) {
      conn.prepare("UPDATE connections SET status = ?2, tags = ?3, created_at = '2025-01-02 03:04:05' WHERE id = ?1")
          .bind(1, id).bind(2, c.status).bind(3, c.tags).run();
    });
    Json got = ipc.ok("connections_get", {{"id", id}});
    EXPECT_EQ(got["status"], c.want_status) << c.status;
    EXPECT_EQ(got.contains("tags") ? got["tags"] : Json(nullptr), c.want_tags) << c.tags;
    EXPECT_EQ(got["createdAt"], "2025-01-02T03:04:05Z");
  }
}

TEST_F(ConnectionsTest, UpdateMergesSecretsAndKeepsPlace) {
  const std::string g = group("G");
  const std::string id = create(pg_form("A", {{"favorite", true}, {"tags", {"tag-local"}}}));
  Json before = ipc.ok("connections_get", {{"id", id}});
  const std::string before_cfg = *scalar("SELECT config FROM connections WHERE id = ?1", id);

  Json form = pg_form("A2", {{"groupId", g}, {"color", "#fff"}});
  form["config"]["auth"].erase("password");  // left out: the stored one stays
  Json updated = ipc.ok("connections_update", {{"id", id}, {"data", form}});
  EXPECT_EQ(updated["name"], "A2");
  EXPECT_EQ(updated["groupId"], g);
  EXPECT_EQ(updated["favorite"], false);  // absent means false
  EXPECT_FALSE(updated.contains("tags"));
  EXPECT_EQ(updated["orderIndex"], before["orderIndex"]);
  EXPECT_EQ(updated["createdAt"], before["createdAt"]);
  EXPECT_EQ(updated["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(*scalar("SELECT tags IS NULL FROM connections WHERE id = ?1", id), "1");
  const std::string after_cfg = *scalar("SELECT config FROM connections WHERE id = ?1", id);
  // The stored ciphertext is kept as it was.
  auto cipher_of = [](const std::string& s) { return s.substr(s.find("enc:v2:"), 40); };
  EXPECT_EQ(cipher_of(before_cfg), cipher_of(after_cfg));

  form["config"]["auth"]["password"] = "";
  EXPECT_FALSE(ipc.ok("connections_update", {{"id", id}, {"data", form}})["config"]["auth"].contains("hasPassword"));

  Json e = ipc.err("connections_update", {{"id", "missing"}, {"data", pg_form("x")}});
  EXPECT_EQ(e["code"], "CONN_002");
  EXPECT_EQ(e["message"], "Connection not found");
  EXPECT_EQ(ipc.err("connections_update", {{"id", id}, {"data", pg_form(" ")}})["code"], "VALID_004");
}

TEST_F(ConnectionsTest, UpdateRestoresMaskedConnectionString) {
  Json form = {{"name", "cs"},
               {"type", "postgresql"},
               {"config", {{"type", "postgresql"}, {"host", "h"}, {"database", "db"}, {"connectionString", "postgresql://bob:hunter2@h/db"}}}};
  const std::string id = create(form);
  Json shown = ipc.ok("connections_get", {{"id", id}});
  form["config"]["connectionString"] = shown["config"]["connectionString"];
  EXPECT_EQ(form["config"]["connectionString"], "postgresql://bob:***@h/db");
  form["name"] = "renamed";
  ipc.ok("connections_update", {{"id", id}, {"data", form}});
  // The masked answer of the URL command proves the stored password is not "***".
  auto c = services().connections->get_for_secret_use(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->config.connection_string, "postgresql://bob:hunter2@h/db");
}

TEST_F(ConnectionsTest, UpdateDisconnectsOnlyWhenTheTargetChanges) {
  auto runtime = std::make_shared<FakeRuntime>();
  services().connections->set_runtime_hooks(runtime);
  const std::string id = create(pg_form("live"));
  runtime->live.insert(id);

  // The form as the interface holds it: no password, a new colour.
  Json form = pg_form("live", {{"color", "red"}});
  form["config"]["auth"].erase("password");
  ipc.ok("connections_update", {{"id", id}, {"data", form}});
  ipc.ok("connections_toggle_favorite", {{"id", id}});
  EXPECT_TRUE(runtime->disconnected.empty());

  form["config"]["host"] = "other.example.com";
  ipc.ok("connections_update", {{"id", id}, {"data", form}});
  EXPECT_EQ(runtime->disconnected, std::vector<std::string>{id});

  // A failed disconnect leaves the row untouched.
  runtime->live.insert(id);
  runtime->fail_disconnect = true;
  form["config"]["host"] = "third.example.com";
  EXPECT_EQ(ipc.err("connections_update", {{"id", id}, {"data", form}})["code"], "TX_007");
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["config"]["host"], "other.example.com");
  // Not live: never disconnected.
  runtime->live.clear();
  runtime->fail_disconnect = false;
  ipc.ok("connections_update", {{"id", id}, {"data", form}});
  EXPECT_EQ(runtime->disconnected.size(), 1u);
  EXPECT_GE(services().connections->connection_change_count(id), 4u);
}

TEST_F(ConnectionsTest, PatchAndToggleFavorite) {
  const std::string id = create(pg_form("P", {{"readOnly", true}, {"notes", "n"}}));
  auto changes = services().connections->subscribe_changes();
  Json patched = ipc.ok("connections_patch", {{"id", id}, {"data", {{"color", ""}, {"tags", {"t1"}}, {"favorite", true}}}});
  EXPECT_EQ(patched["color"], "");
  EXPECT_EQ(patched["tags"], Json::array({"t1"}));
  EXPECT_EQ(patched["favorite"], true);
  EXPECT_EQ(patched["readOnly"], true);  // kept
  EXPECT_EQ(patched["notes"], "n");
  EXPECT_EQ(patched["config"]["auth"]["hasPassword"], true);
  EXPECT_EQ(changes->try_receive(), id);

  EXPECT_EQ(ipc.err("connections_patch", {{"id", id}, {"data", {{"name", ""}}}})["code"], "VALID_004");
  Json missing = ipc.err("connections_patch", {{"id", "nope"}, {"data", Json::object()}});
  EXPECT_EQ(missing["code"], "RES_001");
  EXPECT_EQ(missing["message"], "Resource not found");

  EXPECT_EQ(ipc.ok("connections_list_favorites").size(), 1u);
  EXPECT_EQ(ipc.ok("connections_toggle_favorite", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(ipc.ok("connections_list_favorites"), Json::array());
  ipc.ok("connections_toggle_favorite", {{"id", id}});
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["favorite"], true);
  EXPECT_EQ(ipc.err("connections_toggle_favorite", {{"id", "nope"}})["code"], "RES_001");
}

TEST_F(ConnectionsTest, ConcurrentPatchesOfDifferentFieldsAreAllKept) {
  const std::string id = create(pg_form("P"));
  expect_concurrent_field_edits_kept(
      ipc, "connections_patch", id, {"name", "color", "icon", "notes", "tags", "favorite"},
      [](const std::string& field, int round) -> Json {
        if (field == "tags") return Json::array({"t" + std::to_string(round)});
        if (field == "favorite") return round % 2 == 0;
        return field + "-" + std::to_string(round);
      },
      [&] { return ipc.ok("connections_get", {{"id", id}}); });
  // The favourite toggle reads and writes in one step too: two at once bring the flag back.
  const bool before = ipc.ok("connections_get", {{"id", id}})["favorite"];
  auto first = std::async(std::launch::async, [&] { return ipc.call("connections_toggle_favorite", {{"id", id}}); });
  auto second = std::async(std::launch::async, [&] { return ipc.call("connections_toggle_favorite", {{"id", id}}); });
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}})["favorite"], before);
}

TEST_F(ConnectionsTest, DuplicateCopiesSettingsAndSecrets) {
  const std::string g = group("G");
  const std::string g2 = group("G2");
  const std::string id = create(pg_form("Prod", {{"favorite", true}, {"readOnly", true}, {"groupId", g}, {"icon", "db"}}));
  Json copy = ipc.ok("connections_duplicate", {{"id", id}});
  EXPECT_EQ(copy["name"], "Prod (Copy)");
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(copy["favorite"], false);
  EXPECT_EQ(copy["readOnly"], true);
  EXPECT_EQ(copy["groupId"], g);
  EXPECT_EQ(copy["icon"], "db");
  EXPECT_EQ(copy["orderIndex"], 100);
  EXPECT_EQ(copy["config"]["auth"]["hasPassword"], true);
  auto opened = services().connections->get_for_secret_use(copy["id"]);
  EXPECT_EQ(opened->config.auth->password, "s3cret");

  EXPECT_EQ(ipc.ok("connections_duplicate", {{"id", id}, {"newName", "Other"}, {"targetGroupId", g2}})["groupId"], g2);
  EXPECT_EQ(ipc.err("connections_duplicate", {{"id", id}, {"newName", ""}})["code"], "VALID_004");
  EXPECT_EQ(ipc.err("connections_duplicate", {{"id", id}, {"newName", "E"}, {"targetGroupId", ""}})["code"], "SYS_004");
  EXPECT_EQ(ipc.err("connections_duplicate", {{"id", "nope"}})["code"], "RES_001");
  EXPECT_EQ(ipc.ok("connections_list").size(), 3u);
}

// The store keeps connection names unique: a second connection of a taken name, by create,
// duplicate, update or patch, is refused by the store and leaves the catalogue as it was.
TEST_F(ConnectionsTest, TheStoreKeepsNamesUnique) {
  const std::string id = create(sqlite_form("Prod"));
  const std::string other = create(sqlite_form("Other"));
  ipc.ok("connections_duplicate", {{"id", id}});
  const std::vector<std::pair<std::string, Json>> refused = {
      {"connections_create", {{"data", sqlite_form("Prod")}}},
      {"connections_duplicate", {{"id", id}}},
      {"connections_duplicate", {{"id", other}, {"newName", "Prod"}}},
      {"connections_update", {{"id", other}, {"data", sqlite_form("Prod")}}},
      {"connections_patch", {{"id", other}, {"data", {{"name", "Prod (Copy)"}}}}},
  };
  for (const auto& [command, args] : refused) {
    Json e = ipc.err(command, args);
    EXPECT_EQ(e["code"], "SYS_004") << command << " " << args.dump();
    EXPECT_NE(e["message"].get<std::string>().find("UNIQUE constraint failed: connections.name"), std::string::npos)
        << e.dump();
  }
  std::vector<std::string> names;
  for (const auto& c : ipc.ok("connections_list")) names.push_back(c["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "Prod", "Prod (Copy)"}));
}

TEST_F(ConnectionsTest, DeleteClosesFirstAndRemovesHistoryTogether) {
  auto runtime = std::make_shared<FakeRuntime>();
  services().connections->set_runtime_hooks(runtime);
  const std::string id = create(pg_form("D"));
  sql("INSERT INTO backup_history (id, connection_id, connection_name, database_type, operation, file_path, status) "
      "VALUES ('b1', '" + id + "', 'D', 'postgresql', 'backup', '/tmp/b', 'success')");
  services().connections->runtime_passwords().set(id, "typed");
  runtime->live.insert(id);
  runtime->fail_disconnect = true;
  EXPECT_EQ(ipc.err("connections_delete", {{"id", id}})["code"], "TX_007");
  EXPECT_EQ(*scalar("SELECT COUNT(*) FROM backup_history"), "1");
  EXPECT_TRUE(services().connections->runtime_passwords().get(id));
  EXPECT_FALSE(ipc.ok("connections_get", {{"id", id}}).is_null());

  runtime->fail_disconnect = false;
  auto changes = services().connections->subscribe_changes();
  EXPECT_EQ(ipc.ok("connections_delete", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(runtime->disconnected, std::vector<std::string>{id});
  EXPECT_EQ(*scalar("SELECT COUNT(*) FROM backup_history"), "0");
  EXPECT_FALSE(services().connections->runtime_passwords().get(id));
  EXPECT_EQ(ipc.ok("connections_get", {{"id", id}}), Json(nullptr));
  EXPECT_EQ(changes->try_receive(), id);
  EXPECT_EQ(ipc.ok("connections_delete", {{"id", "never-there"}}), Json(nullptr));
}

TEST_F(ConnectionsTest, UrlMasksThePassword) {
  struct Case {
    Json form;
    std::string want;
  };
  const std::vector<Case> cases = {
      {pg_form("pg"), "postgresql://alice:***@db.example.com:5432/app?sslmode=prefer"},
      {{{"name", "cs"},
        {"type", "postgresql"},
        {"config", {{"type", "postgresql"}, {"host", "h"}, {"connectionString", "postgres://u:p%40ss@h/db?password=x"}}}},
       "postgres://u:***@h/db?password=***"},
      {{{"name", "my"},
        {"type", "mysql"},
        {"config",
         {{"type", "mysql"}, {"host", "m"}, {"database", "shop"}, {"ssl", {{"mode", "verify-ca"}, {"caCert", "/c a.pem"}}},
          {"auth", {{"type", "password"}, {"username", "root"}, {"password", "p w"}}}}}},
       "mysql://root:***@m:3306/shop?ssl-mode=VERIFY_CA&ssl-ca=%2Fc%20a.pem"},
      {{{"name", "rd"},
        {"type", "redis"},
        {"config", {{"type", "redis"}, {"host", "r"}, {"options", {{"db", 3}}}, {"auth", {{"type", "password"}, {"password", "pw"}}}}}},
       "redis://:***@r:6379/3"},
      {sqlite_form("lite", "/data/app.db"), "sqlite:///data/app.db"},
  };
  for (const auto& c : cases) {
    const std::string id = create(c.form);
    EXPECT_EQ(ipc.ok("connections_url", {{"id", id}}), c.want) << c.form.dump();
  }
  Json missing = ipc.err("connections_url", {{"id", "nope"}});
  EXPECT_EQ(missing["code"], "RES_001");
  EXPECT_EQ(missing["message"], "Resource not found");
  const std::string es = create({{"name", "es"}, {"type", "elasticsearch"}, {"config", {{"type", "elasticsearch"}}}});
  Json unsupported = ipc.err("connections_url", {{"id", es}});
  EXPECT_EQ(unsupported["code"], "RES_003");
  EXPECT_NE(unsupported["message"].get<std::string>().find("Connection string not implemented for"), std::string::npos);
}

TEST_F(ConnectionsTest, MoveToGroupPlacesAndRenumbers) {
  const std::string g = group("G");
  const std::string other = group("Other");
  const std::string a = create(sqlite_form("a"));
  // Into an empty group without a position.
  ipc.ok("connections_move_to_group", {{"connectionId", a}, {"targetGroupId", g}});
  EXPECT_EQ(order_of("connections", a), 100);
  EXPECT_EQ(ipc.ok("connections_list_by_group", {{"groupId", g}})[0]["id"], a);

  // Siblings 100, 200, 300 in the target group; the moved connection comes from elsewhere.
  std::vector<std::string> sib;
  for (int i = 1; i <= 3; ++i) {
    sib.push_back(create(sqlite_form("s" + std::to_string(i))));
    sql("UPDATE connections SET group_id = '" + g + "', order_index = " + std::to_string(i * 100) + " WHERE id = '" + sib.back() + "'");
  }
  sql("UPDATE connections SET group_id = '" + other + "' WHERE id = '" + a + "'");
  struct Case {
    std::int32_t from_order;
    Json position;
    std::int64_t want;
  };
  for (const Case& c : std::vector<Case>{{500, 1, 150}, {150, 2, 150}, {500, -1, 400}, {500, 99, 400}, {500, nullptr, 400}}) {
    sql("UPDATE connections SET group_id = '" + other + "', order_index = " + std::to_string(c.from_order) + " WHERE id = '" + a + "'");
    ipc.ok("connections_move_to_group", {{"connectionId", a}, {"targetGroupId", g}, {"position", c.position}});
    EXPECT_EQ(order_of("connections", a), c.want) << c.position.dump();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(order_of("connections", sib[i]), (i + 1) * 100);
  }
  // Reordering inside the group to the front: 0 is below 10, so the list is renumbered.
  sql("UPDATE connections SET order_index = 400 WHERE id = '" + a + "'");
  ipc.ok("connections_move_to_group", {{"connectionId", a}, {"targetGroupId", g}, {"position", 0}});
  EXPECT_EQ(order_of("connections", a), 100);
  EXPECT_EQ(order_of("connections", sib[0]), 200);
  EXPECT_EQ(order_of("connections", sib[2]), 400);

  // At the top level, groups and ungrouped connections share one list and are renumbered together.
  sql("UPDATE connection_groups SET order_index = 100 WHERE id = '" + g + "'");
  sql("UPDATE connection_groups SET order_index = 105 WHERE id = '" + other + "'");
  ipc.ok("connections_move_to_group", {{"connectionId", a}, {"targetGroupId", ""}});
  EXPECT_EQ(scalar("SELECT group_id FROM connections WHERE id = ?1", a), std::nullopt);
  EXPECT_EQ(order_of("connection_groups", g), 100);
  EXPECT_EQ(order_of("connection_groups", other), 200);
  EXPECT_EQ(order_of("connections", a), 300);

  Json no_group = ipc.err("connections_move_to_group", {{"connectionId", a}, {"targetGroupId", "zz"}});
  EXPECT_EQ(no_group["code"], "RES_005");
  EXPECT_EQ(no_group["message"], "Target group with id 'zz' does not exist");
  Json no_conn = ipc.err("connections_move_to_group", {{"connectionId", "zz"}});
  EXPECT_EQ(no_conn["code"], "CONN_002");
  EXPECT_EQ(no_conn["message"], "Connection with id 'zz' does not exist");
}

// Without a credential cipher nothing secret is stored, and stored ciphertext still lists.
TEST_F(ConnectionsTest, WithoutCipherSecretsAreRefusedAndReadsStayLenient) {
  const std::string id = create(pg_form("stored"));
  ConnectionService no_cipher(std::make_shared<ConnectionsRepository>(services().db, nullptr),
                              std::make_shared<GroupRepository>(services().db));
  ConnectionFormData form = JsonReader<ConnectionFormData>::read(pg_form("new"));
  try {
    no_cipher.create_connection(form);
    FAIL() << "a secret was stored without a cipher";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "ENC_003");
    EXPECT_EQ(e.message(), "credential encryption unavailable; refusing to persist secrets in plaintext");
  }
  form.config.auth->password.reset();
  EXPECT_FALSE(no_cipher.create_connection(form).config.auth->password);
  auto list = no_cipher.list_redacted();
  ASSERT_EQ(list.size(), 2u);
  const auto& shown = list[0].id == id ? list[0] : list[1];
  EXPECT_TRUE(shown.config.credentials_need_reentry);
  EXPECT_THROW(no_cipher.get_for_secret_use(id), AppError);
  // Updating the stored connection would keep its ciphertext: refused as well.
  ConnectionFormData edit = JsonReader<ConnectionFormData>::read(pg_form("stored"));
  edit.config.auth->password.reset();
  try {
    no_cipher.update_connection(id, edit);
    FAIL() << "an update kept a secret without a cipher";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "ENC_003");
  }
}

}  // namespace
}  // namespace qv::test
