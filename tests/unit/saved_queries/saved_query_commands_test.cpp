// The queries_ and queries_folders_ commands through the dispatcher on a fresh data directory:
// the JSON forms (key order, left-out keys, timestamps), the default folder, saving, editing,
// copying, moving, deleting, the listings and their order, search, favourites, and the folder
// tree with its guard against a folder becoming its own ancestor.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>

#include "repositories/store/app_database.hpp"
#include "services/app_services.hpp"
#include "support/concurrent_edits.hpp"
#include "support/ipc_harness.hpp"
#include "support/sqlite/sqlite.hpp"

namespace qv {
namespace {

using test::keys_of;

// regex_match needs the whole text to fit, so a stamp ending in Z or carrying another offset
// fails. The fraction is either missing or exactly 3, 6 or 9 digits long: half a second must read
// .500, not .5.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
// Lower-case hex with version digit 4 and a variant digit of 8, 9, a or b, which is the shape of a
// random UUID.
const std::regex kUuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// Carries the two fields the concurrent test needs out of a worker thread by value, through the
// future.
struct IpcAnswerCopy {
  bool ok;
  Json value;
};

// googletest builds a new fixture object for each test, so every test has its own harness and
// nothing saved in one is seen by the next.
class SavedQueriesTest : public ::testing::Test {
 protected:
  test::IpcHarness ipc;

  // ipc.ok hands back the answer's value, so a test can go straight on with the id or the fields
  // of what it has just made.
  Json create(Json data) { return ipc.ok("queries_create", {{"data", std::move(data)}}); }
  Json folder(Json data) { return ipc.ok("queries_folders_create", {{"data", std::move(data)}}); }
  // Serves queries and folders alike, since both have a name. The list's order is kept, so a test
  // that does not care about order has to sort the result itself.
  std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& q : list) out.push_back(q["name"]);
    return out;
  }
  // Runs SQL on the store directly (fixtures the commands cannot make).
  void store_sql(const std::string& sql) {
    // Goes past the commands and their checks, so a row can be given values the commands refuse.
    // The text is run as it stands, so values spliced into it must hold no single quote; generated
    // ids do not.
    ipc.app().services()->db->with_connection([&](SqliteConnection& c) { c.exec(sql); });
  }
  // An error comes in two shapes: an object with a code when the command itself refuses, and a
  // plain string when the arguments do not decode. The second has no code, so "(decode)" stands in
  // for it in the tables of cases.
  std::string code(const Json& error) { return error.is_object() ? error["code"].get<std::string>() : "(decode)"; }
};

TEST_F(SavedQueriesTest, CreateAnswersTheStoredQueryInItsJsonForm) {
  // No folder, language or tags are given, so the values checked below are the defaults.
  Json q = create({{"name", "Report"}, {"query", "SELECT 1"}});
  // Description and position were not set and their keys are left out altogether, not written as
  // null. Tags and folderId do appear.
  EXPECT_EQ(keys_of(q), (std::vector<std::string>{"id", "name", "query", "queryLanguage", "folderId", "tags",
                                                  "createdAt", "updatedAt"}));
  EXPECT_TRUE(std::regex_match(q["id"].get<std::string>(), kUuid));
  EXPECT_EQ(q["folderId"], "default-uncategorized");
  EXPECT_EQ(q["queryLanguage"], "sql");
  EXPECT_EQ(q["tags"], Json::array());
  EXPECT_TRUE(std::regex_match(q["createdAt"].get<std::string>(), kTimestamp)) << q["createdAt"];
  EXPECT_EQ(q["createdAt"], q["updatedAt"]);
  // Reading the row back gives exactly what create answered, so the answer does not drift from
  // what is stored.
  EXPECT_EQ(ipc.ok("queries_get", {{"id", q["id"]}}), q);
  // An unknown id is a successful null here, while update and delete treat it as an error.
  EXPECT_EQ(ipc.ok("queries_get", {{"id", "nope"}}), nullptr);

  // "other" is a key the command does not know: it is ignored without an error and is missing from
  // the keys below.
  Json full = create({{"name", " x "}, {"query", "db.c.find()"}, {"queryLanguage", "mongodb"},
                      {"description", "d"}, {"position", -5}, {"tags", {"a", "b"}}, {"other", 1}});
  // The optional keys have fixed places: description comes before folderId, position between
  // folderId and tags.
  EXPECT_EQ(keys_of(full), (std::vector<std::string>{"id", "name", "query", "queryLanguage", "description", "folderId",
                                                     "position", "tags", "createdAt", "updatedAt"}));
  EXPECT_EQ(full["name"], " x ");  // stored untrimmed
  // A language is also accepted as an object whose one key is its name with a null value:
  // {"redis": null} is answered as the plain text "redis".
  EXPECT_EQ(create({{"name", "r"}, {"query", "GET k"}, {"queryLanguage", {{"redis", nullptr}}}})["queryLanguage"],
            "redis");
}

// No folder exists when these saves start and none of them names one, so all eight need the
// default folder at about the same time.
TEST_F(SavedQueriesTest, ConcurrentFirstSavesAllFindTheDefaultFolder) {
  std::vector<std::future<IpcAnswerCopy>> runs;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async forces a thread per call; with the default policy the calls might be put
    // off and run one by one inside get(). The counter i is captured by value because the loop
    // goes on changing it while the threads run.
    runs.push_back(std::async(std::launch::async, [this, i] {
      auto a = ipc.call("queries_create", {{"data", {{"name", "n" + std::to_string(i)}, {"query", "q"}}}});
      return IpcAnswerCopy{a.ok, a.value};
    }));
  }
  for (auto& r : runs) {
    // get() waits for the worker, so the expectations run on the test's own thread.
    IpcAnswerCopy a = r.get();
    EXPECT_TRUE(a.ok) << a.value.dump();
  }
  // Eight saves leave one folder: the default was not made twice.
  EXPECT_EQ(ipc.ok("queries_folders_list").size(), 1u);
}

TEST_F(SavedQueriesTest, CreateAndUpdateRefusals) {
  struct Case {
    std::string what;
    Json data;
    std::string code;
  };
  // Data of the wrong shape fails while decoding and gives a plain string; data that decodes but
  // breaks a rule gives a code. Blank covers more than ASCII spaces, as the no-break space shows.
  // An explicit null for language or tags is refused, although leaving the key out gives "sql" and
  // an empty list.
  const std::vector<Case> cases = {
      {"blank name", {{"name", " \t\u00a0"}, {"query", "q"}}, "VALID_004"},
      {"missing query", {{"name", "n"}}, "(decode)"},
      {"upper-case language", {{"name", "n"}, {"query", "q"}, {"queryLanguage", "SQL"}}, "(decode)"},
      {"null language", {{"name", "n"}, {"query", "q"}, {"queryLanguage", nullptr}}, "(decode)"},
      {"null tags", {{"name", "n"}, {"query", "q"}, {"tags", nullptr}}, "(decode)"},
      {"name not text", {{"name", 5}, {"query", "q"}}, "(decode)"},
      {"folder that is not there", {{"name", "n"}, {"query", "q"}, {"folderId", "nope"}}, "SYS_004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json e = ipc.err("queries_create", {{"data", c.data}});
    EXPECT_EQ(code(e), c.code) << e.dump();
  }
  EXPECT_EQ(ipc.err("queries_create", {{"data", {{"name", "  "}, {"query", "q"}}}})["message"],
            "Query name cannot be empty");
  // This also covers the unknown folder, which was refused with a store error: that attempt left
  // no row behind.
  EXPECT_EQ(ipc.ok("queries_list", Json::object()), Json::array());  // nothing stored

  // The id is looked up even though the data holds no change, so an empty update of an unknown
  // query is still an error.
  Json missing = ipc.err("queries_update", {{"id", "nope"}, {"data", Json::object()}});
  EXPECT_EQ(missing["code"], "QUERY_007");
  EXPECT_EQ(missing["message"], "Query nope not found");
  Json q = create({{"name", "n"}, {"query", "q"}, {"description", "keep"}, {"position", 7}});
  EXPECT_EQ(ipc.err("queries_update", {{"id", q["id"]}, {"data", {{"name", ""}}}})["code"], "VALID_004");
  // In an update, null means the same as leaving the key out: the stored description stays. It is
  // not a way to clear the field.
  Json same = ipc.ok("queries_update", {{"id", q["id"]}, {"data", {{"description", nullptr}}}});
  EXPECT_EQ(same["description"], "keep");
  EXPECT_EQ(same["position"], 7);
  EXPECT_EQ(same["createdAt"], q["createdAt"]);
  Json changed = ipc.ok("queries_update",
                        {{"id", q["id"]}, {"data", {{"name", "m"}, {"tags", {"t"}}, {"queryLanguage", "cql"}}}});
  EXPECT_EQ(changed["name"], "m");
  EXPECT_EQ(changed["tags"], Json::array({"t"}));
  EXPECT_EQ(changed["queryLanguage"], "cql");
  // The update's answer equals a later read, including the new updatedAt.
  EXPECT_EQ(ipc.ok("queries_get", {{"id", q["id"]}}), changed);
}

// Edits of separate fields of one query must not overwrite each other, which would happen if an
// update wrote back a whole row it had read earlier.
TEST_F(SavedQueriesTest, ConcurrentUpdatesOfDifferentFieldsAreAllKept) {
  const std::string id = create({{"name", "q"}, {"query", "SELECT 1"}})["id"];
  // The helper gets the field names, a function that makes a value from a field and a round, and a
  // function that reads the query back. Round 3 gives position 3, tags ["t3"] and name "name-3":
  // the value differs from round to round, so a lost edit can be told from a kept one, and its
  // type is one the field accepts.
  test::expect_concurrent_field_edits_kept(
      ipc, "queries_update", id, {"name", "query", "description", "position", "tags"},
      [](const std::string& field, int round) -> Json {
        if (field == "position") return round;
        if (field == "tags") return Json::array({"t" + std::to_string(round)});
        return field + "-" + std::to_string(round);
      },
      [&] { return ipc.ok("queries_get", {{"id", id}}); });
}

TEST_F(SavedQueriesTest, DuplicateMoveAndDelete) {
  Json f = folder({{"name", "F"}});
  Json q = create({{"name", "Report"}, {"query", "q"}, {"position", 3}});
  // With no newName the copy takes the source's name plus " (Copy)". The suffix is added again for
  // a copy of a copy, not counted or merged.
  Json copy = ipc.ok("queries_duplicate", {{"id", q["id"]}});
  EXPECT_EQ(copy["name"], "Report (Copy)");
  EXPECT_NE(copy["id"], q["id"]);
  EXPECT_EQ(copy["position"], 3);  // a favourite's copy is a favourite
  EXPECT_EQ(ipc.ok("queries_duplicate", {{"id", copy["id"]}})["name"], "Report (Copy) (Copy)");
  // An empty newName is used as given: it neither falls back to the default name nor meets the
  // blank check that create and update apply.
  EXPECT_EQ(ipc.ok("queries_duplicate", {{"id", q["id"]}, {"newName", ""}})["name"], "");
  Json moved = ipc.ok("queries_duplicate", {{"id", q["id"]}, {"targetFolderId", f["id"]}});
  EXPECT_EQ(moved["folderId"], f["id"]);
  // An unknown source is reported with another code and message than an unknown id in an update,
  // so callers cannot share one check for both.
  Json nf = ipc.err("queries_duplicate", {{"id", "nope"}});
  EXPECT_EQ(nf["code"], "RES_001");
  EXPECT_EQ(nf["message"], "Resource not found");
  // Five queries by now: the source, its copy, the copy of the copy, the one with the empty name
  // and the one placed in F.
  const std::size_t before = ipc.ok("queries_list").size();
  // The copy is stored first and moved afterwards. When the folder does not exist the move fails
  // and the command answers an error, yet the new row stays: 5 becomes 6.
  EXPECT_EQ(ipc.err("queries_duplicate", {{"id", q["id"]}, {"targetFolderId", "nope"}})["code"], "SYS_004");
  EXPECT_EQ(ipc.ok("queries_list").size(), before + 1);  // the copy stays in the source's folder

  // This command names its argument queryId, not id.
  EXPECT_EQ(ipc.ok("queries_move", {{"queryId", q["id"]}, {"targetFolderId", f["id"]}}), nullptr);
  EXPECT_EQ(ipc.ok("queries_get", {{"id", q["id"]}})["folderId"], f["id"]);
  // The refusal comes from SQLite's foreign key check, and its message is passed on as it is. The
  // query keeps the folder it had.
  EXPECT_EQ(ipc.err("queries_move", {{"queryId", q["id"]}, {"targetFolderId", "nope"}})["message"],
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(ipc.ok("queries_get", {{"id", q["id"]}})["folderId"], f["id"]);
  // Leaving out the target takes the query out of its folder. It then has no folderId at all,
  // unlike a new query saved without one, which goes to the default folder.
  ipc.ok("queries_move", {{"queryId", q["id"]}});
  EXPECT_FALSE(ipc.ok("queries_get", {{"id", q["id"]}}).contains("folderId"));
  // Moving an unknown query succeeds quietly.
  EXPECT_EQ(ipc.ok("queries_move", {{"queryId", "nope"}}), nullptr);

  EXPECT_EQ(ipc.ok("queries_delete", {{"id", q["id"]}}), nullptr);
  // A second delete of the same id is an error, and its message leaves out the id that the
  // update's message contains.
  Json again = ipc.err("queries_delete", {{"id", q["id"]}});
  EXPECT_EQ(again["code"], "QUERY_007");
  EXPECT_EQ(again["message"], "Query not found");
  // Six with the leftover copy, less the deleted source, is five again.
  EXPECT_EQ(ipc.ok("queries_list").size(), before);
}

TEST_F(SavedQueriesTest, ListingsAndTheirOrder) {
  EXPECT_EQ(ipc.ok("queries_list_by_connection", {{"connectionId", "x"}}), Json::array());
  // Listing queries does not create the default folder; saving a query without a folder does, and
  // so does listing the folders.
  EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", "default-uncategorized"}}), nullptr);  // not made yet
  // updated is written straight into the updated_at column.
  struct Row {
    std::string name;
    std::optional<int> position;
    std::string updated;
  };
  // The positions cover the edges: unset, negative, two equal zeros, and 99 and 100 on either side
  // of the favourites limit.
  const std::vector<Row> rows = {{"a", std::nullopt, "2025-01-01 00:00:01+00:00"},
                                 {"b", std::nullopt, "2025-01-01 00:00:02+00:00"},
                                 {"c", 99, "2025-01-01 00:00:03+00:00"},
                                 {"B", 0, "2025-01-01 00:00:04+00:00"},
                                 {"a2", 0, "2025-01-01 00:00:05+00:00"},
                                 {"d", -5, "2025-01-01 00:00:06+00:00"},
                                 {"e", 100, "2025-01-01 00:00:07+00:00"}};
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    Json data = {{"name", r.name}, {"query", "q"}};
    if (r.position) data["position"] = *r.position;
    std::string id = create(data)["id"];
    ids.push_back(id);
    // Queries saved in quick succession could have nearly equal stamps, so fixed ones a second
    // apart make the order certain.
    store_sql("UPDATE saved_queries SET updated_at = '" + r.updated + "' WHERE id = '" + id + "'");
  }
  // Queries without a position come first, newest first: b (:02) before a (:01). The rest follow
  // by rising position, and equal positions again put the newer first: a2 (:05) before B (:04).
  EXPECT_EQ(names(ipc.ok("queries_list")), (std::vector<std::string>{"b", "a", "d", "a2", "B", "c", "e"}));
  // The connection id does not narrow the list: an unknown one gives the same answer as no filter.
  EXPECT_EQ(ipc.ok("queries_list_by_connection", {{"connectionId", "x"}}), ipc.ok("queries_list"));
  // A favourite has a position below 100, so the unset ones and e at 100 are left out, while 0 and
  // -5 count. The tie at 0 comes out as B, a2, the reverse of the full listing.
  EXPECT_EQ(names(ipc.ok("queries_list_favorites")), (std::vector<std::string>{"d", "B", "a2", "c"}));
  // Recent goes by update time alone: e (:07), then d (:06), whatever their positions.
  EXPECT_EQ(names(ipc.ok("queries_list_recent", {{"limit", 2}})), (std::vector<std::string>{"e", "d"}));
  EXPECT_EQ(ipc.ok("queries_list_recent", {{"limit", 0}}), Json::array());
  // A null limit is accepted, and all seven queries fit within what it then allows.
  EXPECT_EQ(ipc.ok("queries_list_recent", {{"limit", nullptr}}).size(), 7u);
  EXPECT_TRUE(ipc.err("queries_list_recent", {{"limit", -1}}).is_string());
  EXPECT_TRUE(ipc.err("queries_list_recent", {{"limit", 2.5}}).is_string());
  // This is 2^63, one more than a signed 64-bit integer can hold. Unlike -1 and 2.5 it passes
  // decoding, and the command then fails with a code.
  EXPECT_EQ(ipc.err("queries_list_recent", {{"limit", 9223372036854775808ull}})["code"], "SYS_004");
  EXPECT_EQ(ipc.ok("queries_list_by_folder", {{"folderId", "default-uncategorized"}}).size(), 7u);
  EXPECT_EQ(ipc.ok("queries_list_by_folder", {{"folderId", "nope"}}), Json::array());
  // Timestamps written with a T, without an offset or with another offset read as one instant.
  store_sql("UPDATE saved_queries SET created_at = '2025-01-02 05:04:05.5+02:00' WHERE name = 'a'");
  // 05:04:05.5 at +02:00 is 03:04:05.5 in UTC, and the fraction is filled up to three digits.
  Json a = ipc.ok("queries_get", {{"id", ids[0]}});
  EXPECT_EQ(a["createdAt"], "2025-01-02T03:04:05.500+00:00");
}

TEST_F(SavedQueriesTest, StoredValuesAreReadLeniently) {
  std::string id = create({{"name", "n"}, {"query", "q"}})["id"];
  // set is the assignment put into the UPDATE statement, key the JSON key to look at afterwards.
  struct Case {
    std::string set;
    std::string key;
    Json expected;  // null: key absent; "SYS_004": the read fails
  };
  // Unreadable tags become an empty list, entries that are not text are dropped, and an unknown
  // language reads as sql. A null in tags, a position of 2^32, which does not fit in 32 bits, and
  // a date that cannot be parsed make the read fail instead.
  const std::vector<Case> cases = {
      {"tags = 'not json'", "tags", Json::array()},
      {"tags = '[\"a\",1,\"b\"]'", "tags", Json::array({"a", "b"})},
      {"tags = '{\"a\":1}'", "tags", Json::array()},
      {"query_language = 'SQL'", "queryLanguage", "sql"},
      {"query_language = 'graphql'", "queryLanguage", "sql"},
      {"position = -5", "position", -5},
      {"position = NULL", "position", nullptr},
      {"created_at = '2025-01-02T03:04:05+00:00'", "createdAt", "2025-01-02T03:04:05+00:00"},
      {"created_at = '2025-01-02 03:04:05'", "createdAt", "2025-01-02T03:04:05+00:00"},
      {"created_at = '2025-01-02 03:04:05.123456789+00:00'", "createdAt", "2025-01-02T03:04:05.123456789+00:00"},
      {"tags = NULL", "", "SYS_004"},
      {"position = 4294967296", "", "SYS_004"},
      {"created_at = 'yesterday'", "", "SYS_004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    // All cases share one row, so it is put back to good values first. Otherwise the null tags of
    // one case would make the next one fail for the wrong reason.
    store_sql("UPDATE saved_queries SET tags = '[]', position = NULL, query_language = 'sql', "
              "created_at = '2025-01-01 00:00:00+00:00' WHERE id = '" + id + "'");
    store_sql("UPDATE saved_queries SET " + c.set + " WHERE id = '" + id + "'");
    if (c.expected == "SYS_004") {
      EXPECT_EQ(ipc.err("queries_get", {{"id", id}})["code"], "SYS_004");
      // One row that cannot be read fails the whole listing; it is not skipped.
      EXPECT_EQ(ipc.err("queries_list")["code"], "SYS_004");
      continue;
    }
    Json q = ipc.ok("queries_get", {{"id", id}});
    if (c.expected.is_null()) {
      EXPECT_FALSE(q.contains(c.key));
    } else {
      EXPECT_EQ(q[c.key], c.expected);
    }
  }
}

TEST_F(SavedQueriesTest, SearchAndFavourites) {
  struct Seed {
    std::string name, query;
    std::optional<std::string> description;
    std::vector<std::string> tags;
  };
  for (const Seed& s : std::vector<Seed>{{"abc", "SELECT 1", std::nullopt, {}},
                                         {"Ünï", "x", "about 50%", {"tagged"}},
                                         {"other", "y", std::nullopt, {"z"}}}) {
    Json data = {{"name", s.name}, {"query", s.query}, {"tags", s.tags}};
    if (s.description) data["description"] = *s.description;
    create(data);
  }
  struct Case {
    std::string term;
    std::vector<std::string> found;
  };
  // The term is matched as an SQL LIKE pattern against name, query text, description and tags:
  // "a_c" finds "abc" because _ stands for any one character, and "%" finds everything. A lone
  // quote misses "abc", whose tags are stored as [] with no quote in them.
  const std::vector<Case> cases = {
      {"", {"other", "Ünï", "abc"}},
      {"a_c", {"abc"}},
      {"%", {"other", "Ünï", "abc"}},
      {"select", {"abc"}},
      {"tagged", {"Ünï"}},
      {"\"", {"Ünï", "other"}},  // the tags' JSON text holds quotes
      {"ü", {}},                  // outside ASCII only the same case matches
      {"Ü", {"Ünï"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    auto found = names(ipc.ok("queries_search", {{"searchTerm", c.term}}));
    // Both sides are sorted because these cases check which queries match, not their order.
    std::sort(found.begin(), found.end());
    auto want = c.found;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
  }
  EXPECT_EQ(ipc.ok("queries_search", {{"searchTerm", ""}, {"connectionId", "x"}}),
            ipc.ok("queries_search", {{"searchTerm", ""}}));

  Json q = create({{"name", "fav"}, {"query", "q"}});
  std::string id = q["id"];
  // Toggling a query without a position sets it to 1, which puts it among the favourites.
  ipc.ok("queries_toggle_favorite", {{"id", id}});
  EXPECT_EQ(ipc.ok("queries_get", {{"id", id}})["position"], 1);
  // Search does not share the full listing's order: there a query with position 1 would come after
  // those without one.
  EXPECT_EQ(ipc.ok("queries_search", {{"searchTerm", ""}})[0]["id"], id);  // newest first
  ipc.ok("queries_toggle_favorite", {{"id", id}});
  EXPECT_FALSE(ipc.ok("queries_get", {{"id", id}}).contains("position"));
  // 150 is above the favourites limit, yet the toggle below clears it and does not set 1: what
  // counts is whether a position is set, not its size.
  ipc.ok("queries_update", {{"id", id}, {"data", {{"position", 150}}}});
  ipc.ok("queries_toggle_favorite", {{"id", id}});
  EXPECT_FALSE(ipc.ok("queries_get", {{"id", id}}).contains("position"));
  EXPECT_EQ(ipc.ok("queries_toggle_favorite", {{"id", "nope"}}), nullptr);
}

TEST_F(SavedQueriesTest, TheDefaultFolderAndTheFolderCommands) {
  // Listing the folders of a fresh store is enough to create the default one.
  Json list = ipc.ok("queries_folders_list");
  ASSERT_EQ(list.size(), 1u);
  // d refers into list, so list has to stay alive and unchanged while d is used.
  const Json& d = list[0];
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"id", "name", "position", "expanded", "description", "createdAt",
                                                  "updatedAt"}));
  EXPECT_EQ(d["id"], "default-uncategorized");
  EXPECT_EQ(d["name"], "Uncategorized");
  EXPECT_EQ(d["position"], 0);
  EXPECT_EQ(d["expanded"], true);
  EXPECT_EQ(d["description"], "Default folder for uncategorized queries");
  Json refused = ipc.err("queries_folders_delete", {{"id", "default-uncategorized"}});
  EXPECT_EQ(refused["code"], "RES_008");
  EXPECT_EQ(refused["message"], "Cannot delete the default Uncategorized folder");
  EXPECT_EQ(ipc.ok("queries_folders_list").size(), 1u);

  Json f = folder({{"name", " spaced "}});
  // The create answer leaves out expanded, which was not given; the later read shows it as false.
  EXPECT_EQ(keys_of(f), (std::vector<std::string>{"id", "name", "createdAt", "updatedAt"}));
  EXPECT_EQ(f["name"], " spaced ");
  Json got = ipc.ok("queries_folders_get", {{"id", f["id"]}});
  EXPECT_EQ(got["expanded"], false);
  EXPECT_FALSE(got.contains("position"));
  EXPECT_EQ(ipc.err("queries_folders_create", {{"data", {{"name", "   "}}}})["message"], "Folder name cannot be empty");
  EXPECT_EQ(ipc.err("queries_folders_create", {{"data", {{"name", "x"}, {"parentId", "nope"}}}})["message"],
            "FOREIGN KEY constraint failed");
  // Without a name the data does not decode, so the error is a plain string and the unknown parent
  // is not reached.
  EXPECT_TRUE(ipc.err("queries_folders_create", {{"data", {{"parentId", "x"}}}}).is_string());
  EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", "nope"}}), nullptr);

  Json nf = ipc.err("queries_folders_update", {{"id", "nope"}, {"data", Json::object()}});
  EXPECT_EQ(nf["code"], "QUERY_008");
  EXPECT_EQ(nf["message"], "Folder nope not found");
  Json g = folder({{"name", "g"}, {"description", "keep"}, {"color", "red"}, {"position", 5}});
  // As with queries, null leaves the stored value alone, while a field that was unset before can
  // be filled in.
  Json up = ipc.ok("queries_folders_update", {{"id", g["id"]}, {"data", {{"description", nullptr}, {"icon", "i"}}}});
  EXPECT_EQ(up["description"], "keep");
  EXPECT_EQ(up["icon"], "i");
  EXPECT_EQ(up["createdAt"], g["createdAt"]);
  EXPECT_EQ(ipc.err("queries_folders_update", {{"id", g["id"]}, {"data", {{"name", ""}}}})["code"], "VALID_004");

  // Despite its name the command stores the value it is given and does not flip the old one, so
  // repeating a call changes nothing more.
  ipc.ok("queries_folders_toggle_expanded", {{"id", g["id"]}, {"expanded", true}});
  Json toggled = ipc.ok("queries_folders_get", {{"id", g["id"]}});
  EXPECT_EQ(toggled["expanded"], true);
  EXPECT_EQ(toggled["color"], "red");
  EXPECT_EQ(ipc.ok("queries_folders_toggle_expanded", {{"id", "nope"}, {"expanded", false}}), nullptr);

  // Order: no position first, then by position, equal positions by name in byte order.
  folder({{"name", "b0"}, {"position", 0}});
  folder({{"name", "B0"}, {"position", 0}});
  auto order = names(ipc.ok("queries_folders_list"));
  // The three folders at position 0 sort by byte: B (0x42), U (0x55), b (0x62). A comparison that
  // ignored case would put Uncategorized last of them.
  EXPECT_EQ(order, (std::vector<std::string>{" spaced ", "B0", "Uncategorized", "b0", "g"}));
}

TEST_F(SavedQueriesTest, AFolderNeverBecomesItsOwnAncestor) {
  // Builds the chain a > b > c that the cases below try to close into a loop.
  std::string a = folder({{"name", "a"}})["id"];
  std::string b = folder({{"name", "b"}, {"parentId", a}})["id"];
  std::string c = folder({{"name", "c"}, {"parentId", b}})["id"];
  struct Case {
    std::string what;
    std::string command;
    Json args;
    std::string message;
  };
  // Both commands that can change a parent apply the same guard. The grandchild cases show that it
  // follows the whole chain and does not stop at the direct children.
  const std::vector<Case> cases = {
      {"move to itself", "queries_folders_move", {{"folderId", a}, {"targetParentId", a}}, "Cannot move folder to itself"},
      {"move under a child", "queries_folders_move", {{"folderId", a}, {"targetParentId", b}},
       "Cannot move folder into its own subfolder"},
      {"move under a grandchild", "queries_folders_move", {{"folderId", a}, {"targetParentId", c}},
       "Cannot move folder into its own subfolder"},
      {"update to itself", "queries_folders_update", {{"id", b}, {"data", {{"parentId", b}}}},
       "Cannot move folder to itself"},
      {"update under a descendant", "queries_folders_update", {{"id", a}, {"data", {{"parentId", c}}}},
       "Cannot move folder into its own subfolder"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Json e = ipc.err(k.command, k.args);
    EXPECT_EQ(e["code"], "QUERY_009");
    EXPECT_EQ(e["message"], k.message);
  }
  // After the refused moves a is still at the top level, so nothing was written before the check.
  EXPECT_FALSE(ipc.ok("queries_folders_get", {{"id", a}}).contains("parentId"));
  // Sideways and upwards moves are fine; no target is the top level.
  EXPECT_EQ(ipc.ok("queries_folders_move", {{"folderId", c}, {"targetParentId", a}}), nullptr);
  EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", c}})["parentId"], a);
  ipc.ok("queries_folders_move", {{"folderId", c}});
  EXPECT_FALSE(ipc.ok("queries_folders_get", {{"id", c}}).contains("parentId"));
  // An unknown folder is passed over quietly, but an unknown target parent is an error.
  EXPECT_EQ(ipc.ok("queries_folders_move", {{"folderId", "nope"}, {"targetParentId", a}}), nullptr);
  EXPECT_EQ(ipc.err("queries_folders_move", {{"folderId", c}, {"targetParentId", "nope"}})["code"], "SYS_004");

  // A loop already in the store: the delete ends and takes the loop with it.
  store_sql("PRAGMA foreign_keys = OFF; UPDATE query_folders SET parent_id = '" + b + "' WHERE id = '" + a +
            "'; PRAGMA foreign_keys = ON;");
  // a and b are now each other's parent, so a walk down the children that did not notice folders
  // it had already met would go a, b, a, b without end. c was moved to the top level earlier and
  // is outside the loop.
  EXPECT_EQ(ipc.ok("queries_folders_delete", {{"id", a}}), nullptr);
  EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", b}}), nullptr);
}

TEST_F(SavedQueriesTest, DeletingASubtreeRemovesItsFoldersAndQueriesOnly) {
  // Two separate trees, top > mid > leaf and sibling > beside, with one query in every folder and
  // one more in the default folder.
  std::string top = folder({{"name", "top"}})["id"];
  std::string mid = folder({{"name", "mid"}, {"parentId", top}})["id"];
  std::string leaf = folder({{"name", "leaf"}, {"parentId", mid}})["id"];
  std::string sibling = folder({{"name", "sibling"}})["id"];
  std::string beside = folder({{"name", "beside"}, {"parentId", sibling}})["id"];
  for (const auto& [name, f] : std::vector<std::pair<std::string, std::string>>{
           {"in top", top}, {"in mid", mid}, {"in leaf", leaf}, {"in sibling", sibling}, {"in beside", beside}}) {
    create({{"name", name}, {"query", "q"}, {"folderId", f}});
  }
  create({{"name", "in default"}, {"query", "q"}});
  EXPECT_EQ(ipc.ok("queries_folders_delete", {{"id", top}}), nullptr);
  // Sorted because the queries were saved in quick succession and only what is left matters here.
  auto left = names(ipc.ok("queries_list"));
  std::sort(left.begin(), left.end());
  // The queries inside the deleted folders go with them at every depth. Deleting a connection is
  // different: there the queries survive without a folder.
  EXPECT_EQ(left, (std::vector<std::string>{"in beside", "in default", "in sibling"}));
  for (const auto& gone : {top, mid, leaf}) EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", gone}}), nullptr);
  EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", beside}})["parentId"], sibling);
  EXPECT_EQ(ipc.ok("queries_folders_delete", {{"id", "nope"}}), nullptr);
}

TEST_F(SavedQueriesTest, TreeAndConnectionFolders) {
  test::TempDir files;
  const std::string x = ipc.connect_sqlite("x", (files.path() / "x.db").string());
  const std::string y = ipc.connect_sqlite("y", (files.path() / "y.db").string());
  std::string fx = folder({{"name", "fx"}, {"connectionId", x}})["id"];
  std::string fy = folder({{"name", "fy"}, {"connectionId", y}})["id"];
  // This folder has a parent tied to x but no connection of its own, which tells the two kinds of
  // filtering apart below.
  folder({{"name", "shared under fx"}, {"parentId", fx}});
  create({{"name", "q in fy"}, {"query", "q"}, {"folderId", fy}});
  create({{"name", "q loose"}, {"query", "q"}});

  Json tree = ipc.ok("queries_get_tree", {{"connectionId", x}});
  EXPECT_EQ(keys_of(tree), (std::vector<std::string>{"folders", "queries"}));
  auto folders = names(tree["folders"]);
  std::sort(folders.begin(), folders.end());
  // A connection's tree holds its own folders and those tied to no connection; fy belongs to y and
  // is left out.
  EXPECT_EQ(folders, (std::vector<std::string>{"Uncategorized", "fx", "shared under fx"}));
  // The queries are not filtered: "q in fy" is included although its folder is missing from this
  // tree, so a reader of the tree must cope with a folderId it cannot find.
  EXPECT_EQ(tree["queries"].size(), 2u);
  EXPECT_EQ(ipc.ok("queries_get_tree")["folders"].size(), 4u);
  // An unknown connection is no error and gives the two folders without a connection,
  // Uncategorized and "shared under fx", the latter without its parent.
  EXPECT_EQ(ipc.ok("queries_get_tree", {{"connectionId", "unknown"}})["folders"].size(), 2u);

  // Deleting a connection takes its folders and their subfolders; the queries stay, in no folder.
  ipc.ok("connections_delete", {{"id", y}});
  EXPECT_EQ(ipc.ok("queries_folders_get", {{"id", fy}}), nullptr);
  Json q = ipc.ok("queries_search", {{"searchTerm", "q in fy"}})[0];
  EXPECT_FALSE(q.contains("folderId"));
}

}  // namespace
}  // namespace qv
