// Connection transfer: the export key derivation against `openssl kdf` (process start
// subtracted), and the import of 1,000 connections (20 groups, 10 tags) into an empty store
// against sqlite3 running the same 1,000 row inserts, one transaction each, on a copy of the store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench_support.hpp"
#include "support/crypto/password_seal.hpp"
#include "services/connections/transfer/export_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Answers the fastest of the given runs, in seconds, so that a run slowed by other load does not
// count. It needs at least one run; with none it would answer the starting value of 1e9.
double seconds_of(const std::function<void()>& fn, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Goes through the shell, which the redirections and the && in the commands below need. Any
// non-zero status throws, and main does not catch it, so a missing openssl or sqlite3 ends the
// benchmark instead of giving a very short time.
void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

}  // namespace

int main() {
  using namespace qv;
  // 1. Key derivation.
  const std::string salt(16, 's');
  const double ours = seconds_of([&] { (void)derive_password_key("password", salt); }, 5);
  // Same password and salt as our side: the salt is sixteen 's' characters, and 's' is 0x73, hence
  // the repeated 73.
  const double kdf = seconds_of([] {
    run_shell("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password "
              "-kdfopt hexsalt:73737373737373737373737373737373 -kdfopt iter:100000 PBKDF2 >/dev/null");
  }, 5);
  // A command that starts openssl and derives nothing, as a measure of start-up. With 30 ms for
  // the kdf command and 5 ms here, the derivation counts as 25 ms.
  const double start = seconds_of([] { run_shell("openssl version >/dev/null"); }, 5);
  std::printf("key derivation: ours %.1f ms, openssl kdf %.1f ms - %.1f ms start = %.1f ms, ratio %.2f\n",
              ours * 1e3, kdf * 1e3, start * 1e3, (kdf - start) * 1e3, ours / (kdf - start));

  // 2. Import of 1,000 connections.
  Json payload = Json::object();
  payload["tags"] = Json::array();
  for (int t = 0; t < 10; ++t) payload["tags"].push_back({{"id", "t" + std::to_string(t)}, {"label", "tag " + std::to_string(t)}, {"color", "#123456"}});
  payload["groups"] = Json::array();
  for (int g = 0; g < 20; ++g) payload["groups"].push_back({{"id", "g" + std::to_string(g)}, {"name", "group " + std::to_string(g)}, {"order", g}});
  payload["connections"] = Json::array();
  // The remainders spread the connections evenly, 50 to a group and 100 to a tag: number 37 goes
  // into g17 with tag t7. Every id used here was defined in the two loops above.
  for (int c = 0; c < 1000; ++c) {
    payload["connections"].push_back(
        {{"name", "conn " + std::to_string(c)},
         {"type", "postgresql"},
         {"config", {{"type", "postgresql"}, {"host", "h" + std::to_string(c) + ".example"}, {"port", 5432},
                     {"auth", {{"type", "password"}, {"username", "u"}, {"password", "secret" + std::to_string(c)}}}}},
         {"groupId", "g" + std::to_string(c % 20)},
         {"tags", {"t" + std::to_string(c % 10)}},
         {"favorite", false}});
  }
  // Encrypted before the clock starts. The import receives the envelope and its password, so
  // opening it is part of the import's time.
  const std::string file = write_export_envelope(encrypt_export_payload(payload.dump(), "pw"));
  double import_s = 0;
  std::filesystem::path store_copy;
  {
    // The block ends the application before sqlite3 is timed; only the figure and the path of the
    // copy outlive it.
    bench::BenchApp app("qv-transfer-bench");
    // A copy of the empty store, for sqlite3.
    store_copy = bench::fresh_dir("qv-transfer-sqlite") / "store.db";
    // Has to come before the import: the copy then has the application's tables but none of the
    // imported rows.
    std::filesystem::copy_file(app.dir() / "quorvanta.db", store_copy);
    auto t0 = Clock::now();
    Json result = app.call("connections_import", {{"envelopeJson", file}, {"password", "pw"}, {"strategy", "skip"}});
    import_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A wrong count is only reported on stderr and the ratio is still printed, so it means
    // something only when this stays silent.
    if (result["connectionsImported"] != 1000) std::cerr << "unexpected result " << result.dump() << "\n";
  }
  {
    // The inner scope closes the stream, which flushes the script to disk before sqlite3 reads it.
    std::ofstream sql(store_copy.parent_path() / "inserts.sql");
    for (int c = 0; c < 1000; ++c) {
      sql << "BEGIN; INSERT INTO connections (id, name, database_type, config, group_id, favorite, read_only, tags, "
             "status, order_index, created_at, updated_at) VALUES ('id"
          << c << "', 'conn " << c
          << "', 'postgresql', '{\"type\":\"postgresql\",\"host\":\"h.example\",\"auth\":{\"password\":\"enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}}', "
             "NULL, 0, 0, '[]', 'inactive', "
          << c << ", '2026-01-01 00:00:00+00:00', '2026-01-01 00:00:00+00:00'); COMMIT;\n";
    }
  }
  // One run, like the import. The DELETE empties the table first, so the fixed ids id0 to id999
  // cannot collide. The time includes starting sqlite3 twice.
  const double sqlite_s = seconds_of([&] {
    run_shell("sqlite3 '" + store_copy.string() + "' 'DELETE FROM connections' && sqlite3 '" + store_copy.string() +
              "' < '" + (store_copy.parent_path() / "inserts.sql").string() + "'");
  }, 1);
  std::printf("import of 1000 connections: ours %.1f ms, sqlite3 %.1f ms, ratio %.2f\n", import_s * 1e3,
              sqlite_s * 1e3, import_s / sqlite_s);
  std::filesystem::remove_all(store_copy.parent_path());
  return 0;
}
