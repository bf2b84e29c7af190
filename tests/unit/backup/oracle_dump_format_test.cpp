// The framed Oracle dump: what the writer writes reads back the same, in memory and streamed,
// and every malformed file stops with its reason before any statement is handed on.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/oracle/oracle_dump_format.hpp"

namespace qv::test {
namespace {

using ora::DumpFormatError;

std::string frame(const std::string& text) {
  return std::string(ora::kFrameMarker) + std::to_string(text.size()) + "\n" + text + "\n";
}

std::string written(const std::vector<std::string>& statements) {
  std::FILE* f = std::tmpfile();
  ora::DumpWriter w(f);
  w.write_header();
  for (const auto& s : statements) w.write_statement_frame(s);
  w.flush();
  std::rewind(f);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The in-memory and the streamed reader give the same answer: the list or the reason.
std::variant<std::vector<std::string>, DumpFormatError> both(const std::string& content) {
  auto whole = ora::read_statement_frames(content);
  std::FILE* f = std::tmpfile();
  std::fwrite(content.data(), 1, content.size(), f);
  std::rewind(f);
  std::vector<std::string> streamed;
  auto r = ora::stream_statement_frames(f, [&](std::string&& s) {
    streamed.push_back(std::move(s));
    return true;
  });
  std::fclose(f);
  if (auto* e = std::get_if<DumpFormatError>(&whole)) {
    EXPECT_TRUE(std::holds_alternative<DumpFormatError>(r));
    if (auto* e2 = std::get_if<DumpFormatError>(&r)) {
      EXPECT_EQ(e2->reason, e->reason);
    }
  } else {
    EXPECT_EQ(streamed, std::get<std::vector<std::string>>(whole));
  }
  return whole;
}

std::string reason(const std::string& content) {
  auto r = both(content);
  auto* e = std::get_if<DumpFormatError>(&r);
  return e != nullptr ? e->reason : "";
}

TEST(OracleDumpFormat, WrittenStatementsReadBackUnchanged) {
  const std::vector<std::string> statements = {
      "CREATE TABLE \"HR\".\"T\" (\"ID\" NUMBER)",
      "BEGIN\n  NULL;\nEND;",
      "INSERT INTO \"HR\".\"T\" VALUES ('a;b\n--@@ORA-STMT bytes=5\nx')",
      "é",
      std::string(20000, 'x'),  // larger than the write buffer
      "COMMIT"};
  const std::string file = written(statements);
  EXPECT_EQ(file.substr(0, ora::kDumpHeader.size()), ora::kDumpHeader);
  EXPECT_EQ(ora::kDumpHeader.size(), 324u);
  EXPECT_EQ(std::get<std::vector<std::string>>(both(file)), statements);
  EXPECT_NE(file.find(std::string(ora::kFrameMarker) + "2\né\n"), std::string::npos);
}

TEST(OracleDumpFormat, MalformedFilesStopWithTheirReason) {
  const std::string header(ora::kDumpHeader);
  const std::string unexpected =
      "dump: unexpected bytes between framed statements (not a Quorvanta Oracle dump, or it is "
      "corrupt)";
  const std::string m(ora::kFrameMarker);
  const std::pair<std::string, std::string> cases[] = {
      {header + frame("a") + "\n", unexpected},
      {header + frame("a") + "\r\n", unexpected},
      {header + frame("a") + "SELECT 1;\n" + frame("b"), unexpected},
      {header + m, "dump: statement header has no byte count"},
      {header + m + "+1\na\n", "dump: statement header has no byte count"},
      {header + m + " 1\na\n", "dump: statement header has no byte count"},
      {header + m + "99999999999999999999\n", "dump: unparseable statement length"},
      {header + m + "1\r\na\n", "dump: statement header missing newline"},
      {header + m + "1", "dump: statement header missing newline"},
      {header + m + "50\nshort\n", "dump: truncated statement body"},
      {header + m + "1\n\xc3\xa9\n", "dump: non-utf8 statement body"},
      {header + m + "1\nab", "dump: statement body missing trailing newline"},
      {header + m + "1\na", "dump: statement body missing trailing newline"},
  };
  for (const auto& [content, why] : cases) EXPECT_EQ(reason(content), why) << content;
  // Every prefix of a good file that cuts a frame is malformed; only a cut at a frame boundary
  // reads as the frames before it.
  const std::string good = written({"CREATE TABLE t (a INT)", "COMMIT"});
  for (std::size_t cut = good.find(m) + m.size(); cut < good.size(); ++cut) {
    if (good[cut - 1] == '\n' && good.compare(cut, m.size(), m) == 0) continue;
    EXPECT_NE(reason(good.substr(0, cut)), "") << cut;
  }
}

TEST(OracleDumpFormat, WhatComesBeforeTheFirstMarkerIsIgnored) {
  const std::string m(ora::kFrameMarker);
  for (const std::string& content :
       {std::string(), std::string("short"), std::string(ora::kDumpHeader),
        std::string("SELECT 1;\n-- a plain script\n")}) {
    EXPECT_TRUE(std::get<std::vector<std::string>>(both(content)).empty()) << content;
  }
  EXPECT_EQ(std::get<std::vector<std::string>>(both("any text" + m + "0\n\n")),
            std::vector<std::string>{""});
  EXPECT_EQ(std::get<std::vector<std::string>>(both(m + "005\nhello\n")),
            std::vector<std::string>{"hello"});
  // A marker split across the streamed reader's pieces is still found.
  const std::string padded = std::string(65536 - 7, '-') + frame("x");
  EXPECT_EQ(std::get<std::vector<std::string>>(both(padded)), std::vector<std::string>{"x"});
}

TEST(OracleDumpFormat, TheStreamedReaderBoundsOneStatement) {
  std::FILE* f = std::tmpfile();
  const std::string content = frame(std::string(1000, 'y'));
  std::fwrite(content.data(), 1, content.size(), f);
  std::rewind(f);
  auto r = ora::stream_statement_frames(
      f, [](std::string&&) { return true; }, 100);
  std::fclose(f);
  ASSERT_TRUE(std::holds_alternative<DumpFormatError>(r));
  EXPECT_EQ(std::get<DumpFormatError>(r).reason, "dump: statement larger than 100 bytes");
}

}  // namespace
}  // namespace qv::test
