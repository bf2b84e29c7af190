// Peak memory of db_queries_execute under the automatic row limit (on, 500 rows) against servers
// that would send 10,000, 100,000 or 1,000,000 rows, or never stop: ClickHouse (a loopback HTTP
// fake) and SQL Server (the TDS fake). Each run is a fresh qv-ipc process; its peak resident
// memory after connecting and after the call is printed. The figures should not grow with the
// rows the server would send.
// Usage: auto_limit_memory_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/clickhouse_fake.hpp"
#include "support/ipc_process.hpp"
#include "support/tds_fake.hpp"

using namespace qv;
using namespace std::chrono_literals;

namespace {

// A negative number cannot be a real row count, so it can share the parameter with the sizes.
constexpr long kEndless = -1;

// The numbering goes on from the given start: from 5 with a count of 2 gives the rows 5 and 6, so
// consecutive pieces join into one unbroken sequence.
std::string ch_rows(long from, long count) {
  std::string out;
  for (long i = from; i < from + count; ++i) out += std::to_string(i) + "\ta row of some text\n";
  return out;
}

// A body of the server's text rows, `rows` of them (or endless), sent in chunks as the server
// writes them.
test::FakeClickHouse::Rule ch_body(long rows) {
  return [rows](const httplib::Request&, httplib::Response& res) {
    // The progress is held by a shared pointer because the provider below is called repeatedly and
    // must remember where it was. It is made anew for each request, so every response starts from
    // the header; -1 means the header has not been sent.
    auto sent = std::make_shared<long>(-1);
    res.set_chunked_content_provider("text/tab-separated-values", [rows, sent](size_t, httplib::DataSink& sink) {
      if (*sent < 0) {
        *sent = 0;
        // The column names and then their types come before the rows, each as a tab-separated
        // line.
        const std::string head = "n\ts\nUInt64\tString\n";
        return sink.write(head.data(), head.size());
      }
      // For 10,000 rows the first call sends the header, the next ten send 1,000 rows each, and
      // the twelfth ends the body here. An endless body never takes this branch.
      if (rows != kEndless && *sent >= rows) {
        sink.done();
        return true;
      }
      const long n = rows == kEndless ? 1000 : std::min<long>(1000, rows - *sent);
      const std::string piece = ch_rows(*sent, n);
      *sent += n;
      // A failed write returns false, which makes httplib stop asking for more. That is how an
      // endless response ends once the client has closed the connection.
      return sink.write(piece.data(), piece.size());
    });
  };
}

void tds_serve(const test::tds::Request& req, test::tds::Session& session) {
  using test::tds::Cell;
  using test::tds::ColType;
  test::tds::Reply r;
  if (req.sql.find("FROM rows_") != std::string::npos) {
    // 10 is the length of "FROM rows_", so the position is that of the size. The word endless is
    // tested first because stol throws on text without leading digits.
    const std::size_t at = req.sql.find("FROM rows_") + 10;
    const long rows = req.sql.compare(at, 7, "endless") == 0 ? kEndless : std::stol(req.sql.substr(at));
    r.columns({{"n", ColType::Int, 4}, {"s", ColType::NVarChar}});
    // With endless rows the only way out of this loop is the return on an attention, the TDS
    // message by which a client cancels a running request.
    for (long i = 0; rows == kEndless || i < rows; ++i) {
      r.row({Cell::int_value(i, 4), Cell::text("a row of some text")});
      // Rows go out in batches of a little over 64 KiB, and after each one the server gives the
      // client up to 5 ms to cancel. A cancelled request returns at once, without the closing row
      // count.
      if (r.bytes().size() > 65536) {
        session.send(r);
        if (session.wait_attention(5ms)) return;
      }
    }
    // Reached only with a finite number of rows, so the cast never sees the negative marker.
    r.done(static_cast<std::uint64_t>(rows));
  } else if (req.sql == "SELECT 1" || req.sql.empty()) {
    r.columns({{"", ColType::Int, 4}}).row({Cell::int_value(1, 4)}).done(1);
  } else {
    r.done(0, false, false);
  }
  session.finish(r);
}

struct Figures {
  std::size_t connected_kb = 0;
  std::size_t peak_kb = 0;
  std::size_t rows = 0;
  double seconds = 0;
};

// Each measurement has its own process and data directory, because a peak never goes down: in a
// shared process a large run would hide the figures of those after it.
Figures run(const Json& form, const std::string& query) {
  const auto dir = bench::fresh_dir("qv-auto-limit-bench");
  Figures f;
  {
    test::IpcProcess ipc(dir / "data", dir / "stderr.txt");
    ipc.send({{"id", 1}, {"cmd", "connections_create"}, {"args", {{"data", form}}}});
    Json created = ipc.answer(1);
    const std::string id = created["ok"]["id"];
    ipc.send({{"id", 2}, {"cmd", "connections_connect"}, {"args", {{"id", id}}}});
    ipc.answer(2);
    // Taken after the connection is up and before the query, so the difference from the later peak
    // is what the query itself added.
    f.connected_kb = ipc.peak_rss_kb();
    const auto t0 = std::chrono::steady_clock::now();
    ipc.send({{"id", 3},
              {"cmd", "db_queries_execute"},
              {"args", {{"connectionId", id}, {"query", query}, {"options", {{"queryId", "bench"}}}}}});
    // The long timeout leaves room for the largest replies. On an error the row count stays 0, the
    // message goes to standard error, and the peak is still recorded.
    Json a = ipc.answer(3, 600s);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (a.contains("ok")) f.rows = a["ok"]["rows"].size();
    else std::fprintf(stderr, "error: %s\n", a.dump().substr(0, 300).c_str());
    f.peak_kb = ipc.peak_rss_kb();
    ipc.finish();
  }
  // The process has ended with the block above, so nothing of it still writes to the directory.
  std::filesystem::remove_all(dir);
  return f;
}

}  // namespace

int main() {
  test::FakeClickHouse ch;
  ch.on("SELECT version()", test::status(200, "24.3.1.1\n"));
  const std::vector<long> sizes = {10000, 100000, 1000000, kEndless};
  for (long n : sizes) ch.on("FROM rows_" + (n == kEndless ? std::string("endless") : std::to_string(n)), ch_body(n));
  test::tds::Server tds(tds_serve);
  const Json ch_form = {{"name", "ch"},
                        {"type", "clickhouse"},
                        {"config",
                         {{"type", "clickhouse"},
                          {"host", "127.0.0.1"},
                          {"port", ch.port()},
                          {"auth", {{"type", "password"}, {"username", "u"}, {"password", "p"}}}}}};
  const Json ms_form = {{"name", "ms"},
                        {"type", "mssql"},
                        {"config",
                         {{"type", "mssql"},
                          {"host", "127.0.0.1"},
                          {"port", tds.port()},
                          {"database", "master"},
                          {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                          {"ssl", {{"mode", "disable"}}}}}};
  std::printf("%-11s %-14s %8s %14s %14s %9s\n", "engine", "server rows", "kept", "connected KiB", "peak KiB",
              "seconds");
  for (const auto& [engine, form] : std::vector<std::pair<std::string, Json>>{{"ClickHouse", ch_form},
                                                                             {"SQL Server", ms_form}}) {
    for (long n : sizes) {
      const std::string table = "rows_" + (n == kEndless ? std::string("endless") : std::to_string(n));
      Figures f = run(form, "SELECT n, s FROM " + table);
      std::printf("%-11s %-14s %8zu %14zu %14zu %9.2f\n", engine.c_str(),
                  n == kEndless ? "endless" : std::to_string(n).c_str(), f.rows, f.connected_kb, f.peak_kb,
                  f.seconds);
      // Flushed after each row of the table, so finished results show at once even when the output
      // goes to a file or pipe.
      std::fflush(stdout);
    }
  }
  return 0;
}
