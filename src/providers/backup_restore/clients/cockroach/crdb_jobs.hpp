#pragma once
// What the CockroachDB backup client shares: its SQL behind a small executor (a one-connection
// pool over libpq in the program, a scripted one in tests), the wording of failed statements,
// the check of a collection path, and starting a BACKUP/RESTORE job detached and following it
// with SHOW JOB to its end (750 ms apart, a 6 h operation deadline, a 300 s deadline once the
// cancel was sent, CANCEL JOB sent once).
//
// Thread-safety: an executor and a wait are used by one thread; the cancel flag is read atomically.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/backup_restore/backup_provider.hpp"
#include "domain/backup_restore/cancel_flag.hpp"
#include "support/errors/errors.hpp"

namespace qv {

class EventEmitter;

// A failed statement with the driver's display text, or one cut by its time limit.
class CrdbSqlError : public std::exception {
 public:
  explicit CrdbSqlError(std::string text, bool timed_out = false) : text_(std::move(text)), timed_out_(timed_out) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  bool timed_out() const { return timed_out_; }

 private:
  std::string text_;
  bool timed_out_;
};

// One row: each column's text by name, none for NULL.
using CrdbRow = std::map<std::string, std::optional<std::string>, std::less<>>;

class CrdbExecutor {
 public:
  virtual ~CrdbExecutor() = default;
  // Every row of the query. With a limit, a query still running when it passes is cut
  // (CrdbSqlError with timed_out). Throws CrdbSqlError.
  virtual std::vector<CrdbRow> query(std::string_view sql, std::optional<std::chrono::milliseconds> limit) = 0;
  // A statement without rows. Throws CrdbSqlError.
  virtual void execute(std::string_view sql, std::optional<std::chrono::milliseconds> limit) = 0;
};

// The wait's monotonic time and its pauses.
class CrdbClock {
 public:
  virtual ~CrdbClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void pause(std::chrono::milliseconds length) = 0;
};
std::shared_ptr<CrdbClock> system_crdb_clock();

struct CrdbEndpoint {
  std::string host;
  std::uint16_t port = 5432;
};
// The host and port of a connection read as libpq connect options; "Invalid CockroachDB
// connection string: {}" under `code` when they do not parse.
CrdbEndpoint crdb_endpoint(const BackupConnection& connection, ErrorCode code);

// Opens the pool of one connection on the database the connection is aimed at (15 s to take it,
// tested before it is handed out; the first connection opened at once). "Invalid CockroachDB connection string: {}" /
// "Failed to connect to CockroachDB: {}" under `code`.
std::unique_ptr<CrdbExecutor> open_cockroach_pool(const BackupConnection& connection, ErrorCode code);
using CrdbConnector = std::function<std::unique_ptr<CrdbExecutor>(const BackupConnection& connection, ErrorCode code)>;

// The privilege hint when the text speaks of permissions, else "CockroachDB statement failed: {}".
AppError crdb_statement_error(std::string_view text, ErrorCode code);
// User databases (system, defaultdb and postgres left out), empty names skipped.
std::vector<std::string> list_crdb_user_databases(CrdbExecutor& sql, ErrorCode code);

struct CrdbCollection {
  std::string uri;   // "nodelocal://1/<path>"
  std::string path;  // relative, without leading or trailing "/"
};
// Only "nodelocal://1/<path>" or a bare relative path whose segments are neither empty, "." nor
// "..", nor hold white space, controls or shell-unsafe characters.
CrdbCollection normalize_crdb_collection(std::string_view collection, ErrorCode code);

// Runs a statement WITH DETACHED and reads its job_id (a number, or text holding one).
std::int64_t start_detached_job(CrdbExecutor& sql, std::string_view statement, ErrorCode code);

enum class CrdbJobOutcome : std::uint8_t { Succeeded, Cancelled };
inline constexpr std::chrono::seconds kCrdbOperationDeadline{21600};
inline constexpr std::chrono::seconds kCrdbCancelDeadline{300};
inline constexpr std::chrono::milliseconds kCrdbPollPause{750};
inline constexpr int kCrdbEmptyPollLimit = 8;

// Polls SHOW JOB until the job ends; a raised flag sends CANCEL JOB once. Failures under `code`.
CrdbJobOutcome await_crdb_job(CrdbExecutor& sql, std::int64_t job, ErrorCode code, const CancelFlag& cancel,
                              const std::shared_ptr<EventEmitter>& events, CrdbClock& clock);

}  // namespace qv
