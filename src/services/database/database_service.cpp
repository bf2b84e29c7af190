#include "services/database/database_service.hpp"

#include "domain/database/bytes_cell.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "services/settings/settings_service.hpp"
#include "domain/database/read_context.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "domain/database/redis_key_operations.hpp"
#include "support/sql/side_effects.hpp"
#include "support/text/ascii.hpp"
#include "support/sql/single_table.hpp"
#include "domain/database/statement_start.hpp"
#include "support/text/ascii.hpp"

namespace qv {

ConnectionFlagsReader store_connection_flags_reader(std::shared_ptr<AppDatabase> db) {
  return [db = std::move(db)](const std::string& id) -> std::optional<StoredConnectionFlags> {
    if (!db) return std::nullopt;
    return db->with_connection([&](SqliteConnection& c) -> std::optional<StoredConnectionFlags> {
      auto st = c.cached("SELECT name, read_only, database_type FROM connections WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      return StoredConnectionFlags{st.column_text(0), st.column_int(1) != 0, parse_database_type(st.column_text(2))};
    });
  };
}

ConnectionPool::MissingProviderReason stored_connection_not_open_reason(std::shared_ptr<AppDatabase> db) {
  return [reader = store_connection_flags_reader(std::move(db))](const std::string& id) -> std::optional<AppError> {
    std::optional<StoredConnectionFlags> stored;
    try {
      stored = reader(id);
    } catch (...) {
      return std::nullopt;
    }
    if (!stored) return std::nullopt;
    return make_app_error(ErrorCode::CONN_002,
                          fmt::format("Connection '{}' is not open; connect it first", stored->name));
  };
}

DatabaseService::DatabaseService(std::shared_ptr<AppDatabase> db, std::shared_ptr<ConnectionPool> pool,
                                 std::shared_ptr<ColumnRegistry> registry,
                                 std::shared_ptr<AutoLimitSettingsCache> auto_limit,
                                 std::shared_ptr<DatabaseEventSink> sink, ConnectionFlagsReader flags_reader)
    : db_(std::move(db)),
      pool_(std::move(pool)),
      registry_(std::move(registry)),
      auto_limit_(auto_limit ? std::move(auto_limit) : std::make_shared<AutoLimitSettingsCache>()),
      sink_(sink ? std::move(sink) : std::make_shared<DatabaseEventSink>()),
      flags_reader_(flags_reader ? std::move(flags_reader) : store_connection_flags_reader(db_)) {}

std::vector<BindValue> json_params_to_values(const std::vector<QueryParamInput>& params) {
  std::vector<BindValue> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    const Json& v = p.value;
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_boolean()) {
      out.emplace_back(v.get<bool>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      out.emplace_back(v.get<std::int64_t>());
    } else if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.emplace_back(static_cast<std::int64_t>(u));
      } else {
        // Above the signed range a double would round it: the exact digits travel as a decimal.
        out.emplace_back(BindDecimal{std::to_string(u)});
      }
    } else if (v.is_number()) {
      out.emplace_back(v.get<double>());
    } else if (v.is_string()) {
      out.emplace_back(v.get<std::string>());
    } else if (std::optional<BindBytes> bytes = bytes_cell_data(v)) {
      out.emplace_back(std::move(*bytes));
    } else if (std::optional<std::string> text = text_bytes_cell_data(v)) {
      out.emplace_back(std::move(*text));
    } else {
      out.emplace_back(v.dump());
    }
  }
  return out;
}

QueryResult finalize_auto_limit(QueryResult result, std::optional<std::uint64_t> limit,
                               std::optional<AutoLimitEligibility> eligibility) {
  const std::uint64_t rows = result_row_count(result);
  // Rows as text in pieces are read only without a limit.
  if (!limit || !eligibility || *eligibility == AutoLimitEligibility::AlreadyLimited || result.rows_text) {
    result.rows_in_page = rows;
    return result;
  }
  if (*eligibility == AutoLimitEligibility::Eligible) {
    result.rows_in_page = rows;
    if (rows == *limit) result.auto_limit_applied = *limit;
    return result;
  }
  if (rows > *limit) {
    if (result.row_text) result.row_text->truncate(static_cast<std::size_t>(*limit));
    result.rows.resize(static_cast<std::size_t>(std::min<std::uint64_t>(*limit, result.rows.size())));
    if (result.row_keys.size() > *limit) result.row_keys.resize(static_cast<std::size_t>(*limit));
    result.total_rows = *limit;
    result.rows_in_page = *limit;
    result.auto_limit_applied = *limit;
  } else {
    result.rows_in_page = rows;
  }
  return result;
}

bool merge_cached_descriptors(std::vector<ColumnDescriptor>& columns, const DescriptorMap& descriptors,
                              const KeyColumnSet* key_columns) {
  for (auto& column : columns) {
    auto it = descriptors.find(column.name);
    if (it == descriptors.end()) continue;
    column.editability = it->second.descriptor.editability;
    if (it->second.details) it->second.details->annotate(column);
  }
  if (!key_columns) return false;
  bool changed = false;
  for (auto& column : columns) {
    bool is_key = key_columns->count(column.name) != 0;
    if (column.primary_key != is_key) changed = true;
    column.primary_key = is_key;
  }
  return changed;
}

std::string_view read_only_kind_word(StatementKind kind) {
  switch (kind) {
    case StatementKind::Read: return "Read";
    case StatementKind::Write: return "Write";
    case StatementKind::Ddl: return "DDL";
    case StatementKind::Tcl: return "TCL";
    case StatementKind::Utility: return "Utility";
    case StatementKind::Unknown: return "Unknown";
  }
  return "Unknown";
}

namespace {

// The keys of the result's rows, from its values or its row text, after its columns changed.
// Rows held as text in pieces carry no keys: theirs follow from the rows when written.
void rebuild_row_keys(QueryResult& result) {
  if (result.rows_text) return;
  result.row_keys = result.row_text ? build_text_row_keys(*result.row_text, 0, result.columns)
                                    : build_row_keys(result.rows, 0, result.columns);
}

QueryResult write_result(std::optional<std::uint64_t> rows_affected, const StatementClassification& c) {
  QueryResult r;
  r.contract_version = 1;
  r.total_rows = rows_affected.value_or(0);
  r.rows_affected_known = rows_affected.has_value();
  r.rows_in_page = 0;
  r.page = 0;
  r.page_size = 0;
  r.is_read_only = c.is_read_only;
  r.kind = c.kind;
  return r;
}

bool is_write_like(StatementKind kind) { return kind == StatementKind::Write || kind == StatementKind::Ddl; }

std::optional<std::uint64_t> plan_limit(const std::optional<AutoLimitPlan>& plan) {
  return plan ? std::optional<std::uint64_t>(plan->limit) : std::nullopt;
}

// What the runner learns of the statement before it prepares it.
struct StatementFacts {
  StatementClassification classification;
  ParserDialect dialect = ParserDialect::None;
  bool in_tx_at_start = false;  // read only with a table context or for column completion
  // A plain read without a table context: its columns may be completed from its one table.
  bool may_complete = false;
};

StatementFacts read_statement_facts(LockedProvider& provider, std::string_view statement,
                                    const ExecuteOptions& options) {
  StatementFacts facts;
  ProviderGuard guard = provider.lock();
  facts.classification = guard->classify(statement);
  facts.dialect = guard->parser_dialect();
  facts.may_complete = !options.table_context && facts.classification.kind == StatementKind::Read &&
                       facts.classification.is_read_only && facts.dialect != ParserDialect::None;
  if (options.table_context || facts.may_complete) facts.in_tx_at_start = guard->in_transaction();
  return facts;
}

// Whether the automatic limit may be applied to a read: one plain read without a limit of its
// own, or a text the engine's parser cannot read (or an engine without a parser).
bool auto_limit_fits(std::string_view statement, ParserDialect dialect) {
  if (dialect == ParserDialect::None) return true;
  auto parsed = sql::parse_sql(statement, dialect);
  if (!parsed.ok) return true;
  auto inspection = inspect_read_query(statement, dialect);
  return inspection.single_read_query && !inspection.query_writes && !inspection.has_row_limit;
}

// EXEC or EXECUTE of a procedure on SQL Server.
bool is_mssql_procedure_call(std::string_view statement, const StatementClassification& classification,
                             ParserDialect dialect) {
  if (dialect != ParserDialect::SqlServer || classification.kind != StatementKind::Unknown) return false;
  std::size_t b = 0;
  while (b < statement.size() && std::isspace(static_cast<unsigned char>(statement[b])) != 0) ++b;
  std::size_t e = b;
  while (e < statement.size() && std::isalpha(static_cast<unsigned char>(statement[e])) != 0) ++e;
  const std::string_view word = statement.substr(b, e - b);
  return ascii_iequals(word, "EXEC") || ascii_iequals(word, "EXECUTE");
}

// The statement as it goes to the provider.
struct PreparedStatement {
  std::string_view text;
  StatementClassification classification;
  std::optional<AutoLimitPlan> plan;
  std::optional<std::string> provider_query_id;  // tracked on the server
  ParamTypeHints hints;
  std::vector<BindValue> binds;
  // The ceiling of one answer and the statement's start gate; a read adds the rows it keeps.
  ReadContext read;
};

// A Redis console command: paged by the automatic limit unless it writes.
QueryResult run_redis_command(DatabaseProvider& provider, RedisKeyOperations& redis, std::string_view database,
                              const PreparedStatement& s) {
  const bool writes = is_write_like(s.classification.kind);
  std::optional<AutoLimitEligibility> eligibility;
  std::optional<ConsolePage> page;
  if (!writes && s.plan) page = ConsolePage{s.plan->limit, s.plan->offset};
  if (s.plan) eligibility = provider.auto_limit_eligibility(s.text);
  QueryResult r = redis.console_exec(database, s.text, s.binds, page, s.read);
  r.kind = s.classification.kind;
  r.is_read_only = s.classification.is_read_only;
  if (!writes) r = finalize_auto_limit(std::move(r), plan_limit(s.plan), eligibility);
  return r;
}

QueryResult run_write(DatabaseProvider& provider, const PreparedStatement& s) {
  std::optional<std::string_view> query_id;
  if (s.provider_query_id) query_id = *s.provider_query_id;
  // Rows a write answers (a procedure's) are not kept, and keep to the ceiling all the same.
  return write_result(provider.execute_write_reported(query_id, s.text, s.binds, s.hints, s.read), s.classification);
}

// A read: tracked on the server, paged by the provider when the automatic limit allows it, or
// typed; the estimate of the whole result on a first page outside a table.
QueryResult run_read(DatabaseProvider& provider, const PreparedStatement& s, const ExecuteOptions& options) {
  std::optional<AutoLimitEligibility> eligibility;
  if (s.plan) eligibility = provider.auto_limit_eligibility(s.text);
  QueryResult r;
  {
    // Every engine's whole read keeps to the ceiling of one answer; a read whose limit the engine
    // cannot write into the statement keeps one row past the limit, enough to tell that rows were
    // cut, and the engine may stop reading there.
    const std::uint64_t row_cap = s.plan && eligibility == AutoLimitEligibility::NotEligible ? s.plan->limit + 1 : 0;
    // A statement the limit was written into answers at most that many rows (the caller's cap,
    // or the page): a peer that sends more has them dropped unkept.
    std::uint64_t kept_rows = row_cap;
    if (kept_rows == 0 && options.row_cap) kept_rows = *options.row_cap;
    if (kept_rows == 0 && s.plan && eligibility == AutoLimitEligibility::Eligible) kept_rows = s.plan->limit;
    const ReadContext read = s.read.with_rows(kept_rows);
    // A result that is only written out, read whole: its rows as text where the engine can.
    std::optional<QueryResult> as_text;
    if (options.whole_rows_as_text && !s.plan && !options.row_cap) {
      std::optional<std::string_view> query_id;
      if (s.provider_query_id) query_id = *s.provider_query_id;
      as_text = provider.execute_read_whole_text(s.text, s.binds, s.hints, query_id, read);
    }
    if (as_text) {
      r = std::move(*as_text);
    } else if (s.provider_query_id && options.row_cap) {
      r = provider.execute_read_tracked_capped(*s.provider_query_id, s.text, s.binds, *options.row_cap, read);
    } else if (s.provider_query_id && row_cap != 0) {
      r = provider.execute_read_tracked_capped(*s.provider_query_id, s.text, s.binds, row_cap, read);
    } else if (s.provider_query_id) {
      r = provider.execute_read_tracked(*s.provider_query_id, s.text, s.binds, read);
    } else if (s.plan && eligibility == AutoLimitEligibility::Eligible) {
      r = provider.execute_read_with_pagination(s.text, s.binds, s.plan->limit, s.plan->offset, read);
    } else if (options.rows_as_text) {
      r = provider.execute_read_typed_text(s.text, s.binds, s.hints, read);
    } else {
      r = provider.execute_read_typed(s.text, s.binds, s.hints, read);
    }
  }
  r.kind = s.classification.kind;
  r.is_read_only = s.classification.is_read_only;
  r = finalize_auto_limit(std::move(r), plan_limit(s.plan), eligibility);
  if (options.offset.value_or(0) == 0 && !options.table_context) {
    try {
      const std::string_view source = options.source_text ? std::string_view(*options.source_text) : s.text;
      if (auto estimate = provider.estimate_result_rows(source)) r.estimated_count = *estimate;
    } catch (const AppError&) {
    }
  }
  return r;
}

QueryResult run_on_provider(DatabaseProvider& provider, const PreparedStatement& s, const ExecuteOptions& options) {
  RedisKeyOperations* redis = options.database ? provider.redis_operations() : nullptr;
  if (redis != nullptr) return run_redis_command(provider, *redis, *options.database, s);
  if (is_write_like(s.classification.kind)) return run_write(provider, s);
  return run_read(provider, s, options);
}

// The statement's result, or the failure to log before it is thrown.
struct StatementRun {
  std::optional<QueryResult> result;
  std::optional<AppError> failure;
  bool not_started = false;  // cancelled before it reached the engine
};

// TX_001 naming the session whose open transaction keeps the statement out.
AppError foreign_transaction_error(const std::string& owner) {
  return make_app_error(ErrorCode::TX_001,
                        fmt::format("Transaction is already active: session '{}' holds an open transaction on "
                                    "this connection; statements that would join it wait until it ends",
                                    owner));
}

bool plain_read(const StatementClassification& c) { return c.kind == StatementKind::Read && c.is_read_only; }

// A statement's failure from an exception out of the engine: for anything but a write, a failed
// allocation answers the ceiling of one answer (read_failure_error).
AppError statement_failure(const std::exception& e, const PreparedStatement& s) {
  if (is_write_like(s.classification.kind)) return make_app_error(ErrorCode::QUERY_001, e.what());
  return read_failure_error(e, s.read.ceiling());
}

// The provider's call on a fork, without the provider's lock.
StatementRun run_on_sibling(DatabaseProvider& fork, ColumnRegistry& registry, const std::string& connection_id,
                         const PreparedStatement& s, const ExecuteOptions& options) {
  StatementRun run;
  try {
    run.result = run_on_provider(fork, s, options);
  } catch (const AppError& e) {
    run.failure = e;
  } catch (const std::exception& e) {
    run.failure = statement_failure(e, s);
  }
  registry.invalidate_after_statement(connection_id, s.classification.is_read_only, s.classification.kind);
  return run;
}

// Runs the statement with the provider's lock held. A failure inside a transaction, or a statement
// that opened or ended one, moves the connection's generation; the cached metadata the
// statement may have changed is dropped.
//
// foreign_owner: the session holding an open transaction on the connection when the statement
// is not its own. Such a statement runs on a fork outside that transaction, or not at all
// (TX_001): a user-authored statement of another session, or a write where the fork can only
// read. A plain read outside any transaction runs on a fork too where the engine has one, so the
// lock is held only to take the fork.
StatementRun run_on_engine(ProviderGuard& guard, ColumnRegistry& registry, const std::string& connection_id,
                           const PreparedStatement& s, const ExecuteOptions& options,
                           const std::optional<std::string>& foreign_owner) {
  StatementRun run;
  bool in_tx_before = false;
  try {
    in_tx_before = guard->in_transaction();
  } catch (const AppError&) {
  }
  const bool redis = options.database && guard->redis_operations() != nullptr;
  std::unique_ptr<DatabaseProvider> fork;
  if (in_tx_before && foreign_owner) {
    if (options.session_id && options.user_authored) throw foreign_transaction_error(*foreign_owner);
    fork = guard->fork_shared();
    if (!fork || (!plain_read(s.classification) && !fork->supports_transactions())) {
      throw foreign_transaction_error(*foreign_owner);
    }
  } else if (!in_tx_before && !redis && plain_read(s.classification)) {
    fork = guard->fork_shared();
  }
  if (fork) {
    guard.release();
    return run_on_sibling(*fork, registry, connection_id, s, options);
  }
  // A statement of the open transaction: where the engine serialises the transaction's
  // connection itself, the provider's lock is let go, so that other work on the connection (on
  // pooled connections) does not wait for this statement.
  std::unique_ptr<DatabaseProvider> in_tx = in_tx_before && !redis ? guard->fork_in_transaction() : nullptr;
  if (in_tx) guard.release();
  DatabaseProvider& target = in_tx ? *in_tx : *guard;
  try {
    run.result = run_on_provider(target, s, options);
  } catch (const AppError& e) {
    run.failure = e;
  } catch (const std::exception& e) {
    run.failure = statement_failure(e, s);
  }
  bool in_tx_after = in_tx_before;
  try {
    in_tx_after = target.in_transaction();
  } catch (const AppError&) {
  }
  if ((run.failure && in_tx_before) || in_tx_before != in_tx_after) {
    registry.bump_connection_generation(connection_id);
  }
  registry.invalidate_after_statement(connection_id, s.classification.is_read_only, s.classification.kind);
  return run;
}

// Takes the provider's lock and runs the statement once its start is claimed; a statement whose
// cancel came first, before it or during its wait for a pooled connection, does not run.
StatementRun run_locked(LockedProvider& provider, ColumnRegistry& registry, const std::string& connection_id,
                        const PreparedStatement& s, const ExecuteOptions& options,
                        const std::optional<std::string>& foreign_owner) {
  StatementRun run;
  ProviderGuard guard = provider.lock();
  StatementStartScope start(s.read.start_gate);
  if (!start.claim()) {
    run.not_started = true;
    return run;
  }
  run = run_on_engine(guard, registry, connection_id, s, options, foreign_owner);
  // A cancel during the wait for a pooled connection: the statement never reached the engine.
  if (start.refused()) return StatementRun{std::nullopt, std::nullopt, true};
  return run;
}

}  // namespace

namespace {

[[noreturn]] void throw_read_only_refusal(const StoredConnectionFlags& stored,
                                          const StatementClassification& classification,
                                          const std::optional<std::string>& call) {
  if (call) {
    throw make_app_error(ErrorCode::QUERY_010,
                         fmt::format("Connection '{}' is in read-only mode. {} acts outside the read-only "
                                     "transaction and is not allowed.",
                                     stored.name, *call));
  }
  throw make_app_error(ErrorCode::QUERY_010,
                       fmt::format("Connection '{}' is in read-only mode. {} queries are not allowed.", stored.name,
                                   read_only_kind_word(classification.kind)));
}

}  // namespace

void DatabaseService::refuse_on_read_only(const std::string& connection_id, std::string_view statement,
                                          const StatementClassification& classification,
                                          ParserDialect dialect) const {
  std::optional<std::string> call;
  if (classification.is_read_only) {
    call = sql::find_side_effect_call(statement, dialect);
    if (!call) return;
  }
  auto stored = flags_reader_(connection_id);
  if (!stored || !stored->read_only) return;
  throw_read_only_refusal(*stored, classification, call);
}

void DatabaseService::refuse_texts_on_read_only(const std::string& connection_id,
                                                const std::vector<std::string>& texts,
                                                const std::vector<BindValue>& binds) const {
  auto stored = flags_reader_(connection_id);
  if (!stored || !stored->read_only) return;
  // A kind the store cannot name has no classifier: nothing it runs counts as a read.
  const EngineInfo* engine = stored->kind ? &engine_for(*stored->kind) : nullptr;
  for (const std::string& text : texts) {
    StatementClassification c;
    if (engine != nullptr) c = classify_for_engine(*engine, text, binds);
    std::optional<std::string> call;
    if (c.is_read_only && engine != nullptr) call = sql::find_side_effect_call(text, engine->parser_dialect);
    if (!c.is_read_only || call) throw_read_only_refusal(*stored, c, call);
  }
}

void DatabaseService::refuse_change_on_read_only(const std::string& connection_id, StatementKind kind) const {
  refuse_on_read_only(connection_id, {}, StatementClassification{kind, false}, ParserDialect::None);
}

std::optional<AutoLimitPlan> DatabaseService::auto_limit_plan(std::string_view statement,
                                                              const StatementClassification& classification,
                                                              ParserDialect dialect, const ExecuteOptions& options) {
  AutoLimitPolicy policy = options.auto_limit;
  if (policy.kind == AutoLimitKind::FromPreference && options.limit) {
    policy = AutoLimitPolicy{AutoLimitKind::Explicit, *options.limit};
  }
  AutoLimitSettings settings;
  if (policy.kind == AutoLimitKind::FromPreference && db_) settings = auto_limit_->read(*db_);
  if (policy.kind == AutoLimitKind::Disabled) return std::nullopt;
  // A SQL Server procedure answers its rows as a read does: they keep to the limit too.
  const bool procedure = is_mssql_procedure_call(statement, classification, dialect);
  if (!procedure && (classification.kind != StatementKind::Read || !classification.is_read_only)) {
    return std::nullopt;
  }
  const bool fits = procedure || auto_limit_fits(statement, dialect);
  std::uint64_t limit = 0;
  if (policy.kind == AutoLimitKind::Explicit) {
    limit = policy.value;
  } else if (settings.enabled) {
    limit = settings.limit;
  }
  if (!fits || limit == 0) return std::nullopt;
  return AutoLimitPlan{limit, options.offset.value_or(0)};
}

ParamTypeHints DatabaseService::param_type_hints(const std::string& connection_id, const ExecuteOptions& options,
                                                 MetadataMemo* memo) {
  ParamTypeHints hints(options.params.size());
  if (!options.table_context) return hints;
  registry_->ensure_registry_entry(connection_id, pool_);
  for (std::size_t i = 0; i < options.params.size(); ++i) {
    hints[i] = registry_->fetch_table_descriptors(connection_id, options.table_context->database,
                                                  options.table_context->table, options.params[i].name, memo,
                                                  false);
  }
  return hints;
}

void DatabaseService::merge_table_descriptors(const std::string& connection_id, const QueryTableContext& ctx,
                                              MetadataMemo* memo, std::string_view statement,
                                              ParserDialect dialect, QueryResult& result) {
  registry_->ensure_registry_entry(connection_id, pool_);
  TableMetadata table = registry_->descriptors_for_table(connection_id, ctx.database, ctx.table, memo, false);
  TableMetadata checked = registry_->descriptors_for_query(connection_id, ctx.database, ctx.table, memo, table,
                                                           result.columns, statement, dialect);
  if (merge_cached_descriptors(result.columns, *checked.descriptors, checked.primary_key.get())) {
    rebuild_row_keys(result);
  }
}

std::uint64_t DatabaseService::result_ceiling() const {
  return db_ ? result_ceiling_setting(*db_) : kDefaultResultCeiling;
}

QueryResult DatabaseService::run_statement(const std::string& connection_id, std::string_view statement,
                                           const ExecuteOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  ProviderHandle provider = pool_->get_provider(connection_id);
  // Estimates and column completion read the statement as the user wrote it.
  const std::string_view source = options.source_text ? std::string_view(*options.source_text) : statement;
  const StatementFacts facts = read_statement_facts(*provider, statement, options);
  const StatementClassification& classification = facts.classification;
  refuse_on_read_only(connection_id, statement, classification, facts.dialect);

  PreparedStatement prepared;
  prepared.text = statement;
  prepared.classification = classification;
  prepared.plan = auto_limit_plan(statement, classification, facts.dialect, options);
  // Inside an open transaction the statement's metadata lookups use a memo instead of the cache.
  std::optional<MetadataMemo> memo_storage;
  MetadataMemo* memo = nullptr;
  if ((options.table_context || facts.may_complete) && facts.in_tx_at_start) {
    memo_storage.emplace();
    memo = &*memo_storage;
  }
  if (options.tracked && options.query_id) prepared.provider_query_id = options.query_id;
  prepared.hints = param_type_hints(connection_id, options, memo);
  prepared.binds = json_params_to_values(options.params);
  // Every answer keeps to the ceiling, paged or whole, in a session or a batch.
  prepared.read.max_bytes = db_ ? byte_bound_setting(*db_, "query.max_result_bytes") : 0;
  if (options.max_result_bytes) {
    prepared.read.max_bytes = std::min(prepared.read.ceiling(), std::max<std::uint64_t>(*options.max_result_bytes, 1));
  }
  prepared.read.start_gate = options.start_gate;

  std::optional<std::string> foreign_owner = pool_->session_connection(connection_id);
  if (foreign_owner && options.session_id && *options.session_id == *foreign_owner) foreign_owner.reset();
  StatementRun run = run_locked(*provider, *registry_, connection_id, prepared, options, foreign_owner);
  if (run.not_started) throw app_error_from_code(ErrorCode::QUERY_002);
  const std::string_view logged = options.logged_text ? std::string_view(*options.logged_text) : statement;

  if (run.failure) {
    StatementOutcome outcome;
    outcome.error_text = format_app_error(*run.failure);
    log_statement_outcome(db_.get(), *sink_, connection_id, logged, std::chrono::steady_clock::now() - started,
                          outcome, options.save_to_history, options.tab_id);
    throw probe_after_failure(*pool_, connection_id, std::move(*run.failure));
  }
  QueryResult& result = *run.result;
  const bool writes = is_write_like(classification.kind);
  if (!writes && options.table_context) {
    merge_table_descriptors(connection_id, *options.table_context, memo, statement, facts.dialect, result);
  } else if (!writes && facts.may_complete && !result.columns.empty()) {
    complete_single_table_columns(connection_id, provider, source, facts.dialect, memo, result);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  result.execution_time =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  StatementOutcome outcome;
  if (writes) {
    outcome.rows_affected = affected_count(result);
  } else {
    outcome.row_count = result.total_rows;
  }
  log_statement_outcome(db_.get(), *sink_, connection_id, logged, elapsed, outcome, options.save_to_history,
                        options.tab_id);
  return std::move(result);
}

void DatabaseService::complete_single_table_columns(const std::string& connection_id, const ProviderHandle& provider,
                                                    std::string_view statement, ParserDialect dialect,
                                                    MetadataMemo* memo, QueryResult& result) {
  std::optional<sql::SingleTableRead> read = sql::single_table_read(statement, dialect);
  if (!read) return;
  const std::vector<std::string>& path = read->table_path;
  for (const std::string& part : path) {
    // A dot inside a name reads as a qualifier where the registry's names are not quoted.
    if (part.empty() || (part.find('.') != std::string::npos && dialect != ParserDialect::PostgreSql)) return;
  }
  std::optional<std::string> database = pool_->entry_current_database(connection_id);
  if (!database) {
    try {
      ProviderGuard guard = provider->lock();
      database = guard->current_database();
    } catch (const AppError&) {
      return;
    }
  }
  if (!database) return;
  const auto equals_ignoring_case = [](std::string_view a, std::string_view b) { return ascii_iequals(a, b); };
  std::string table;
  switch (dialect) {
    case ParserDialect::PostgreSql:
      if (path.size() == 3 && path[0] != *database) return;
      // The registry's names carry a dot inside a part quoted, as the commands name tables.
      table = path.size() == 1 ? table_reference(SqlDialect::PostgreSql, "", path[0])
                               : table_reference(SqlDialect::PostgreSql, path[path.size() - 2], path.back());
      break;
    case ParserDialect::Sqlite:
      // The catalogue reads behind the registry see the main schema only.
      if (path.size() > 2 || (path.size() == 2 && !equals_ignoring_case(path[0], "main"))) return;
      table = path.back();
      break;
    default:
      if (path.size() != 1) return;
      table = path[0];
      break;
  }
  registry_->ensure_registry_entry(connection_id, pool_);
  TableMetadata metadata = registry_->descriptors_for_table(connection_id, *database, table, memo, false);
  TableMetadata checked = registry_->descriptors_for_query(connection_id, *database, table, memo, metadata,
                                                           result.columns, statement, dialect);
  // A result without every key column has no key of its own.
  const KeyColumnSet no_keys;
  const KeyColumnSet* keys = checked.primary_key.get();
  if (keys != nullptr) {
    for (const std::string& key : *keys) {
      bool present = std::any_of(result.columns.begin(), result.columns.end(),
                                 [&](const ColumnDescriptor& c) { return c.name == key; });
      if (!present) {
        keys = &no_keys;
        break;
      }
    }
  }
  if (merge_cached_descriptors(result.columns, *checked.descriptors, keys)) rebuild_row_keys(result);
}

}  // namespace qv
