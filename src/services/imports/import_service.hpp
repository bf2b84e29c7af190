#pragma once
// The one import service: lets one import run at a time, carries the cancel request to the
// statement in flight, and runs the CSV and JSON row imports in batches of multi-row INSERTs
// whose values are bound (where the engine binds them).
//
// Thread-safety: every member may be called from any thread; an import runs on its caller's
// thread, which reads its records ahead on the blocking pool and runs each statement on a
// worker. import_running and cancel_requested are atomics; the current-query slot has its own
// mutex; the provider's lock is held for one call at a time.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "domain/database/statement_records.hpp"
#include "services/imports/import_records.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/errors/errors.hpp"

namespace qv {

class ConnectionPool;
class ColumnRegistry;
class QueryService;
class SessionService;
class WorkerPool;
class DatabaseProvider;
class DatabaseLease;

// The import aimed at the database it names: where the connection's session cannot reach that
// database, a connection of its own to it for the import's length, and the config names that one.
struct ImportOnDatabase {
  ImportOnDatabase(ConnectionPool& pool, const ImportConfig& requested);
  ImportConfig config;
  std::shared_ptr<DatabaseLease> lease;
};

struct ImportServiceParts {
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<QueryTracker> tracker;
  std::shared_ptr<QueryService> queries;  // cancel recovery and the transaction check
  std::shared_ptr<ColumnRegistry> column_registry;
  std::shared_ptr<WorkerPool> workers;
  std::shared_ptr<SessionService> sessions;  // the SQL import's transaction
  // The longest CSV record, JSON item or SQL statement read ("import.max_record_bytes"); none
  // gives kMaxImportRecordBytes.
  std::function<std::uint64_t()> max_record_bytes;
};

// The most values one INSERT may carry on the dialect; none for engines without SQL.
std::optional<std::size_t> bind_parameter_budget(ParserDialect dialect);

class ImportService {
 public:
  explicit ImportService(ImportServiceParts parts);

  ImportResult import_csv(const ImportConfig& config, const ImportProgressCallback* progress);
  ImportResult import_json(const ImportConfig& config, const ImportProgressCallback* progress);
  // A SQL script run whole in one transaction: the file is read twice, once to split and check
  // every statement before anything runs and once to run them, never held whole in memory.
  ImportResult import_sql(const ImportConfig& config, const ImportProgressCallback* progress);
  // By the config's format, without progress events; excel is refused.
  ImportResult import(const ImportConfig& config);
  std::optional<CancelResult> cancel_import();
  // The longest CSV record, JSON item or SQL statement an import or a preview reads.
  std::uint64_t record_bound() const;

  ParserDialect connection_parser_dialect(const std::string& connection_id);

 private:
  struct Counters {
    std::int64_t rows_imported = 0;
    std::int64_t rows_failed = 0;
    std::vector<ImportRowError> errors;
    bool was_cancelled = false;
    // The place in `errors` of the record or batch that stopped the import: a refused record or
    // batch with skipErrors off, or a record the reader cannot pass over.
    std::optional<std::size_t> stopped_at;
    // A record not written is skipped and counted, and the import goes on.
    bool skip_errors = false;
  };
  struct Batch;
  // The table an import writes: its column types, and the database its column descriptors are
  // looked up in (worked out at the first statement that binds values).
  struct StatementTypes;
  // Threads: while one batch runs (descriptor_database, last_types: its runner's), the import's
  // thread builds the next (types, dialect, builder: set before the first run, then only read).
  struct ImportTarget {
    ColumnTypeMap types;
    std::optional<std::string> descriptor_database;
    std::shared_ptr<const StatementTypes> last_types;  // of the last statement that ran
    std::optional<ParserDialect> dialect;              // the connection's, asked once
    // A fork of the provider that builds the statements without its lock, so a batch is built
    // while the one before runs; none when the engine has no fork (the lock is taken then).
    std::shared_ptr<DatabaseProvider> builder;
    bool builder_asked = false;
    // Generated and identity ALWAYS columns: the engine fills them, a file's values are left out.
    std::unordered_set<std::string> server_filled;
  };
  // A batch's statements, built before it runs; `error` stops the batch after them.
  struct PreparedBatch {
    std::vector<InsertStatement> statements;
    std::vector<std::size_t> rows_per_statement;
    std::optional<AppError> error;
  };
  // The frame of every import: one at a time, the cancel state cleared, the clock, the result.
  ImportResult run_framed(const std::function<void(Counters&)>& run);
  void clear_current_import();
  ColumnTypeMap resolve_import_columns(const ImportConfig& config);
  // The column types, the dialect and the columns the engine fills itself.
  ImportTarget import_target(const ImportConfig& config);
  // Builds the batch's statements, moving its cells out.
  PreparedBatch prepare_import_batch(const ImportConfig& config,
                                     std::vector<std::vector<std::pair<std::string, Json>>>& rows,
                                     ImportTarget& target);
  // Runs them in order; the rows stored, and the error that stopped the batch.
  std::pair<std::int64_t, std::optional<AppError>> run_prepared_batch(const ImportConfig& config,
                                                                      PreparedBatch& batch, ImportTarget& target);
  void run_statement(const ImportConfig& config, InsertStatement statement, ImportTarget& target);
  // The config's database, else the connection's own (empty when the engine names none).
  std::string descriptor_database(const ImportConfig& config);
  template <typename Next>
  void run_main_loop(const ImportConfig& config, const ImportProgressCallback* progress, Counters& counters,
                     std::uint64_t total, ImportTarget& target, Next& next_item, bool empty_is_error);
  static void stop_at_record(Counters& counters, std::int64_t row, std::string cause);
  bool record_batch_outcome(Counters& counters, std::pair<std::int64_t, std::optional<AppError>> outcome,
                            std::size_t batch_length, std::int64_t first_row, bool skip_errors);

  ImportServiceParts parts_;
  std::shared_ptr<CurrentQuerySlot> slot_ = std::make_shared<CurrentQuerySlot>();
  std::atomic<bool> cancel_requested_{false};
  std::atomic<bool> import_running_{false};
};

}  // namespace qv
