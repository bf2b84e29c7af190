// The Oracle provider over the fake client:
//   oracle_stream_bench --stream-once <rows>   streams gen_rows(<rows>) (ten columns) into JSON
//                                              row batches written to standard output
//   oracle_stream_bench --stream-text-once <rows>  the same through the open-table read, whose
//                                              batches carry the rows as row text
//   oracle_stream_bench --cancel-latency <n>   n cancels of a blocked statement; prints the
//                                              median and the worst time from cancel to the
//                                              confirmed answer
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "providers/database/oracle/oracle_provider.hpp"
#include "support/json/json_text.hpp"
#include "tools/oracle_fake/fake_oracle_client.hpp"

namespace {

std::unique_ptr<qv::OracleProvider> open_provider(const std::filesystem::path& dir) {
  qv::ora::set_client_library_for_tests(qv::ora::fake::make_fake_library());
  const auto client = dir / "tools" / "oracle-instantclient-23";
  qv::ora::fake::write_fake_client(client.string(), 23);
  auto p = qv::new_oracle_provider(qv::default_provider_options(),
                                   qv::OracleClientSelection{client.string(), 23, false}, dir);
  auto* oracle = static_cast<qv::OracleProvider*>(p.release());
  std::unique_ptr<qv::OracleProvider> provider(oracle);
  provider->connect("oracle://bench:bench@fake/BENCH");
  return provider;
}

int stream_once(qv::OracleProvider& p, unsigned long rows) {
  std::string out;
  std::uint64_t sent = 0;
  p.execute_read_streaming("SELECT * FROM gen_rows(" + std::to_string(rows) + ")", {}, 1000,
                           [&](qv::QueryResult batch) {
                             out.clear();
                             for (const auto& row : batch.rows) {
                               qv::json::append_array(out, row);
                               out.push_back('\n');
                             }
                             sent += batch.rows.size();
                             std::fwrite(out.data(), 1, out.size(), stdout);
                           },
                           std::nullopt);
  std::fprintf(stderr, "streamed %llu rows\n", static_cast<unsigned long long>(sent));
  return 0;
}

int stream_text_once(qv::OracleProvider& p, unsigned long rows) {
  std::uint64_t sent = 0;
  p.execute_read_streaming_cursor("SELECT * FROM gen_rows(" + std::to_string(rows) + ")", {}, 1000,
                                  [&](qv::QueryResult batch) {
                                    if (!batch.row_text) return;
                                    std::string& text = batch.row_text->text;
                                    text.push_back('\n');
                                    sent += batch.row_text->size();
                                    std::fwrite(text.data(), 1, text.size(), stdout);
                                  },
                                  std::nullopt);
  std::fprintf(stderr, "streamed %llu rows\n", static_cast<unsigned long long>(sent));
  return 0;
}

int cancel_latency(qv::OracleProvider& p, int n) {
  auto handle = p.cancel_handle();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const std::string id = "c" + std::to_string(i);
    auto run = std::async(std::launch::async, [&] {
      try {
        p.execute_read_tracked(id, "SELECT slow(20000) FROM dual", {});
      } catch (...) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    qv::CancelResult r = handle->cancel(id);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    run.get();
    if (r.outcome != qv::CancelOutcome::Confirmed) std::fprintf(stderr, "cancel %d not confirmed\n", i);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("cancels %d  median %.3f ms  worst %.3f ms\n", n, ms[ms.size() / 2], ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: oracle_stream_bench --stream-once <rows> | --stream-text-once <rows> | --cancel-latency <n>\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("qv-oracle-bench-" + std::to_string(::getpid()));
  int rc = 2;
  {
    auto p = open_provider(dir);
    if (std::strcmp(argv[1], "--stream-once") == 0) rc = stream_once(*p, std::stoul(argv[2]));
    else if (std::strcmp(argv[1], "--stream-text-once") == 0) rc = stream_text_once(*p, std::stoul(argv[2]));
    else if (std::strcmp(argv[1], "--cancel-latency") == 0) rc = cancel_latency(*p, std::stoi(argv[2]));
  }
  std::filesystem::remove_all(dir);
  return rc;
}
