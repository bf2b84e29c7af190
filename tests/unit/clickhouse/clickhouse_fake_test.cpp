// The ClickHouse provider against a loopback fake of the HTTP interface answering as a 24.x
// server: rows in chunked frames, the server's error after them, a compressed body, the refusal
// of the streaming settings, the read-only probe and retry with its deadline kill, and what every request carries.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/clickhouse/clickhouse_provider.hpp"
#include "support/clickhouse_fake.hpp"
#include "support/json/json_input.hpp"
#include "support/tcp_proxy.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeClickHouse;
using test::chunked;
using test::endless;
using test::status;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

class ClickHouseFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.on("SELECT version()", status(200, "24.3.1.1\n"));
    p.connect(fake.url());
  }
  std::vector<QueryResult> stream(const std::string& sql, std::size_t chunk = 100, std::string* error = nullptr) {
    std::vector<QueryResult> batches;
    std::string e = error_of([&] {
      p.execute_read_streaming(sql, {}, chunk, [&](QueryResult b) { batches.push_back(std::move(b)); },
                               std::string("sq"));
    });
    if (error != nullptr) *error = e;
    return batches;
  }
  FakeClickHouse fake;
  ClickHouseProvider p{default_provider_options()};
};

TEST_F(ClickHouseFakeTest, EveryRequestCarriesItsParametersAndCredentialHeaders) {
  auto hello = fake.last_with("SELECT version()");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->user, "u");
  EXPECT_EQ(hello->key, "p@ss");
  EXPECT_EQ(hello->params["database"], "d b");
  EXPECT_EQ(p.server_version(), (std::pair{24, 3}));
  fake.on("SELECT 42", status(200, "x\nUInt64\n42\n"));
  QueryResult r = p.execute_read_tracked("q1", "SELECT 42", {});
  EXPECT_EQ(r.rows[0][0], "42");
  auto seen = fake.last_with("SELECT 42");
  EXPECT_EQ(seen->params["default_format"], "TabSeparatedWithNamesAndTypes");
  EXPECT_EQ(seen->params["query_id"], "q1");
  // A server error reaches the caller in its words, trimmed.
  fake.on("SELECT bad", status(500, "Code: 62. DB::Exception: Syntax error\n"));
  EXPECT_EQ(error_of([&] { p.execute_read("SELECT bad", {}); }),
            "QUERY_001 ClickHouse error (500): Code: 62. DB::Exception: Syntax error");
}

TEST_F(ClickHouseFakeTest, StreamsFrameByFrame) {
  std::string body = "n\td\nUInt64\tDecimal(38, 9)\n";
  for (int i = 0; i < 300; ++i) body += std::to_string(i) + "\t1.000000001\n";
  // Lines cut across frames.
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < body.size(); i += 333) pieces.push_back(body.substr(i, 333));
  fake.on("FROM big", chunked(pieces));
  auto batches = stream("SELECT n, d FROM big");
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].rows.size(), 25u);
  EXPECT_EQ(batches[1].rows.size(), 100u);
  EXPECT_EQ(batches[2].rows.size(), 100u);
  EXPECT_EQ(batches[3].rows.size(), 75u);
  EXPECT_EQ(batches[3].rows.back()[0], "299");
  EXPECT_EQ(batches[3].rows.back()[1], "1.000000001");
  EXPECT_EQ(batches[2].row_keys.front(), "125");
  auto seen = fake.last_with("FROM big");
  EXPECT_EQ(seen->params["default_format"], "TabSeparatedWithNamesAndTypes");
  EXPECT_EQ(seen->params["readonly"], "2");
  EXPECT_EQ(seen->params["http_write_exception_in_output_format"], "0");
  EXPECT_EQ(seen->params["cancel_http_readonly_queries_on_client_close"], "1");
  EXPECT_EQ(seen->params["query_id"], "sq");
}

TEST_F(ClickHouseFakeTest, StreamFailures) {
  fake.on("FROM failing", chunked({"n\nUInt8\n", "1\n2\nCode: 241. DB::Exception: Memory limit", " exceeded (version 24.3.1.1)\n"}));
  std::string e;
  auto batches = stream("SELECT n FROM failing", 100, &e);
  EXPECT_EQ(e, "QUERY_001 ClickHouse error: Code: 241. DB::Exception: Memory limit exceeded (version 24.3.1.1)");
  EXPECT_TRUE(batches.empty());
  fake.on("FROM zipped", chunked({"\x1f\x8b"}, "gzip"));
  stream("SELECT n FROM zipped", 100, &e);
  EXPECT_EQ(e, "QUERY_001 ClickHouse sent a compressed stream body (gzip); the stream reader needs it uncompressed");
  fake.on("FROM plain", chunked({"n\nUInt8\n1\n"}, "IDENTITY"));
  EXPECT_EQ(stream("SELECT n FROM plain").size(), 1u);
}

// A statement that fails once output has begun gets status 200 and its error inside the body:
// every path answers the error, never the rows read so far nor success.
TEST_F(ClickHouseFakeTest, AServerErrorInsideASuccessfulBodyIsTheAnswer) {
  const std::string old_error = "Code: 395, e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero";
  const std::string new_error = "Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero (version 24.3.1.1)";
  const std::string layout = "n\nUInt64\n1\n2\n";
  struct Case {
    std::string name;
    std::string version;            // the server's
    std::vector<std::string> body;  // frames of a 200 answer
    bool cut;                       // the transfer ends without its last chunk
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"18.16 text after the rows", "18.16.1", {layout, old_error + ", e.what() = DB::Exception\n"}, false,
       "QUERY_001 ClickHouse error: " + old_error + ", e.what() = DB::Exception"},
      {"newer text after the rows", "24.3.1.1", {layout, new_error + "\n"}, false,
       "QUERY_001 ClickHouse error: " + new_error},
      {"marked off", "25.1.6.34", {layout + "__exception__\n", new_error + "\n__exception__\n"}, true,
       "QUERY_001 ClickHouse error: " + new_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.on("SELECT version()", status(200, c.version + "\n"));
    p.connect(fake.url());
    fake.on("FROM mid", chunked(c.body, "", c.cut));
    EXPECT_EQ(error_of([&] { p.execute_read("SELECT n FROM mid", {}); }), c.expect);
    EXPECT_EQ(error_of([&] { p.execute_read_tracked("q", "SELECT n FROM mid", {}); }), c.expect);
    // A statement naming readonly streams without the streaming settings.
    std::string e;
    stream("SELECT n FROM mid SETTINGS readonly = 0", 1, &e);
    EXPECT_EQ(e, c.expect);
    // The open-table read, whose batches carry text.
    EXPECT_EQ(error_of([&] {
                p.execute_read_streaming_cursor("SELECT n FROM mid SETTINGS readonly = 0", {}, 1, [](QueryResult) {},
                                                std::nullopt);
              }),
              c.expect);
  }
  // Text answers and writes too, from the 24.3 server.
  fake.on("SELECT version()", status(200, "24.3.1.1\n"));
  p.connect(fake.url());
  fake.on("EXPLAIN", chunked({"Expression\n", new_error + "\n"}));
  EXPECT_EQ(error_of([&] { p.explain("SELECT 1"); }), "QUERY_001 ClickHouse error: " + new_error);
  fake.on("INSERT INTO", chunked({new_error + "\n"}));
  EXPECT_EQ(error_of([&] { p.execute_write("INSERT INTO t SELECT 1", {}); }), "QUERY_001 ClickHouse error: " + new_error);
  fake.on("SELECT ro", chunked({layout, new_error}));
  EXPECT_EQ(error_of([&] { p.execute_read_only("SELECT ro", 10, 1000ms); }), "QUERY_001 ClickHouse error: " + new_error);
  // A value that merely mentions an error is data.
  fake.on("FROM fine", status(200, "s\nString\nCode: 1. DB::Exception: x\n"));
  EXPECT_EQ(p.execute_read("SELECT s FROM fine", {}).rows.at(0).at(0), "Code: 1. DB::Exception: x");
}

// Stored texts that read like the server's errors are rows on every path, where the error a
// server writes at the same place in a statement's own JSON document is the answer.
TEST_F(ClickHouseFakeTest, TheServersErrorIsTakenOnlyWhereTheFormatPutsIt) {
  const std::vector<std::string> stored = {
      "x\nString\n__exception__\n",
      "Code: 60, e.displayText() = DB::Exception: Table default.x doesn\\'t exist., e.what() = DB::Exception\n"};
  const std::vector<ResultRow> want = {
      {"__exception__"},
      {"Code: 60, e.displayText() = DB::Exception: Table default.x doesn't exist., e.what() = DB::Exception"}};
  fake.on("FROM stored", chunked(stored));
  EXPECT_EQ(p.execute_read("SELECT x FROM stored", {}).rows, want);
  EXPECT_EQ(p.execute_read_tracked("q", "SELECT x FROM stored", {}).rows, want);
  EXPECT_EQ(p.execute_read_with_pagination("SELECT x FROM stored", {}, 10, 0).rows, want);
  EXPECT_EQ(p.execute_read_only("SELECT x FROM stored", 10, 1000ms).rows, want);
  std::vector<ResultRow> streamed;
  for (QueryResult& b : stream("SELECT x FROM stored", 1)) {
    for (auto& r : b.rows) streamed.push_back(std::move(r));
  }
  EXPECT_EQ(streamed, want);
  const std::string error =
      "Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero (FUNCTION_THROW_IF_VALUE_IS_NON_ZERO) (version 24.3.1.1)";
  fake.on("FROM cut", chunked({"{\n\t\"data\":\n\t[\n\t\t[\"1\"],\n", "\t\t[\"2\"]" + error + "\n"}));
  const std::string expect = "QUERY_001 ClickHouse error: " + error;
  EXPECT_EQ(error_of([&] { p.execute_read("SELECT n FROM cut FORMAT JSONCompact", {}); }), expect);
  EXPECT_EQ(error_of([&] { p.execute_read_tracked("q", "SELECT n FROM cut FORMAT JSONCompact", {}); }), expect);
  std::string e;
  stream("SELECT n FROM cut FORMAT JSONCompact", 1, &e);
  EXPECT_EQ(e, expect);
}

// String and FixedString cells hold bytes: every read shows those that are not UTF-8 in their
// "binary:" form and the rest as the text they are, and a JSON read asks for UTF-8 only.
TEST_F(ClickHouseFakeTest, BytesThatAreNotUtf8ReadInTheirFormOnEveryPath) {
  const std::string body =
      "s\tf\nString\tFixedString(4)\n"
      "\\0\t\xFF\\0\xFE" "A\n"
      "\x80\t\xFF\xFE\\0\\0\n"
      "\xC3(\xE2\x82\t\xF0\x9F\x92\\0\n"
      "ünï\tab\\0\\0\n";
  fake.on("FROM bytes", chunked({body.substr(0, 30), body.substr(30)}));
  const std::vector<ResultRow> want = {
      {std::string("\0", 1), "binary:/wD+QQ=="},
      {"binary:gA==", "binary://4AAA=="},
      {"binary:wyjigg==", "binary:8J+SAA=="},
      {"ünï", std::string("ab\0\0", 4)},
  };
  EXPECT_EQ(p.execute_read("SELECT s, f FROM bytes", {}).rows, want);
  EXPECT_EQ(p.execute_read_with_pagination("SELECT s, f FROM bytes", {}, 10, 0).rows, want);
  EXPECT_EQ(p.execute_read_only("SELECT s, f FROM bytes", 10, 1000ms).rows, want);
  std::vector<ResultRow> streamed;
  for (QueryResult& b : stream("SELECT s, f FROM bytes", 2)) {
    for (ResultRow& r : b.rows) streamed.push_back(std::move(r));
  }
  EXPECT_EQ(streamed, want);
  std::vector<std::string> texts;
  p.execute_read_streaming_cursor("SELECT s, f FROM bytes", {}, 100, [&](QueryResult b) {
    for (std::size_t r = 0; b.row_text && r < b.row_text->size(); ++r) texts.push_back(std::string(b.row_text->cell(r, 1)));
  }, std::nullopt);
  EXPECT_EQ(texts, (std::vector<std::string>{"\"binary:/wD+QQ==\"", "\"binary://4AAA==\"", "\"binary:8J+SAA==\"",
                                             "\"ab\\u0000\\u0000\""}));
  fake.on("SELECT total_rows", status(200, R"({"meta":[],"data":[["1"]]})"));
  p.estimated_row_count("db", "t");
  EXPECT_EQ(fake.last_with("SELECT total_rows")->params["output_format_json_validate_utf8"], "1");
}

// A body in another charset than UTF-8 is read in that charset, a character split between two
// frames included; one this client does not know is refused.
TEST_F(ClickHouseFakeTest, BodiesAreReadInTheCharsetTheirContentTypeNames) {
  auto in_charset = [](std::string type, std::vector<std::string> pieces) {
    return [type, pieces](const httplib::Request&, httplib::Response& res) {
      auto next = std::make_shared<std::size_t>(0);
      res.set_chunked_content_provider(type, [pieces, next](size_t, httplib::DataSink& sink) {
        if (*next < pieces.size()) sink.write(pieces[*next].data(), pieces[*next].size());
        if (++*next >= pieces.size()) sink.done();
        return true;
      });
    };
  };
  fake.on("FROM latin", in_charset("text/tab-separated-values; charset=ISO-8859-1", {"s\nString\ncaf", "\xE9\n"}));
  EXPECT_EQ(p.execute_read("SELECT s FROM latin", {}).rows.at(0).at(0), "caf\xC3\xA9");
  // Shift_JIS 0x93 0xFA is U+65E5, cut between two frames of a stream.
  fake.on("FROM sjis", in_charset("text/plain; Charset=\"Shift_JIS\"", {"s\nString\n\x93", "\xFA\n"}));
  auto batches = stream("SELECT s FROM sjis");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].rows.at(0).at(0), "\xE6\x97\xA5");
  fake.on("FROM utf", in_charset("text/tab-separated-values; charset=utf-8", {"s\nString\ncaf", "\xC3\xA9\n"}));
  EXPECT_EQ(p.execute_read("SELECT s FROM utf", {}).rows.at(0).at(0), "caf\xC3\xA9");
  fake.on("FROM odd", in_charset("application/json; charset=x-no-such-charset", {"{}"}));
  EXPECT_EQ(error_of([&] { p.execute_read("SELECT s FROM odd", {}); }),
            "QUERY_001 ClickHouse answered in the charset x-no-such-charset, which this client cannot read");
  EXPECT_EQ(ch::content_type_charset("text/plain"), std::nullopt);
}

TEST_F(ClickHouseFakeTest, RefusedStreamingSettingsAreNotAskedForAgain) {
  fake.on("FROM t", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("readonly")) {
      res.status = 500;
      res.set_content("Code: 115, e.displayText() = DB::Exception: Unknown setting http_write_exception_in_output_format",
                      "text/plain");
      return;
    }
    std::string body = "n\nUInt64\n";
    for (int i = 0; i < 130; ++i) body += std::to_string(i) + "\n";
    res.set_content(body, "text/tab-separated-values");
  });
  auto batches = stream("SELECT n FROM t");
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].rows.size(), 25u);
  EXPECT_EQ(batches[2].rows.back()[0], "129");
  const std::size_t before = fake.seen().size();
  EXPECT_EQ(stream("SELECT n FROM t").size(), 3u);
  // The second stream asks once, without the settings.
  EXPECT_EQ(fake.seen().size(), before + 1);
  EXPECT_EQ(fake.last_with("FROM t")->params.count("readonly"), 0u);
  // The open-table read gets the same batches with their rows as text.
  std::vector<QueryResult> texts;
  p.execute_read_streaming_cursor("SELECT n FROM t", {}, 100, [&](QueryResult b) { texts.push_back(std::move(b)); },
                                  std::nullopt);
  ASSERT_EQ(texts.size(), 3u);
  ASSERT_TRUE(texts[2].row_text);
  EXPECT_EQ(texts[0].row_text->size(), 25u);
  EXPECT_EQ(texts[2].row_text->size(), 5u);
  EXPECT_EQ(texts[2].row_text->cell(4, 0), "\"129\"");
  EXPECT_EQ(texts[2].columns.at(0).type, "UInt64");
  // A statement with its own FORMAT is answered as the text it wrote, without the settings.
  fake.on("FORMAT CSV", status(200, "1\n"));
  auto own = stream("SELECT 1 FORMAT CSV");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].rows, (std::vector<ResultRow>{{"1"}}));
  EXPECT_EQ(fake.last_with("FORMAT CSV")->params.count("readonly"), 0u);
}

TEST_F(ClickHouseFakeTest, ReadOnlyRuns) {
  struct Case {
    std::string first;   // the first answer's body (status 500)
    std::string probe;   // the probe's answer, empty for a failing probe
    std::string expect;  // the outcome
  };
  const std::vector<Case> cases = {
      {"Code: 159. DB::Exception: Timeout exceeded", "", "QUERY_006 Query execution timed out"},
      {"Code: 164. DB::Exception: Cannot modify 'readonly' setting in readonly mode", "",
       "QUERY_001 ClickHouse error (500): Code: 164. DB::Exception: Cannot modify 'readonly' setting in readonly mode"},
      {"Code: 164. DB::Exception: Cannot modify 'readonly'", R"({"meta":[],"data":[[0]]})",
       "QUERY_001 ClickHouse error (500): Code: 164. DB::Exception: Cannot modify 'readonly'"},
      {"Code: 164. DB::Exception: Cannot modify 'readonly'", R"({"meta":[],"data":[["1"]]})", "rows 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.probe);
    fake.on("SELECT ro", [c](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("readonly")) {
        res.status = 500;
        res.set_content(c.first, "text/plain");
      } else {
        res.set_content("x\nUInt8\n1\n2\n3\n", "text/tab-separated-values");
      }
    });
    fake.on("getSetting", c.probe.empty() ? status(500, "Code: 46. Unknown function getSetting") : status(200, c.probe));
    std::string outcome = "no error";
    try {
      QueryResult r = p.execute_read_only("SELECT ro", 1, 1500ms);
      outcome = "rows " + std::to_string(r.rows.size());
    } catch (const AppError& e) {
      outcome = e.code() + " " + e.message();
    }
    EXPECT_EQ(outcome, c.expect);
  }
  auto first = fake.seen();
  bool saw_settings = false, saw_retry = false;
  for (const auto& s : first) {
    if (s.query.find("SELECT ro") == std::string::npos) continue;
    if (s.params.count("readonly")) {
      saw_settings = s.params.at("readonly") == "2" && s.params.at("max_execution_time") == "1";
    } else {
      saw_retry = s.params.count("query_id") && s.params.at("query_id").rfind("read-only-", 0) == 0;
    }
  }
  EXPECT_TRUE(saw_settings);
  EXPECT_TRUE(saw_retry);
}

TEST_F(ClickHouseFakeTest, ARetriedReadOnlyRunPastItsDeadlineIsKilled) {
  fake.on("SELECT slow", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("readonly")) {
      res.status = 500;
      res.set_content("Code: 164. DB::Exception: Cannot modify 'readonly' setting", "text/plain");
      return;
    }
    std::this_thread::sleep_for(1500ms);
    res.set_content(R"({"meta":[],"data":[]})", "application/json");
  });
  fake.on("getSetting", status(200, R"({"meta":[],"data":[[2]]})"));
  fake.on("KILL QUERY", status(200, "{\"kill_status\":\"finished\"}\n"));
  // The slow statement would answer its rows: the time-out's error shows the deadline ended it.
  EXPECT_EQ(error_of([&] { p.execute_read_only("SELECT slow", 10, 300ms); }), "QUERY_006 Query execution timed out");
  auto kill = fake.last_with("KILL QUERY");
  ASSERT_TRUE(kill);
  EXPECT_NE(kill->query.find("query_id = 'read-only-"), std::string::npos) << kill->query;
}

TEST_F(ClickHouseFakeTest, CancelAnswersFromTheKillRows) {
  fake.on("KILL QUERY WHERE query_id = 'a\\'b\\\\'", status(200, "{\"kill_status\":\"finished\",\"query_id\":\"x\"}\n"));
  fake.on("KILL QUERY WHERE query_id = 'none'", status(200, ""));
  fake.on("SELECT wait", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(300ms);
    res.set_content("x\nUInt8\n", "text/tab-separated-values");
  });
  auto handle = p.cancel_handle();
  for (auto [id, outcome] : std::vector<std::pair<std::string, CancelOutcome>>{{"a'b\\", CancelOutcome::Confirmed},
                                                                               {"none", CancelOutcome::Unconfirmed}}) {
    std::thread running([&, id = id] { error_of([&] { p.execute_read_tracked(id, "SELECT wait", {}); }); });
    std::this_thread::sleep_for(100ms);
    CancelResult r = handle->cancel(id);
    EXPECT_EQ(r.outcome, outcome) << id;
    EXPECT_TRUE(r.partial_execution_possible);
    running.join();
    EXPECT_EQ(handle->cancel(id).outcome, CancelOutcome::NotTracked);
  }
}

TEST_F(ClickHouseFakeTest, CountsAndSizesOfNewerServers) {
  fake.on("SELECT total_rows", status(200, R"({"meta":[],"data":[["1234"]]})"));
  fake.on("SELECT total_bytes", status(200, R"({"meta":[],"data":[[null]]})"));
  EXPECT_EQ(p.estimated_row_count("db", "t"), 1234);
  EXPECT_FALSE(p.table_size("db", "t"));
  fake.on("SELECT engine, sorting_key", status(200, R"({"meta":[],"data":[["MergeTree","id, ts","10",null]]})"));
  auto props = p.table_properties("db", "other.t");
  ASSERT_TRUE(props);
  EXPECT_EQ(props->comment, "ORDER BY (id, ts)");
  EXPECT_EQ(props->row_count, 10);
  EXPECT_FALSE(props->data_size);
  EXPECT_NE(fake.last_with("sorting_key")->query.find("database = 'other' AND name = 't'"), std::string::npos);
  // A mutation on a newer server waits on the server itself.
  fake.on("ALTER TABLE", status(200, ""));
  p.execute_write("UPDATE t SET a = 1 WHERE id = 2", {});
  auto alter = fake.last_with("ALTER TABLE");
  ASSERT_TRUE(alter);
  EXPECT_EQ(alter->query, "ALTER TABLE t UPDATE a = 1 WHERE id = 2");
  EXPECT_EQ(alter->params["mutations_sync"], "2");
}

// An INSERT answers the rows the server's summary says it wrote; a mutation, or a server that
// sends no summary, has no count to answer: the reported count is absent (the plain count 0).
TEST_F(ClickHouseFakeTest, InsertCountsAreTheServersOwn) {
  auto with_summary = [](std::string summary) {
    return [summary](const httplib::Request&, httplib::Response& res) {
      if (!summary.empty()) res.set_header("X-ClickHouse-Summary", summary);
      res.set_content("", "text/plain");
    };
  };
  fake.on("INSERT INTO counted", with_summary(R"({"read_rows":"0","written_rows":"3","written_bytes":"24"})"));
  fake.on("INSERT INTO numeric", with_summary(R"({"written_rows":7})"));
  fake.on("INSERT INTO silent", with_summary(""));
  fake.on("INSERT INTO odd", with_summary(R"({"written_rows":"-1"})"));
  fake.on("ALTER TABLE", with_summary(R"({"written_rows":"0"})"));
  fake.on("DELETE FROM", with_summary(R"({"written_rows":"0"})"));
  fake.on("SELECT engine FROM system.tables", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"meta":[{"name":"engine","type":"String"}],"data":[["MergeTree"]],"rows":1})", "application/json");
  });
  struct Case {
    std::string sql;
    std::optional<std::uint64_t> reported;
  };
  const Case cases[] = {
      {"INSERT INTO counted VALUES (1), (2), (3)", 3},
      {"/* c */ INSERT INTO numeric SELECT * FROM t", 7},
      {"INSERT INTO silent VALUES (1)", std::nullopt},
      {"INSERT INTO odd VALUES (1)", std::nullopt},
      {"UPDATE t SET a = 1 WHERE id = 2", std::nullopt},
      {"DELETE FROM t WHERE id = 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(p.execute_write(c.sql, {}), c.reported.value_or(0));
    EXPECT_EQ(p.execute_write_reported(std::nullopt, c.sql, {}, {}), c.reported);
    EXPECT_EQ(p.execute_write_reported("q-1", c.sql, {}, {}), c.reported);
  }
}

TEST_F(ClickHouseFakeTest, ASwitchThatFailsKeepsTheConnection) {
  fake.on("SELECT version()", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("database") == "missing") {
      res.status = 404;
      res.set_content("Code: 81. Database missing doesn't exist", "text/plain");
      return;
    }
    res.set_content("24.3\n", "text/plain");
  });
  EXPECT_EQ(error_of([&] { p.switch_database("missing"); }).rfind("CONN_001 ClickHouse connection handshake failed: ", 0),
            0u);
  EXPECT_TRUE(p.is_connected());
  EXPECT_EQ(p.current_database(), "d b");
  p.switch_database("a&b");
  EXPECT_EQ(p.current_database(), "a&b");
  EXPECT_EQ(fake.last_with("SELECT version()")->params["database"], "a&b");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A hostile server: bodies that never end, rows past the limit the call asked for, a huge error
// text, nesting deeper than any reader accepts, a drip that only a cancel ends.
TEST_F(ClickHouseFakeTest, HostileBodiesEndInAnErrorOrAtTheRowsAskedFor) {
  const std::string head = "n\nUInt64\n";
  std::string rows;
  for (int i = 0; i < 1000; ++i) rows += std::to_string(i) + "\n";
  fake.on("FROM endless_rows", endless(head, rows));
  // The automatic limit's read stops at its rows and drops the connection.
  QueryResult capped = p.execute_read_tracked_capped("c1", "SELECT n FROM endless_rows", {}, 500);
  EXPECT_EQ(capped.rows.size(), 500u);
  EXPECT_EQ(p.execute_read_with_pagination("SELECT n FROM endless_rows", {}, 20, 0).rows.size(), 20u);
  // A read-only run keeps to the answer's ceiling: endless rows end there, and the next run works.
  ReadContext small;
  small.max_bytes = 65536;
  EXPECT_EQ(error_of([&] { p.execute_read_only_unlimited("SELECT n FROM endless_rows", 1000ms, small); }),
            "QUERY_001 " + result_ceiling_error(65536).message());
  EXPECT_EQ(error_of([&] { p.execute_read_only("SELECT n FROM endless_rows", 100, 1000ms, small); }).substr(0, 9),
            "QUERY_001");
  fake.on("SELECT ro_one", status(200, "x\nUInt8\n1\n"));
  EXPECT_EQ(p.execute_read_only("SELECT ro_one", 10, 1000ms, small).rows.size(), 1u);
  // One row that never ends, in a read and in a stream; a header that never ends.
  fake.on("FROM endless_row", endless(head, std::string(65536, 'x')));
  EXPECT_EQ(error_of([&] { p.execute_read("SELECT n FROM endless_row", {}); }),
            "QUERY_001 Failed to read ClickHouse response: a row is longer than 32 MB");
  fake.on("FROM endless_line", endless("n", std::string(65536, 'x')));
  EXPECT_EQ(error_of([&] { p.execute_read("SELECT n FROM endless_line", {}); }),
            "QUERY_001 Failed to read ClickHouse response: a row is longer than 32 MB");
  fake.on("FROM endless_stream", endless("n\nString\n", std::string(65536, 'x')));
  std::string e;
  stream("SELECT n FROM endless_stream", 100, &e);
  EXPECT_EQ(e, "QUERY_001 Failed to read ClickHouse response: a row is longer than 32 MB");
  // An error text of any length keeps its first 64 KB.
  fake.on("SELECT huge_error", endless("Code: 62. DB::Exception: ", std::string(65536, 'e'), 500));
  e = error_of([&] { p.execute_read("SELECT huge_error", {}); });
  EXPECT_EQ(e.rfind("QUERY_001 ClickHouse error (500): Code: 62. DB::Exception: eee", 0), 0u) << e.substr(0, 80);
  EXPECT_EQ(e.size(), std::string("QUERY_001 ClickHouse error (500): ").size() + ch::kErrorBodyLimit);
  // Arrays nested far deeper than a reader goes, in a type and in a value, stay the server's text.
  const std::string deep = std::string(50000, '[') + "1" + std::string(50000, ']');
  std::string deep_type;
  for (int i = 0; i < 50000; ++i) deep_type += "Array(";
  deep_type += "UInt8" + std::string(50000, ')');
  fake.on("SELECT deep", status(200, "a\n" + deep_type + "\n" + deep + "\n"));
  EXPECT_EQ(p.execute_read("SELECT deep", {}).rows.at(0).at(0), deep);
  fake.on("FROM deep_stream", chunked({"a\nArray(Array(UInt8))\n", deep + "\n"}));
  auto deep_batches = stream("SELECT a FROM deep_stream", 100, &e);
  ASSERT_EQ(deep_batches.size(), 1u) << e;
  EXPECT_EQ(deep_batches[0].rows.at(0).at(0), deep);
  // A drip that never ends answers a cancel at once, whatever the server does with the kill.
  fake.on("FROM drip", endless(head, "1\n", 200, 100ms));
  fake.on("KILL QUERY", status(200, ""));
  auto handle = p.cancel_handle();
  std::string drip_error;
  std::thread running([&] { drip_error = error_of([&] { p.execute_read_tracked("d1", "SELECT n FROM drip", {}); }); });
  // Cancelled once the fake has the statement: it is tracked by then.
  for (int i = 0; i < 6000 && !fake.last_with("FROM drip"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handle->cancel("d1").outcome, CancelOutcome::Unconfirmed);
  running.join();
  EXPECT_EQ(drip_error, "QUERY_002 Query was cancelled");
  // The provider is still usable.
  fake.on("SELECT 42", status(200, "x\nUInt8\n42\n"));
  EXPECT_EQ(p.execute_read("SELECT 42", {}).rows.at(0).at(0), 42);
}

// A body sent piece by piece with a pause before each, then ended.
FakeClickHouse::Rule paced(std::string head, std::vector<std::string> pieces, std::chrono::milliseconds pause) {
  return [=](const httplib::Request&, httplib::Response& res) {
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("text/plain", [=](size_t, httplib::DataSink& sink) {
      if (*next == 0) sink.write(head.data(), head.size());
      if (*next == pieces.size()) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(pause);
      const std::string& piece = pieces[(*next)++];
      return sink.write(piece.data(), piece.size());
    });
  };
}

// Requests without a query id have no cancel: a body that stops arriving ends the read once the
// idle limit passes, while one that keeps arriving, however slowly overall, is read to its end.
TEST_F(ClickHouseFakeTest, ABodyThatStopsArrivingEndsAtTheIdleLimit) {
  const std::string head = "{\"meta\":[{\"name\":\"n\",\"type\":\"UInt8\"}],\"data\":[";
  fake.on("FROM stalled", paced(head + "[1],", {"[2]]}"}, 2s));
  fake.on("FROM slow", paced(head, {"[1]", ",[2]", ",[3]", ",[4]", ",[5]", ",[6]", ",[7]]}"}, 200ms));
  ch::ChConnection c;
  c.url = "http://127.0.0.1:" + std::to_string(fake.port());
  c.body_idle_timeout = 500ms;
  auto read = [&](const std::string& sql) {
    ch::ChResponse response(c, ch::ChRequest{sql, "JSONCompact", std::nullopt, {}, nullptr});
    return response.read_ok_body();
  };
  EXPECT_EQ(error_of([&] { read("SELECT n FROM stalled"); }),
            "QUERY_001 Failed to read ClickHouse response: the server sent nothing for 500 ms");
  EXPECT_EQ(read("SELECT n FROM slow"), head + "[1],[2],[3],[4],[5],[6],[7]]}");
  // A reader slower than the idle limit is not the server's silence.
  ch::ChResponse response(c, ch::ChRequest{"SELECT n FROM slow", "JSONCompact", std::nullopt, {}, nullptr});
  std::string all, chunk;
  while (response.next_chunk(chunk)) {
    all += chunk;
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_EQ(all, head + "[1],[2],[3],[4],[5],[6],[7]]}");
}

// Before the first byte a long statement and a dead server look alike: the server's /ping is
// asked after each connect time-out of silence, and only a server that answers neither ends it.
TEST_F(ClickHouseFakeTest, ASilentServerEndsTheRequestWhileALongStatementDoesNot) {
  fake.on("SELECT long", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.set_content("{\"meta\":[],\"data\":[]}", "application/json");
  });
  ch::ChConnection c;
  c.url = "http://127.0.0.1:" + std::to_string(fake.port());
  c.connect_timeout = 300ms;
  auto read = [&](ch::ChConnection& conn) {
    ch::ChResponse response(conn, ch::ChRequest{"SELECT long", "JSONCompact", std::nullopt, {}, nullptr});
    return response.read_ok_body();
  };
  EXPECT_EQ(read(c), "{\"meta\":[],\"data\":[]}");
  EXPECT_GE(fake.pings(), 2);

  test::TcpProxy proxy("127.0.0.1", static_cast<std::uint16_t>(fake.port()));
  proxy.start();
  proxy.set_silent(true);
  ch::ChConnection silent = c;
  silent.url = "http://127.0.0.1:" + std::to_string(proxy.port());
  EXPECT_EQ(error_of([&] { read(silent); }),
            "QUERY_001 ClickHouse request failed: the server stopped answering (two health checks had no answer "
            "within 300 ms)");
  proxy.stop();
}
// A mutation the server fails while it is waited for answers the server's failure, and the failed
// mutation is killed so that it holds no later one of the table back.
TEST_F(ClickHouseFakeTest, AFailedMutationIsAnsweredAndKilled) {
  fake.on("ALTER TABLE", status(500, "Code: 341. DB::Exception: Exception happened during execution of mutation "
                                     "'mutation_7.txt': Too large value for FixedString(2)\n"));
  fake.on("KILL MUTATION", status(200, ""));
  const std::string e = error_of([&] { p.execute_write("UPDATE db.t SET fs = 'abc' WHERE id = 1", {}); });
  EXPECT_EQ(e.rfind("QUERY_001 ClickHouse error (500): Code: 341.", 0), 0u) << e;
  EXPECT_NE(e.find("Too large value for FixedString(2)"), std::string::npos) << e;
  auto alter = fake.last_with("ALTER TABLE");
  ASSERT_TRUE(alter);
  EXPECT_EQ(alter->params["mutations_sync"], "2");
  auto kill = fake.last_with("KILL MUTATION");
  ASSERT_TRUE(kill);
  EXPECT_NE(kill->query.find("database = 'db' AND table = 't'"), std::string::npos) << kill->query;
  // A value the column cannot take is tried on the rows first, cast to the column's type.
  fake.on("FROM system.columns",
          status(200, R"j({"meta":[{"name":"name","type":"String"},{"name":"type","type":"String"}],)j"
                      R"j("data":[["fs","FixedString(2)"],["id","UInt32"]]})j"));
  fake.on("SELECT CAST", status(500, "Code: 131. DB::Exception: String too long for type FixedString(2)\n"));
  EXPECT_EQ(error_of([&] { p.execute_write("UPDATE db.t SET fs = 'abc' WHERE id = 1", {}); }),
            "QUERY_001 ClickHouse error (500): Code: 131. DB::Exception: String too long for type FixedString(2)");
  auto check = fake.last_with("SELECT CAST");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->query, "SELECT CAST(('abc'), 'FixedString(2)') FROM db.t WHERE id = 1 FORMAT Null");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using test::Failure;
using test::Release;

// The error throwIf raises, as the release words it.
std::string throw_if_failure(Release release) {
  return test::release_error(release, 395, "FUNCTION_THROW_IF_VALUE_IS_NON_ZERO",
                             "Value passed to 'throwIf' function is non zero");
}

// A fake answering as the release, and a provider connected to it.
struct ReleaseServer {
  explicit ReleaseServer(Release release) {
    fake.on("SELECT version()", status(200, test::release_version(release) + "\n"));
    p.connect(fake.url());
  }
  FakeClickHouse fake;
  ClickHouseProvider p{default_provider_options()};
};

// What a read answered: its rows' first cells, or its error.
std::string outcome_of(const std::function<std::vector<ResultRow>()>& read) {
  std::vector<ResultRow> rows;
  const std::string e = error_of([&] { rows = read(); });
  if (e != "no error") return e;
  std::string out = "rows:";
  for (const ResultRow& r : rows) out += "\n" + (r.empty() ? std::string("<none>") : r[0].get<std::string>());
  return out;
}

std::vector<ResultRow> gathered(const std::function<void(const RowBatchCallback&)>& stream) {
  std::vector<ResultRow> rows;
  stream([&](QueryResult b) {
    for (ResultRow& r : b.rows) rows.push_back(std::move(r));
    for (std::size_t r = 0; b.row_text && r < b.row_text->size(); ++r) {
      rows.push_back({parse_json_bounded(b.row_text->cell(r, 0))});
    }
  });
  return rows;
}

// What each road answers for the statement: execute, a tracked read, the stream, an export, the
// open-table read and, with `whole_reads` (the program's own read), rows_list and the read-only
// run the agents' tools take.
void expect_on_every_road(ClickHouseProvider& p, const std::string& sql, bool whole_reads, const std::string& expect) {
  EXPECT_EQ(outcome_of([&] { return p.execute_read(sql, {}).rows; }), expect) << "execute";
  EXPECT_EQ(outcome_of([&] { return p.execute_read_tracked("q", sql, {}).rows; }), expect) << "tracked";
  EXPECT_EQ(outcome_of([&] {
              return gathered([&](const RowBatchCallback& sink) { p.execute_read_streaming(sql, {}, 2, sink, "s"); });
            }),
            expect)
      << "stream";
  EXPECT_EQ(outcome_of([&] {
              return gathered([&](const RowBatchCallback& sink) { p.execute_read_streaming_stored(sql, {}, 2, sink, "e"); });
            }),
            expect)
      << "export";
  EXPECT_EQ(outcome_of([&] {
              return gathered([&](const RowBatchCallback& sink) {
                p.execute_read_streaming_cursor(sql, {}, 2, sink, std::nullopt);
              });
            }),
            expect)
      << "open table";
  if (!whole_reads) return;
  EXPECT_EQ(outcome_of([&] { return p.execute_read_with_pagination(sql, {}, 100, 0).rows; }), expect) << "rows_list";
  EXPECT_EQ(outcome_of([&] { return p.execute_read_only(sql, 100, 1000ms).rows; }), expect)
      << "read-only (the agents' tools)";
}

// Every format the program reads (its own TabSeparatedWithNamesAndTypes) or passes through (a
// statement's own FORMAT), answered as each release answers it, on every read path: an error
// before the body and one after a whole row are the server's error; stored texts that read like
// errors are rows.
TEST(ClickHouseReleasesTest, EachReleaseIsAnsweredByTheSignalsItsFormatGives) {
  const std::vector<Release> releases = {Release::V18_16, Release::V24_3, Release::V25_1, Release::V25_11};
  const std::vector<std::string> formats = {"TabSeparatedWithNamesAndTypes",  // the program's own read
                                            "TSV", "TSVWithNames", "CSV", "CSVWithNames", "TSKV", "JSON",
                                            "JSONCompact", "JSONEachRow", "XML", "Values", "PrettyCompact",
                                            "Vertical"};
  for (Release release : releases) {
    const std::string old_text = test::release_error(Release::V18_16, 60, "", "Table default.x doesn't exist.");
    const std::string new_text =
        test::release_error(Release::V24_3, 60, "UNKNOWN_TABLE", "Table default.x does not exist.");
    const std::string missing = test::release_error(release, 60, "UNKNOWN_TABLE",
                                                    release == Release::V18_16 ? "Table default.t doesn't exist."
                                                                               : "Table default.t does not exist.");
    const std::string failed = throw_if_failure(release);
    // A stored text in this release's own words, and one in another release's.
    const std::string own_words = test::release_error(release, 60, "UNKNOWN_TABLE", "Table default.x does not exist.");
    const std::string other_words = test::release_error(release == Release::V18_16 ? Release::V24_3 : Release::V18_16,
                                                        60, "UNKNOWN_TABLE", "Table default.x does not exist.");
    ReleaseServer server(release);
    FakeClickHouse& fake = server.fake;
    ClickHouseProvider& p = server.p;
    for (const std::string& format : formats) {
      const bool own = format == "TabSeparatedWithNamesAndTypes";
      const std::string sql = own ? "SELECT x FROM t" : "SELECT x FROM t FORMAT " + format;
      struct Case {
        std::string name;
        std::vector<std::string> values;
        Failure failure;
        std::string error;
      };
      const std::vector<Case> cases = {
          {"stored texts", {"__exception__", old_text, new_text, "1"}, Failure::None, ""},
          {"a stored error text last", {"1", "__exception__", own_words}, Failure::None, ""},
          {"another release's error text last", {"1", other_words}, Failure::None, ""},
          {"a column of stored error texts", {own_words, "__exception__", own_words}, Failure::None, ""},
          {"before the body", {}, Failure::BeforeBody, missing},
          {"after a whole row", {"1", "2"}, Failure::AfterRows, failed},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(test::release_version(release) + " " + format + ": " + c.name);
        fake.on("FROM t", test::answer_as(release, format, c.values, c.failure, c.error));
        std::string expect;
        if (c.failure == Failure::BeforeBody) {
          expect = "QUERY_001 ClickHouse error (404): " + c.error;
        } else if (c.failure == Failure::AfterRows) {
          expect = "QUERY_001 ClickHouse error: " + c.error;
        } else {
          expect = "rows:";
          if (own) {
            for (const std::string& v : c.values) expect += "\n" + v;
          } else {
            // A statement's own FORMAT answers its lines.
            const std::string body = test::format_rows(format, c.values).body();
            std::size_t start = 0;
            while (start < body.size()) {
              const std::size_t nl = body.find('\n', start);
              expect += "\n" + body.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
              start = nl == std::string::npos ? body.size() : nl + 1;
            }
          }
          // 18.16 and 24.3 give no sign but the text itself when a one-column TSV's last row is
          // exactly an error text in the release's own words: it is taken for the error.
          const bool tsv = own || format.rfind("TSV", 0) == 0;
          if (c.values.back() == own_words && tsv && (release == Release::V18_16 || release == Release::V24_3)) {
            expect = "QUERY_001 ClickHouse error: " + own_words;
          }
        }
        expect_on_every_road(p, sql, own, expect);
      }
    }
  }
}

// The program's own text answers and writes, answered as each release answers them: the
// catalogue's JSONCompact read, a plan (and one run read-only), an INSERT, a DDL read whole and one
// whose answer is its hosts' status rows. An error before the body or after the head is the
// server's own text; stored texts that read like errors are content.
TEST(ClickHouseReleasesTest, TextAnswersAndWritesAreAnsweredByTheSignalsTheirFormatGives) {
  for (Release release : {Release::V18_16, Release::V24_3, Release::V25_1, Release::V25_11}) {
    const std::string stored = test::release_error(release, 60, "UNKNOWN_TABLE",
                                                   release == Release::V18_16 ? "Table default.x doesn't exist."
                                                                              : "Table default.x does not exist.");
    const std::string missing = test::release_error(release, 81, "UNKNOWN_DATABASE", "Database d does not exist");
    const std::string failed = throw_if_failure(release);
    ReleaseServer server(release);
    FakeClickHouse& fake = server.fake;
    ClickHouseProvider& p = server.p;
    struct Path {
      std::string name;
      std::string statement;  // what the fake's rule matches
      std::string format;     // how the server writes the answer
      std::vector<std::string> rows;    // the answer's rows before a failure
      std::vector<std::string> stored;  // rows holding texts that read like errors (none: no such answer)
      std::string content;              // what the call answers for those
      std::function<std::string()> call;
    };
    auto joined = [](const std::vector<std::string>& lines) {
      std::string out;
      for (const std::string& l : lines) out += l + "\n";
      return out;
    };
    const std::vector<std::string> plan = {"Expression ((Projection + Before ORDER BY))", stored,
                                           "  ReadFromMergeTree (default.t)"};
    // A plan answers its text as sent (escaped as TSV).
    const std::string plan_text = test::format_rows("TSV", plan).body();
    const std::vector<std::string> hosts = {"h1\t9000\t57\t" + stored + "\t1\t0", "h2\t9000\t0\t\t0\t0"};
    const std::vector<Path> paths = {
        {"catalogue", "FROM system.databases", "JSONCompact", {"default"}, {"logs]" + stored, "default"},
         "logs]" + stored + "\ndefault\n",
         [&] { return joined(p.list_databases()); }},
        {"explain", "EXPLAIN", "TSV", {"Expression"}, plan, plan_text, [&] { return p.explain("SELECT x FROM t").raw; }},
        {"read-only explain", "EXPLAIN", "TSV", {"Expression"}, plan, plan_text,
         [&] { return p.explain_read_only("SELECT x FROM t", 1000ms).raw; }},
        {"insert", "INSERT INTO", "TSV", {}, {}, "",
         [&] { return std::to_string(p.execute_write("INSERT INTO t VALUES ('a')", {})); }},
        {"create database", "CREATE DATABASE", "TSV", {}, {}, "",
         [&] {
           p.create_database("d", {});
           return std::string("done");
         }},
        {"DDL on a cluster", "ON CLUSTER", "TSVRaw", {hosts[1]}, hosts, "0",
         [&] {
           return std::to_string(p.execute_write(
               "CREATE TABLE t ON CLUSTER c (x String) ENGINE = Memory SETTINGS distributed_ddl_output_mode = "
               "'never_throw'",
               {}));
         }},
    };
    for (const Path& path : paths) {
      SCOPED_TRACE(test::release_version(release) + " " + path.name);
      const auto outcome = [&] {
        std::string answer;
        const std::string e = error_of([&] { answer = path.call(); });
        return e == "no error" ? answer : e;
      };
      fake.on(path.statement, test::answer_as(release, path.format, {}, Failure::BeforeBody, missing));
      EXPECT_EQ(outcome(), "QUERY_001 ClickHouse error (404): " + missing) << "before the body";
      fake.on(path.statement, test::answer_as(release, path.format, path.rows, Failure::AfterRows, failed));
      EXPECT_EQ(outcome(), "QUERY_001 ClickHouse error: " + failed) << "after the head";
      if (path.stored.empty()) continue;
      fake.on(path.statement, test::answer_as(release, path.format, path.stored));
      EXPECT_EQ(outcome(), path.content) << "stored texts";
    }
  }
}

// Log-like texts, answered as each release answers them on every road: a row that opens an error
// text and later rows that close one are rows, in one String column and in several, in the
// program's own read and a statement's own FORMAT; a multi-column own FORMAT TSV whose first row
// opens an error text and a Vertical column named Code are rows; the server's error after such
// rows is still the answer, and so is a successful head naming an exception code.
TEST(ClickHouseReleasesTest, LogLikeRowsAreRowsAndOnlyTheServersFramedTextIsItsError) {
  struct Case {
    std::string name;
    std::string format;  // the program's own read, or the statement's own FORMAT
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> rows;
  };
  std::vector<Case> cases;
  for (const std::vector<std::string>& texts : test::log_like_texts()) {
    std::vector<std::vector<std::string>> one, two;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      one.push_back({texts[i]});
      // The closing text in the second column as well as the first.
      two.push_back({texts[i], texts[texts.size() - 1 - i]});
    }
    for (const std::string format : {"TabSeparatedWithNamesAndTypes", "TSV", "TSVWithNames"}) {
      cases.push_back({texts[0] + " / one column / " + format, format, {"message"}, one});
      cases.push_back({texts[0] + " / two columns / " + format, format, {"message", "note"}, two});
    }
  }
  const std::vector<std::vector<std::string>> first_opens = {
      {"Code: 60. DB::Exception: T (UNKNOWN_TABLE)", "seen (version 24.3.1.1)"}};
  cases.push_back({"first row opens / own read", "TabSeparatedWithNamesAndTypes", {"e", "v"}, first_opens});
  cases.push_back({"first row opens / FORMAT TSV", "TSV", {"e", "v"}, first_opens});
  cases.push_back({"Vertical Code, one row", "Vertical", {"Code"},
                   {{"241. DB::Exception: Memory limit (for query) exceeded (version 24.3.1.1)"}}});
  cases.push_back({"Vertical Code, 18.16 words", "Vertical", {"Code"},
                   {{"1"}, {"241, e.displayText() = DB::Exception: x, e.what() = DB::Exception"}}});
  cases.push_back({"Vertical Code and more", "Vertical", {"n", "Code"},
                   {{"1", "241. DB::Exception: Memory limit (for query) exceeded (version 24.3.1.1)"},
                    {"2", "60. DB::Exception: T (version 24.3.1.1)"}}});

  for (Release release : {Release::V18_16, Release::V24_3, Release::V25_1, Release::V25_11}) {
    const std::string failed = throw_if_failure(release);
    ReleaseServer server(release);
    FakeClickHouse& fake = server.fake;
    ClickHouseProvider& p = server.p;
    for (const Case& c : cases) {
      const bool own = c.format == "TabSeparatedWithNamesAndTypes";
      std::string select = "SELECT ";
      for (std::size_t k = 0; k < c.names.size(); ++k) select += (k == 0 ? "" : ", ") + c.names[k];
      const std::string sql = select + " FROM logs" + (own ? "" : " FORMAT " + c.format);
      // What the rows answer: their first cells, or a statement's own FORMAT's lines.
      std::string rows = "rows:";
      if (own) {
        for (const auto& row : c.rows) rows += "\n" + row[0];
      } else {
        const std::string body = test::format_table(c.format, c.names, c.rows).body();
        for (std::size_t start = 0; start < body.size();) {
          const std::size_t nl = body.find('\n', start);
          rows += "\n" + body.substr(start, nl - start);
          start = nl + 1;
        }
      }
      struct Answer {
        std::string name;
        FakeClickHouse::Rule rule;
        std::string expect;
      };
      const std::vector<Answer> answers = {
          {"rows", test::table_as(release, c.format, c.names, c.rows), rows},
          {"rows, then the server's error", test::table_as(release, c.format, c.names, c.rows, Failure::AfterRows, failed),
           "QUERY_001 ClickHouse error: " + failed},
      };
      for (const Answer& a : answers) {
        SCOPED_TRACE(test::release_version(release) + " " + c.name + ": " + a.name);
        fake.on("FROM logs", a.rule);
        expect_on_every_road(p, sql, own, a.expect);
      }
    }
    // A successful head naming an exception code, its body the error text before any row.
    const std::string missing = test::release_error(release, 60, "UNKNOWN_TABLE",
                                                    release == Release::V18_16 ? "Table default.t doesn't exist."
                                                                               : "Table default.t does not exist.");
    fake.on("FROM framed", test::head_framed_error(release, missing));
    const std::string expect = "QUERY_001 ClickHouse error: " + missing;
    for (const std::string sql : {"SELECT x FROM framed", "SELECT x FROM framed FORMAT TSV",
                                  "SELECT x FROM framed FORMAT JSONCompact"}) {
      SCOPED_TRACE(test::release_version(release) + " head-framed error: " + sql);
      expect_on_every_road(p, sql, true, expect);
    }
    fake.on("EXPLAIN", test::head_framed_error(release, missing));
    EXPECT_EQ(error_of([&] { p.explain("SELECT x FROM framed"); }), expect) << "explain";
    fake.on("INSERT INTO framed", test::head_framed_error(release, missing));
    EXPECT_EQ(error_of([&] { p.execute_write("INSERT INTO framed VALUES ('a')", {}); }), expect) << "write";
  }
}

}  // namespace
}  // namespace qv
