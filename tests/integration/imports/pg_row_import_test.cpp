// imports_from_csv and imports_from_json against the PostgreSQL test server without a database in
// the config (the connection's own): text and numeric columns keep the file's exact text.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"
#include "support/query_exec.hpp"

namespace qv::test {
namespace {

// A connected PostgreSQL connection and a fresh table of this test's own.
class PgRowImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Json form;
    std::string database;
    QV_REQUIRE_PG_FORM(form, database);
    id_ = ipc_.ok("connections_create", {{"data", form}})["id"];
    ipc_.ok("connections_connect", {{"id", id_}});
  }
  void TearDown() override {
    if (!table_.empty()) exec("DROP TABLE IF EXISTS " + table_);
  }
  Json exec(const std::string& sql) { return exec_sql(ipc_, id_, sql); }
  // Creates the table `<prefix>_<pid>` with the given column list.
  void create_table(const std::string& prefix, const std::string& columns) {
    table_ = prefix + "_" + std::to_string(::getpid());
    exec("DROP TABLE IF EXISTS " + table_);
    exec("CREATE TABLE " + table_ + " (" + columns + ")");
  }

  IpcHarness ipc_;
  TempDir files_;
  std::string id_;
  std::string table_;
};

TEST_F(PgRowImportTest, CsvAndJsonKeepExactValues) {
  create_table("qv_rowimp", "code text, amount numeric, n bigint");
  struct Case {
    const char* command;
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"imports_from_csv", "v.csv", "code,amount,n\n007,1.50,12\n\"x,y\",123456789012345678901234.5,-3\n"},
      {"imports_from_json", "v.json",
       "[{\"code\": \"0042\", \"amount\": 98765432109876543210.000, \"n\": 9007199254740993}]"},
  };
  for (const auto& c : cases) {
    const std::string path = (files_.path() / c.name).string();
    std::ofstream(path, std::ios::binary) << c.body;
    Json config = {{"connectionId", id_}, {"tableName", table_}, {"filePath", path}, {"format", "csv"}, {"options", Json::object()}};
    Json result = ipc_.ok(c.command, {{"config", config}});
    EXPECT_EQ(result["success"], true) << c.command << " " << result.dump();
  }
  Json answer = exec("SELECT code || '|' || amount::text || '|' || n::text FROM " + table_ + " ORDER BY code");
  std::vector<std::string> got;
  for (const auto& row : answer["rows"]) got.push_back(row[0].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"0042|98765432109876543210.000|9007199254740993", "007|1.50|12",
                                           "x,y|123456789012345678901234.5|-3"}));
}

// Each value is bound as its column's type: what the file holds and what the table keeps, or the
// error of the row's batch.
TEST_F(PgRowImportTest, ValuesAreBoundByTheirColumnsTypes) {
  create_table("qv_rowbind", "k int, t text, i integer, n numeric, b boolean, ts timestamp, j jsonb, tags text[]");
  struct Case {
    const char* command;
    std::string body;    // one row, k = the case's number
    std::string column;  // the column read back as text
    std::string stored;  // its text, or empty when the batch fails
    std::string error;   // the batch's error text, when it fails
  };
  const Case cases[] = {
      {"imports_from_csv", "k,t\n1,007\n", "t", "007", ""},
      {"imports_from_csv", "k,t\n2,\"x'); DROP TABLE t; --\"\n", "t", "x'); DROP TABLE t; --", ""},
      {"imports_from_csv", "k,i\n3, 42 \n", "i", "42", ""},
      {"imports_from_csv", "k,b\n4,yes\n", "b", "true", ""},
      {"imports_from_csv", "k,ts\n5,2024-01-02T03:04:05\n", "ts", "2024-01-02 03:04:05", ""},
      // 1e3 reads as the float 1000.0, which an integer column refuses.
      {"imports_from_csv", "k,i\n6,1e3\n", "i", "",
       "Batch of 1 rows starting at row 1: [IMPORT_001] row 1, column 'i': cannot import 1000.0 into an integer column"},
      {"imports_from_csv", "k,b\n7,maybe\n", "b", "",
       "Batch of 1 rows starting at row 1: [IMPORT_001] row 1, column 'b': cannot convert \"maybe\" to boolean"},
      {"imports_from_json", "[{\"k\": 8, \"n\": true}]", "n", "1", ""},
      {"imports_from_json", "[{\"k\": 9, \"j\": {\"a\": [1, null]}}]", "j", "{\"a\": [1, null]}", ""},
      {"imports_from_json", "[{\"k\": 10, \"tags\": [\"x\", \"y,z\"]}]", "tags", "{x,\"y,z\"}", ""},
      {"imports_from_json", "[{\"k\": 11, \"i\": 4.0}]", "i", "",
       "Batch of 1 rows starting at row 1: [IMPORT_001] row 1, column 'i': cannot import 4.0 into an integer column"},
      // An object into a text column: its compact JSON text.
      {"imports_from_json", "[{\"k\": 12, \"t\": {\"a\" : 1.50}}]", "t", "{\"a\":1.50}", ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = (files_.path() / ("case" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary) << c.body;
    Json config = {{"connectionId", id_}, {"tableName", table_}, {"filePath", path}, {"format", "csv"},
                   {"options", {{"skipErrors", true}}}};
    Json result = ipc_.ok(c.command, {{"config", config}});
    const int k = static_cast<int>(i) + 1;
    if (c.error.empty()) {
      EXPECT_EQ(result["rowsImported"], 1) << "case " << k << " " << result.dump();
      Json answer = exec("SELECT " + c.column + "::text FROM " + table_ + " WHERE k = " + std::to_string(k));
      ASSERT_EQ(answer["rows"].size(), 1u) << "case " << k;
      EXPECT_EQ(answer["rows"][0][0], c.stored) << "case " << k;
    } else {
      EXPECT_EQ(result["rowsImported"], 0) << "case " << k;
      ASSERT_EQ(result["errors"].size(), 1u) << "case " << k << " " << result.dump();
      EXPECT_EQ(result["errors"][0]["error"], c.error) << "case " << k;
    }
  }
}

// A number in a jsonb or json column keeps every digit, alone or inside a container, from a JSON
// file and from a CSV field: the column holds what the server makes of the number's own text.
TEST_F(PgRowImportTest, JsonColumnsKeepTheNumbersAsWritten) {
  create_table("qv_rowjnum", "k int, j jsonb, js json");
  const std::vector<std::string> numbers = {"123456789012345678901234567890", "-123456789012345678901234567890.5",
                                            "18446744073709551616", "0.1", "1.50", "-0", "1e-400", "2.5E+3"};
  struct Case {
    const char* command;
    std::string body;
    std::string json;  // the JSON text stored in j and js
  };
  std::vector<Case> cases;
  for (const auto& n : numbers) {
    const std::string nested = "{\"a\":[" + n + ",{\"b\":" + n + "}],\"c\":\"x\"}";
    const std::string k = std::to_string(cases.size() + 1);
    cases.push_back({"imports_from_json", "[{\"k\": " + k + ", \"j\": " + n + ", \"js\": " + n + "}]", n});
    const std::string k2 = std::to_string(cases.size() + 1);
    cases.push_back({"imports_from_json", "{\"k\": " + k2 + ", \"j\": " + nested + ", \"js\": " + nested + "}",
                     nested});
    const std::string k3 = std::to_string(cases.size() + 1);
    cases.push_back({"imports_from_csv", "k,j,js\n" + k3 + "," + n + "," + n + "\n", n});
  }
  cases.push_back({"imports_from_csv", "k,j,js\n" + std::to_string(cases.size() + 1) + ",1e400,1e400\n", "1e400"});
  // Texts that are no JSON number stay JSON strings.
  cases.push_back({"imports_from_csv", "k,j,js\n" + std::to_string(cases.size() + 1) + ",0x1F,1.\n", ""});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = (files_.path() / ("num" + std::to_string(i))).string();
    std::ofstream(path, std::ios::binary) << c.body;
    Json config = {{"connectionId", id_}, {"tableName", table_}, {"filePath", path}, {"format", "csv"},
                   {"options", Json::object()}};
    Json result = ipc_.ok(c.command, {{"config", config}});
    EXPECT_EQ(result["rowsImported"], 1) << c.body << " " << result.dump();
  }
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string k = std::to_string(i + 1);
    Json answer = exec("SELECT j::text, js::jsonb::text, '" + c.json + "'::jsonb::text FROM " + table_ +
                       " WHERE k = " + k);
    ASSERT_EQ(answer["rows"].size(), 1u) << c.body;
    const Json& row = answer["rows"][0];
    EXPECT_EQ(row[0], row[2]) << c.command << " " << c.body;
    EXPECT_EQ(row[1], row[2]) << c.command << " " << c.body;
  }
  Json strings = exec("SELECT j::text, js::text FROM " + table_ + " WHERE k = " + std::to_string(cases.size()));
  EXPECT_EQ(strings["rows"][0], Json::parse(R"(["\"0x1F\"", "\"1.\""])"));
}

// A text holding a NUL, which the server's texts cannot hold, fails its batch naming the column
// (never a text cut at the NUL); a number beyond the doubles goes to a numeric column as its text.
TEST_F(PgRowImportTest, NulTextsAreRefusedAndNumbersBeyondTheDoublesKept) {
  create_table("qv_rownul", "k int, t text, n numeric");
  struct Case {
    const char* command;
    std::string body;
    bool stored;
  };
  const Case cases[] = {
      {"imports_from_csv", std::string("k,t\n1,a\0b\n", 10), false},
      {"imports_from_json", R"([{"k": 2, "t": "a\u0000b"}])", false},
      {"imports_from_csv", "k,n\n3,1e400\n", true},
      {"imports_from_json", R"([{"k": 4, "n": -1e400}])", true},
      {"imports_from_csv", "k,n\n5,1" + std::string(400, '0') + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string path = (files_.path() / "nul.in").string();
    std::ofstream(path, std::ios::binary) << c.body;
    Json config = {{"connectionId", id_}, {"tableName", table_}, {"filePath", path}, {"format", "csv"},
                   {"options", Json::object()}};
    Json result = ipc_.ok(c.command, {{"config", config}});
    EXPECT_EQ(result["rowsImported"], c.stored ? 1 : 0) << result.dump();
    if (!c.stored) {
      ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
      EXPECT_NE(result["errors"][0]["error"].get<std::string>().find("column 't'"), std::string::npos)
          << result.dump();
    }
  }
  Json answer = exec("SELECT string_agg(k || ':' || (n = 1e400)::text || (n = -1e400)::text, ',' ORDER BY k) FROM " +
                     table_);
  EXPECT_EQ(answer["rows"][0][0], "3:truefalse,4:falsetrue,5:truefalse");
}

// Batches of one shape run as one prepared statement; every row arrives once, in order.
TEST_F(PgRowImportTest, ManyBatchesOfOneShapeStoreEveryRow) {
  create_table("qv_rowbatch", "n int, label text");
  const std::string path = (files_.path() / "many.csv").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << "n,label\n";
    for (int n = 1; n <= 2503; ++n) out << n << ",row " << n << "\n";
  }
  Json config = {{"connectionId", id_}, {"tableName", table_}, {"filePath", path}, {"format", "csv"},
                 {"options", {{"batchSize", 100}}}};
  Json result = ipc_.ok("imports_from_csv", {{"config", config}});
  EXPECT_EQ(result["rowsImported"], 2503) << result.dump();
  Json answer = exec("SELECT count(*)::text, sum(n)::text, bool_and(label = 'row ' || n)::text FROM " + table_);
  EXPECT_EQ(answer["rows"][0], Json::parse(R"(["2503", "3133756", "true"])"));
}

// A batch runs while the next is read: its failure is still recorded before anything read after
// it, and without skipErrors nothing after it is stored or reported.
TEST_F(PgRowImportTest, AFailedBatchIsRecordedBeforeWhatFollowsIt) {
  create_table("qv_rowpipe", "n int, label text");
  const std::string path = (files_.path() / "pipe.csv").string();
  // Batches of 2: rows 1-2 good, 3-4 refused (4 is no integer), record 5 too short, 6-7 and 8 good.
  std::ofstream(path, std::ios::binary) << "n,label\n1,a\n2,b\n3,c\nx,d\n5\n6,f\n7,g\n8,h\n";
  for (bool skip : {false, true}) {
    exec("TRUNCATE " + table_);
    Json config = {{"connectionId", id_}, {"tableName", table_}, {"filePath", path}, {"format", "csv"},
                   {"options", {{"batchSize", 2}, {"skipErrors", skip}}}};
    Json result = ipc_.ok("imports_from_csv", {{"config", config}});
    Json stored = exec("SELECT coalesce(string_agg(n::text, ',' ORDER BY n), '') FROM " + table_);
    std::vector<std::int64_t> error_rows;
    for (const auto& e : result["errors"]) error_rows.push_back(e["row"].get<std::int64_t>());
    if (!skip) {
      EXPECT_EQ(stored["rows"][0][0], "1,2") << result.dump();
      EXPECT_EQ(result["rowsImported"], 2);
      EXPECT_EQ(error_rows, (std::vector<std::int64_t>{3})) << result.dump();
    } else {
      EXPECT_EQ(stored["rows"][0][0], "1,2,6,7,8") << result.dump();
      EXPECT_EQ(result["rowsImported"], 5);
      EXPECT_EQ(error_rows, (std::vector<std::int64_t>{3, 5})) << result.dump();
    }
    ASSERT_FALSE(result["errors"].empty());
    EXPECT_NE(result["errors"][0]["error"].get<std::string>().find("Batch of 2 rows starting at row 3"),
              std::string::npos)
        << result.dump();
  }
}

}  // namespace
}  // namespace qv::test
