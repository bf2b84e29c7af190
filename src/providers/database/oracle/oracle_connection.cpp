/*
 * Runs an Oracle connection on one thread and turns typed requests into statements, transactions
 * and streamed batches. spawn_connection_thread starts connection_thread_main, which connects,
 * signals readiness and then passes requests one by one to Worker::serve. Reads, writes and
 * streams go through Worker::frame, which registers the statement so another thread can break it,
 * runs it, publishes its outcome, answers, and then clears a break that arrived too late. The
 * Worker, the cancel registry and the ConnHandle share the connection's state: a poisoned flag,
 * once set, makes serve refuse further work. Shutting down depends on order: break the running
 * statement, close the request channel, then join the thread.
 */
#include "providers/database/oracle/oracle_connection.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/oracle/oracle_errors.hpp"
#include "providers/database/oracle/oracle_loader.hpp"
#include "providers/database/oracle/oracle_values.hpp"
#include "support/errors/errors.hpp"

namespace qv::ora {

namespace {

// Used both as the statement's array size and as the row count asked of fetch_rows, so the two
// stay equal.
constexpr std::uint32_t kFetchArraySize = 100;
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

// Atomic because one thread may change the bound while another is destroying a handle.
std::atomic<std::int64_t> g_join_bound_ms{10000};

// The code QUERY_002 matters beyond the message: outcome_of reads it to tell a cancelled statement
// from a failed one.
AppError cancelled() { return make_app_error(ErrorCode::QUERY_002, "Query cancelled"); }

// Adapts the connection to the registry's interface by turning client exceptions into return
// values: nullopt means success, a string is the client's error text. It shares ownership of the
// connection, so the connection lives as long as the registry or the worker holds the probe.
class Probe final : public ConnProbe {
 public:
  explicit Probe(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::optional<std::string> break_execution() override {
    try {
      conn_->break_execution();
      return std::nullopt;
    } catch (const OracleClientError& e) {
      return e.text();
    }
  }
  std::optional<std::string> select_one() override {
    try {
      auto st = conn_->prepare("SELECT 1 FROM DUAL");
      st->execute({});
      std::vector<Row> rows;
      st->fetch_rows(1, rows);
      return std::nullopt;
    } catch (const OracleClientError& e) {
      return e.text();
    }
  }

 private:
  std::shared_ptr<Connection> conn_;
};

// A break that reached the server after its statement had ended stays pending and would hit the
// next statement: drain it, or report the connection unclean.
bool clear_leftover_break(ConnProbe& probe, bool break_sent, StatementOutcome outcome) {
  // Without a break nothing can be pending, and a cancelled statement has already consumed its
  // break. Otherwise a first SELECT acts as bait: if it succeeds, nothing was pending; if it fails
  // with ORA-01013 it absorbed the break, and a second SELECT must succeed to prove it. An error
  // of another kind on the first SELECT reports the connection unclean at once.
  if (!break_sent || outcome == StatementOutcome::Cancelled) return true;
  auto first = probe.select_one();
  if (!first) return true;
  if (first->find("ORA-01013") == std::string::npos) return false;
  return !probe.select_one().has_value();
}

StatementOutcome outcome_of(const AppError& e) {
  return e.is(ErrorCode::QUERY_002) ? StatementOutcome::Cancelled : StatementOutcome::Failed;
}

// Lets OracleClientError through, so that callers can word the failure for their own stage.
std::unique_ptr<Statement> prepare_and_execute(Connection& conn, const std::string& sql, const std::vector<Bind>& binds) {
  auto st = conn.prepare(sql);
  st->set_fetch_array_size(kFetchArraySize);
  st->execute(binds);
  return st;
}

// The first error stays the main message and the failed fallback stage goes into the context. With
// oracle true, failure is text from the client, so a break that landed during the fallback is
// still reported as a cancel and not as a JSON problem.
AppError json_fallback_error(std::string_view stage, std::string_view first, std::string_view failure, bool oracle) {
  if (oracle && failure.find("ORA-01013") != std::string_view::npos) return cancelled();
  AppError e = make_app_error(ErrorCode::QUERY_001, fmt::format("Query execution failed: {}", first));
  e.add_context("json_fallback_error", fmt::format("{}: {}", stage, failure));
  return e;
}

// Executes a query; a result holding a JSON column (which the client cannot fetch) is described
// on the server and re-read with those columns serialised as text. Throws AppError.
std::unique_ptr<Statement> execute_query(Connection& conn, const std::string& sql, const std::vector<Bind>& binds,
                                         std::vector<std::size_t>& json_positions) {
  try {
    return prepare_and_execute(conn, sql, binds);
  } catch (const OracleClientError& first) {
    // The fallback hangs on this exact text: a client that words the message differently would
    // send JSON queries down the ordinary error path.
    if (first.text() != "unsupported Oracle type JSON") throw oracle_query_error("Query execution failed", first.text());
    std::string description;
    try {
      auto describe = conn.prepare(kJsonDescribeBlock);
      // Bind positions count from 1: the query text is the first, the output CLOB the second,
      // which out_text(2) reads back.
      describe->execute({Bind(sql), Bind(BindOutClob{})});
      description = describe->out_text(2).value_or("");
    } catch (const OracleClientError& e) {
      throw json_fallback_error("describe", first.text(), e.text(), true);
    }
    auto columns = parse_column_description(description);
    if (!columns) throw json_fallback_error("describe", first.text(), "malformed column description", false);
    auto rewrite = rewrite_json_projection(sql, *columns);
    if (!rewrite) {
      throw json_fallback_error("wrap", first.text(),
                                "the projection has no JSON column, a duplicate name or a name holding a double quote",
                                false);
    }
    try {
      // The original binds are reused unchanged, so the rewritten SQL has to keep the same
      // placeholders in the same order.
      auto st = prepare_and_execute(conn, rewrite->sql, binds);
      // Filled in only after the re-read has executed; for a query that ran directly the caller's
      // list stays as it was passed in, empty.
      json_positions = std::move(rewrite->json_positions);
      return st;
    } catch (const OracleClientError& e) {
      throw json_fallback_error("re-read", first.text(), e.text(), true);
    }
  }
}

// offset is the number of rows delivered before this result: 0 for a whole answer, the running
// count for a stream batch. The keys and the two counts are taken before rows is moved away at the
// end, and total_rows covers this result alone, not the whole stream.
QueryResult make_result(std::vector<ColumnDescriptor> columns, std::vector<ResultRow> rows, std::uint64_t offset) {
  QueryResult r;
  r.columns = std::move(columns);
  r.row_keys = build_row_keys(rows, offset, r.columns);
  r.total_rows = rows.size();
  r.page_size = rows.size();
  r.rows_in_page = 0;
  r.page = 0;
  r.rows = std::move(rows);
  return r;
}

// Past max_bytes of rows (0: no bound) the fetch stops with the ceiling's error; at max_rows rows
// (0: no bound) it stops, the rest of the answer not fetched.
QueryResult collect_query_result(Statement& st, const std::vector<std::size_t>& json_positions,
                                 std::uint64_t max_bytes, std::uint64_t max_rows) {
  std::vector<ColumnInfo> columns = st.columns();
  std::vector<ColumnDescriptor> descriptors = describe_result_columns(columns, json_positions);
  std::vector<ResultRow> rows;
  std::vector<Row> fetched;
  std::uint64_t kept_bytes = 0;
  try {
    while (true) {
      fetched.clear();
      if (st.fetch_rows(kFetchArraySize, fetched) == 0) break;
      for (const Row& row : fetched) {
        // Tested before the row is kept, so the limit is exact. With max_rows 150 the first fetch
        // keeps 100 rows, the second keeps 50 and leaves its other 50, and the same test after the
        // loop ends the fetching.
        if (max_rows != 0 && rows.size() >= max_rows) break;
        rows.push_back(convert_row_cells(row, columns));
        if (max_bytes == 0) continue;
        kept_bytes += result_row_bytes(rows.back());
        // The row that crosses the bound is already counted, and a total exactly equal to
        // max_bytes still passes.
        if (kept_bytes > max_bytes) throw result_ceiling_error(max_bytes);
      }
      if (max_rows != 0 && rows.size() >= max_rows) break;
    }
  } catch (const OracleClientError& e) {
    throw with_lost_connection(make_app_error(ErrorCode::QUERY_001, "Row fetch failed: " + e.text()), e.text());
  }
  return make_result(std::move(descriptors), std::move(rows), 0);
}

// The batches of a text stream: the same sizes as the row batches (row_keys.hpp).
struct TextBatcher {
  // reserve() is called in the body because it reads index and bytes_per_row, which have their
  // defaults by then.
  TextBatcher(std::size_t column_count, std::size_t chunk_size)
      : columns(column_count), chunk(chunk_size), rows(column_count) {
    reserve();
  }
  // The target depends on index, so the size of a batch can change as the stream goes on.
  bool full() const { return rows.size() >= batch_target(chunk, index); }
  // Hands over the collected rows and leaves an empty batch ready for the next index. It may be
  // called with no rows, as happens at the end of a stream.
  QueryResult take(const std::vector<ColumnDescriptor>& descriptors) {
    QueryResult r;
    r.columns = descriptors;
    r.total_rows = rows.size();
    r.page_size = rows.size();
    r.rows_in_page = 0;
    r.page = 0;
    // Average text size of this batch, rounded up past the division, used to size the next one:
    // 100 rows holding 4550 bytes give 45 + 1 = 46. It has to be worked out before rows is moved,
    // and the test avoids dividing by zero for an empty batch.
    if (!rows.empty()) bytes_per_row = rows.text.size() / rows.size() + 1;
    r.row_text = std::move(rows);
    rows = RowText(columns);
    ++index;
    reserve();
    return r;
  }
  // Allocates for the coming batch up front: one end per row, one end per cell, and the estimated
  // text plus 64 bytes. With 3 columns, a target of 200 rows and 46 bytes a row that is 200, 600
  // and 9264.
  void reserve() {
    const std::size_t target = batch_target(chunk, index);
    rows.row_ends.reserve(target);
    rows.cell_ends.reserve(target * columns);
    rows.text.reserve(target * bytes_per_row + 64);
  }
  std::size_t columns;
  std::size_t chunk;
  std::size_t index = 0;
  std::size_t bytes_per_row = 32;
  RowText rows;
};

// Lives on the connection thread and is used by that thread alone, which is why its transaction
// state is a plain bool while the poisoned flag, shared with the handle, is atomic.
class Worker {
 public:
  // probe_ is built from the member conn_, not from the moved-from parameter, so conn_ must stay
  // declared before probe_.
  Worker(std::shared_ptr<Connection> conn, std::shared_ptr<CancelRegistry> registry,
         std::shared_ptr<std::atomic<bool>> poisoned, bool read_only)
      : conn_(std::move(conn)), probe_(std::make_shared<Probe>(conn_)), registry_(std::move(registry)),
        poisoned_(std::move(poisoned)), read_only_(read_only) {}

  void serve(Request& request) {
    // Checked here as well as in ConnHandle::check because a request may already have been queued
    // when an earlier one poisoned the connection.
    if (poisoned_->load()) {
      refuse(request);
      return;
    }
    // Each handle overload answers its request itself and returns whether the connection can still
    // be used; false poisons it.
    bool clean = std::visit([&](auto& r) { return handle(r); }, request);
    if (!clean) poisoned_->store(true);
  }

 private:
  void refuse(Request& request) {
    std::visit(
        [&](auto& r) {
          using T = std::decay_t<decltype(r)>;
          // A ping already has a value for a dead connection, so it answers false instead of
          // failing.
          if constexpr (std::is_same_v<T, PingRequest>) {
            r.reply.send(false);
          } else {
            r.reply.fail(std::make_exception_ptr(make_app_error(ErrorCode::CONN_006, std::string(kPoisonedMessage))));
          }
        },
        request);
  }

  // A request without a registration has no id; frame then runs it without publishing an outcome.
  static std::optional<std::string> query_id_of(const std::unique_ptr<QueryRegistration>& reg) {
    if (!reg) return std::nullopt;
    return reg->query_id();
  }

  // The frame every tracked statement runs in: register, run (unless cancelled before it
  // started), unregister, publish the outcome, answer, drain a late break.
  template <typename T, typename Run>
  bool frame(std::uint64_t number, const std::optional<std::string>& qid, typename OneShot<T>::Sender& reply, Run run) {
    // A refusal means the query was cancelled before it started. The refusal branch reads *qid
    // without a test, so register_statement may refuse only statements that carry an id.
    if (!registry_->register_statement(number, probe_, qid)) {
      // A break may have been sent even though nothing ran, so the refused statement is
      // unregistered and drained like one that did.
      const bool sent = registry_->unregister_statement();
      registry_->publish_outcome(*qid, StatementOutcome::NotStarted);
      reply.fail(std::make_exception_ptr(cancelled()));
      return clear_leftover_break(*probe_, sent, StatementOutcome::NotStarted);
    }
    // The contract for run: set error, or set value. With no error, value is dereferenced below,
    // so even an abandoned stream has to store its count.
    std::optional<T> value;
    std::optional<AppError> error;
    StatementOutcome outcome = StatementOutcome::Completed;
    run(value, error, outcome);
    // Unregistering comes before the answer and the drain, so the probe's own SELECTs do not run
    // as a registered statement. The result tells whether a break was sent to this one.
    const bool sent = registry_->unregister_statement();
    if (qid) registry_->publish_outcome(*qid, outcome);
    // The statement was interrupted although no break was sent to it, so the interruption belongs
    // to an earlier statement. The caller did not cancel anything and gets QUERY_001 instead of
    // QUERY_002.
    if (outcome == StatementOutcome::Cancelled && error && !sent) {
      error = make_app_error(ErrorCode::QUERY_001, std::string(kLeftoverBreakMessage));
    }
    // Answering before the drain spares the caller the wait for the probe's SELECTs; the next
    // request still waits, since serve has not returned yet.
    if (error) reply.fail(std::make_exception_ptr(*error));
    else reply.send(std::move(*value));
    return clear_leftover_break(*probe_, sent, outcome);
  }

  // On a read-only connection, outside the caller's transaction: the statement's own read-only
  // transaction, ended by the guard's rollback (a failed rollback poisons the connection).
  struct ReadOnlyScope {
    Worker& w;
    // Set only once SET TRANSACTION has succeeded, so an inactive scope never rolls back the
    // caller's transaction.
    bool began = false;
    explicit ReadOnlyScope(Worker& worker) : w(worker) {}
    // Clearing the source's flag keeps the rollback to a single one when a scope is moved, as into
    // the optionals below.
    ReadOnlyScope(ReadOnlyScope&& other) noexcept : w(other.w), began(std::exchange(other.began, false)) {}
    ReadOnlyScope(const ReadOnlyScope&) = delete;
    ReadOnlyScope& operator=(const ReadOnlyScope&) = delete;
    ReadOnlyScope& operator=(ReadOnlyScope&&) = delete;
    ~ReadOnlyScope() {
      if (!began) return;
      // An exception leaving a destructor would end the process, so the failure is recorded in the
      // poisoned flag.
      try {
        w.conn_->rollback();
      } catch (const OracleClientError&) {
        w.poisoned_->store(true);
      }
    }
  };
  // Returns an inactive scope on a writable connection or inside the caller's transaction; on a
  // read-only connection that transaction was made read-only by Begin.
  ReadOnlyScope read_only_scope() {
    ReadOnlyScope scope(*this);
    if (!read_only_ || transaction_open_) return scope;
    try {
      prepare_and_execute(*conn_, "SET TRANSACTION READ ONLY", {});
    } catch (const OracleClientError& e) {
      throw oracle_query_error("Statement execution failed", e.text());
    }
    scope.began = true;
    return scope;
  }

  bool handle(ExecuteReadRequest& r) {
    return frame<QueryResult>(registry_->next_statement_number(), query_id_of(r.registration), r.reply,
                              [&](auto& value, auto& error, StatementOutcome& outcome) {
                                try {
                                  // Declared before st, so the statement is destroyed first and
                                  // the rollback follows, still inside the frame's registration.
                                  ReadOnlyScope scope = read_only_scope();
                                  std::vector<std::size_t> json_positions;
                                  auto st = execute_query(*conn_, r.sql, r.binds, json_positions);
                                  value = collect_query_result(*st, json_positions, r.max_bytes, r.max_rows);
                                } catch (const AppError& e) {
                                  error = e;
                                  outcome = outcome_of(e);
                                }
                              });
  }

  // The outcome turns on how far the write got. Until execute succeeds an error is Failed or
  // Cancelled; after that it is RanThenFailed, because the statement has taken effect in the
  // session.
  bool handle(ExecuteWriteRequest& r) {
    return frame<std::uint64_t>(
        registry_->next_statement_number(), query_id_of(r.registration), r.reply,
        [&](auto& value, auto& error, StatementOutcome& outcome) {
          // An optional, so that the scope can be created inside the try block and still cover the
          // statement run after it.
          std::optional<ReadOnlyScope> scope;
          try {
            scope.emplace(read_only_scope());
          } catch (const AppError& e) {
            error = e;
            outcome = outcome_of(e);
            return;
          }
          std::unique_ptr<Statement> st;
          try {
            st = prepare_and_execute(*conn_, r.sql, r.binds);
          } catch (const OracleClientError& e) {
            error = oracle_query_error("Statement execution failed", e.text());
            outcome = outcome_of(*error);
            return;
          }
          std::uint64_t count = 0;
          try {
            count = st->row_count();
          } catch (const OracleClientError& e) {
            error = oracle_app_error(ErrorCode::QUERY_004, "Failed to read affected row count", e.text(), std::nullopt);
            outcome = StatementOutcome::RanThenFailed;
            return;
          }
          // Commits only work that belongs to no caller transaction. On a read-only connection the
          // scope's rollback ends the transaction instead.
          if (!transaction_open_ && !read_only_) {
            try {
              conn_->commit();
            } catch (const OracleClientError& e) {
              // The statement ran and its commit's fate is unknown: nothing more runs here.
              poisoned_->store(true);
              error = oracle_app_error(ErrorCode::QUERY_004, "Auto-commit failed", e.text(), std::nullopt);
              outcome = StatementOutcome::RanThenFailed;
              return;
            }
          }
          value = count;
        });
  }

  // Does not use frame: with no query id there is no outcome to publish, but the registration
  // still lets a break reach the statement.
  bool handle(ReadRowsRequest& r) {
    registry_->register_statement(registry_->next_statement_number(), probe_, std::nullopt);
    std::optional<TextRows> rows;
    std::optional<AppError> error;
    try {
      ReadOnlyScope scope = read_only_scope();
      std::vector<std::size_t> json_positions;
      auto st = execute_query(*conn_, r.sql, r.binds, json_positions);
      std::vector<ColumnInfo> columns = st->columns();
      describe_result_columns(columns, json_positions);
      // Created before the first fetch, so a query without rows answers an empty list and the
      // dereference below is valid.
      rows.emplace();
      std::vector<Row> fetched;
      try {
        while (true) {
          fetched.clear();
          if (st->fetch_rows(kFetchArraySize, fetched) == 0) break;
          for (const Row& row : fetched) {
            std::vector<TextCell> cells;
            cells.reserve(columns.size());
            for (std::size_t i = 0; i < columns.size(); ++i) {
              TextCell cell;
              // A row shorter than the column list leaves the remaining cells NULL, so output rows
              // have one cell per column.
              if (i < row.size()) {
                // A value that cannot be converted marks its own cell and the read goes on; a
                // failing fetch, by contrast, discards the rows read so far.
                try {
                  cell.text = client_text(row[i], columns[i]);
                } catch (const OracleClientError& e) {
                  cell.text = e.text();
                  cell.error = true;
                }
              }
              cells.push_back(std::move(cell));
            }
            rows->push_back(std::move(cells));
          }
        }
      } catch (const OracleClientError& e) {
        throw oracle_query_error("Row fetch failed", e.text());
      }
    } catch (const AppError& e) {
      error = e;
    }
    const bool sent = registry_->unregister_statement();
    // Completed is passed however the read ended, so that a break which was sent always leads to a
    // probe. If the break had already hit the read, the first SELECT succeeds and the connection
    // counts as clean.
    const bool clean = clear_leftover_break(*probe_, sent, StatementOutcome::Completed);
    // Set before the reply, so a caller that has its answer already sees the flag.
    if (!clean) poisoned_->store(true);
    if (error) r.reply.fail(std::make_exception_ptr(*error));
    else r.reply.send(std::move(*rows));
    return clean;
  }

  // Follows the same steps as the text read: registered without an id, and probed after any break
  // regardless of how the export ended.
  bool handle(BackupRowsRequest& r) {
    registry_->register_statement(registry_->next_statement_number(), probe_, std::nullopt);
    std::optional<std::uint64_t> exported;
    std::optional<AppError> error;
    try {
      exported = export_backup_rows(*conn_, r.job);
    } catch (const AppError& e) {
      error = e;
    }
    const bool sent = registry_->unregister_statement();
    if (error) r.reply.fail(std::make_exception_ptr(*error));
    else r.reply.send(*exported);
    return clear_leftover_break(*probe_, sent, StatementOutcome::Completed);
  }

  bool handle(PingRequest& r) {
    r.reply.send(!probe_->select_one().has_value());
    // A failed ping is only reported; it does not poison the connection.
    return true;
  }

  bool handle(TransactionRequest& r) {
    using Kind = TransactionRequest::Kind;
    // On a writable connection Begin sends nothing to the server, since Oracle opens a transaction
    // with the first change. The flag is what stops later writes from committing themselves.
    if (r.kind == Kind::Begin) {
      if (read_only_) {
        try {
          prepare_and_execute(*conn_, "SET TRANSACTION READ ONLY", {});
        } catch (const OracleClientError& e) {
          r.reply.fail(std::make_exception_ptr(oracle_query_error("Statement execution failed", e.text())));
          // The transaction was not opened and the flag is still false, so the connection stays
          // usable.
          return true;
        }
      }
      transaction_open_ = true;
      r.reply.send(true);
      return true;
    }
    try {
      if (r.kind == Kind::Commit) conn_->commit();
      else conn_->rollback();
      transaction_open_ = false;
      r.reply.send(true);
      return true;
    } catch (const OracleClientError& e) {
      // The flag is cleared on failure too: the transaction's state is unknown, and the poisoned
      // connection will run nothing more in it.
      transaction_open_ = false;
      poisoned_->store(true);
      r.reply.fail(std::make_exception_ptr(r.kind == Kind::Commit
                                               ? oracle_app_error(ErrorCode::TX_003, "Commit failed", e.text(), std::nullopt)
                                               : oracle_app_error(ErrorCode::TX_004, "Rollback failed", e.text(), std::nullopt)));
      return false;
    }
  }

  bool handle(StreamReadRequest& r) {
    BatchChannel& batches = r.batches.channel();
    // Once the consumer has closed the channel, an error no longer means a failed query, so the
    // outcome becomes Abandoned. The error itself is still passed to the reply.
    auto closed_or = [&](const AppError& e) {
      return batches.is_closed() ? StatementOutcome::Abandoned : outcome_of(e);
    };
    return frame<std::uint64_t>(
        r.statement_number, query_id_of(r.registration), r.reply,
        [&](auto& value, auto& error, StatementOutcome& outcome) {
          // The consumer may leave while the request is queued; the query is then not run at all.
          if (batches.is_closed()) {
            value = 0;
            outcome = StatementOutcome::Abandoned;
            return;
          }
          std::optional<ReadOnlyScope> scope;
          std::unique_ptr<Statement> st;
          std::vector<std::size_t> json_positions;
          try {
            scope.emplace(read_only_scope());
            st = execute_query(*conn_, r.sql, r.binds, json_positions);
          } catch (const AppError& e) {
            error = e;
            outcome = closed_or(e);
            return;
          }
          std::vector<ColumnInfo> columns = st->columns();
          std::vector<ColumnDescriptor> descriptors = describe_result_columns(columns, json_positions);
          RowBatcher batcher = init_row_batcher(r.chunk_size);
          std::uint64_t sent = 0;
          // The row count is read before the rows are moved. sent serves as the batch's key offset
          // and grows only after delivery: after batches of 100 and 200 rows the third starts at
          // offset 300.
          auto send_batch = [&](std::vector<ResultRow> rows) {
            const std::size_t n = rows.size();
            if (!batches.send(make_result(descriptors, std::move(rows), sent))) return false;
            sent += n;
            return true;
          };
          TextBatcher text(columns.size(), r.chunk_size);
          auto send_text = [&] {
            const std::size_t n = text.rows.size();
            if (!batches.send(text.take(descriptors))) return false;
            sent += n;
            return true;
          };
          std::vector<Row> fetched;
          while (true) {
            // Looking before each fetch spares a round trip for a consumer that left between
            // batches.
            if (batches.is_closed()) {
              value = sent;
              outcome = StatementOutcome::Abandoned;
              return;
            }
            fetched.clear();
            try {
              if (st->fetch_rows(kFetchArraySize, fetched) == 0) break;
            } catch (const OracleClientError& e) {
              error = oracle_query_error("Row fetch failed", e.text());
              outcome = closed_or(*error);
              return;
            }
            for (const Row& row : fetched) {
              // Stays true while a row is merely buffered; it turns false only if a full batch
              // could not be sent.
              bool delivered = true;
              if (r.as_text) {
                append_row_text(text.rows, row, columns);
                if (text.full()) delivered = send_text();
              } else if (auto full = push_batched_row(batcher, convert_row_cells(row, columns))) {
                delivered = send_batch(std::move(*full));
              }
              if (!delivered) {
                value = sent;
                outcome = StatementOutcome::Abandoned;
                return;
              }
            }
          }
          // Sent even when empty, so a query without rows still delivers its column descriptors.
          // If the last row happened to fill a batch, this final one holds no rows.
          const bool delivered = r.as_text ? send_text() : send_batch(std::move(batcher.rows));
          value = sent;
          outcome = delivered ? StatementOutcome::Completed : StatementOutcome::Abandoned;
        });
  }

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ConnProbe> probe_;
  std::shared_ptr<CancelRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> poisoned_;
  bool read_only_ = false;
  // Set by Begin and cleared by Commit or Rollback, even a failed one; it switches off both the
  // per-statement read-only scope and the auto-commit.
  bool transaction_open_ = false;
};

void connection_thread_main(ConnectParams params, std::shared_ptr<BoundedChannel<Request>> requests,
                            std::shared_ptr<std::atomic<bool>> poisoned, OneShot<bool>::Sender ready) {
  struct CloseOnExit {
    BoundedChannel<Request>& channel;
    // Declared first and so destroyed last: on every return path the channel closes after the
    // worker and the local connection references are gone. From then on check() reports the thread
    // as gone.
    ~CloseOnExit() { channel.close_receiver(); }
  } close_on_exit{*requests};
  std::shared_ptr<ClientContext> context;
  std::shared_ptr<Connection> conn;
  try {
    context = init_oracle_client(ClientLoadRequest{params.client_lib_dir, params.tns_admin_dir,
                                                   params.requested_major, params.allow_legacy_auth});
    try {
      conn = context->connect(params.user, params.password, params.connect_string);
    } catch (const OracleClientError& e) {
      // Only connect errors are translated here; an AppError from loading the client passes to the
      // outer handler with its own code.
      throw oracle_app_error(ErrorCode::CONN_001, "Failed to connect to Oracle", e.text(), params.requested_major);
    }
  } catch (const AppError& e) {
    ready.fail(std::make_exception_ptr(e));
    return;
  }
  // The password is not needed any more.
  std::fill(params.password.begin(), params.password.end(), '\0');
  // clear() resets the length and need not touch the characters, which is why they are overwritten
  // first.
  params.password.clear();
  if (!ready.send(true)) return;  // nobody waits: the late connection is closed
  Worker worker(std::move(conn), params.cancel_registry, poisoned, params.read_only);
  while (auto request = requests->receive()) worker.serve(*request);
}

}  // namespace

[[noreturn]] void throw_thread_gone() { throw make_app_error(ErrorCode::CONN_008, std::string(kThreadGoneMessage)); }
// For a request that was accepted but whose reply sender went away without answering, unlike
// throw_thread_gone, where it could not be sent.
[[noreturn]] void throw_reply_dropped() {
  throw make_app_error(ErrorCode::CONN_008, std::string(kReplyDroppedMessage));
}

std::chrono::milliseconds handle_join_bound() { return std::chrono::milliseconds(g_join_bound_ms.load()); }
void set_handle_join_bound(std::chrono::milliseconds bound) { g_join_bound_ms.store(bound.count()); }

ConnHandle::ConnHandle(std::shared_ptr<BoundedChannel<Request>> requests, std::shared_ptr<CancelRegistry> registry,
                       std::shared_ptr<std::atomic<bool>> poisoned, OwnerThread thread)
    : requests_(std::move(requests)), registry_(std::move(registry)), poisoned_(std::move(poisoned)),
      thread_(std::move(thread)) {}

// The bound is read at destruction, so a changed setting also applies to handles that already
// exist.
ConnHandle::~ConnHandle() { shut_down(handle_join_bound()); }

bool ConnHandle::shut_down(std::chrono::milliseconds bound) {
  if (shut_) return true;
  shut_ = true;
  // The break comes first so that a thread held up in a long statement returns to the channel,
  // where the close then ends its loop. Closing alone would leave the join waiting for that
  // statement.
  registry_->break_running();
  requests_->close();
  return thread_.join_for(bound);
}

// Only a snapshot: the thread can end right after it, so request_and_wait also tests the result of
// send.
void ConnHandle::check() const {
  if (poisoned_->load()) throw make_app_error(ErrorCode::CONN_006, std::string(kPoisonedMessage));
  if (requests_->is_closed()) throw_thread_gone();
}

bool ConnHandle::send(Request request) { return requests_->send(std::move(request)); }

std::shared_ptr<ConnHandle> spawn_connection_thread(ConnectParams params) {
  auto poisoned = std::make_shared<std::atomic<bool>>(false);
  // A capacity of SIZE_MAX makes the channel unbounded in practice, so callers are not held back
  // by queued requests.
  auto requests = std::make_shared<BoundedChannel<Request>>(SIZE_MAX);
  // Copied here because params is moved into the thread's state below.
  auto registry = params.cancel_registry;
  auto [ready_tx, ready_rx] = OneShot<bool>::make();
  OwnerThread thread;
  try {
    // Held through a shared pointer so the lambda stays copyable; its body moves both parts out
    // and must therefore run only once.
    auto state = std::make_shared<std::pair<ConnectParams, OneShot<bool>::Sender>>(std::move(params), std::move(ready_tx));
    thread = OwnerThread::start("oracle-conn", kThreadStack, [state, requests, poisoned] {
      connection_thread_main(std::move(state->first), requests, poisoned, std::move(state->second));
    });
  } catch (const std::system_error& e) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to spawn Oracle connection thread: {}", e.what()));
  }
  std::optional<bool> ready;
  try {
    // Rethrows the error the thread stored with ready.fail, such as a failed connect.
    ready = ready_rx.wait();
  } catch (const AppError&) {
    // The thread has reported its failure and is about to return, so this long bound normally
    // waits just for its cleanup.
    thread.join_for(std::chrono::hours(1));
    throw;
  }
  // An empty result means the sender was destroyed without a value or an error.
  if (!ready) {
    throw make_app_error(ErrorCode::CONN_001, "Oracle connection thread exited before signalling readiness");
  }
  return std::make_shared<ConnHandle>(std::move(requests), std::move(registry), std::move(poisoned), std::move(thread));
}

}  // namespace qv::ora
