// The history_ commands through the dispatcher on a fresh data directory with SQLite
// connections: the entry form, listing with limit and offset, search, statistics, deleting and
// clearing, entries the window adds itself, statements run with history on, the 30-day prune
// and the cascade from a deleted connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "repositories/store/app_database.hpp"
#include "services/app_services.hpp"
#include "support/ipc_harness.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

using test::keys_of;

// Exercises the query history commands end to end and compares their JSON answers with rows of
// known content. Two connections exist, so that a test can show that one connection's commands
// leave the other's rows alone. Most rows are written straight into the application database with
// chosen times, statuses and durations, which the commands would not allow. The other rows come
// from the add command or from statements run with history switched on, and show what those paths
// store and announce.
class HistoryTest : public ::testing::Test {
 protected:
  // Rows refer to saved connections through a foreign key, so both have to exist before anything
  // is seeded.
  void SetUp() override {
    a = ipc.connect_sqlite("a", (files.path() / "a.db").string());
    b = ipc.connect_sqlite("b", (files.path() / "b.db").string());
  }
  void store_sql(const std::string& sql) {
    ipc.app().services()->db->with_connection([&](SqliteConnection& c) { c.exec(sql); });
  }
  // Inserts a row with a chosen time (seconds after a fixed recent instant).
  void seed(const std::string& connection, const std::string& sql, int second, const std::string& status = "success",
            int duration = 1, const std::string& extra_columns = "", const std::string& extra_values = "") {
    // The base is one day ago, and a larger number of seconds means a newer row. The sign is
    // written separately to form an SQLite modifier: 40 gives '+40 seconds', and -3456000 gives
    // '-3456000 seconds', which is 41 days back in all. Extra columns and values start with a
    // comma and must match in number.
    store_sql("INSERT INTO history (connection_id, sql, status, duration_ms, executed_at" + extra_columns +
              ") VALUES ('" + connection + "', '" + sql + "', '" + status + "', " + std::to_string(duration) +
              ", strftime('%Y-%m-%d %H:%M:%S', 'now', '-1 day', '" + (second < 0 ? "-" : "+") +
              std::to_string(second < 0 ? -second : second) + " seconds') || '+00:00'" +
              extra_values + ")");
  }
  // Keeps the order of the answer, so comparing the result also checks the sorting.
  std::vector<std::string> queries(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["query"]);
    return out;
  }
  Json add(Json entry) { return ipc.ok("history_add_entry", {{"entry", std::move(entry)}}); }

  test::TempDir files;
  test::IpcHarness ipc;
  std::string a, b;
};

TEST_F(HistoryTest, EntryFormsAndOrigins) {
  seed(a, "SELECT 1", 1, "success", 7, ", rows_affected", ", 3");
  seed(a, "bad", 2, "error", 2, ", error_message", ", 'no such table'");
  seed(a, "agent", 3, "cancelled", 1, ", origin_channel, origin_tool", ", 'mcp', 'run'");
  // This status and an origin without a channel are written past the commands, to see how the
  // reader copes with such rows.
  seed(a, "tool only", 4, "weird", 1, ", origin_tool", ", 'run'");
  Json list = ipc.ok("history_list", {{"connectionId", a}});
  ASSERT_EQ(list.size(), 4u);
  // The newest row comes first, so the first one seeded is the last of four.
  const Json& first = list[3];
  // The exact key list also proves what is missing: a row without an error message or an origin
  // has no such members.
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"id", "connectionId", "database", "query", "executedAt",
                                                      "rowCount", "executionTime", "status"}));
  EXPECT_TRUE(first["id"].is_string());
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("[0-9]+")));
  EXPECT_EQ(first["database"], "");
  EXPECT_EQ(first["rowCount"], 3);
  EXPECT_EQ(first["executionTime"], 7);
  EXPECT_TRUE(std::regex_match(first["executedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
  EXPECT_EQ(list[2]["error"], "no such table");
  EXPECT_EQ(list[2]["status"], "error");
  EXPECT_EQ(list[1]["status"], "cancelled");
  // The row has no client, yet the member is present as an empty text once there is a channel.
  EXPECT_EQ(list[1]["origin"], (Json{{"channel", "mcp"}, {"client", ""}, {"tool", "run"}}));
  EXPECT_EQ(list[0]["status"], "error");  // any other text reads as error
  // A tool without a channel is not enough to produce an origin.
  EXPECT_FALSE(list[0].contains("origin"));
  EXPECT_FALSE(list[0].contains("rowCount"));
}

TEST_F(HistoryTest, ListingLimitsAndOffsets) {
  // More rows than the default limit of 100, so that the limit shows.
  for (int i = 1; i <= 150; ++i) seed(a, "q" + std::to_string(i), i);
  seed(b, "other", 200);
  struct Case {
    std::string what;
    Json args;
    std::size_t count;
    std::string first;
  };
  // The offset is cut out of the limited window and does not move it. Limit 100 with offset 20
  // takes q150 to q51 and drops the first 20, leaving 80 that start at q130. With limit 10 and
  // offset 10 nothing is left, although 150 rows exist.
  const std::vector<Case> cases = {
      {"default limit", {{"connectionId", a}}, 100, "q150"},
      {"limit and offset", {{"connectionId", a}, {"limit", 100}, {"offset", 20}}, 80, "q130"},
      {"limit 0", {{"connectionId", a}, {"limit", 0}}, 0, ""},
      {"offset beyond", {{"connectionId", a}, {"limit", 10}, {"offset", 10}}, 0, ""},
      {"negative offset", {{"connectionId", a}, {"offset", -1}}, 0, ""},
      {"null limit", {{"connectionId", a}, {"limit", nullptr}}, 100, "q150"},
      {"unknown connection", {{"connectionId", "nope"}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json list = ipc.ok("history_list", c.args);
    EXPECT_EQ(list.size(), c.count);
    // A wrong count above does not end the test, so an empty list must not be indexed.
    if (!c.first.empty() && !list.empty()) {
      EXPECT_EQ(list[0]["query"], c.first);
    }
  }
  Json last = ipc.ok("history_list", {{"connectionId", a}, {"limit", 100}, {"offset", 20}});
  EXPECT_EQ(last.back()["query"], "q51");
  // A negative whole number passes the argument parsing and is refused later with a code. A
  // fraction or a missing connection id already fails in the parsing and gives a plain string.
  Json negative = ipc.err("history_list", {{"connectionId", a}, {"limit", -1}});
  EXPECT_EQ(negative["code"], "SYS_004");
  EXPECT_EQ(negative["message"], "number too large to fit in target type");
  EXPECT_TRUE(ipc.err("history_list", {{"connectionId", a}, {"limit", 2.5}}).is_string());
  EXPECT_TRUE(ipc.err("history_list", {{"limit", 2}}).is_string());

  // The recent list spans both connections: the row of b has the latest time and comes before
  // those of a.
  EXPECT_EQ(queries(ipc.ok("history_list_recent", {{"limit", 3}})), (std::vector<std::string>{"other", "q150", "q149"}));
  EXPECT_EQ(ipc.ok("history_list_recent").size(), 10u);
  EXPECT_EQ(ipc.err("history_list_recent", {{"limit", -1}})["code"], "SYS_004");
}

TEST_F(HistoryTest, SearchFindsWithinTheNewestEntries) {
  // The oldest of 151 rows. The default window of 100 covers seconds 52 to 151 and so does not
  // reach it, while a limit of 200 does.
  seed(a, "select 100% of Straße", 1);
  for (int i = 2; i <= 150; ++i) seed(a, "q" + std::to_string(i), i);
  seed(a, "SELECT name", 151);
  struct Case {
    std::string what;
    Json args;
    std::vector<std::string> found;
  };
  // The limit bounds the rows that are searched, not just the matches returned. Case is ignored by
  // lowering it, which keeps "ß" as it is: "STRAßE" finds the row, but "STRASSE" does not, since
  // "ss" and "ß" stay different.
  const std::vector<Case> cases = {
      {"case folded", {{"searchTerm", "select"}}, {"SELECT name"}},
      {"old match beyond the default window", {{"searchTerm", "straße"}}, {}},
      {"old match within a wider window", {{"searchTerm", "STRASSE"}, {"limit", 200}}, {}},
      {"unicode lower case", {{"searchTerm", "STRAßE"}, {"limit", 200}}, {"select 100% of Straße"}},
      {"percent is literal", {{"searchTerm", "%"}, {"limit", 200}}, {"select 100% of Straße"}},
      {"limit 0", {{"searchTerm", ""}, {"limit", 0}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json args = c.args;
    args["connectionId"] = a;
    EXPECT_EQ(queries(ipc.ok("history_search", args)), c.found);
  }
  // An empty term matches every row, so the answer is the whole default window.
  EXPECT_EQ(ipc.ok("history_search", {{"connectionId", a}, {"searchTerm", ""}}).size(), 100u);
  EXPECT_EQ(ipc.err("history_search", {{"connectionId", a}, {"searchTerm", ""}, {"limit", -1}})["code"], "SYS_004");
  EXPECT_TRUE(ipc.err("history_search", {{"connectionId", a}, {"searchTerm", ""}, {"limit", "10"}}).is_string());
}

TEST_F(HistoryTest, StatisticsDeleteAndClear) {
  // With no rows the average is 0.0, not null and not an error.
  EXPECT_EQ(ipc.ok("history_get_statistics", {{"connectionId", a}}),
            (Json{{"totalQueries", 0}, {"successfulQueries", 0}, {"failedQueries", 0}, {"averageExecutionTime", 0.0},
                  {"totalExecutionTime", 0.0}}));
  seed(a, "one", 1, "success", 10);
  seed(a, "two", 2, "success", 30);
  seed(a, "three", 3, "cancelled", 20);
  seed(a, "four", 4, "error", 40);
  seed(b, "five", 5, "error", 1000);
  // The cancelled run counts in the total but is neither successful nor failed, hence 4, 2 and 1.
  // The times add up to 10 + 30 + 20 + 40 = 100, an average of 25. The 1000 of the other
  // connection is not included.
  Json stats = ipc.ok("history_get_statistics", {{"connectionId", a}});
  EXPECT_EQ(stats["totalQueries"], 4);
  EXPECT_EQ(stats["successfulQueries"], 2);
  EXPECT_EQ(stats["failedQueries"], 1);
  EXPECT_DOUBLE_EQ(stats["averageExecutionTime"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(stats["totalExecutionTime"].get<double>(), 100.0);

  std::string id = ipc.ok("history_list", {{"connectionId", a}, {"limit", 1}})[0]["id"];
  struct Case {
    std::string id;
    std::string code;
    std::string message;
  };
  // An id must first parse as a whole signed 64-bit number, without blanks or trailing letters;
  // the 20-digit one is above 9223372036854775807. "0" and "-3" do parse and fail only because
  // there is no such row.
  const std::vector<Case> refused = {{"", "VALID_003", "Invalid history ID"},
                                     {" 7", "VALID_003", "Invalid history ID"},
                                     {"7a", "VALID_003", "Invalid history ID"},
                                     {"+", "VALID_003", "Invalid history ID"},
                                     {"12345678901234567890", "VALID_003", "Invalid history ID"},
                                     {"0", "RES_001", "History entry not found"},
                                     {"-3", "RES_001", "History entry not found"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.id);
    Json e = ipc.err("history_delete", {{"id", c.id}});
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
  }
  // A leading plus is part of a valid number, so this deletes the row. The same id without the
  // plus is then no longer found.
  EXPECT_EQ(ipc.ok("history_delete", {{"id", "+" + id}}), nullptr);
  EXPECT_EQ(ipc.err("history_delete", {{"id", id}})["message"], "History entry not found");
  EXPECT_EQ(ipc.ok("history_list", {{"connectionId", a}}).size(), 3u);

  EXPECT_EQ(ipc.ok("history_clear", {{"connectionId", a}}), nullptr);
  EXPECT_EQ(ipc.ok("history_list", {{"connectionId", a}}), Json::array());
  EXPECT_EQ(ipc.ok("history_list", {{"connectionId", b}}).size(), 1u);
  // Clearing a history that is already empty succeeds as well.
  EXPECT_EQ(ipc.ok("history_clear", {{"connectionId", a}}), nullptr);
}

TEST_F(HistoryTest, AddedEntriesAndThePrune) {
  // Forty days before the base of one day ago, and so past the 30-day limit.
  seed(a, "old", -40 * 86400);
  Json e = add({{"connectionId", a}, {"database", "main"}, {"query", "SELECT 2"}});
  // The answer reflects the entry as sent: the omitted row count and time stay out, and only the
  // status gets a default.
  EXPECT_EQ(keys_of(e), (std::vector<std::string>{"id", "connectionId", "database", "query", "executedAt", "status"}));
  EXPECT_EQ(e["database"], "main");
  EXPECT_EQ(e["status"], "success");
  // Stored with executionTime 0 and the empty database.
  Json stored = ipc.ok("history_list", {{"connectionId", a}});
  ASSERT_EQ(stored.size(), 1u);  // the 40-day-old row went with the insert
  EXPECT_EQ(stored[0]["id"], e["id"]);
  EXPECT_EQ(stored[0]["executionTime"], 0);
  EXPECT_EQ(stored[0]["database"], "");

  Json full = add({{"connectionId", a}, {"database", "d"}, {"query", ""}, {"executionTime", -4}, {"rowCount", 9},
                   {"status", "timeout"}, {"error", "slow"}});
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"id", "connectionId", "database", "query", "executedAt",
                                                     "rowCount", "executionTime", "status", "error"}));
  // A negative time is accepted unchanged, as is the empty query.
  EXPECT_EQ(full["executionTime"], -4);
  EXPECT_EQ(full["status"], "timeout");

  struct Case {
    std::string what;
    Json entry;
  };
  // Status names are case-sensitive when an entry is added. These refusals happen while the entry
  // is parsed, so they are plain strings.
  const std::vector<Case> refused = {
      {"no database", {{"connectionId", a}, {"query", "q"}}},
      {"unknown status", {{"connectionId", a}, {"database", "d"}, {"query", "q"}, {"status", "SUCCESS"}}},
      {"fractional time", {{"connectionId", a}, {"database", "d"}, {"query", "q"}, {"executionTime", 1.5}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(ipc.err("history_add_entry", {{"entry", c.entry}}).is_string());
  }
  // This entry is well formed and gets as far as the database, so the error has a code and carries
  // SQLite's own text.
  Json fk = ipc.err("history_add_entry", {{"entry", {{"connectionId", "nope"}, {"database", "d"}, {"query", "q"}}}});
  EXPECT_EQ(fk["code"], "SYS_004");
  EXPECT_EQ(fk["message"], "FOREIGN KEY constraint failed");
  // Adding an entry by command must not announce a change; the event belongs to statements that
  // were run.
  for (const auto& ev : ipc.host->events()) EXPECT_NE(ev.name, "history-updated");
}

TEST_F(HistoryTest, StatementsRunWithHistoryOnAndTheConnectionCascade) {
  ipc.ok("db_queries_execute", {{"connectionId", a}, {"query", "CREATE TABLE t (x)"}, {"options", {{"saveToHistory", true}}}});
  ipc.ok("db_queries_execute", {{"connectionId", a}, {"query", "SELECT * FROM t"}, {"options", {{"saveToHistory", true}}}});
  ASSERT_TRUE(ipc.host->wait_for_event("history-updated", std::chrono::seconds(5)));
  EXPECT_EQ(queries(ipc.ok("history_list", {{"connectionId", a}})),
            (std::vector<std::string>{"SELECT * FROM t", "CREATE TABLE t (x)"}));
  EXPECT_EQ(ipc.ok("history_list_recent").size(), 2u);
  // The term is matched anywhere in the statement and without regard to case.
  EXPECT_EQ(queries(ipc.ok("history_search", {{"connectionId", a}, {"searchTerm", "from T"}})),
            (std::vector<std::string>{"SELECT * FROM t"}));
  EXPECT_EQ(ipc.ok("history_get_statistics", {{"connectionId", a}})["successfulQueries"], 2);

  ipc.ok("connections_delete", {{"id", a}});
  // Deleting the connection takes its rows along. The other connection still exists but has run
  // nothing, so the list is empty.
  EXPECT_EQ(ipc.ok("history_list_recent"), Json::array());
}

}  // namespace
}  // namespace qv
