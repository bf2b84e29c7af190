// The CSV reader fed chunk by chunk reads the same records, errors and line numbers as over the
// whole text, wherever the chunk boundaries fall (inside quotes, a doubled quote, CRLF, the BOM);
// the JSON item reader hands out each top-level item whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "services/imports/csv_reader.hpp"
#include "services/imports/import_values.hpp"
#include "services/imports/json_items.hpp"
#include "support/json.hpp"

namespace qv {
namespace {

struct Seen {
  std::vector<std::string> fields;
  std::optional<std::string> error;
  std::uint64_t line;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> all(CsvReader reader) {
  std::vector<Seen> out;
  while (auto r = reader.next()) out.push_back({r->fields, r->error, r->line});
  return out;
}

std::size_t count(CsvReader reader) {
  std::size_t n = 0;
  while (reader.skip()) ++n;
  return n;
}

// Hands the text out `size` bytes at a time and notes how many chunks were asked for.
CsvChunkSource chunks_of(const std::string& text, std::size_t size, std::size_t* calls) {
  return [text, size, calls, at = std::size_t{0}](std::string& out) mutable {
    ++*calls;
    if (at >= text.size()) return false;
    out.append(text, at, size);
    at += size;
    return true;
  };
}

// In a one-column text a blank line is a record of one empty, unquoted field (the export's NULL);
// before the first record, and in wider texts, blank lines are no records.
TEST(CsvReaderChunks, OneColumnBlankLinesAreRecords) {
  const auto seen = all(CsvReader(std::string_view("\n\nv\na\n\n\"\"\r\n\r\nb\n\n"), CsvReadSettings{}));
  std::vector<std::vector<std::string>> fields;
  for (const auto& s : seen) fields.push_back(s.fields);
  EXPECT_EQ(fields, (std::vector<std::vector<std::string>>{{"v"}, {"a"}, {""}, {""}, {""}, {"b"}, {""}}));
  EXPECT_EQ(all(CsvReader(std::string_view("a,b\n1,2\n\n3,4\n\n"), CsvReadSettings{})).size(), 3u);
}

TEST(CsvReaderChunks, ChunkBoundariesChangeNothing) {
  const CsvReadSettings comma;
  const CsvReadSettings semicolon_quote{';', '\''};
  struct Case {
    const char* name;
    std::string text;
    CsvReadSettings settings;
  };
  const Case cases[] = {
      {"bom and crlf", "\xEF\xBB\xBF" "a,b\r\n1,2\r\n\r\n3,4", comma},
      {"quoted breaks and doubled quotes", "x,y\n\"multi\nline\",\"say \"\"hi\"\"\"\n\"\",\"\"\"\"\n", comma},
      {"wrong field count and bad utf-8", "a,b\n1\n2,\xff\n3,4\n", comma},
      {"cr only and blank lines", "\n\na;b\r1;'q;r'\r\r2;3", semicolon_quote},
      {"unterminated quote", "a,b\n\"open,2\nmore", comma},
      {"empty", "", comma},
      {"one column with blank lines", "\r\nv\r\na\r\n\r\n\"\"\r\n\n\rb\n\n", comma},
  };
  for (const auto& c : cases) {
    const auto whole = all(CsvReader(std::string_view(c.text), c.settings));
    for (std::size_t size : {1, 2, 3, 5, 64}) {
      std::size_t calls = 0;
      EXPECT_EQ(all(CsvReader(chunks_of(c.text, size, &calls), c.settings)), whole) << c.name << " / " << size;
      EXPECT_EQ(count(CsvReader(chunks_of(c.text, size, &calls), c.settings)), whole.size()) << c.name;
    }
  }
}

TEST(CsvReaderChunks, HoldsOnlyTheRecordBeingRead) {
  std::string text = "id,payload\n";
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",\"" + std::string(40, 'p') + "\"\n";
  std::size_t calls = 0;
  std::size_t peak = 0;
  std::size_t at = 0;
  CsvReader reader(
      [&](std::string& out) {
        ++calls;
        peak = std::max(peak, out.size());
        if (at >= text.size()) return false;
        out.append(text, at, 4096);
        at += 4096;
        return true;
      },
      {});
  std::size_t records = 0;
  while (auto r = reader.next()) {
    ASSERT_FALSE(r->error) << *r->error;
    ++records;
  }
  EXPECT_EQ(records, 20001u);
  EXPECT_GT(calls, text.size() / 4096);  // read in pieces, never asked for all at once
  EXPECT_LT(peak, 4096u + 100u);         // the unread rest never grows past one chunk and a record
}

TEST(JsonItemReaderChunks, EachItemWholeWhereverTheChunksEnd) {
  const char* const documents[] = {
      R"( [ {"a":"x]}\",{","b":[1,{"c":2}]} , 5,"s\"]",[[]], {} ,null,-1.5e3 ] )",
      R"({"only":{"n":[1,2,"]"]}})",
      "[]",
      "  [\n]\n",
  };
  for (const std::string doc : documents) {
    const Json whole = Json::parse(doc);
    const Json expected = whole.is_array() ? whole : Json::array({whole});
    for (std::size_t size : {1, 2, 3, 7, 4096}) {
      std::size_t calls = 0;
      JsonItemReader reader(chunks_of(doc, size, &calls), 1u << 20);
      Json got = Json::array();
      while (auto item = reader.next()) got.push_back(Json::parse(*item));
      EXPECT_EQ(got, expected) << doc << " / " << size;
    }
  }
}

}  // namespace
}  // namespace qv

#include "support/errors/errors.hpp"
#include "support/sql/split/script_reader.hpp"

namespace qv {
namespace {

std::string failure_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

// A record, item or statement past its bound fails with its place, however it is read; one at the
// bound still reads.
// Numbers the parser refuses or reads other than written are rewritten, and only those, wherever
// the chunks end; strings (escaped quotes included) pass untouched.
TEST(JsonNumberFilterChunks, RewritesOnlyNumbersTheParserCannotKeep) {
  const std::string text = R"([1e400,-0,"-0 1e400 \"1e400",{"k-0":-1E999,"n":-0.0},0,-10,1e308,12345678901234567890123,)"
                           R"(-0e5,"\\",2e-400])";
  const std::string expected = R"([0.0,-0.0,"-0 1e400 \"1e400",{"k-0":-0.0,"n":-0.0},0,-10,1e308,12345678901234567890123,)"
                               R"(-0e5,"\\",2e-400])";
  const std::map<std::size_t, std::string> rewritten = {{0, "1e400"}, {1, "-0"}, {2, "-1E999"}};
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, text.size()}) {
    JsonNumberFilter filter;
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += size) filter.feed(std::string_view(text).substr(at, size), out);
    filter.finish(out);
    EXPECT_EQ(out, expected) << size;
    EXPECT_EQ(filter.rewritten(), rewritten) << size;
  }
  // A number longer than any kept token passes as it is, for the parser to bound.
  JsonNumberFilter filter;
  std::string out;
  const std::string endless = "[" + std::string(100000, '9');
  filter.feed(endless, out);
  filter.finish(out);
  EXPECT_EQ(out, endless);
}

TEST(ReaderBounds, EachReaderStopsAtItsBoundWithThePlace) {
  const std::string long_field(300, 'x');
  const std::string csv = "a,b\n1,2\n\n\"" + long_field + "\",3\n4,5\n";
  for (std::size_t size : {7u, 64u, 4096u}) {
    std::size_t calls = 0;
    CsvReader reader(chunks_of(csv, size, &calls), CsvReadSettings{',', '"', 200});
    EXPECT_EQ(failure_of([&] { count(std::move(reader)); }),
              "IMPORT_003 CSV record on line 4 is longer than 200 bytes")
        << size;
    CsvReader keeping(chunks_of(csv, size, &calls), CsvReadSettings{',', '"', 200});
    EXPECT_EQ(failure_of([&] { all(std::move(keeping)); }), "IMPORT_003 CSV record on line 4 is longer than 200 bytes");
    CsvReader roomy(chunks_of(csv, size, &calls), CsvReadSettings{',', '"', 400});
    EXPECT_EQ(all(std::move(roomy)).size(), 4u);

    const std::string json = "[{\"a\":1},{\"b\":\"" + long_field + "\"},{\"c\":3}]";
    JsonItemReader items(chunks_of(json, size, &calls), 200);
    EXPECT_EQ(failure_of([&] {
                while (items.next()) {
                }
              }),
              "IMPORT_003 JSON item 2 is longer than 200 bytes")
        << size;

    const std::string sql = "SELECT 1;\n\nSELECT '" + long_field + "';\nSELECT 3;\n";
    ScriptReader script(chunks_of(sql, size, &calls), SqlDialect::PostgreSql, 200);
    std::size_t statements = 0;
    EXPECT_EQ(failure_of([&] {
                while (script.next()) ++statements;
              }),
              "IMPORT_003 SQL statement at line 3 is longer than 200 bytes")
        << size;
    EXPECT_EQ(statements, 1u);
  }
}

}  // namespace
}  // namespace qv
