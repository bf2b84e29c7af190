// schemas_refresh through the dispatcher against the fake Oracle client serving a dictionary of
// <tables> tables x 20 columns with one primary key and one foreign key per table:
//   oracle_schemas_bench <tables> <rounds> <document-out>
// prints the dictionary statements one snapshot ran, the median and best wall time of building
// the whole answer text, and writes that text to <document-out> (for `jq -c .` to re-encode).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "providers/database/oracle/oracle_loader.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"

namespace {

using qv::ora::ColumnInfo;
using qv::ora::OracleType;
using qv::ora::Row;
using qv::ora::fake::ScriptedResult;

ScriptedResult text_result(std::size_t columns) {
  ScriptedResult r;
  for (std::size_t i = 0; i < columns; ++i) {
    ColumnInfo c;
    c.name = "C" + std::to_string(i);
    c.type = OracleType::Varchar2;
    r.columns.push_back(c);
  }
  return r;
}

std::string table_name(std::size_t t) { return "T" + std::to_string(t); }

struct Dictionary {
  ScriptedResult tables = text_result(3), views = text_result(3), columns = text_result(7), keys = text_result(5),
                 fks = text_result(7);
};

Dictionary make_dictionary(std::size_t tables) {
  Dictionary d;
  for (std::size_t t = 0; t < tables; ++t) {
    const std::string name = table_name(t);
    d.tables.rows.push_back(Row{std::string("APP"), name, std::string("N")});
    for (std::size_t c = 0; c < 20; ++c) {
      const std::string column = c == 0 ? "ID" : c == 1 ? "PARENT_ID" : "COL_" + std::to_string(c);
      qv::ora::Value def = c == 5 ? qv::ora::Value(std::string("SYSDATE ")) : qv::ora::Value(std::monostate{});
      d.columns.rows.push_back(Row{std::string("APP"), name, column, std::string(c < 2 ? "NUMBER" : "VARCHAR2"),
                                   std::string(c == 0 ? "N" : "Y"), def, std::to_string(c + 1)});
    }
    d.keys.rows.push_back(Row{std::string("P"), std::string("APP"), name, std::string("ID"), "PK_" + name});
    d.keys.rows.push_back(Row{std::string("R"), std::string("APP"), name, std::string("PARENT_ID"), "FK_" + name});
    d.fks.rows.push_back(Row{std::string("APP"), name, "FK_" + name, std::string("PARENT_ID"),
                             table_name((t + 1) % tables), std::string("ID"), std::string("APP")});
  }
  return d;
}

void serve(const Dictionary& d) {
  auto& server = qv::ora::fake::server();
  auto rule = [&server](std::string marker, const ScriptedResult* result) {
    server.add_rule([marker, result](const std::string& sql, const std::vector<qv::ora::Bind>&)
                        -> std::optional<ScriptedResult> {
      if (sql.find(marker) == std::string::npos) return std::nullopt;
      return *result;
    });
  };
  rule("FROM all_tables t", &d.tables);
  rule("FROM all_views v", &d.views);
  rule("data_default, column_id FROM all_tab_columns WHERE owner IN", &d.columns);
  rule("cc.column_name, c.constraint_name FROM all_constraints c", &d.keys);
  rule("rc.owner FROM all_constraints c JOIN", &d.fks);
  static const ScriptedResult kName = [] {
    ScriptedResult r = text_result(1);
    r.rows.push_back(Row{std::string("BENCHPDB")});
    return r;
  }();
  rule("'CON_NAME'", &kName);
  rule("'CURRENT_SCHEMA'", &kName);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: oracle_schemas_bench <tables> <rounds> <document-out>\n");
    return 2;
  }
  const std::size_t tables = std::stoul(argv[1]);
  const int rounds = std::stoi(argv[2]);
  qv::ora::set_client_library_for_tests(qv::ora::fake::make_fake_library());
  const Dictionary dictionary = make_dictionary(tables);
  serve(dictionary);
  int rc = 0;
  {
    qv::bench::BenchApp app("qv-oracle-schemas");
    const auto client = app.dir() / "client";
    qv::ora::fake::write_fake_client(client.string(), 23);
    const qv::Json form = {
        {"name", "bench"},
        {"type", "oracle"},
        {"config",
         {{"type", "oracle"}, {"host", "fake"}, {"port", 1521}, {"database", "BENCHPDB"},
          {"auth", {{"type", "password"}, {"username", "app"}, {"password", "pw"}}},
          {"options", {{"oracleInstantClientDir", client.string()}}}}}};
    const std::string id = app.connect(form);
    const qv::Json args = {{"connectionId", id}, {"database", "BENCHPDB"}};
    app.call("connections_current_database", {{"connectionId", id}});  // the container name is cached
    std::vector<double> ms;
    std::string text;
    std::size_t statements = 0;
    for (int i = 0; i < rounds; ++i) {
      qv::ora::fake::server().clear_log();
      const auto start = std::chrono::steady_clock::now();
      text = app.call("schemas_refresh", args).dump();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      statements = 0;
      for (const auto& s : qv::ora::fake::server().log()) {
        if (s.sql.find("all_") != std::string::npos) ++statements;
      }
    }
    std::sort(ms.begin(), ms.end());
    std::ofstream(argv[3]) << text;
    std::printf("tables %zu  dictionary statements %zu  answer %zu bytes  median %.1f ms  best %.1f ms\n", tables,
                statements, text.size(), ms[ms.size() / 2], ms.front());
    if (statements != 5) rc = 1;
  }
  qv::ora::set_client_library_for_tests(nullptr);
  return rc;
}
