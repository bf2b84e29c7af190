// `pg_dump -Fc --verbose` of a 1,000,000-row database started through the process runner, its
// output lines feeding the progress tracker and progress events as a backup does, against the
// same command typed into a shell, in the same run: interleaved rounds (the side that goes first
// alternates), the median of each and their ratio (the goal is at most 1.05), with the machine's
// load at each round. Then the runner's peak resident memory (VmHWM, reset before each run) over a
// dump of 100,000 rows and of 1,000,000 rows: it should not follow the dump's size.
//
// Fixture: the databases bench_bk_rows_<pid> (1,000,000 rows) and bench_bk_rows_small_<pid>
// (100,000 rows) on the PostgreSQL test server, dropped at the end; dumps under a fresh temporary
// directory, removed at the end.
//
// usage: pg_dump_runner_bench [ROUNDS] (default 7)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "domain/backup_restore/cancel_flag.hpp"
#include "domain/events/events.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "runtime/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::server_var;

struct Server {
  std::string host, port, user, password;
};

std::vector<std::string> connection_args(const Server& s, const std::string& database) {
  return {"-h", s.host, "-p", s.port, "-U", s.user, "-d", "dbname='" + database + "'"};
}

void psql(const Server& s, const std::string& database, const std::string& sql) {
  qv::CliProcessRequest r;
  r.program = "psql";
  r.arguments = {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", sql};
  const auto conn = connection_args(s, database);
  r.arguments.insert(r.arguments.end(), conn.begin(), conn.end());
  r.environment = {{"PGPASSWORD", s.password}};
  const qv::CliProcessOutput out = qv::run_cli_process(r);
  if (out.exit_code != 0) throw std::runtime_error("psql: " + out.stderr_text);
}

std::vector<std::string> dump_args(const Server& s, const std::string& database, const fs::path& out) {
  std::vector<std::string> args{"-Fc", "--verbose", "-f", out.string()};
  const auto conn = connection_args(s, database);
  args.insert(args.end(), conn.begin(), conn.end());
  return args;
}

// The runner's side: the tracker, its events through an emitter (to a host that drops them) and
// the cancel flag, as the PostgreSQL backup client sets them up. Answers seconds.
double through_runner(const Server& s, const std::string& database, const fs::path& out) {
  auto events = std::make_shared<qv::EventEmitter>(std::make_shared<qv::bench::NullHost>());
  qv::ProgressTracker tracker;
  tracker.marker = "dumping contents of table";
  tracker.name_mode = qv::ProgressNameMode::DoubleQuotes;
  tracker.output_path = out.string();
  qv::CliProcessRequest run;
  run.program = "pg_dump";
  run.arguments = dump_args(s, database, out);
  run.environment = {{"PGPASSWORD", s.password}};
  run.cancelled = qv::tool_cancel(qv::CancelFlag());
  run.stdout_lines_to_callback = true;
  run.on_line = [&](const std::string& line) {
    qv::send_progress(events, qv::progress_from_output_line(tracker, line));
  };
  const auto start = Clock::now();
  const qv::CliProcessOutput result = qv::run_backup_tool(run);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.exit_code != 0) throw std::runtime_error("pg_dump through the runner: " + result.stderr_text);
  if (tracker.marker_count.load() == 0) throw std::runtime_error("the tracker saw no table");
  return seconds;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The shell's side: `sh -c "pg_dump …"`, the password in the environment, the output to a log.
// Answers seconds.
double from_shell(const Server& s, const std::string& database, const fs::path& out, const fs::path& log) {
  std::string command = "pg_dump";
  for (const std::string& a : dump_args(s, database, out)) command += " " + shell_quote(a);
  const auto start = Clock::now();
  const bool ok = qv::bench::run_program({"sh", "-c", command}, log);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) throw std::runtime_error("pg_dump from the shell failed");
  return seconds;
}

void make_rows(const Server& s, const std::string& database, int rows) {
  psql(s, "postgres", "CREATE DATABASE " + database);
  psql(s, database,
       "CREATE TABLE items (id int PRIMARY KEY, qty int, price numeric(12,2), name text, code text, at timestamp);"
       "INSERT INTO items SELECT g, g % 1000, g * 0.25, 'item ' || g, md5(g::text),"
       " TIMESTAMP '2020-01-01' + g * INTERVAL '1 minute' FROM generate_series(1, " +
           std::to_string(rows) + ") g; ANALYZE items;");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const auto host = server_var("QV_TEST_PG_HOST");
  if (!host) {
    std::fprintf(stderr, "QV_TEST_PG_HOST unset; start scripts/test-servers.sh\n");
    return 1;
  }
  const Server server{*host, server_var("QV_TEST_PG_PORT").value_or("5432"), server_var("QV_TEST_PG_USER").value_or(""),
                      server_var("QV_TEST_PG_PASSWORD").value_or("")};
  ::setenv("PGPASSWORD", server.password.c_str(), 1);  // for the shell's side
  const std::string big = "bench_bk_rows_" + std::to_string(::getpid());
  const std::string small = "bench_bk_rows_small_" + std::to_string(::getpid());
  const qv::bench::ScratchDir scratch("backupbench-pg-dump");
  const fs::path& dir = scratch.path();
  int status = 0;
  try {
    make_rows(server, big, 1000000);
    make_rows(server, small, 100000);
    const fs::path runner_out = dir / "runner.dump", shell_out = dir / "shell.dump", log = dir / "shell.log";
    // Warm the server's cache and the tool's pages.
    through_runner(server, big, runner_out);
    from_shell(server, big, shell_out, log);
    std::vector<double> runner, shell;
    for (int r = 0; r < rounds; ++r) {
      const std::string load_before = qv::bench::load_average();
      double a = 0, b = 0;
      if (r % 2 == 0) {
        a = through_runner(server, big, runner_out);
        b = from_shell(server, big, shell_out, log);
      } else {
        b = from_shell(server, big, shell_out, log);
        a = through_runner(server, big, runner_out);
      }
      runner.push_back(a);
      shell.push_back(b);
      std::printf("round %d: runner %.3f s, shell %.3f s, ratio %.3f, load %s -> %s\n", r + 1, a, b, a / b,
                  load_before.c_str(), qv::bench::load_average().c_str());
      std::fflush(stdout);
    }
    const double rm = qv::bench::median(runner), sm = qv::bench::median(shell);
    std::printf("pg_dump -Fc --verbose of 1,000,000 rows, median of %d rounds: runner %.3f s, shell %.3f s, "
                "ratio %.3f (goal <= 1.05); dumps %ju and %ju bytes\n",
                rounds, rm, sm, rm / sm, static_cast<std::uintmax_t>(fs::file_size(runner_out)),
                static_cast<std::uintmax_t>(fs::file_size(shell_out)));

    for (const auto& [database, label] : {std::pair{small, "100,000"}, std::pair{big, "1,000,000"}}) {
      const fs::path out = dir / "memory.dump";
      const bool reset = qv::bench::reset_peak_rss();
      const std::size_t before = qv::bench::peak_rss_kb();
      const double seconds = through_runner(server, database, out);
      std::printf("runner peak memory over a dump of %s rows (%ju bytes): %.1f MiB (%s %.1f MiB), %.2f s\n", label,
                  static_cast<std::uintmax_t>(fs::file_size(out)), qv::bench::peak_rss_kb() / 1024.0,
                  reset ? "reset to" : "peak not reset, before", before / 1024.0, seconds);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = 1;
  }
  for (const std::string& database : {big, small}) {
    try {
      psql(server, "postgres", "DROP DATABASE IF EXISTS " + database);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
  }
  return status;
}
