#include "services/database/database_service.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "repositories/store/app_database.hpp"
#include "domain/database/redis_key_operations.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/pool/liveness_probe.hpp"
#include "support/sql/side_effects.hpp"

namespace qv {

ConnectionFlagsReader store_connection_flags_reader(std::shared_ptr<AppDatabase> db) {
  return [db = std::move(db)](const std::string& id) -> std::optional<StoredConnectionFlags> {
    if (!db) return std::nullopt;
    return db->with_connection([&](SqliteConnection& c) -> std::optional<StoredConnectionFlags> {
      auto st = c.prepare("SELECT name, read_only FROM connections WHERE id = ?1");
      st.bind(1, id);
      if (!st.step()) return std::nullopt;
      return StoredConnectionFlags{st.column_text(0), st.column_int(1) != 0};
    });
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
        out.emplace_back(static_cast<double>(u));
      }
    } else if (v.is_number()) {
      out.emplace_back(v.get<double>());
    } else if (v.is_string()) {
      out.emplace_back(v.get<std::string>());
    } else {
      out.emplace_back(v.dump());
    }
  }
  return out;
}

QueryResult finalize_auto_limit(QueryResult result, std::optional<std::uint64_t> limit, std::uint8_t eligibility) {
  const auto rows = static_cast<std::uint64_t>(result.rows.size());
  if (!limit || eligibility == 2 || eligibility == 255) {
    result.rows_in_page = rows;
    return result;
  }
  if (eligibility == 0) {
    result.rows_in_page = rows;
    if (rows == *limit) result.auto_limit_applied = *limit;
    return result;
  }
  if (rows > *limit) {
    result.rows.resize(static_cast<std::size_t>(*limit));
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
    if (const auto* pg = it->second.postgres()) {
      column.native_type_name = pg->native_type_name;
      column.type_structure = pg->type_structure;
      column.enum_values = pg->enum_values;
    }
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

QueryResult write_result(std::uint64_t rows_affected, const StatementClassification& c) {
  QueryResult r;
  r.contract_version = 1;
  r.total_rows = rows_affected;
  r.rows_in_page = 0;
  r.page = 0;
  r.page_size = 0;
  r.is_read_only = c.is_read_only;
  r.kind = c.kind;
  return r;
}

bool is_write_like(StatementKind kind) { return kind == StatementKind::Write || kind == StatementKind::Ddl; }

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
  if (call) {
    throw make_app_error(ErrorCode::QUERY_010,
                         fmt::format("Connection '{}' is in read-only mode. {} acts outside the read-only "
                                     "transaction and is not allowed.",
                                     stored->name, *call));
  }
  throw make_app_error(ErrorCode::QUERY_010,
                       fmt::format("Connection '{}' is in read-only mode. {} queries are not allowed.", stored->name,
                                   read_only_kind_word(classification.kind)));
}

void DatabaseService::refuse_change_on_read_only(const std::string& connection_id, StatementKind kind) const {
  refuse_on_read_only(connection_id, {}, StatementClassification{kind, false}, ParserDialect::None);
}

QueryResult DatabaseService::run_statement(const std::string& connection_id, std::string_view statement,
                                           const ExecuteOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  ProviderHandle provider = pool_->get_provider(connection_id);

  StatementClassification classification;
  ParserDialect dialect = ParserDialect::None;
  bool in_tx_at_start = false;
  {
    ProviderGuard guard = provider->lock();
    classification = guard->classify(statement);
    dialect = guard->parser_dialect();
    if (options.table_context) in_tx_at_start = guard->in_transaction();
  }

  refuse_on_read_only(connection_id, statement, classification, dialect);

  AutoLimitPolicy policy = options.auto_limit;
  if (policy.kind == AutoLimitKind::FromPreference && options.limit) {
    policy = AutoLimitPolicy{AutoLimitKind::Explicit, *options.limit};
  }
  AutoLimitSettings settings;
  if (policy.kind == AutoLimitKind::FromPreference && db_) settings = auto_limit_->read(*db_);

  std::optional<AutoLimitPlan> plan;
  if (policy.kind != AutoLimitKind::Disabled && classification.kind == StatementKind::Read &&
      classification.is_read_only) {
    bool single = dialect == ParserDialect::None;
    if (!single) {
      auto parsed = sql::parse_sql(statement, dialect);
      if (!parsed.ok) {
        single = true;
      } else {
        auto inspection = inspect_read_query(statement, dialect);
        single = inspection.single_read_query && !inspection.query_writes && !inspection.has_row_limit;
      }
    }
    std::uint64_t limit = 0;
    if (policy.kind == AutoLimitKind::Explicit) {
      limit = policy.value;
    } else if (settings.enabled) {
      limit = settings.limit;
    }
    if (single && limit != 0) plan = AutoLimitPlan{limit, options.offset.value_or(0)};
  }

  std::optional<MetadataMemo> memo_storage;
  MetadataMemo* memo = nullptr;
  if (options.table_context && in_tx_at_start) {
    memo_storage.emplace();
    memo = &*memo_storage;
  }

  std::optional<std::string> provider_query_id;
  if (options.tracked && options.query_id) provider_query_id = options.query_id;

  ParamTypeHints hints(options.params.size());
  if (options.table_context) {
    registry_->ensure_registry_entry(connection_id, pool_);
    for (std::size_t i = 0; i < options.params.size(); ++i) {
      hints[i] = registry_->fetch_table_descriptors(connection_id, options.table_context->database,
                                                    options.table_context->table, options.params[i].name,
                                                    memo, false);
    }
  }
  const std::vector<BindValue> binds = json_params_to_values(options.params);

  std::optional<QueryResult> result;
  std::optional<AppError> failure;
  bool read_path = false;
  {
    ProviderGuard guard = provider->lock();
    bool in_tx_before = false;
    try {
      in_tx_before = guard->in_transaction();
    } catch (const AppError&) {
    }
    try {
      RedisKeyOperations* redis = options.database ? guard->redis_operations() : nullptr;
      std::uint8_t eligibility = 255;
      if (redis != nullptr) {
        std::optional<ConsolePage> page;
        if (!is_write_like(classification.kind) && plan) page = ConsolePage{plan->limit, plan->offset};
        if (plan) eligibility = guard->auto_limit_eligibility(statement);
        QueryResult r = redis->console_exec(*options.database, statement, binds, page);
        r.kind = classification.kind;
        r.is_read_only = classification.is_read_only;
        if (!is_write_like(classification.kind)) {
          r = finalize_auto_limit(std::move(r), plan ? std::optional<std::uint64_t>(plan->limit) : std::nullopt,
                                  eligibility);
        }
        result = std::move(r);
      } else if (is_write_like(classification.kind)) {
        std::uint64_t affected = provider_query_id
                                     ? guard->execute_write_tracked(*provider_query_id, statement, binds)
                                     : guard->execute_write_typed(statement, binds, hints);
        result = write_result(affected, classification);
      } else {
        read_path = true;
        if (plan) eligibility = guard->auto_limit_eligibility(statement);
        QueryResult r;
        if (provider_query_id) {
          r = guard->execute_read_tracked(*provider_query_id, statement, binds);
        } else if (plan && eligibility == 0) {
          r = guard->execute_read_with_pagination(statement, binds, plan->limit, plan->offset);
        } else {
          r = guard->execute_read_typed(statement, binds, hints);
        }
        r.kind = classification.kind;
        r.is_read_only = classification.is_read_only;
        r = finalize_auto_limit(std::move(r), plan ? std::optional<std::uint64_t>(plan->limit) : std::nullopt,
                                eligibility);
        if (options.offset.value_or(0) == 0 && !options.table_context) {
          try {
            if (auto estimate = guard->estimate_result_rows(statement)) r.estimated_count = *estimate;
          } catch (const AppError&) {
          }
        }
        result = std::move(r);
      }
    } catch (const AppError& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = make_app_error(ErrorCode::QUERY_001, e.what());
    }
    bool in_tx_after = in_tx_before;
    try {
      in_tx_after = guard->in_transaction();
    } catch (const AppError&) {
    }
    if ((failure && in_tx_before) || in_tx_before != in_tx_after) {
      registry_->bump_connection_generation(connection_id);
    }
    registry_->invalidate_after_statement(connection_id, classification.is_read_only, classification.kind);
  }

  if (result && !is_write_like(classification.kind) && options.table_context) {
    const auto& ctx = *options.table_context;
    registry_->ensure_registry_entry(connection_id, pool_);
    TableMetadata table = registry_->descriptors_for_table(connection_id, ctx.database, ctx.table, memo, false);
    TableMetadata checked = registry_->descriptors_for_query(connection_id, ctx.database, ctx.table, memo, table,
                                                             result->columns, statement, dialect);
    if (merge_cached_descriptors(result->columns, *checked.descriptors, checked.primary_key.get())) {
      result->row_keys = build_row_keys(result->rows, 0, result->columns);
    }
  }
  (void)read_path;

  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (failure) {
    StatementOutcome outcome;
    outcome.error_text = format_app_error(*failure);
    log_statement_outcome(db_.get(), *sink_, connection_id, statement, elapsed, outcome, options.save_to_history,
                          options.tab_id);
    throw probe_after_failure(*pool_, connection_id, std::move(*failure));
  }
  StatementOutcome outcome;
  if (is_write_like(classification.kind)) {
    outcome.rows_affected = result->total_rows;
  } else {
    outcome.row_count = result->total_rows;
  }
  log_statement_outcome(db_.get(), *sink_, connection_id, statement, elapsed, outcome, options.save_to_history,
                        options.tab_id);
  return std::move(*result);
}

}  // namespace qv
