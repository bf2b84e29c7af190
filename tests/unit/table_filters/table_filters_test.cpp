// Saved table filters: the filter records' strict reading and compact writing, and the four
// table_filters_ commands through the dispatcher on the application store.
#include <array>
#include <barrier>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/table_filters/table_filter.hpp"
#include "repositories/table_filters/table_filter_repository.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Records

TEST(FilterConfigTest, EveryOperatorTextReadsAndWritesBack) {
  const std::array<std::string, 10> ops{"=", "!=", ">", "<", ">=", "<=", "LIKE", "IN", "IS NULL", "IS NOT NULL"};
  for (const auto& op : ops) {
    for (const char* logic : {"AND", "OR"}) {
      // The text already has the writer's key order and no blanks, so what is written can be
      // compared with the input byte for byte.
      const std::string text = R"({"filters":[{"id":"f1","column":"c","operator":")" + op +
                               R"(","value":"v","enabled":true,"logicOperator":")" + logic + R"("}]})";
      FilterConfig config = parse_filter_config(text);
      ASSERT_EQ(config.filters.size(), 1u);
      EXPECT_EQ(write_filter_config(config), text) << op;
    }
  }
}

// One text to read and the exact text that writing the result must give; name only labels a
// failure.
struct NormaliseCase {
  const char* name;
  const char* input;
  const char* written;
};

TEST(FilterConfigTest, ReadingNormalisesTheText) {
  const NormaliseCase cases[] = {
      {"empty list", R"({"filters":[]})", R"({"filters":[]})"},
      {"keys in any order and blanks",
       R"( { "filters" : [ {"enabled":false,"value":"1","operator":"IN","column":"a","id":"x"} ] } )",
       R"({"filters":[{"id":"x","column":"a","operator":"IN","value":"1","enabled":false,"logicOperator":null}]})"},
      {"unknown keys dropped at both levels",
       R"({"extra":{"deep":[1,2]},"filters":[{"id":"x","column":"a","operator":"=","value":"v","enabled":true,)"
       R"("colour":"red","logicOperator":"OR"}]})",
       R"({"filters":[{"id":"x","column":"a","operator":"=","value":"v","enabled":true,"logicOperator":"OR"}]})"},
      {"explicit null logic operator",
       R"({"filters":[{"id":"x","column":"a","operator":"IS NULL","value":"","enabled":true,"logicOperator":null}]})",
       R"({"filters":[{"id":"x","column":"a","operator":"IS NULL","value":"","enabled":true,"logicOperator":null}]})"},
      {"text escapes kept",
       R"({"filters":[{"id":"x","column":"na\"me","operator":"LIKE","value":"%\u00e9\n%","enabled":true}]})",
       "{\"filters\":[{\"id\":\"x\",\"column\":\"na\\\"me\",\"operator\":\"LIKE\",\"value\":\"%\xc3\xa9\\n%\","
       "\"enabled\":true,\"logicOperator\":null}]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_filter_config(parse_filter_config(c.input)), c.written) << c.name;
  }
}

// Texts the reader refuses, with a piece of the message each must carry.
struct BadConfigCase {
  const char* name;
  const char* input;
  const char* message;
};

// Two tests walk this table: one calls the reader directly, the other sends each text through
// table_filters_save. A message piece must therefore appear both in the reader's exception and in
// the command's error.
const BadConfigCase kBadConfigs[] = {
    {"missing filters key", R"({"list":[]})", "missing field `filters`"},
    {"lower-case operator", R"({"filters":[{"id":"x","column":"a","operator":"like","value":"v","enabled":true}]})",
     "unknown variant `like`"},
    {"number as value", R"({"filters":[{"id":"x","column":"a","operator":"=","value":5,"enabled":true}]})",
     "invalid type: integer `5`, expected a string"},
    {"repeated key in a filter",
     R"({"filters":[{"id":"x","id":"y","column":"a","operator":"=","value":"v","enabled":true}]})",
     "duplicate field `id`"},
    {"repeated top-level key", R"({"filters":[],"filters":[]})", "duplicate field `filters`"},
    {"missing enabled", R"({"filters":[{"id":"x","column":"a","operator":"=","value":"v"}]})",
     "missing field `enabled`"},
    {"text as enabled", R"({"filters":[{"id":"x","column":"a","operator":"=","value":"v","enabled":"true"}]})",
     "expected a boolean"},
    {"null value", R"({"filters":[{"id":"x","column":"a","operator":"=","value":null,"enabled":true}]})",
     "invalid type: null, expected a string"},
    {"lower-case logic operator",
     R"({"filters":[{"id":"x","column":"a","operator":"=","value":"v","enabled":true,"logicOperator":"and"}]})",
     "unknown variant `and`"},
    {"filters not a list", R"({"filters":{}})", "expected a sequence"},
    {"not an object", R"("filters")", "invalid type: string \"filters\", expected struct FilterConfig"},
    {"not JSON", "{filters:[]}", "key must be a string"},
    {"trailing characters", R"({"filters":[]} x)", "trailing characters"},
    {"truncated", R"({"filters":[{"id":"x")", "EOF while parsing"},
};

TEST(FilterConfigTest, RefusesMalformedTexts) {
  for (const auto& c : kBadConfigs) {
    try {
      parse_filter_config(c.input);
      // Reached when the reader did not throw. The failure is recorded without leaving the test,
      // so the remaining texts are still tried; an exception of another type is not caught here
      // and fails the test.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const JsonReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// The filters member is left at its default, which must be written as an empty list. Comparing the
// dumped text rather than parsed values also pins the order of the keys.
TEST(FilterConfigTest, StateRecordUsesSnakeCaseAndZuluTimes) {
  TableFilterState s;
  s.id = "i";
  s.connection_id = "c";
  s.database_name = "";
  s.table_name = "t";
  s.show_filters = true;
  s.created_at = *parse_time_text("2025-01-02T03:04:05Z");
  s.updated_at = *parse_time_text("2025-01-02T03:04:05.120+00:00");
  EXPECT_EQ(table_filter_state_to_json(s).dump(),
            R"({"id":"i","connection_id":"c","database_name":"","table_name":"t","filters":{"filters":[]},)"
            R"("show_filters":true,"created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:05.120Z"})");
}

// The store form ends in +00:00 where the answers use Z. The strict reader wants a full offset
// with a colon and a T between date and time, in either letter case, so it refuses "+0000" and the
// blank-separated form that parse_time_text accepts.
TEST(FilterStoreTimeTest, WritesOffsetFormAndReadsOnlyFullRfc3339) {
  EXPECT_EQ(format_filter_store_time(*parse_time_text("2025-01-02T03:04:05Z")), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(format_filter_store_time(*parse_time_text("2025-01-02T03:04:05.000123Z")),
            "2025-01-02T03:04:05.000123+00:00");
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"2025-01-02T03:04:05+00:00", true},   {"2025-01-02T03:04:05.5Z", true},
      {"2025-01-02t03:04:05z", true},        {"2025-01-02T05:04:05+02:00", true},
      {"2025-01-02 03:04:05", false},        {"2025-01-02T03:04:05", false},
      {"2025-01-02T03:04:05+0000", false},   {"", false},
      {"garbage", false},                    {"2025-13-02T03:04:05Z", false},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339_strict(c.text);
    EXPECT_EQ(t.has_value(), c.parses) << c.text;
    if (t) {
      // The first 19 characters run from the year to the seconds. That leaves out the .5 fraction
      // of one row and still shows that 05:04:05+02:00 was moved to 03:04:05 UTC.
      EXPECT_EQ(format_rfc3339(*t).substr(0, 19), "2025-01-02T03:04:05") << c.text;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

const char* const kOneFilter =
    R"({"filters":[{"id":"f1","column":"title","operator":"LIKE","value":"%war%","enabled":true}]})";

// Gives each test its own harness with one SQLite connection on the sample database. The helpers
// reach the records by two roads: save and get go through the commands, while stored_rows and
// insert_raw use SQL on the application store, so a test can compare an answer with the row behind
// it or plant a row that the commands would refuse.
class TableFiltersTest : public ::testing::Test {
 protected:
  // The order matters: create_connection puts sample_path into its form, so the path must be known
  // first. The connection has to exist before a test saves, because a save for an unknown
  // connection is refused.
  void SetUp() override {
    sample_path = ipc.ok("connections_ensure_sample_db").get<std::string>();
    conn = create_connection("Sample");
  }
  // Answers the new connection's id. Calling it again gives a second connection on the same sample
  // file, with records of its own.
  std::string create_connection(const std::string& name) {
    Json form = {{"name", name}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", sample_path}}}};
    return ipc.ok("connections_create", {{"data", form}})["id"].get<std::string>();
  }
  // The three arguments that name one record. Requests spell them in camel case, while the
  // answered record uses snake case.
  static Json keys(const std::string& c, const std::string& db, const std::string& table) {
    return {{"connectionId", c}, {"databaseName", db}, {"tableName", table}};
  }
  // The filters go in as unparsed text, just as the command expects them, so a test can pass
  // malformed JSON through here.
  static Json save_args(const std::string& c, const std::string& db, const std::string& table,
                        const std::string& filters, bool show) {
    Json a = keys(c, db, table);
    a["filters"] = filters;
    a["showFilters"] = show;
    return a;
  }
  Json save(const std::string& table, const std::string& filters, bool show = true, const std::string& db = "main") {
    return ipc.ok("table_filters_save", save_args(conn, db, table, filters, show));
  }
  Json get(const std::string& table, const std::string& db = "main") {
    return ipc.ok("table_filters_get", keys(conn, db, table));
  }
  AppDatabase& store() { return *ipc.app().services()->db; }
  // The stored rows, as "table|filters|show|created_at|updated_at", for one connection.
  std::vector<std::string> stored_rows(const std::string& connection_id) {
    // The first piece of each row is the database and table joined by a slash, such as main/books,
    // and ORDER BY 1 sorts on it. That fixed order lets two snapshots be compared as whole
    // vectors.
    return store().with_connection([&](SqliteConnection& c) {
      auto st = c.prepare(
          "SELECT database_name || '/' || table_name, filters, show_filters, created_at, updated_at "
          "FROM table_filter_states WHERE connection_id = ?1 ORDER BY 1");
      // Parameters are numbered from 1, but the columns read below are numbered from 0.
      st.bind(1, connection_id);
      std::vector<std::string> out;
      while (st.step()) {
        out.push_back(st.column_text(0) + "|" + st.column_text(1) + "|" + st.column_text(2) + "|" +
                      st.column_text(3) + "|" + st.column_text(4));
      }
      return out;
    });
  }
  // Writes a row without the checks of the save command, so the filters may be any text. The
  // database is main and the id is raw- followed by the table name. With default_times the two
  // time columns are left out and take the table's defaults; otherwise both get one fixed time.
  void insert_raw(const std::string& table, const std::string& filters, bool default_times) {
    store().with_connection([&](SqliteConnection& c) {
      auto st = default_times
                    ? c.prepare("INSERT INTO table_filter_states (id, connection_id, database_name, table_name, "
                                "filters, show_filters) VALUES ('raw-' || ?3, ?1, 'main', ?3, ?2, 1)")
                    : c.prepare("INSERT INTO table_filter_states (id, connection_id, database_name, table_name, "
                                "filters, show_filters, created_at, updated_at) VALUES ('raw-' || ?3, ?1, 'main', "
                                "?3, ?2, 1, '2024-05-06T07:08:09+00:00', '2024-05-06T07:08:09+00:00')");
      // Both statements number their parameters alike, so one chain of binds serves either. ?3 is
      // bound once although it fills both the id and the table name.
      st.bind(1, conn).bind(2, filters).bind(3, table).run();
    });
  }

  IpcHarness ipc;
  std::string sample_path;
  // Id of the connection made in SetUp; save, get and insert_raw use it without being told.
  std::string conn;
};

// No record is a normal answer, not an error: reading gives null, and so do both ways of clearing
// when there is nothing to delete.
TEST_F(TableFiltersTest, MissingRecordsAnswerNull) {
  EXPECT_EQ(get("books"), Json(nullptr));
  EXPECT_EQ(ipc.ok("table_filters_clear", keys(conn, "main", "books")), Json(nullptr));
  EXPECT_EQ(ipc.ok("table_filters_clear_by_connection", {{"connectionId", conn}}), Json(nullptr));
  // Unknown connections are not an error for reads and deletes either.
  EXPECT_EQ(ipc.ok("table_filters_get", keys("nope", "main", "books")), Json(nullptr));
}

TEST_F(TableFiltersTest, SaveThenGetAnswersTheStoredRecord) {
  Json saved = save("books", kOneFilter, true);
  // The fixed 4 opening the third group is the UUID version, and 8, 9, a or b opening the fourth
  // is its variant.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(saved["id"].get<std::string>(), uuid_v4)) << saved["id"];
  std::vector<std::string> key_order;
  // The expected order is not alphabetical, so this also relies on Json keeping keys in the order
  // they were inserted.
  for (auto it = saved.begin(); it != saved.end(); ++it) key_order.push_back(it.key());
  EXPECT_EQ(key_order, (std::vector<std::string>{"id", "connection_id", "database_name", "table_name", "filters",
                                                 "show_filters", "created_at", "updated_at"}));
  EXPECT_EQ(saved["connection_id"], conn);
  EXPECT_EQ(saved["database_name"], "main");
  EXPECT_EQ(saved["table_name"], "books");
  EXPECT_EQ(saved["show_filters"], true);
  // kOneFilter has no logicOperator, yet the answer carries it as null, because the record is
  // built from the parsed filters and not from the text sent.
  EXPECT_EQ(saved["filters"], Json::parse(R"({"filters":[{"id":"f1","column":"title","operator":"LIKE",)"
                                          R"("value":"%war%","enabled":true,"logicOperator":null}]})"));
  EXPECT_EQ(saved["created_at"], saved["updated_at"]);
  EXPECT_EQ(saved["created_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(get("books"), saved);

  // Stored: compact normalised text, 0/1 flag, offset times.
  auto rows = stored_rows(conn);
  ASSERT_EQ(rows.size(), 1u);
  // Turns the answered time into the stored one: the final Z is dropped here and +00:00 is added
  // below. Date, time and fraction must be the same in both.
  std::string stored_time = saved["created_at"].get<std::string>();
  stored_time.pop_back();
  EXPECT_EQ(rows[0], std::string("main/books|") +
                         R"({"filters":[{"id":"f1","column":"title","operator":"LIKE","value":"%war%",)"
                         R"("enabled":true,"logicOperator":null}]})" +
                         "|1|" + stored_time + "+00:00|" + stored_time + "+00:00");
}

TEST_F(TableFiltersTest, SavingAgainKeepsIdentityAndAdvancesUpdatedAt) {
  Json first = save("books", kOneFilter, true);
  Json second = save("books", R"({"filters":[]})", false);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["created_at"], first["created_at"]);
  // The times are compared as parsed values because their fractions may differ in length. As text,
  // 05.120Z would sort before 05Z, since a point comes before Z. The second save must be strictly
  // later, even when it follows at once.
  EXPECT_GT(*parse_rfc3339_strict(second["updated_at"].get<std::string>()),
            *parse_rfc3339_strict(first["updated_at"].get<std::string>()));
  EXPECT_EQ(second["filters"], Json::parse(R"({"filters":[]})"));
  EXPECT_EQ(second["show_filters"], false);
  EXPECT_EQ(get("books"), second);
  auto rows = stored_rows(conn);
  // A second save changes the row in place; the table must not gain another row for the same key.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find(R"(|{"filters":[]}|0|)"), std::string::npos) << rows[0];
}

// Names that differ in letter case are separate keys, and the empty database name is a key of its
// own, so these four saves make four records.
TEST_F(TableFiltersTest, KeysAreComparedExactly) {
  Json a = save("books", kOneFilter, true, "main");
  Json b = save("books", R"({"filters":[]})", false, "Main");
  Json c = save("Books", R"({"filters":[]})", false, "main");
  Json d = save("books", R"({"filters":[]})", false, "");
  EXPECT_EQ((std::set<std::string>{a["id"], b["id"], c["id"], d["id"]}).size(), 4u);
  EXPECT_EQ(get("books", "main"), a);
  EXPECT_EQ(get("books", ""), d);
  // Clearing uses the same exact match: the record under Main goes, the one under main stays, and
  // three of the four rows are left.
  ipc.ok("table_filters_clear", keys(conn, "Main", "books"));
  EXPECT_EQ(get("books", "Main"), Json(nullptr));
  EXPECT_EQ(get("books", "main"), a);
  EXPECT_EQ(stored_rows(conn).size(), 3u);
}

TEST_F(TableFiltersTest, InvalidFiltersFailAndStoreNothing) {
  // Gives authors a record before the bad saves, while books has none. Each bad text is thus tried
  // both as a first save and as a change to an existing record.
  Json kept = save("authors", kOneFilter, true);
  for (const auto& c : kBadConfigs) {
    for (const char* table : {"books", "authors"}) {
      // The flag sent is false while the kept record holds true, so a save that stored the flag
      // before parsing the filters would show up in the comparison with kept.
      Json e = ipc.err("table_filters_save", save_args(conn, "main", table, c.input, false));
      EXPECT_EQ(e["code"], "VALID_011") << c.name;
      const std::string message = e["message"].get<std::string>();
      // Searching backwards from position 0 can match at the start alone, so this tests that the
      // message begins with the prefix.
      EXPECT_EQ(message.rfind("Failed to parse filters: ", 0), 0u) << c.name << ": " << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << c.name << ": " << message;
    }
  }
  EXPECT_EQ(get("books"), Json(nullptr));
  EXPECT_EQ(get("authors"), kept);
  EXPECT_EQ(stored_rows(conn).size(), 1u);
}

// A bad argument is answered with a plain string, not with an object holding code and message as
// the command's own errors are. The arguments must be present and of the right type before any
// filter text is parsed.
TEST_F(TableFiltersTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
  Json no_show = keys(conn, "main", "books");
  no_show["filters"] = R"({"filters":[]})";
  EXPECT_EQ(ipc.err("table_filters_save", no_show),
            Json("invalid args `showFilters` for command `table_filters_save`: command table_filters_save missing "
                 "required key showFilters"));
  // The filters arrive as text holding JSON, not as an object.
  Json object_filters = save_args(conn, "main", "books", "", true);
  // Replaces the empty text set by save_args with a real object, which is refused for its type
  // although its content would be valid as text.
  object_filters["filters"] = Json::parse(R"({"filters":[]})");
  EXPECT_EQ(ipc.err("table_filters_save", object_filters),
            Json("invalid args `filters` for command `table_filters_save`: invalid type: map, expected a string"));
  EXPECT_EQ(ipc.err("table_filters_get", {{"connectionId", conn}, {"databaseName", 1}, {"tableName", "t"}}),
            Json("invalid args `databaseName` for command `table_filters_get`: invalid type: integer `1`, expected "
                 "a string"));
  EXPECT_EQ(stored_rows(conn).size(), 0u);
}

TEST_F(TableFiltersTest, UnparsableStoredTextFailsReadsButClearRemovesIt) {
  // The row has to be planted with SQL, since the save command refuses such text.
  insert_raw("books", "{not json", false);
  Json e = ipc.err("table_filters_get", keys(conn, "main", "books"));
  // Broken text in the store has a code of its own: SYS_002 here, against VALID_011 when the
  // caller sent the bad text.
  EXPECT_EQ(e["code"], "SYS_002");
  EXPECT_EQ(e["message"].get<std::string>().rfind("Failed to parse filters JSON: ", 0), 0u) << e["message"];
  // A save of that table fails the same way and leaves the row alone.
  Json s = ipc.err("table_filters_save", save_args(conn, "main", "books", kOneFilter, false));
  EXPECT_EQ(s["code"], "SYS_002");
  auto rows = stored_rows(conn);
  ASSERT_EQ(rows.size(), 1u);
  // The flag is still the 1 that insert_raw wrote, although the failed save asked for false.
  EXPECT_NE(rows[0].find("|{not json|1|"), std::string::npos) << rows[0];
  // Valid JSON that is not a FilterConfig is just as unreadable.
  insert_raw("authors", R"({"filters":[{"id":"x"}]})", false);
  EXPECT_EQ(ipc.err("table_filters_get", keys(conn, "main", "authors"))["code"], "SYS_002");

  // Clearing succeeds where reading and saving fail, so it must not depend on the stored text
  // being readable. Once the row is gone, the table can be saved again.
  EXPECT_EQ(ipc.ok("table_filters_clear", keys(conn, "main", "books")), Json(nullptr));
  EXPECT_EQ(get("books"), Json(nullptr));
  EXPECT_EQ(save("books", kOneFilter)["table_name"], "books");
}

TEST_F(TableFiltersTest, StoredTimesWithoutOffsetReadAsNow) {
  insert_raw("books", R"({"filters":[]})", true);  // the column defaults: "YYYY-MM-DD HH:MM:SS"
  insert_raw("authors", R"({"filters":[]})", false);
  // Taken before the reads, so that the comparison further down shows whether reading wrote
  // anything back.
  const auto rows_before = stored_rows(conn);
  // The default times have no offset, so the strict reader refuses them and the answer carries the
  // current time instead. The bounds are taken around the call and widened by a second on each
  // side.
  const UtcTime before = utc_now() - std::chrono::seconds(1);
  Json fresh = get("books");
  const UtcTime after = utc_now() + std::chrono::seconds(1);
  for (const char* key : {"created_at", "updated_at"}) {
    auto t = parse_rfc3339_strict(fresh[key].get<std::string>());
    ASSERT_TRUE(t) << fresh[key];
    EXPECT_GE(*t, before);
    EXPECT_LE(*t, after);
  }
  EXPECT_EQ(get("authors")["created_at"], "2024-05-06T07:08:09Z");
  // The stored rows are left as they were.
  EXPECT_EQ(stored_rows(conn), rows_before);

  // A save keeps the stored created_at and answers the record the store holds.
  Json saved = save("authors", kOneFilter);
  // The planted id is still there: saving over an existing row keeps its id and creation time and
  // does not make a new UUID.
  EXPECT_EQ(saved["id"], "raw-authors");
  EXPECT_EQ(saved["created_at"], "2024-05-06T07:08:09Z");
}

// Two ways to lose a whole connection's records are tried, deleting the connection and clearing by
// connection. The records under the other connection must survive both.
TEST_F(TableFiltersTest, DeletingAConnectionRemovesItsRecords) {
  // Records do not depend on the engine: a PostgreSQL connection's tables are kept alike.
  Json pg_form = {{"name", "pg"},
                  {"type", "postgresql"},
                  {"config",
                   {{"type", "postgresql"},
                    {"host", "127.0.0.1"},
                    {"port", 5432},
                    {"database", "shop"},
                    {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}}}}};
  const std::string other = ipc.ok("connections_create", {{"data", pg_form}})["id"].get<std::string>();
  save("books", kOneFilter);
  save("authors", kOneFilter);
  ipc.ok("table_filters_save", save_args(other, "shop", "public.orders", kOneFilter, true));
  EXPECT_EQ(ipc.ok("table_filters_get", keys(other, "shop", "public.orders"))["table_name"], "public.orders");

  ipc.ok("connections_delete", {{"id", conn}});
  EXPECT_TRUE(stored_rows(conn).empty());
  EXPECT_EQ(stored_rows(other).size(), 1u);

  const std::string third = create_connection("Third");
  ipc.ok("table_filters_save", save_args(third, "main", "books", kOneFilter, true));
  // A second record under another database name, the empty one, shows that clearing by connection
  // takes the records of all database names.
  ipc.ok("table_filters_save", save_args(third, "", "orders", kOneFilter, false));
  EXPECT_EQ(ipc.ok("table_filters_clear_by_connection", {{"connectionId", third}}), Json(nullptr));
  EXPECT_TRUE(stored_rows(third).empty());
  EXPECT_EQ(stored_rows(other).size(), 1u);
}

// Reading and saving differ for an unknown connection: a read finds no record and answers null,
// but a save is refused with an error.
TEST_F(TableFiltersTest, SavingForAnUnknownConnectionAnswersConnectionNotFound) {
  Json e = ipc.err("table_filters_save", save_args("no-such-connection", "main", "books", kOneFilter, true));
  EXPECT_EQ(e["code"], "CONN_002");
  EXPECT_EQ(e["message"], "Connection not found");
  EXPECT_EQ(ipc.ok("table_filters_get", keys("no-such-connection", "main", "books")), Json(nullptr));
}

// Overlapping first saves of one table: every answer names the record the store kept.
TEST_F(TableFiltersTest, OverlappingFirstSavesAnswerTheStoredRecord) {
  // The repository is called directly on the store the commands use, so that several threads can
  // save at the same time without going through the dispatcher.
  TableFilterRepository repo(ipc.app().services()->db);
  const FilterConfig config = parse_filter_config(kOneFilter);
  constexpr int kThreads = 4;
  for (int round = 0; round < 25; ++round) {
    // A new table name in each round means there is no record yet, so each round races on creating
    // the row and not on updating it.
    const std::string table = "t" + std::to_string(round);
    // Holds the threads until all four have arrived, so that their saves start as close together
    // as possible. Without it the first thread could finish before the last one is created.
    std::barrier start(kThreads);
    // Sized before the threads start. Each thread writes a slot of its own and the vector never
    // grows, so no lock is needed.
    std::vector<TableFilterState> answers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i while threads run. The
      // rest is captured by reference, which holds because the threads are joined within the same
      // round.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[static_cast<std::size_t>(i)] = repo.save_filter_state(conn, "main", table, config, i % 2 == 0);
      });
    }
    // The answers may be read only after the joins, when no thread is writing to them any more.
    for (auto& t : threads) t.join();
    auto stored = repo.find_filter_state(conn, "main", table);
    ASSERT_TRUE(stored);
    for (const auto& a : answers) {
      // A thread that loses the race must answer the id and creation time of the row that was
      // kept, not values it made for itself. The show flag is not compared, since it alternates
      // between threads and the last save is not fixed.
      EXPECT_EQ(a.id, stored->id) << table;
      EXPECT_EQ(a.created_at, stored->created_at) << table;
    }
  }
}

}  // namespace
}  // namespace qv::test
