#pragma once
// What a backup client needs of an Oracle database, without this folder's internals: the target
// read from the connection text and the connection's options (the client library located under
// the data folder), a session on a connection thread of its own (never one of the pool's),
// dictionary reads with text binds, statements, a table's rows rendered as INSERT statements
// while the thread produces them, and the cancel that breaks the running call.
//
// Thread-safety: a session is used by one thread; the canceller may be called from any thread,
// also after the session is gone.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.hpp"

namespace qv::ora {

class ConnHandle;

// One cell of a read: its text, NULL (no text), or the text of the error met reading it.
struct NativeCell {
  std::optional<std::string> text;
  bool error = false;
};
using NativeRows = std::vector<std::vector<NativeCell>>;

// Where and how the session connects. Holds the password until started.
class NativeTarget {
 public:
  // Parses the connection text and locates the client library the options ask for under
  // `data_dir` (none: the system's). Throws AppError (the driver lookup's own errors included).
  static NativeTarget prepare(const std::string& connection_text, const ConnectionConfig& connection,
                              const std::filesystem::path& data_dir);
  ~NativeTarget();
  NativeTarget(NativeTarget&&) noexcept;
  NativeTarget& operator=(NativeTarget&&) noexcept;

  struct Impl;

 private:
  explicit NativeTarget(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class NativeSession;
};

class NativeSession {
 public:
  // Starts the connection thread and waits until it is connected. Throws AppError (CONN_001,
  // CONN_014, CONN_015).
  static std::unique_ptr<NativeSession> start(NativeTarget target);
  // Breaks a running call and waits for the thread (within its bound).
  ~NativeSession();
  NativeSession(const NativeSession&) = delete;
  NativeSession& operator=(const NativeSession&) = delete;

  // The rows of a query with the texts bound to :1, :2, ... Throws the thread's AppError: a
  // break is QUERY_002, an unusable connection CONN_006 or CONN_008.
  NativeRows read_rows(const std::string& sql, const std::vector<std::string>& binds);
  // Executes the text unchanged, without binds. Throws the thread's AppError.
  void execute(const std::string& sql);
  // Runs the SELECT on the thread, which renders each row as "INSERT INTO <target> VALUES (...)"
  // and hands them over in batches of `rows_per_batch` through a channel of `batches_in_flight`;
  // each statement goes to `on_statement` as it arrives. `stop` ends the export cleanly between
  // rows. Answers the rows exported; throws the thread's AppError (or what `on_statement` threw).
  std::uint64_t export_rows(const std::string& select_sql, const std::string& target, std::size_t rows_per_batch,
                            std::size_t batches_in_flight, const std::shared_ptr<std::atomic<bool>>& stop,
                            const std::function<void(std::string_view)>& on_statement);
  // Breaks the call running at the moment (one break per call).
  std::function<void()> canceller() const;

 private:
  explicit NativeSession(std::shared_ptr<ConnHandle> conn);
  std::shared_ptr<ConnHandle> conn_;
};

}  // namespace qv::ora
