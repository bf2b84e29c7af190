#pragma once
// The engines the engine runner replays its cases against: how to reach each one, the database
// (or key prefix) of the test's own it works in, and the statements of each case in the engine's
// own language.
#include <memory>
#include <optional>
#include <string>

#include "support/ipc_harness.hpp"

namespace qv::test {

// What the values case reads and the cells it must show, as the engine stores them.
struct ValuesCase {
  std::string sql;
  Json row;
};

class EngineTarget {
 public:
  virtual ~EngineTarget() = default;

  // The server variable that is not set, when the engine's server is not configured.
  virtual std::optional<std::string> missing_server() const { return std::nullopt; }
  // Makes the test's own database (or prefix) with the empty table `items (id)`.
  virtual void open(IpcHarness& ipc) = 0;
  // Drops what open() made; the test's connections are closed by then.
  virtual void close(IpcHarness& ipc) = 0;

  // The connection form on the test's database; `secret` replaces the password where it has one.
  virtual Json form(bool read_only, const std::optional<std::string>& secret = std::nullopt) const = 0;
  // A form whose connect must fail, and the secret in it that no answer may show.
  virtual Json failing_form() const { return form(false, std::string(kNotTheSecret)); }
  virtual std::optional<std::string> failing_secret() const { return std::string(kNotTheSecret); }

  // Reads the numbers 1..n in order, in the first column.
  virtual std::string numbered(int n) const = 0;
  // Reads n rows of a number (1..n, first column) and a cell of about 2,000 bytes.
  virtual std::string wide(int n) const = 0;
  // A read whose peer answers n rows whatever limit the statement asks for, where the engine is a
  // fake that can be made to; none for a real server.
  virtual std::optional<std::string> flooding(int) const { return std::nullopt; }
  // Runs for many seconds unless cancelled.
  virtual std::string slow() const = 0;
  // Adds one row to `items`, and counts them (one cell).
  virtual std::string write() const { return "INSERT INTO items VALUES (1)"; }
  virtual std::string count() const { return "SELECT count(*) FROM items"; }
  // How many rows `items` holds as the engine itself says, outside the program (the fakes'
  // own record); nullopt where count() through a writable connection is the check.
  virtual std::optional<long> outside_count() const { return std::nullopt; }
  virtual ValuesCase values() const = 0;

  // Whether the engine reads in batches (25, then 100, then the chunk size) rather than whole.
  virtual bool streams_in_batches() const { return true; }
  // Whether a session's transaction holds write() and count() reads it back inside it.
  virtual bool has_transactions() const { return false; }

  static constexpr const char* kNotTheSecret = "not-the-secret-8c1f";
};

// "postgres", "mariadb", "clickhouse", "redis", "sqlite", "mssql" (the TDS fake), "oracle" (the
// fake client).
std::unique_ptr<EngineTarget> make_engine_target(const std::string& name);

// A name for the test's own database, unique to the process and the test: "qv_run_<pid>_<n>".
std::string per_test_name();

}  // namespace qv::test
