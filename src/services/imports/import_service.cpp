#include "services/imports/import_service.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "domain/database/provider_handle.hpp"
#include "domain/database/table_structure.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "providers/database/common/statement_builders.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "repositories/saved_queries/saved_query_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "services/database/transaction_watch.hpp"
#include "services/imports/csv_reader.hpp"
#include "services/imports/import_values.hpp"
#include "services/imports/item_prefetch.hpp"
#include "services/imports/json_items.hpp"
#include "services/imports/text_decoding.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/wait_or_cancel.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

using Row = std::vector<std::pair<std::string, Json>>;

// The type list of a statement and the descriptors it came from: the chunks of an import share
// one statement text, and their type list is reused while the descriptors stay the same.
struct ImportService::StatementTypes {
  std::string sql;
  std::vector<std::pair<std::string, std::optional<TableColumnDescriptor>>> columns;
  ParamTypeHints hints;
};

struct ImportService::Batch {
  std::vector<Row> rows;
  std::int64_t first_row = 0;
};

namespace {

// A ClickHouse table of another database, in the qualified form its statement builders read as
// database and table. A table named with its database already is kept as it is.
std::string clickhouse_table_in(const std::string& database, const std::string& table) {
  if (table.find('.') != std::string::npos) return table;
  if (database.find_first_of("`\".") != std::string::npos) {
    throw make_app_error(ErrorCode::IMPORT_004,
                         fmt::format("Database name '{}' cannot be used as an import target", database));
  }
  return "`" + database + "`." + table;
}

// Builds a row in which a later value for a name replaces the earlier, each value placed without
// a search through the row.
class RowBuilder {
 public:
  void put(const std::string& name, Json value) {
    auto [it, fresh] = index_.try_emplace(name, row_.size());
    if (fresh) {
      row_.emplace_back(name, std::move(value));
    } else {
      row_[it->second].second = std::move(value);
    }
  }
  Row take() {
    index_.clear();
    return std::move(row_);
  }

 private:
  Row row_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The distinct names in the order first met, each with its place.
class NameIndex {
 public:
  std::size_t add(const std::string& name) {
    auto [it, fresh] = index_.try_emplace(name, names_.size());
    if (fresh) names_.push_back(name);
    return it->second;
  }
  std::size_t at(const std::string& name) const { return index_.at(name); }
  const std::vector<std::string>& names() const { return names_; }
  std::vector<std::string>& names() { return names_; }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The target name of a source name, or none when the mapping drops it.
const std::string* target_of(const ImportConfig& config, const std::string& source) {
  if (!config.column_mapping) return &source;
  auto it = config.column_mapping->find(source);
  if (it == config.column_mapping->end() || it->second == "__skip__") return nullptr;
  return &it->second;
}

// The table's own spelling of a target name where the engine matches column names in any letter
// case (MySQL, SQLite): the column types are keyed by that spelling, and a file may spell it otherwise.
class TableSpelling {
 public:
  TableSpelling(const ColumnTypeMap& types, ParserDialect dialect) : types_(types) {
    if (dialect != ParserDialect::MySql && dialect != ParserDialect::Sqlite) return;
    for (const auto& entry : types) folded_.try_emplace(ascii_lower(entry.first), &entry.first);
  }
  const std::string* of(const std::string* target) const {
    if (target == nullptr || folded_.empty() || types_.count(*target) != 0) return target;
    auto it = folded_.find(ascii_lower(*target));
    return it != folded_.end() ? it->second : target;
  }

 private:
  const ColumnTypeMap& types_;
  std::unordered_map<std::string, const std::string*> folded_;
};

bool same_descriptor(const std::optional<TableColumnDescriptor>& a, const std::optional<TableColumnDescriptor>& b) {
  if (!a || !b) return !a && !b;
  return a->details == b->details && a->descriptor == b->descriptor;
}

bool keeps_text(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(column);
  return it != types.end() && keeps_exact_text(it->second);
}

// A text column that is not an array of texts.
bool takes_json_text(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(column);
  if (it == types.end() || !keeps_exact_text(it->second)) return false;
  std::string_view t = trim_white_space(it->second);
  return t.size() < 2 || t.substr(t.size() - 2) != "[]";
}

bool json_column(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(column);
  return it != types.end() && is_json_type(it->second);
}

// A column whose CSV fields are JSON texts: a JSON column, or a ClickHouse array, tuple or map
// (exported as their JSON text, sent back as JSON).
bool csv_json_column(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(column);
  if (it == types.end()) return false;
  if (is_json_type(it->second)) return true;
  std::string_view t = it->second;
  if (t.rfind("Nullable(", 0) == 0) t.remove_prefix(9);
  return t.rfind("Array(", 0) == 0 || t.rfind("Tuple(", 0) == 0 || t.rfind("Map(", 0) == 0;
}

bool bytes_column(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(column);
  return it != types.end() && is_bytes_type(it->second);
}

// The element type of an array type ("integer[]"), or none.
std::optional<std::string_view> array_element_type_of(std::string_view declared) {
  std::string_view t = trim_white_space(declared);
  if (t.size() < 2 || t.substr(t.size() - 2) != "[]") return std::nullopt;
  return trim_white_space(t.substr(0, t.size() - 2));
}

std::optional<std::string_view> array_element_of(const ColumnTypeMap& types, const std::string& column) {
  auto it = types.find(column);
  if (it == types.end()) return std::nullopt;
  return array_element_type_of(it->second);
}

// SQLite turns a number text into a number in a column of INTEGER, REAL or NUMERIC affinity.
bool sqlite_numeric_affinity(std::string_view declared) {
  const SqliteAffinity affinity = sqlite_affinity(declared);
  return affinity != SqliteAffinity::Text && affinity != SqliteAffinity::Blob;
}

// Whether a number text beyond the doubles is refused for the column rather than sent: the
// engine would store an infinity or fail on it; a text or decimal column takes it as written.
bool refuses_beyond_doubles(const std::string& declared, ParserDialect dialect) {
  if (array_element_type_of(declared)) return false;
  if (dialect == ParserDialect::Sqlite) return sqlite_numeric_affinity(declared);
  return is_integer_type(declared) || is_float_type(declared);
}

// The rows of one batch are held until it is written: a caller's size is capped, so that a
// batch never holds a whole file.
constexpr std::uint64_t kMaxBatchRows = 10000;

std::size_t batch_size_of(const ImportOptions& options) {
  if (!options.batch_size) return 1000;
  if (*options.batch_size == 0) return 1;
  return static_cast<std::size_t>(std::min(*options.batch_size, kMaxBatchRows));
}

// Frees a chunk's cells, bound values and type list on the blocking pool, while the next
// statement is built and run (or here, when the pool is draining).
template <typename T>
void discard_in_background(T garbage) {
  auto owned = std::make_shared<T>(std::move(garbage));
  if (!blocking_pool().post([owned]() mutable { owned.reset(); })) owned.reset();
}

// One batch's run on the blocking pool, while the import's thread reads and builds the next.
// get() waits for its outcome; a run dropped without get() is waited for by the destructor, so
// the run never outlives what it references.
class BatchRun {
 public:
  using Outcome = std::pair<std::int64_t, std::optional<AppError>>;
  explicit BatchRun(std::function<Outcome()> fn) : state_(std::make_shared<State>()) {
    auto task = [state = state_, fn = std::move(fn)] {
      std::optional<Outcome> outcome;
      std::exception_ptr error;
      try {
        outcome.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(state->mutex);
      state->outcome = std::move(outcome);
      state->error = error;
      state->done = true;
      state->cv.notify_all();
    };
    if (!blocking_pool().post(task)) task();  // the pool is draining: run here
  }
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;
  ~BatchRun() { wait(); }

  Outcome get() {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->outcome);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<Outcome> outcome;
    std::exception_ptr error;
  };
  void wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [this] { return state_->done; });
  }
  std::shared_ptr<State> state_;
};

void emit(const ImportProgressCallback* progress, const ImportProgressEvent& event) {
  if (progress == nullptr || !*progress) return;
  try {
    (*progress)(event);
  } catch (...) {
    // A lost progress event never fails the import.
  }
}

}  // namespace

ImportOnDatabase::ImportOnDatabase(ConnectionPool& pool, const ImportConfig& requested) : config(requested) {
  const std::string database = config.database.value_or("");
  lease = pool.lease_for_named_database(config.connection_id, database);
  if (!lease && !database.empty()) {
    // An engine without SQL names no database in its statements: they run where the session is.
    bool statements_name_database = true;
    {
      ProviderHandle provider = pool.get_provider(config.connection_id);
      ProviderGuard guard = provider->lock();
      statements_name_database = guard->parser_dialect() != ParserDialect::None;
    }
    if (!statements_name_database) lease = pool.lease_for_statements(config.connection_id, database);
  }
  if (!lease) return;
  config.connection_id = lease->id();
  config.database.reset();
}

std::optional<std::size_t> bind_parameter_budget(ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::Sqlite: return 29489;
    case ParserDialect::SqlServer: return 1890;
    case ParserDialect::None: return std::nullopt;
    default: return 58981;
  }
}

ImportService::ImportService(ImportServiceParts parts) : parts_(std::move(parts)) {}

void ImportService::clear_current_import() {
  cancel_requested_.store(false);
  std::optional<std::string> id;
  {
    std::lock_guard lock(slot_->mutex);
    id = std::move(slot_->query_id);
    slot_->query_id.reset();
  }
  if (id) parts_.tracker->finish_query(*id);
}

std::optional<CancelResult> ImportService::cancel_import() {
  cancel_requested_.store(true);
  return cancel_current_query(*slot_, *parts_.tracker);
}

std::uint64_t ImportService::record_bound() const {
  if (!parts_.max_record_bytes) return kMaxImportRecordBytes;
  const std::uint64_t bound = parts_.max_record_bytes();
  return bound == 0 ? kMaxImportRecordBytes : bound;
}

ImportResult ImportService::run_framed(const std::function<void(Counters&)>& run) {
  bool expected = false;
  if (!import_running_.compare_exchange_strong(expected, true)) {
    throw app_error_from_code(ErrorCode::IMPORT_006);
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{import_running_};
  clear_current_import();
  const auto start = std::chrono::steady_clock::now();
  Counters counters;
  try {
    run(counters);
  } catch (const AppError& e) {
    // A cancel that stopped a read of the file before the rows: the import answers, cancelled.
    if (!e.is(ErrorCode::QUERY_002) || !cancel_requested_.load()) throw;
    counters.was_cancelled = true;
  }
  ImportResult result;
  result.rows_imported = counters.rows_imported;
  result.rows_skipped = counters.rows_failed;
  result.errors = std::move(counters.errors);
  result.was_cancelled = counters.was_cancelled;
  result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Every record written, or, skipping errors, every record not written counted as skipped.
  result.success = !result.was_cancelled && !counters.stopped_at && (counters.skip_errors || result.errors.empty());
  return result;
}

ParserDialect ImportService::connection_parser_dialect(const std::string& connection_id) {
  ProviderHandle provider = parts_.pool->get_provider(connection_id);
  ProviderGuard guard = provider->lock();
  return guard->parser_dialect();
}

ColumnTypeMap ImportService::resolve_import_columns(const ImportConfig& config) {
  ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
  std::vector<TableColumnInfo> columns;
  bool has_dialect = false;
  try {
    ProviderGuard guard = provider->lock();
    const ParserDialect dialect = guard->parser_dialect();
    has_dialect = dialect != ParserDialect::None;
    std::string schema;
    std::string table = config.table_name;
    if (dialect == ParserDialect::PostgreSql) std::tie(schema, table) = split_schema_table(config.table_name);
    std::string database = config.database.value_or("");
    // MySQL reads a table's columns in a named database only: none means the connection's own.
    if (database.empty() && dialect == ParserDialect::MySql) database = guard->current_database().value_or("");
    columns = guard->table_columns(database, schema, table);
  } catch (const AppError& e) {
    if (e.is(ErrorCode::IMPORT_004)) throw;
    throw make_app_error(ErrorCode::IMPORT_004, fmt::format("Could not resolve columns for table '{}': {}",
                                                            config.table_name, format_app_error(e)));
  }
  if (has_dialect && columns.empty()) {
    throw make_app_error(ErrorCode::IMPORT_004,
                         fmt::format("Table '{}' has no resolvable columns (does it exist?)", config.table_name));
  }
  ColumnTypeMap types;
  // A domain's values are converted as its base type's (the server applies the domain's checks).
  for (auto& c : columns) types[c.name] = c.base_type.value_or(c.type);
  return types;
}

ImportService::ImportTarget ImportService::import_target(const ImportConfig& config) {
  ImportTarget target{resolve_import_columns(config), std::nullopt};
  target.dialect = connection_parser_dialect(config.connection_id);
  if (*target.dialect == ParserDialect::None) return target;
  // Columns the engine fills itself take no value from the file (a table's own export carries them).
  ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
  ProviderGuard guard = provider->lock();
  std::string database = config.database.value_or("");
  if (database.empty() && *target.dialect == ParserDialect::MySql) database = guard->current_database().value_or("");
  ServerFilledColumns filled = server_filled_columns(*guard, database, config.table_name);
  for (auto& name : filled.generated) target.server_filled.insert(std::move(name));
  for (auto& name : filled.identity_always) target.server_filled.insert(std::move(name));
  return target;
}

std::string ImportService::descriptor_database(const ImportConfig& config) {
  if (config.database && !config.database->empty()) return *config.database;
  // The descriptors of the connection's own database are found under its name only.
  try {
    ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
    ProviderGuard guard = provider->lock();
    return guard->current_database().value_or("");
  } catch (const AppError&) {
    return "";
  }
}

void ImportService::run_statement(const ImportConfig& config, InsertStatement statement, ImportTarget& target) {
  if (!statement.params.empty() && !target.descriptor_database) {
    target.descriptor_database = descriptor_database(config);
  }
  // A type list of another text is of no more use: freed before this statement's is built.
  if (target.last_types && target.last_types->sql != statement.sql) target.last_types.reset();
  const std::string query_id = generate_uuid();
  // Gated: a cancel either comes before the statement reaches the engine (it never runs) or is
  // waited out, so the rows are counted exactly when the statement stored them.
  CancelSignalPtr token =
      parts_.tracker->register_query(statement.sql, query_id, config.connection_id, std::nullopt, true);
  CancelSignalPtr done = parts_.tracker->query_cancel_token(query_id);
  std::shared_ptr<StartGate> gate = parts_.tracker->start_gate(query_id);
  std::shared_ptr<ExecutionEnd> end = parts_.tracker->execution_end(query_id);
  auto guard = set_current_query(slot_, parts_.tracker, query_id);
  if (cancel_requested_.load()) throw app_error_from_code(ErrorCode::QUERY_002);
  // The run owns what it uses: an abandoned run ends on its own after the import has moved on.
  struct Run {
    std::shared_ptr<ConnectionPool> pool;
    std::shared_ptr<ColumnRegistry> registry;
    std::shared_ptr<QueryService> queries;
    std::string connection_id;
    std::string database;
    std::string table;
    std::string query_id;
    InsertStatement statement;
    std::shared_ptr<const StatementTypes> previous;  // the type list of the statement before
    std::shared_ptr<const StatementTypes> types;     // this statement's
  };
  auto run = std::make_shared<Run>(Run{parts_.pool, parts_.column_registry, parts_.queries, config.connection_id,
                                       target.descriptor_database.value_or(""), config.table_name, query_id,
                                       std::move(statement), target.last_types, nullptr});
  try {
    wait_or_cancel<std::uint64_t>(*parts_.workers, token, [run, gate, end] {
      StatementStartScope start(gate);
      const InsertStatement& st = run->statement;
      static const ParamTypeHints kNoHints;
      const ParamTypeHints* hints = &kNoHints;
      if (!st.params.empty()) {
        run->registry->ensure_registry_entry(run->connection_id, run->pool);
        // Inside an open transaction the lookups see a private map, not the shared cache.
        std::optional<MetadataMemo> memo;
        if (run->queries && run->queries->connection_in_transaction(run->connection_id)) memo.emplace();
        auto lookup = [&](const std::string& column) {
          return run->registry->fetch_table_descriptors(run->connection_id, run->database, run->table, column,
                                                        memo ? &*memo : nullptr, false);
        };
        const StatementTypes* previous = run->previous.get();
        bool reuse = previous != nullptr && previous->sql == st.sql;
        if (reuse) {
          // The same text binds the same columns: one lookup per column, compared with the last.
          for (const auto& [column, descriptor] : previous->columns) {
            reuse = reuse && same_descriptor(lookup(column), descriptor);
          }
        }
        if (reuse) {
          run->types = run->previous;
        } else {
          // One lookup per distinct column; the values cycle through the columns row after row,
          // so the column after the value before is tried first.
          auto fresh = std::make_shared<StatementTypes>();
          fresh->sql = st.sql;
          std::size_t at = 0;
          fresh->hints.reserve(st.params.size());
          std::unordered_map<std::string_view, std::size_t> place;
          for (const std::string& column : st.param_columns) {
            auto& columns = fresh->columns;
            std::size_t found = columns.size();
            if (at < columns.size() && columns[at].first == column) {
              found = at;
            } else if (auto it = place.find(column); it != place.end()) {
              found = it->second;
            } else {
              columns.emplace_back(column, lookup(column));
              place.emplace(column, found);
            }
            fresh->hints.push_back(columns[found].second);
            at = found + 1 < columns.size() ? found + 1 : 0;
          }
          run->types = std::move(fresh);
        }
        hints = &run->types->hints;
      }
      ProviderHandle provider = run->pool->get_provider(run->connection_id);
      ProviderGuard locked = provider->lock();
      if (!start.claim()) throw app_error_from_code(ErrorCode::QUERY_002);
      std::uint64_t affected = 0;
      try {
        run_watching_transaction(*locked, *run->registry, run->connection_id, [&] {
          affected = locked->execute_write_tracked_typed(run->query_id, st.sql, st.params, *hints);
        });
      } catch (const AppError& e) {
        // A cancel during the wait for a pooled connection: the statement never reached the engine.
        if (end) end->publish(start.refused() ? ExecutionEnd::Kind::Cancelled : ExecutionEnd::of_failure(e));
        throw;
      } catch (...) {
        if (end) end->publish(ExecutionEnd::Kind::Failed);
        throw;
      }
      if (end) end->publish(ExecutionEnd::Kind::Completed);
      return affected;
    }, gate);
  } catch (const AppError& e) {
    if (e.is(ErrorCode::QUERY_002) && token->fired()) {
      parts_.queries->spawn_cancel_recovery(config.connection_id, run->statement.sql, done);
    }
    throw;
  }
  target.last_types = run->types;
  discard_in_background(std::move(run));
}

ImportService::PreparedBatch ImportService::prepare_import_batch(const ImportConfig& config, std::vector<Row>& rows,
                                                                ImportTarget& target) {
  PreparedBatch prepared;
  try {
    if (!target.dialect) target.dialect = connection_parser_dialect(config.connection_id);
    const ParserDialect dialect = *target.dialect;
    // The columns in the order they are first met, for every statement of the batch. Rows of one
    // file mostly hold their names in one order: a name at the place it had is not looked up.
    NameIndex index;
    for (const auto& row : rows) {
      const auto& known = index.names();
      for (std::size_t k = 0; k < row.size(); ++k) {
        const std::string& name = row[k].first;
        if (k < known.size() && known[k] == name) continue;
        index.add(name);
      }
    }
    const std::vector<std::string>& columns = index.names();
    std::size_t per_statement = rows.size();
    if (auto budget = bind_parameter_budget(dialect)) {
      if (columns.size() > *budget) {
        throw make_app_error(ErrorCode::IMPORT_005,
                             fmt::format("A row has {} columns, more than the {} bind parameters this engine "
                                         "allows per statement",
                                         columns.size(), *budget));
      }
      per_statement = std::max<std::size_t>(1, *budget / std::max<std::size_t>(1, columns.size()));
    }
    // The columns that refuse a number beyond the doubles, by their place.
    std::vector<const std::string*> range_checked(columns.size(), nullptr);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto it = target.types.find(columns[c]);
      if (it != target.types.end() && refuses_beyond_doubles(it->second, dialect)) range_checked[c] = &it->second;
    }
    for (std::size_t begin = 0; begin < rows.size(); begin += per_statement) {
      const std::size_t end = std::min(rows.size(), begin + per_statement);
      // The cells move out of the rows: the batch is emptied after it is written.
      std::vector<std::vector<Json>> values;
      values.reserve(end - begin);
      for (std::size_t r = begin; r < end; ++r) {
        std::vector<Json> line(columns.size());
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
          auto& [name, value] = rows[r][k];
          std::size_t at = k;
          if (at >= columns.size() || columns[at] != name) at = index.at(name);
          if (range_checked[at] != nullptr && value.is_string() &&
              beyond_doubles(value.get_ref<const std::string&>())) {
            throw make_app_error(ErrorCode::IMPORT_001,
                                 fmt::format("row {}, column '{}': {} is beyond the range of the column's type {}",
                                             r - begin + 1, name, value.get_ref<const std::string&>(),
                                             *range_checked[at]));
          }
          line[at] = std::move(value);
        }
        values.push_back(std::move(line));
      }
      InsertStatement statement;
      if (!target.builder_asked) {
        ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
        ProviderGuard guard = provider->lock();
        target.builder = guard->fork_shared();
        target.builder_asked = true;
      }
      // "replace": a row whose key is stored already takes its place, where the engine can.
      const bool replace = config.options.on_conflict == ConflictMode::Replace;
      // The rows go into the table of the database the import names, where the engine reaches
      // other databases of the server by qualified names.
      const std::string database = config.database.value_or("");
      auto build = [&](DatabaseProvider& builder) {
        if (!database.empty() && dialect == ParserDialect::MySql) {
          InsertStatement insert =
              build_insert_statement(SqlDialect::MySql, database, config.table_name, columns, values, &target.types);
          if (!replace) return insert;
          return std::move(*with_insert_verb(std::move(insert), "REPLACE INTO "));
        }
        std::string table = config.table_name;
        if (!database.empty() && dialect == ParserDialect::ClickHouse) table = clickhouse_table_in(database, table);
        std::optional<InsertStatement> replacing;
        if (replace) replacing = builder.replace_rows_statement(table, columns, values, &target.types);
        return replacing ? std::move(*replacing) : builder.insert_rows_statement(table, columns, values, &target.types);
      };
      if (target.builder) {
        // Statement building touches no connection: the fork needs no lock.
        statement = build(*target.builder);
      } else {
        ProviderHandle provider = parts_.pool->get_provider(config.connection_id);
        ProviderGuard guard = provider->lock();
        statement = build(*guard);
      }
      discard_in_background(std::move(values));
      prepared.statements.push_back(std::move(statement));
      prepared.rows_per_statement.push_back(end - begin);
    }
  } catch (const AppError& e) {
    prepared.error = e;
  }
  return prepared;
}

std::pair<std::int64_t, std::optional<AppError>> ImportService::run_prepared_batch(const ImportConfig& config,
                                                                                   PreparedBatch& batch,
                                                                                   ImportTarget& target) {
  std::int64_t stored = 0;
  try {
    for (std::size_t i = 0; i < batch.statements.size(); ++i) {
      if (cancel_requested_.load()) throw app_error_from_code(ErrorCode::QUERY_002);
      run_statement(config, std::move(batch.statements[i]), target);
      stored += static_cast<std::int64_t>(batch.rows_per_statement[i]);
    }
  } catch (const AppError& e) {
    return {stored, e};
  }
  if (batch.error) {
    if (cancel_requested_.load()) return {stored, app_error_from_code(ErrorCode::QUERY_002)};
    return {stored, batch.error};
  }
  return {stored, std::nullopt};
}

bool ImportService::record_batch_outcome(Counters& counters,
                                         std::pair<std::int64_t, std::optional<AppError>> outcome,
                                         std::size_t batch_length, std::int64_t first_row, bool skip_errors) {
  counters.rows_imported += outcome.first;
  if (!outcome.second) return false;
  if (cancel_requested_.load()) {
    counters.was_cancelled = true;
    return true;
  }
  std::string text = fmt::format("Batch of {} rows starting at row {}: {}", batch_length, first_row,
                                 format_app_error(*outcome.second));
  if (!skip_errors) {
    // The import stops here: the batch's rows not written are not skipped, nor is anything after.
    stop_at_record(counters, first_row, std::move(text));
    return true;
  }
  counters.rows_failed += static_cast<std::int64_t>(batch_length) - outcome.first;
  counters.errors.push_back({first_row, std::nullopt, std::move(text)});
  return false;
}

namespace {

// The records or items read ahead of the main loop are handed over in blocks of this many.
constexpr std::size_t kPrefetchItems = 1000;

// What one source record or item gives the main loop.
struct Item {
  std::optional<Row> row;      // none when the item could not be taken
  std::string error;           // the error of an item that could not be taken
};

}  // namespace

ImportResult ImportService::import_csv(const ImportConfig& requested, const ImportProgressCallback* progress) {
  return run_framed([&](Counters& counters) {
    const ImportOnDatabase aimed(*parts_.pool, requested);
    const ImportConfig& config = aimed.config;
    const std::string label = config.options.encoding.value_or("utf-8");
    CsvReadSettings settings = csv_settings_from(config.options.delimiter, config.options.quote_char);
    settings.max_record_bytes = record_bound();
    // The file is decoded and read chunk by chunk, twice: once to count its records, once to import.
    auto reader_over = [&](std::unique_ptr<ImportTextStream>& stream) {
      stream = std::make_unique<ImportTextStream>(config.file_path, label, false, ImportTextStream::kDefaultChunkBytes,
                                                  "Failed to read file: ", &cancel_requested_);
      return CsvReader([s = stream.get()](std::string& out) { return s->read(out); }, settings);
    };

    std::unique_ptr<ImportTextStream> stream;
    CsvReader reader = reader_over(stream);
    std::vector<std::string> names;
    std::optional<CsvRecord> pending;
    if (config.options.has_header) {
      if (auto header = reader.next()) {
        if (header->error) {
          throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to read CSV headers: {}", *header->error));
        }
        names = std::move(header->fields);
      }
    } else {
      pending = reader.next();
      if (pending && !pending->error) {
        for (std::size_t i = 0; i < pending->fields.size(); ++i) names.push_back(fmt::format("col{}", i + 1));
      }
    }
    std::uint64_t total = 0;
    {
      std::unique_ptr<ImportTextStream> counting_stream;
      CsvReader counter = reader_over(counting_stream);
      try {
        if (config.options.has_header) counter.skip();
        while (counter.skip()) ++total;
      } catch (const AppError& e) {
        // A record longer than the bound ends the count; the import stops at it.
        if (!e.is(ErrorCode::IMPORT_003)) throw;
        ++total;
      }
    }
    ImportTarget target = import_target(config);
    const ColumnTypeMap& types = target.types;
    // SQLite fields in its blob literal are bytes in any column, and an integer in a BLOB column
    // stays one; a document engine's extended JSON fields are values of their types.
    const bool sqlite = *target.dialect == ParserDialect::Sqlite;
    const bool document = *target.dialect == ParserDialect::None;
    // PostgreSQL reads a field for a column that is not a number or a boolean as text, through
    // the column type's input, as its own CSV loader does (bit(8) '00000000' is not the number 0).
    const bool postgres = *target.dialect == ParserDialect::PostgreSql;
    auto text_for_type = [&](const std::string& column) {
      auto it = types.find(column);
      if (it == types.end()) return false;
      if (keeps_exact_text(it->second)) return true;
      return postgres && !is_integer_type(it->second) && !is_float_type(it->second) && !is_bool_type(it->second);
    };

    // Each name's target, its place in the row and its typing, worked out once rather than for
    // every field: fields landing on one target share its place, the later field's value staying.
    struct CsvColumn {
      const std::string* target;
      std::size_t slot;
      bool keep_text;
      bool json;
      bool bytes;
    };
    std::vector<CsvColumn> columns;
    std::vector<const std::string*> slots;
    {
      std::unordered_map<std::string_view, std::size_t> slot_of;
      const TableSpelling spelling(types, *target.dialect);
      const auto& filled = target.server_filled;
      for (const auto& name : names) {
        const std::string* target = spelling.of(target_of(config, name));
        if (target != nullptr && filled.count(*target) != 0) target = nullptr;
        std::size_t slot = 0;
        if (target != nullptr) {
          auto [it, fresh] = slot_of.try_emplace(*target, slots.size());
          if (fresh) slots.push_back(target);
          slot = it->second;
        }
        columns.push_back({target, slot, target != nullptr && text_for_type(*target),
                           target != nullptr && csv_json_column(types, *target),
                           target != nullptr && bytes_column(types, *target)});
      }
    }

    auto next_item = [&]() -> std::optional<Item> {
      std::optional<CsvRecord> record;
      if (pending) {
        record = std::move(pending);
        pending.reset();
      } else {
        record = reader.next();
      }
      if (!record) return std::nullopt;
      Item item;
      if (record->error) {
        item.error = "Parse error: " + *record->error;
        return item;
      }
      // A record of the header's length fills every place; a shorter one (only without a
      // header) leaves out the places none of its fields reach.
      std::vector<std::optional<Json>> values(slots.size());
      for (std::size_t i = 0; i < columns.size() && i < record->fields.size(); ++i) {
        const CsvColumn& column = columns[i];
        if (column.target == nullptr) continue;
        const std::string& field = record->fields[i];
        const bool quoted = i < record->quoted.size() && record->quoted[i];
        std::optional<Json> typed;
        if (sqlite) typed = sqlite_blob_field(field, quoted);
        if (document) typed = extended_json_field(field);
        if (typed) {
          values[column.slot] = std::move(*typed);
        } else if (column.json) {
          values[column.slot] = csv_json_field_value(field, quoted, config.options.null_string);
        } else if (column.bytes) {
          values[column.slot] =
              bytes_column_value(csv_field_value(field, quoted, config.options.null_string, !sqlite));
        } else {
          values[column.slot] = csv_field_value(field, quoted, config.options.null_string, column.keep_text);
        }
      }
      Row row;
      row.reserve(slots.size());
      for (std::size_t k = 0; k < slots.size(); ++k) {
        if (values[k]) row.emplace_back(*slots[k], std::move(*values[k]));
      }
      item.row = std::move(row);
      return item;
    };
    // Records are read and parsed ahead while the rows before them are written.
    ItemPrefetch<Item> ahead(next_item, kPrefetchItems);
    auto next_ahead = [&ahead] { return ahead.next(); };
    run_main_loop(config, progress, counters, total, target, next_ahead, false);
  });
}

ImportResult ImportService::import_json(const ImportConfig& requested, const ImportProgressCallback* progress) {
  return run_framed([&](Counters& counters) {
    const ImportOnDatabase aimed(*parts_.pool, requested);
    const ImportConfig& config = aimed.config;
    // Three reads of the file, none holding more than one item: the UTF-8 check, the parse that
    // checks the document and counts its items, and the import item by item.
    check_json_file_text(config.file_path, &cancel_requested_);
    JsonDocumentShape shape;
    try {
      shape = scan_json_document(config.file_path, record_bound(), &cancel_requested_);
    } catch (const AppError&) {
      throw;
    } catch (const std::exception& e) {
      throw make_app_error(ErrorCode::IMPORT_003, fmt::format("Failed to parse JSON: {}", e.what()));
    }
    if (!shape.top_array && !shape.top_object) {
      throw make_app_error(ErrorCode::IMPORT_003, "JSON must be an array of objects or a single object");
    }
    const std::uint64_t total = shape.items;
    ImportTarget target = import_target(config);
    const ColumnTypeMap& types = target.types;
    const TableSpelling spelling(types, *target.dialect);
    const auto& filled = target.server_filled;

    ImportTextStream stream(config.file_path, "utf-8", false, ImportTextStream::kDefaultChunkBytes,
                            "Failed to read JSON file: ", &cancel_requested_);
    JsonItemReader items([&stream](std::string& out) { return stream.read(out); }, record_bound());
    auto next_item = [&]() -> std::optional<Item> {
      auto text = items.next();
      if (!text) return std::nullopt;
      // One item is one small document: its members are those of the document's only item.
      JsonImportDocument doc = parse_json_import(*text);
      const Json& value = doc.root;
      Item item;
      if (!value.is_object()) {
        item.error = "Expected object";
        return item;
      }
      auto text_of = [](const auto& texts, const std::string& key) -> const std::string* {
        const auto item = texts.find(0);
        if (item == texts.end()) return nullptr;
        const auto it = item->second.find(key);
        return it != item->second.end() ? &it->second : nullptr;
      };
      RowBuilder row;
      for (const auto& [key, member] : value.items()) {
        const std::string* target = spelling.of(target_of(config, key));
        if (target == nullptr || filled.count(*target) != 0) continue;
        const std::string* number_text = text_of(doc.number_text, key);
        if (json_column(types, *target)) {
          row.put(*target,
              json_column_member_value(member, number_text ? number_text : text_of(doc.member_text, key)));
        } else if (bytes_column(types, *target)) {
          row.put(*target, bytes_column_value(member));
        } else if (auto element = member.is_array() ? array_element_of(types, *target) : std::nullopt) {
          // An array, nested or empty, as the engine's array literal.
          row.put(*target, Json(pg_array_literal(member, is_bytes_type(*element), is_json_type(*element))));
        } else if (member.is_structured() && takes_json_text(types, *target)) {
          // An object or array into a text column (MariaDB's JSON is one): its compact JSON text.
          const std::string* text = text_of(doc.member_text, key);
          row.put(*target, raw_json_cell(text != nullptr ? *text : member.dump()));
        } else {
          row.put(*target, json_member_value(member, number_text, keeps_text(types, *target)));
        }
      }
      item.row = row.take();
      return item;
    };
    ItemPrefetch<Item> ahead(next_item, kPrefetchItems);
    auto next_ahead = [&ahead] { return ahead.next(); };
    run_main_loop(config, progress, counters, total, target, next_ahead, true);
  });
}

template <typename Next>
void ImportService::run_main_loop(const ImportConfig& config, const ImportProgressCallback* progress,
                                  Counters& counters, std::uint64_t total, ImportTarget& target,
                                  Next& next_item, bool empty_is_error) {
  const std::size_t batch_size = batch_size_of(config.options);
  const bool skip = config.options.skip_errors;
  counters.skip_errors = skip;
  Batch batch;
  bool stopped_by_cancel = false;
  bool halted = false;  // a batch failed and the import stops: what was read after it is dropped
  std::int64_t n = 0;
  // The batch before runs while the next is read and built; its outcome is recorded before
  // anything else that could depend on it (the next batch, an item's error, the end).
  struct InFlight {
    std::unique_ptr<BatchRun> run;
    std::size_t length = 0;
    std::int64_t first_row = 0;
  };
  std::optional<InFlight> in_flight;
  auto finish_in_flight = [&]() -> bool {
    if (!in_flight) return false;
    InFlight done = std::move(*in_flight);
    in_flight.reset();
    const bool stop = record_batch_outcome(counters, done.run->get(), done.length, done.first_row, skip);
    if (counters.was_cancelled) stopped_by_cancel = true;
    if (stop) halted = true;
    return stop;
  };
  auto write_batch = [&]() -> bool {
    auto prepared = std::make_shared<PreparedBatch>(prepare_import_batch(config, batch.rows, target));
    const std::size_t length = batch.rows.size();
    const std::int64_t first_row = batch.first_row;
    batch.rows.clear();
    if (finish_in_flight()) return true;
    in_flight.emplace();
    in_flight->length = length;
    in_flight->first_row = first_row;
    in_flight->run = std::make_unique<BatchRun>([this, &config, &target, prepared] {
      return run_prepared_batch(config, *prepared, target);
    });
    return false;
  };
  while (true) {
    if (cancel_requested_.load()) {
      counters.was_cancelled = true;
      stopped_by_cancel = true;
      break;
    }
    std::optional<Item> item;
    try {
      item = next_item();
    } catch (const AppError& e) {
      if (e.is(ErrorCode::QUERY_002) && cancel_requested_.load()) {
        // The read of the file stopped at a cancel: what was written before it is counted.
        counters.was_cancelled = true;
        stopped_by_cancel = true;
        break;
      }
      // A record the reader cannot pass over (longer than the bound, the file unreadable from
      // here): the import stops at it, whatever skipErrors says, and answers what it wrote.
      if (finish_in_flight()) break;
      stop_at_record(counters, n + 1, format_app_error(e));
      break;
    }
    if (!item) break;
    ++n;
    if (!item->row) {
      if (finish_in_flight()) break;
      if (!skip) {
        stop_at_record(counters, n, item->error);
        break;
      }
      counters.rows_failed += 1;
      counters.errors.push_back({n, std::nullopt, item->error});
    } else if (item->row->empty()) {
      if (empty_is_error) {
        if (finish_in_flight()) break;
        if (!skip) {
          stop_at_record(counters, n, "Empty object");
          break;
        }
        counters.rows_failed += 1;
        counters.errors.push_back({n, std::nullopt, "Empty object"});
        continue;
      }
    } else {
      if (batch.rows.empty()) batch.first_row = n;
      batch.rows.push_back(std::move(*item->row));
    }
    if (batch.rows.size() >= batch_size && write_batch()) break;
    if (n % 100 == 0) {
      ImportProgressEvent event;
      event.rows_imported = static_cast<std::uint64_t>(counters.rows_imported) + batch.rows.size() +
                            (in_flight ? in_flight->length : 0);
      event.rows_failed = static_cast<std::uint64_t>(counters.rows_failed);
      event.total_rows = total;
      emit(progress, event);
    }
  }
  if (!halted && !batch.rows.empty() && !stopped_by_cancel) write_batch();
  finish_in_flight();
  if (counters.stopped_at) {
    // Everything before the stop is written by now: the entry says how many rows stay.
    std::string& text = counters.errors[*counters.stopped_at].error;
    const std::int64_t written = counters.rows_imported;
    text += fmt::format("; the import stopped here: {} row{} written stay{} in the table, "
                        "the records after it were not written",
                        written, written == 1 ? "" : "s", written == 1 ? "s" : "");
  }
}

void ImportService::stop_at_record(Counters& counters, std::int64_t row, std::string cause) {
  // Neither written nor skipped: the import ends here and answers failure.
  counters.stopped_at = counters.errors.size();
  counters.errors.push_back({row, std::nullopt, std::move(cause)});
}

ImportResult ImportService::import(const ImportConfig& config) {
  switch (config.format) {
    case ImportFormat::Csv: return import_csv(config, nullptr);
    case ImportFormat::Json: return import_json(config, nullptr);
    case ImportFormat::Sql: return import_sql(config, nullptr);
    case ImportFormat::Excel:
      break;
  }
  throw make_app_error(ErrorCode::RES_003,
                       "Excel import requires additional dependencies. Please convert to CSV or JSON format.");
}

}  // namespace qv
