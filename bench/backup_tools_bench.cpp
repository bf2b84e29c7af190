// backups_start through the real qv-ipc process against the same dump tool run directly, on a
// database of about 1 GB, in the same run: PostgreSQL (`pg_dump -Fc --verbose`) and MariaDB
// (`mariadb-dump --single-transaction --routines --triggers --verbose`), with the arguments and
// environment the backup clients give them. Interleaved rounds (each side runs first once and
// second once in every round), the median of each and their ratio (the goal is at most 1.05), the
// machine's load at each round, and qv-ipc's peak resident memory.
//
// Fixture: the databases bench_bk_pg_<pid> and bench_bk_my_<pid> on the PostgreSQL and MariaDB
// test servers, dropped at the end; dumps under a fresh temporary directory, each removed once
// measured. QV_BENCH_ROWS sets the rows of each table (default 8,000,000, about 1.1 GB).
//
// usage: backup_tools_bench [ROUNDS] [postgres|mariadb|both] (default 3, both)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "runtime/process_runner.hpp"
#include "support/ipc_process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qv::Json;
using qv::bench::server_var;

struct Server {
  std::string host, port, user, password;
};

Server server_of(const std::string& prefix) {
  return {server_var(prefix + "_HOST").value_or(""), server_var(prefix + "_PORT").value_or("0"),
          server_var(prefix + "_USER").value_or(""), server_var(prefix + "_PASSWORD").value_or("")};
}

std::string tool_output(const std::string& program, std::vector<std::string> args,
                        std::map<std::string, std::string> env) {
  qv::CliProcessRequest r;
  r.program = program;
  r.arguments = std::move(args);
  r.environment = std::move(env);
  const qv::CliProcessOutput out = qv::run_cli_process(r);
  if (out.exit_code != 0) throw std::runtime_error(program + ": " + out.stderr_text);
  return out.stdout_text;
}

// One engine's side of the benchmark: its fixture, the direct command and the connection form.
struct Engine {
  std::string name;
  Server server;
  std::string database;
  std::string extension;
  std::string tool;
  std::map<std::string, std::string> env;

  std::string sql(const std::string& database_name, const std::string& text) const {
    if (name == "postgres") {
      return tool_output("psql",
                         {"-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-c", text, "-h", server.host, "-p", server.port,
                          "-U", server.user, "-d", "dbname='" + database_name + "'"},
                         env);
    }
    std::vector<std::string> args{"--host=" + server.host, "--port=" + server.port, "--protocol=TCP", "--skip-ssl",
                                  "--user=" + server.user, "--batch", "--skip-column-names", "-e", text};
    if (!database_name.empty()) args.push_back(database_name);
    return tool_output("mariadb", std::move(args), env);
  }

  // The arguments the backup client builds for a whole-database backup without options.
  std::vector<std::string> dump_args(const fs::path& out) const {
    if (name == "postgres") {
      return {tool, "-Fc", "--verbose", "-f", out.string(), "-h", server.host, "-p", server.port, "-U", server.user,
              "-d", "dbname='" + database + "'"};
    }
    return {tool,
            "--host=" + server.host,
            "--port=" + server.port,
            "--protocol=TCP",
            "--skip-ssl",
            "--user=" + server.user,
            "--single-transaction",
            "--routines",
            "--triggers",
            "--verbose",
            database,
            "--result-file=" + out.string()};
  }

  Json form() const {
    const std::string type = name == "postgres" ? "postgresql" : "mariadb";
    return {{"name", "bench " + name},
            {"type", type},
            {"config",
             {{"type", type},
              {"host", server.host},
              {"port", std::stoi(server.port)},
              {"database", database},
              {"ssl", {{"mode", "disable"}}},
              {"auth", {{"type", "password"}, {"username", server.user}, {"password", server.password}}}}}};
  }

  void create(std::uint64_t rows) const {
    const std::string n = std::to_string(rows);
    if (name == "postgres") {
      sql("postgres", "CREATE DATABASE " + database);
      sql(database,
          "CREATE TABLE big (id bigint PRIMARY KEY, a text, b text, c text);"
          "INSERT INTO big SELECT g, md5(g::text), md5((g + 1)::text), md5((g + 2)::text) FROM generate_series(1, " +
              n + ") g; ANALYZE big;");
    } else {
      sql("", "CREATE DATABASE " + database);
      sql(database, "CREATE TABLE big (id bigint PRIMARY KEY, a char(32), b char(32), c char(32)) ENGINE=InnoDB");
      // In steps of a million rows: one huge transaction would swell the undo log.
      for (std::uint64_t from = 1; from <= rows; from += 1000000) {
        const std::uint64_t to = std::min(rows, from + 999999);
        sql(database, "INSERT INTO big SELECT seq, md5(seq), md5(seq + 1), md5(seq + 2) FROM seq_" +
                          std::to_string(from) + "_to_" + std::to_string(to));
      }
      sql(database, "ANALYZE TABLE big");
    }
  }

  std::uint64_t size_bytes() const {
    const std::string q =
        name == "postgres"
            ? "SELECT pg_database_size(current_database())"
            : "SELECT SUM(DATA_LENGTH + INDEX_LENGTH) FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + database +
                  "'";
    return std::strtoull(sql(database, q).c_str(), nullptr, 10);
  }

  void drop() const {
    if (name == "postgres") sql("postgres", "DROP DATABASE IF EXISTS " + database);
    else sql("", "DROP DATABASE IF EXISTS " + database);
  }
};

double through_ipc(qv::test::IpcProcess& ipc, const std::string& connection, const fs::path& out) {
  const auto start = Clock::now();
  const Json result = ipc.ok("backups_start", {{"config", {{"connectionId", connection}, {"outputPath", out.string()}}}}, 1800s);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.value("success", false)) throw std::runtime_error("backups_start: " + result.dump().substr(0, 600));
  return seconds;
}

double direct(const Engine& e, const fs::path& out, const fs::path& log) {
  const auto start = Clock::now();
  const bool ok = qv::bench::run_program(e.dump_args(out), log);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) throw std::runtime_error(e.tool + " run directly failed; see " + log.string());
  return seconds;
}

std::uintmax_t take_size(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  fs::remove(file, ec);
  return ec ? 0 : size;
}

void bench_engine(const Engine& e, int rounds, std::uint64_t rows, const fs::path& dir) {
  const auto made = Clock::now();
  e.create(rows);
  std::printf("%s: %s with %ju rows, %.2f GB, made in %.0f s\n", e.name.c_str(), e.database.c_str(),
              static_cast<std::uintmax_t>(rows), static_cast<double>(e.size_bytes()) / 1e9,
              std::chrono::duration<double>(Clock::now() - made).count());
  std::fflush(stdout);
  qv::test::IpcProcess ipc(dir / ("data-" + e.name), dir / ("qv-ipc-" + e.name + ".log"));
  const std::string connection = ipc.ok("connections_create", {{"data", e.form()}})["id"];
  const fs::path ours = dir / ("qv." + e.extension), theirs = dir / ("direct." + e.extension), log = dir / "direct.log";
  // Warm the server's cache, the tool lookup and the tool's pages.
  through_ipc(ipc, connection, ours);
  take_size(ours);
  direct(e, theirs, log);
  take_size(theirs);
  std::vector<double> a, b;
  std::uintmax_t our_size = 0, their_size = 0;
  const auto ours_once = [&] {
    const double t = through_ipc(ipc, connection, ours);
    our_size = take_size(ours);
    return t;
  };
  const auto theirs_once = [&] {
    const double t = direct(e, theirs, log);
    their_size = take_size(theirs);
    return t;
  };
  for (int r = 0; r < rounds; ++r) {
    const std::string load_before = qv::bench::load_average();
    // Each side runs first once and second once (ABBA, then BAAB), so that neither gains from
    // what the run before it left in the caches; a side's round time is the mean of its two.
    double x = 0, y = 0;
    if (r % 2 == 0) {
      x += ours_once();
      y += theirs_once();
      y += theirs_once();
      x += ours_once();
    } else {
      y += theirs_once();
      x += ours_once();
      x += ours_once();
      y += theirs_once();
    }
    x /= 2;
    y /= 2;
    a.push_back(x);
    b.push_back(y);
    std::printf("  round %d: backups_start %.2f s, %s %.2f s, ratio %.3f, load %s -> %s\n", r + 1, x, e.tool.c_str(), y,
                x / y, load_before.c_str(), qv::bench::load_average().c_str());
    std::fflush(stdout);
  }
  const double am = qv::bench::median(a), bm = qv::bench::median(b);
  std::printf("%s, median of %d rounds: backups_start %.2f s, %s %.2f s, ratio %.3f (goal <= 1.05); dumps %ju and %ju "
              "bytes; qv-ipc peak memory %.1f MiB\n",
              e.name.c_str(), rounds, am, e.tool.c_str(), bm, am / bm, our_size, their_size,
              ipc.peak_rss_kb() / 1024.0);
  std::fflush(stdout);
  ipc.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string which = argc > 2 ? argv[2] : "both";
  const char* rows_text = std::getenv("QV_BENCH_ROWS");
  const std::uint64_t rows = rows_text != nullptr ? std::strtoull(rows_text, nullptr, 10) : 8000000;
  if (!server_var("QV_TEST_PG_HOST") || !server_var("QV_TEST_MYSQL_HOST")) {
    std::fprintf(stderr, "QV_TEST_PG_HOST or QV_TEST_MYSQL_HOST unset; start scripts/test-servers.sh\n");
    return 1;
  }
  const std::string pid = std::to_string(::getpid());
  std::vector<Engine> engines;
  if (which != "mariadb") {
    const Server s = server_of("QV_TEST_PG");
    engines.push_back({"postgres", s, "bench_bk_pg_" + pid, "dump", "pg_dump",
                       {{"PGPASSWORD", s.password}, {"PGSSLMODE", "disable"}}});
  }
  if (which != "postgres") {
    const Server s = server_of("QV_TEST_MYSQL");
    engines.push_back({"mariadb", s, "bench_bk_my_" + pid, "sql", "mariadb-dump", {{"MYSQL_PWD", s.password}}});
  }
  // The direct runs take the password from the environment, as the clients hand it.
  for (const Engine& e : engines) {
    for (const auto& [k, v] : e.env) ::setenv(k.c_str(), v.c_str(), 1);
  }
  const qv::bench::ScratchDir scratch("backupbench-tools");
  const fs::path& dir = scratch.path();
  int status = 0;
  for (const Engine& e : engines) {
    try {
      bench_engine(e, rounds, rows, dir);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: %s\n", e.name.c_str(), ex.what());
      status = 1;
    }
    try {
      e.drop();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "%s: %s\n", e.name.c_str(), ex.what());
      status = 1;
    }
  }
  return status;
}
