// The database kind, the connection record and the request records of the interface.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/connections/connection.hpp"

namespace qv {
namespace {

// Checks how database kinds, stored connection rows and interface requests are read and written
// back, down to the exact JSON text and error wording. Kinds go through a lenient parser for free
// text and a strict reader for JSON. Row tests start from base_row, change some columns and pass
// the row through connection_from_row and, where the output matters, serialize_connection. Failure
// tests wrap the call in error_of, which turns a thrown std::exception into its message so that it
// can be compared like an ordinary value.
template <typename F>
std::string error_of(F&& f) {
  // An object thrown that does not derive from std::exception passes this handler and fails the
  // test by itself.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Reached when nothing was thrown. The marker equals no expected message, so a missing failure
  // shows up as a plain mismatch.
  return "<no error>";
}

// Letter case is ignored but spaces are not trimmed or skipped: "PG" parses, while " postgres" and
// "sql server" give nullopt.
TEST(DatabaseType, LenientParse) {
  struct Case {
    const char* text;
    std::optional<DatabaseType> expected;
  };
  const Case cases[] = {
      {"PostgreSQL", DatabaseType::Postgresql}, {"postgres", DatabaseType::Postgresql},
      {"PG", DatabaseType::Postgresql},         {" postgres", std::nullopt},
      {"postgres ", std::nullopt},              {"", std::nullopt},
      {"SQL_SERVER", DatabaseType::Mssql},      {"SqlServer", DatabaseType::Mssql},
      {"sql server", std::nullopt},             {"redshift", DatabaseType::Redshift},
      {"sqlite3", DatabaseType::Sqlite},        {"MONGO", DatabaseType::Mongodb},
      {"crdb", DatabaseType::Cockroachdb},      {"Cockroach", DatabaseType::Cockroachdb},
      {"es", DatabaseType::Elasticsearch},      {"elastic", DatabaseType::Elasticsearch},
      {"CH", DatabaseType::Clickhouse},         {"dynamo", DatabaseType::Dynamodb},
      {"Influx", DatabaseType::Influxdb},       {"Neo4J", DatabaseType::Neo4j},
      {"MARİADB", std::nullopt},  // dotted capital I lower-cases to "i" plus a combining dot
  };
  for (const auto& c : cases) EXPECT_EQ(parse_database_type(c.text), c.expected) << c.text;
}

// The strict reader refuses the aliases that the lenient parser takes. Case counts too, so
// "PostgreSQL" fails here although parse_database_type accepts it.
TEST(DatabaseType, StrictReadingAcceptsOnlyCanonicalNames) {
  EXPECT_EQ(database_type_from_json(R"("redshift")"), DatabaseType::Redshift);
  // A kind may also arrive as an object whose key is the name and whose value is null.
  EXPECT_EQ(database_type_from_value(Json::parse(R"({"mysql":null})")), DatabaseType::Mysql);
  for (const char* alias : {"sqlite3", "mongo", "crdb", "es", "PostgreSQL"}) {
    EXPECT_EQ(error_of([&] { database_type_from_value(Json(alias)); }),
              std::string("unknown variant `") + alias +
                  "`, expected one of `postgresql`, `cockroachdb`, `redshift`, `mysql`, `mariadb`, `sqlite`, "
                  "`mssql`, `oracle`, `redis`, `mongodb`, `cassandra`, `elasticsearch`, `clickhouse`, "
                  "`neo4j`, `dynamodb`, `influxdb`");
  }
  // The object stays open because the writer appends a member to unfinished text. With true it
  // puts a comma before the member, so the result still lacks its closing brace.
  std::string out = "{\"id\":1";
  write_database_type_field(out, true, DatabaseType::Clickhouse);
  EXPECT_EQ(out, R"({"id":1,"type":"clickhouse")");
}

// Columns not set here keep the defaults of ConnectionRow. The minimal-row test depends on that:
// an optional column filled in here would appear in its expected text.
ConnectionRow base_row() {
  ConnectionRow row;
  row.id = "c1";
  row.name = "Local";
  row.database_type = "sqlite";
  row.config = parse_config_column(R"({"type":"sqlite","filePath":"/tmp/a.db","mcpExposed":false})");
  row.status = "inactive";
  row.created_at = UtcTime(std::chrono::seconds(1735787045));  // 2025-01-02T03:04:05Z
  row.updated_at = row.created_at;
  return row;
}

// An unset optional column leaves no member at all rather than a null, while favorite, readOnly
// and orderIndex are written even at false and 0. Times on a whole second carry no fraction.
TEST(ConnectionRecord, MinimalRowIsWrittenWithTheRequiredMembersOnly) {
  Connection c = connection_from_row(base_row());
  EXPECT_EQ(serialize_connection(c),
            R"({"id":"c1","name":"Local","type":"sqlite","config":{"type":"sqlite","filePath":"/tmp/a.db","mcpExposed":false},)"
            R"("favorite":false,"readOnly":false,"status":"inactive","orderIndex":0,)"
            R"("createdAt":"2025-01-02T03:04:05Z","updatedAt":"2025-01-02T03:04:05Z"})");
}

TEST(ConnectionRecord, FullRowKeepsMemberOrder) {
  ConnectionRow row = base_row();
  // The stored kind is read leniently and written back in its canonical spelling, "postgresql".
  row.database_type = "PostgreSQL";
  // The text has no mcpExposed, yet the expected output has it as false, so reading the config
  // fills in the default.
  row.config = parse_config_column(R"({"type":"postgresql","host":"db"})");
  row.group_id = "g";
  row.color = "#fff";
  row.icon = "i";
  row.favorite = true;
  row.read_only = true;
  row.notes = "n";
  // The tags column holds JSON text, which must come out as a real array and not as a quoted
  // string.
  row.tags = R"(["t1","t2"])";
  row.status = "active";
  row.order_index = -3;
  // Fractions are written in groups of three digits, as many as the value needs: 120 ms gives
  // .120, 5 µs gives .000005, and 120 ms plus 7 ns gives .120000007.
  row.created_at += std::chrono::milliseconds(120);
  row.updated_at += std::chrono::microseconds(5);
  row.last_connected = row.created_at + std::chrono::nanoseconds(7);
  Connection c = connection_from_row(row);
  EXPECT_EQ(c.type, DatabaseType::Postgresql);
  EXPECT_EQ(serialize_connection(c),
            R"({"id":"c1","name":"Local","type":"postgresql","config":{"type":"postgresql","host":"db","mcpExposed":false},)"
            R"("groupId":"g","color":"#fff","icon":"i","favorite":true,"readOnly":true,)"
            R"("lastConnected":"2025-01-02T03:04:05.120000007Z","notes":"n","tags":["t1","t2"],"status":"active",)"
            R"("orderIndex":-3,"createdAt":"2025-01-02T03:04:05.120Z","updatedAt":"2025-01-02T03:04:05.000005Z"})");
}

TEST(ConnectionRecord, RowColumnsThatDegradeQuietly) {
  struct Case {
    const char* status;
    std::optional<std::string> tags;
    ConnectionStatus expected_status;
    std::optional<std::vector<std::string>> expected_tags;
  };
  // Status is matched with case, and an unknown one becomes Inactive. Tags that are not a JSON
  // list of strings are dropped as a whole, so ["a",null] does not keep "a". An empty list stays
  // an empty list, distinct from no tags.
  const Case cases[] = {
      {"Active", std::nullopt, ConnectionStatus::Inactive, std::nullopt},
      {"active", R"([1,2])", ConnectionStatus::Active, std::nullopt},
      {"error", "not json", ConnectionStatus::Error, std::nullopt},
      {"whatever", "[]", ConnectionStatus::Inactive, std::vector<std::string>{}},
      {"inactive", R"(["a",null])", ConnectionStatus::Inactive, std::nullopt},
  };
  for (const auto& c : cases) {
    ConnectionRow row = base_row();
    row.status = c.status;
    row.tags = c.tags;
    Connection conn = connection_from_row(row);
    EXPECT_EQ(conn.status, c.expected_status) << c.status;
    EXPECT_EQ(conn.tags, c.expected_tags) << c.status;
  }
}

// Unlike a bad status or bad tags, a bad kind or config makes the row unreadable. The kind is
// quoted as stored, so the first message ends in the trailing space.
TEST(ConnectionRecord, RowFailures) {
  struct Case {
    const char* database_type;
    const char* config_text;
    const char* message;
  };
  const Case cases[] = {
      {"postgresql ", R"({"type":"postgresql"})", "Unknown database type: postgresql "},
      {"sqlite", "", "Failed to parse connection config: invalid type: null, expected struct ConnectionConfig"},
      {"sqlite", "{", "Failed to parse connection config: invalid type: null, expected struct ConnectionConfig"},
      {"sqlite", "{}", "Failed to parse connection config: missing field `type`"},
      {"sqlite", R"({"type":"sqlite","port":"1"})",
       "Failed to parse connection config: invalid type: string \"1\", expected u16"},
  };
  for (const auto& c : cases) {
    ConnectionRow row = base_row();
    row.database_type = c.database_type;
    // Called outside error_of, so it must not throw. Empty or broken text becomes a null config,
    // and the complaint comes later from connection_from_row, which is why both cases say "invalid
    // type: null".
    row.config = parse_config_column(c.config_text);
    EXPECT_EQ(error_of([&] { connection_from_row(row); }), c.message);
  }
}

// ---- request records ----

TEST(ConnectionFormData, Reading) {
  auto form = JsonReader<ConnectionFormData>::read(
      Json::parse(R"({"name":"n","type":"postgresql","config":{"type":"postgresql"},"readonly":true})"));
  EXPECT_EQ(form.name, "n");
  EXPECT_FALSE(form.read_only);  // `readonly` is not the record's key
  // The strings and the tag list convert to bool by presence, so an empty but present value would
  // fail here too.
  EXPECT_FALSE(form.group_id || form.color || form.icon || form.favorite || form.notes || form.tags);

  // A record may also be an array, read by position in the order name, type, config, group, color,
  // icon, favorite, read-only, notes, tags. The null in fifth place leaves color unset.
  auto full = JsonReader<ConnectionFormData>::read(Json::parse(
      R"(["n","mysql",{"type":"mysql"},"g",null,"i",true,false,"notes",["t"]])"));
  EXPECT_EQ(full.type, DatabaseType::Mysql);
  EXPECT_EQ(full.group_id, "g");
  EXPECT_FALSE(full.color);
  EXPECT_EQ(full.favorite, true);
  EXPECT_EQ(full.read_only, false);
  EXPECT_EQ(full.tags, std::vector<std::string>{"t"});

  // The two kinds are read independently.
  auto test = JsonReader<TestConnectionRequest>::read(
      Json::parse(R"({"name":"","type":"postgresql","config":{"type":"mysql"}})"));
  // Reading does not compare the outer kind with the kind inside the config, so a mismatch passes
  // this stage.
  EXPECT_EQ(test.type, DatabaseType::Postgresql);
  EXPECT_EQ(test.config.type, DatabaseType::Mysql);

  // An explicit null reads the same as a missing key, so a patch in this form cannot ask for a
  // color to be cleared.
  auto patch = JsonReader<ConnectionPatchData>::read(Json::parse(R"({"color":null})"));
  EXPECT_FALSE(patch.name || patch.color || patch.icon || patch.favorite || patch.read_only || patch.notes ||
               patch.tags);
  // The positions are name, color, icon, favorite, read-only, notes, tags. The empty list in last
  // place counts as present, unlike a null.
  auto patch2 = JsonReader<ConnectionPatchData>::read(Json::parse(R"([null,"red",null,null,true,null,[]])"));
  EXPECT_EQ(patch2.color, "red");
  EXPECT_EQ(patch2.read_only, true);
  EXPECT_EQ(patch2.tags, std::vector<std::string>{});
}

TEST(ConnectionFormData, ReadingErrors) {
  struct Case {
    const char* record;
    const char* document;
    const char* message;
  };
  // An empty config reports a missing `type` in the same words as a form without its own type,
  // since the message does not say which level failed. An array that is too short names the record
  // and its size, while one that is too long gets a general text.
  const Case cases[] = {
      {"form", R"({"type":"sqlite","config":{"type":"sqlite"}})", "missing field `name`"},
      {"form", R"({"name":"n","type":"sqlite"})", "missing field `config`"},
      {"form", R"({"name":"n","config":{"type":"sqlite"}})", "missing field `type`"},
      {"form", R"({"name":"n","type":"sqlite","config":{}})", "missing field `type`"},
      {"form", R"({"name":"n","type":"sqlite","config":{"type":"sqlite"},"favorite":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"form", R"({"name":"n","type":"sqlite","config":{"type":"sqlite"},"tags":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"form", R"({"name":"n","type":"sqlite","config":{"type":"sqlite"},"tags":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {"form", R"(["n","sqlite",{"type":"sqlite"},null,null,null,null,null,null])",
       "invalid length 9, expected struct ConnectionFormData with 10 elements"},
      {"form", R"("x")", "invalid type: string \"x\", expected struct ConnectionFormData"},
      {"form", R"({"name":null,"type":"sqlite","config":{"type":"sqlite"}})",
       "invalid type: null, expected a string"},
      {"patch", R"([null,null,null,null,null,null])",
       "invalid length 6, expected struct ConnectionPatchData with 7 elements"},
      {"patch", R"(5)", "invalid type: integer `5`, expected struct ConnectionPatchData"},
      {"patch", R"({"favorite":1})", "invalid type: integer `1`, expected a boolean"},
      {"test", R"({"name":null,"type":"sqlite","config":{"type":"sqlite"}})",
       "invalid type: null, expected a string"},
      {"test", R"(["n","sqlite"])", "invalid length 2, expected struct TestConnectionRequest with 3 elements"},
      {"test", R"(["n","sqlite",{"type":"sqlite"},1])", "invalid length 4, expected fewer elements in array"},
      {"test", R"({"name":"n","type":"sqlite","config":null})", "invalid type: null, expected struct ConnectionConfig"},
  };
  for (const auto& c : cases) {
    // Parsed outside error_of, so a broken document in the table fails the test instead of passing
    // for a reader's message.
    Json v = Json::parse(c.document);
    std::string record = c.record;
    // The record name picks one reader. A misspelled name would run none and give "<no error>",
    // which then fails the comparison.
    std::string message = error_of([&] {
      if (record == "form") JsonReader<ConnectionFormData>::read(v);
      if (record == "patch") JsonReader<ConnectionPatchData>::read(v);
      if (record == "test") JsonReader<TestConnectionRequest>::read(v);
    });
    EXPECT_EQ(message, c.message) << c.document;
  }
}

}  // namespace
}  // namespace qv
