// SQL Server provider against the scripted TDS fake: streaming 1,000,000 rows x 10 columns into
// JSON row batches (compared in the same run with Debian's bsqldb reading the same rows from the
// same fake to /dev/null), and the latency from a cancel to its confirmed answer.
// Usage: mssql_stream_bench [rows] [cancel runs]
//        mssql_stream_bench --serve [--trace]   the fake alone for whole-process runs
//                                     (bench/mssql_stream_vs_cli.sh): prints its port, serves
//                                     until standard input closes.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/process_environment.hpp"
#include "providers/database/mssql/mssql_provider.hpp"
#include "support/json/json_text.hpp"
#include "support/tds_fake.hpp"

using namespace qv;
using namespace qv::test::tds;
using Clock = std::chrono::steady_clock;

namespace {

// bsqldb cannot print datetime2, uniqueidentifier or date ("type 42 not supported"): the
// comparison runs "SELECT benchdt" with datetime, nvarchar(36) and datetime columns in their
// places, read by both clients.
std::vector<Column> bench_columns(bool legacy) {
  Column ts = legacy ? Column{"ts", ColType::DateTime, 8} : Column{"ts", ColType::DateTime2, 0, 0, 7};
  return {{"i", ColType::Int, 4},         {"b", ColType::Int, 8},       {"n", ColType::Decimal, 0, 14, 4},
          {"t", ColType::NVarChar},       ts,                           {"f", ColType::Bit},
          legacy ? Column{"u", ColType::NVarChar} : Column{"u", ColType::Guid}, {"v", ColType::VarBinary},
          legacy ? Column{"d", ColType::DateTime, 8} : Column{"d", ColType::Date},
          {"x", ColType::Float, 8}};
}

std::vector<Cell> bench_cells(long i, bool legacy) {
  return {Cell::int_value(i, 4), Cell::int_value(i * 1000, 8), Cell::decimal(i * 7), Cell::text("row text value"),
          legacy ? Cell::datetime(45291, static_cast<std::uint32_t>(i % 86400) * 300)
                 : Cell::datetime2(738886, static_cast<std::uint64_t>(i % 86400) * 10000000ULL, 7), Cell::bit(i % 2 == 0),
          legacy ? Cell::text("33221100-5544-7766-8899-aabbccddeeff") : Cell::guid("0123456789abcdef"),
          Cell::binary("\x01\x02\x03\x04"),
          legacy ? Cell::datetime(45291 + static_cast<int>(i % 1000), 0) : Cell::date(738886 + static_cast<int>(i % 1000)),
          Cell::float_value(static_cast<double>(i) * 1.5, 8)};
}

// The table rows_list pages through: a key, then the bench columns.
constexpr long kItemRows = 100000;
const std::vector<std::pair<std::string, std::string>> kItemColumns = {
    {"id", "int"},        {"i", "int"},   {"b", "bigint"},           {"n", "decimal"},   {"t", "nvarchar"},
    {"ts", "datetime2"}, {"f", "bit"},   {"u", "uniqueidentifier"}, {"v", "varbinary"}, {"d", "date"},
    {"x", "float"}};

// --serve --trace: each statement the fake answers, on standard error.
bool trace_requests = false;

void serve(const Request& req, Session& session) {
  if (trace_requests) std::fprintf(stderr, "%s\n", req.sql.c_str());
  Reply r;
  if (req.sql.rfind("SELECT bench", 0) == 0) {
    bool legacy = req.sql.rfind("SELECT benchdt ", 0) == 0;
    long rows = std::stol(req.sql.substr(legacy ? 15 : 13));
    r.columns(bench_columns(legacy));
    for (long i = 0; i < rows; ++i) {
      r.row(bench_cells(i, legacy));
      if (r.bytes().size() > 65536) session.send(r);
    }
    r.done(static_cast<std::uint64_t>(rows));
  } else if (req.sql == "SELECT DB_NAME()") {
    r.columns({{"", ColType::NVarChar}}).row({Cell::text(req.database)}).done(1);
  } else if (req.sql.find("is_primary_key = 1") != std::string::npos) {
    // The table "items" of rows_list: the key, its columns, its pages.
    r.columns({{"name", ColType::NVarChar}}).row({Cell::text("id")}).done(1);
  } else if (req.sql.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) {
    const bool items = req.sql.find("N'items'") != std::string::npos ||
                       (req.params.size() == 2 && req.params[1].text == "items");
    r.columns({{"COLUMN_NAME", ColType::NVarChar}, {"DATA_TYPE", ColType::NVarChar}, {"IS_NULLABLE", ColType::NVarChar},
               {"COLUMN_DEFAULT", ColType::NVarChar}, {"CHARACTER_MAXIMUM_LENGTH", ColType::Int, 4},
               {"NUMERIC_PRECISION", ColType::Int, 1}, {"NUMERIC_SCALE", ColType::Int, 4}});
    if (items) {
      for (const auto& [name, type] : kItemColumns) {
        r.row({Cell::text(name), Cell::text(type), Cell::text(name == "id" ? "NO" : "YES"), Cell::null(),
               type == "nvarchar" ? Cell::int_value(-1, 4) : Cell::null(),
               type == "decimal" ? Cell::int_value(14, 1) : Cell::null(),
               type == "decimal" ? Cell::int_value(4, 4) : Cell::null()});
      }
    }
    r.done(items ? kItemColumns.size() : 0);
  } else if (req.sql.rfind("SELECT", 0) == 0 && req.sql.find("[items]") != std::string::npos) {
    long offset = 0, limit = 1000;
    if (auto o = req.sql.find("OFFSET "); o != std::string::npos) offset = std::stol(req.sql.substr(o + 7));
    if (auto f = req.sql.find("FETCH NEXT "); f != std::string::npos) limit = std::stol(req.sql.substr(f + 11));
    std::vector<Column> columns{{"id", ColType::Int, 4}};
    for (const Column& c : bench_columns(false)) columns.push_back(c);
    r.columns(columns);
    for (long i = offset; i < offset + limit && i < kItemRows; ++i) {
      std::vector<Cell> cells{Cell::int_value(i + 1, 4)};
      for (Cell& c : bench_cells(i, false)) cells.push_back(std::move(c));
      r.row(cells);
    }
    r.done(static_cast<std::uint64_t>(std::max(0L, std::min(offset + limit, kItemRows) - offset)));
  } else if (req.sql == "SELECT slow") {
    if (session.wait_attention(std::chrono::seconds(10))) return;
    r.done(0, false, false);
  } else {
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  }
  session.finish(r);
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  qv::ProcessEnvironment environment;
  if (argc > 1 && std::string_view(argv[1]) == "--serve") {
    trace_requests = argc > 2 && std::string_view(argv[2]) == "--trace";
    Server fake(serve);
    std::printf("%u\n", static_cast<unsigned>(fake.port()));
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  int cancels = argc > 2 ? std::atoi(argv[2]) : 20;
  Server fake(serve);
  ProviderOptions options;
  MssqlProvider provider(options);
  provider.connect_with_config(fake.url(), options);

  // 1. The provider's stream into JSON row batches: values (each row then written as JSON text),
  // and the query stream's form, each batch already JSON text.
  auto stream = [&](const std::string& sql, bool as_text) {
    long before = peak_rss_kb();
    auto t0 = Clock::now();
    std::size_t got = 0, bytes = 0;
    auto sink = [&](QueryResult batch) {
      if (batch.row_text) {
        got += batch.row_text->size();
        bytes += batch.row_text->text.size();
        return;
      }
      got += batch.rows.size();
      std::string out;
      for (const auto& row : batch.rows) {
        out.clear();
        json::append_array(out, row);
        bytes += out.size() + 1;
      }
    };
    if (as_text) provider.execute_read_streaming_cursor(sql, {}, 1000, sink, std::nullopt);
    else provider.execute_read_streaming(sql, {}, 1000, sink, std::nullopt);
    double provider_s = std::chrono::duration<double>(Clock::now() - t0).count();
    long after = peak_rss_kb();
    std::printf("provider stream as %s [%s]: %zu rows in %.3f s (%.0f rows/s), %zu JSON bytes, peak RSS %ld -> %ld KiB\n",
                as_text ? "text" : "values", sql.c_str(), got, provider_s, static_cast<double>(got) / provider_s, bytes,
                before, after);
    std::printf("  heap in use after the stream: %zu KiB\n", static_cast<std::size_t>(mallinfo2().uordblks) / 1024);
    return provider_s;
  };
  stream("SELECT bench " + std::to_string(rows), false);
  stream("SELECT bench " + std::to_string(rows), true);
  stream("SELECT benchdt " + std::to_string(rows), false);
  double provider_s = stream("SELECT benchdt " + std::to_string(rows), true);

  // 2. bsqldb reading the same rows from the same fake to /dev/null, its values between commas
  // (without a field terminator it pads each text to its column's width, 32 KB a row).
  char dir[] = "/tmp/qv-bench-XXXXXX";
  if (::mkdtemp(dir) != nullptr) {
    std::string conf = std::string(dir) + "/freetds.conf";
    std::ofstream(conf) << "[fake]\n\thost = 127.0.0.1\n\tport = " << fake.port()
                        << "\n\ttds version = 7.4\n\tencryption = off\n\tclient charset = UTF-8\n";
    std::string sql = std::string(dir) + "/q.sql";
    std::ofstream(sql) << "SELECT benchdt " << rows << "\n";
    const std::string errors = std::string(dir) + "/bsqldb.err";
    std::string cmd = "FREETDSCONF=" + conf + " bsqldb -q -t , -S fake -U sa -P secret -i " + sql + " >/dev/null 2>" + errors;
    auto b0 = Clock::now();
    int rc = std::system(cmd.c_str());
    double bsqldb_s = std::chrono::duration<double>(Clock::now() - b0).count();
    std::printf("bsqldb: exit %d in %.3f s; provider / bsqldb = %.2f\n", WEXITSTATUS(rc), bsqldb_s,
                provider_s / bsqldb_s);
    if (WEXITSTATUS(rc) != 0) {
      std::ifstream in(errors);
      std::cout << in.rdbuf();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // 3. Cancel latency with an acknowledging fake.
  std::vector<double> ms;
  for (int i = 0; i < cancels; ++i) {
    std::string id = "c" + std::to_string(i);
    auto run = std::async(std::launch::async, [&] {
      try {
        provider.execute_read_tracked(id, "SELECT slow", {});
      } catch (const AppError&) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto c0 = Clock::now();
    CancelResult r = provider.cancel_running_query(id);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
    run.get();
    if (r.outcome != CancelOutcome::Confirmed) std::printf("cancel %d: not confirmed\n", i);
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    std::printf("cancel to confirmed: median %.2f ms, max %.2f ms over %d runs\n", ms[ms.size() / 2], ms.back(), cancels);
  }
  return 0;
}
