// The Oracle logical dump over the fake client:
//   oracle_dump_bench --dump <rows> <output>   backs up one table of gen_rows(<rows>) (ten
//                                              columns) through the Oracle backup client into the
//                                              framed dump at <output>; prints rows, bytes and time
//   oracle_dump_bench --check <file>           the restore's first pass over a dump: every frame
//                                              read and checked, nothing run; prints the count
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/clients/oracle/oracle_dump_format.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"

namespace {

using qv::ora::Bind;
using qv::ora::ColumnInfo;
using qv::ora::OracleType;
using qv::ora::Row;
using qv::ora::Value;
using qv::ora::fake::ScriptedResult;

ScriptedResult text_rows(const std::vector<std::vector<std::optional<std::string>>>& rows, std::size_t columns) {
  ScriptedResult r;
  for (std::size_t i = 0; i < columns; ++i) {
    ColumnInfo c;
    c.name = "C";
    c.type = OracleType::Varchar2;
    r.columns.push_back(c);
  }
  for (const auto& row : rows) {
    Row out;
    for (const auto& cell : row) out.push_back(cell ? Value(*cell) : Value(std::monostate{}));
    r.rows.push_back(std::move(out));
  }
  return r;
}

// One user BENCH with one table named after the fake's row generator, so the SELECT of its rows
// reaches gen_rows.
void script_dictionary(const std::string& table) {
  static const std::vector<std::pair<std::string, std::string>> kColumns = {
      {"ID", "NUMBER"},         {"NAME", "VARCHAR2"}, {"CREATED", "TIMESTAMP(6)"}, {"SCORE", "BINARY_DOUBLE"},
      {"TAG", "RAW"},           {"AMOUNT", "NUMBER"}, {"NOTE", "VARCHAR2"},        {"DAY", "DATE"},
      {"RATIO", "BINARY_FLOAT"}, {"CODE", "CHAR"}};
  qv::ora::fake::server().add_rule(
      [table](const std::string& sql, const std::vector<Bind>&) -> std::optional<ScriptedResult> {
        if (sql.find("FROM all_users") != std::string::npos) return text_rows({{"BENCH"}}, 1);
        if (sql.find("FROM ALL_TABLES") != std::string::npos) return text_rows({{table}}, 1);
        if (sql.find("data_type_owner FROM ALL_TAB_COLUMNS") != std::string::npos) {
          std::vector<std::vector<std::optional<std::string>>> rows;
          for (const auto& [c, t] : kColumns) rows.push_back({table, c, t, std::nullopt});
          return text_rows(rows, 4);
        }
        if (sql.find("SELECT column_name FROM ALL_TAB_COLUMNS") != std::string::npos) {
          std::vector<std::vector<std::optional<std::string>>> rows;
          for (const auto& c : kColumns) rows.push_back({c.first});
          return text_rows(rows, 1);
        }
        if (sql.find("FROM ALL_SEQUENCES") != std::string::npos || sql.find("FROM ALL_CONSTRAINTS") != std::string::npos) {
          return text_rows({}, 3);
        }
        if (sql.find("GET_DDL('TABLE'") != std::string::npos) {
          return text_rows({{"CREATE TABLE \"BENCH\".\"" + table + "\" (\"ID\" NUMBER)"}}, 1);
        }
        if (sql.ends_with("WHERE 1 = 0")) return text_rows({}, 10);
        return std::nullopt;
      });
}

int dump(unsigned long rows, const std::string& output) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::absolute(output).parent_path() / ("oraclebk-client-" + std::to_string(::getpid()));
  const fs::path client = dir / "tools" / "oracle-instantclient-23";
  qv::ora::set_client_library_for_tests(qv::ora::fake::make_fake_library());
  qv::ora::fake::write_fake_client(client.string(), 23);
  const std::string table = "GEN_ROWS(" + std::to_string(rows) + ")";
  script_dictionary(table);
  auto provider = qv::create_backup_provider(qv::DatabaseType::Oracle, nullptr,
                                             std::make_shared<const qv::BackupAppContext>(qv::BackupAppContext{dir, {}}));
  qv::BackupConfig config;
  config.output_path = output;
  qv::BackupConnection connection;
  connection.config.type = qv::DatabaseType::Oracle;
  connection.config.connection_string = "oracle://bench:bench@fake:1521/BENCH";
  connection.config.options = qv::Json{{"oracleInstantClientDir", client.string()}};
  const auto start = std::chrono::steady_clock::now();
  int rc = 0;
  try {
    qv::BackupResult r = provider->backup(config, connection, nullptr, {});
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(r.file_size.value_or(0));
    std::printf("dumped %lu rows, %.0f bytes in %.3f s (%.1f MB/s)\n", rows, bytes, s, bytes / s / 1e6);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup failed: %s\n", e.what());
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}

int check(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::perror(path.c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = qv::ora::stream_statement_frames(f, {});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fclose(f);
  if (const auto* e = std::get_if<qv::ora::DumpFormatError>(&r)) {
    std::fprintf(stderr, "malformed: %s\n", e->reason.c_str());
    return 1;
  }
  std::printf("checked %llu statements in %.3f s\n", static_cast<unsigned long long>(std::get<std::uint64_t>(r)), s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--dump") == 0) return dump(std::stoul(argv[2]), argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check(argv[2]);
  std::fprintf(stderr, "usage: oracle_dump_bench --dump <rows> <output> | --check <file>\n");
  return 2;
}
