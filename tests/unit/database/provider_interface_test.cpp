// The provider interface's defaults, seen through a provider that implements only the pure
// operations, and the forwarding provider, which must be indistinguishable from the provider it
// wraps for every operation.
#include "domain/database/database_provider.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "providers/database/common/forwarding_provider.hpp"
#include "support/errors/errors.hpp"

namespace qv {
namespace {

std::string text(std::string_view s) { return std::string(s); }
std::string text(const char* s) { return s; }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(std::uint64_t n) { return std::to_string(n); }
std::string text(std::optional<std::string_view> s) { return s ? std::string(*s) : "-"; }
std::string text(std::optional<std::chrono::milliseconds> t) { return t ? std::to_string(t->count()) + "ms" : "-"; }
std::string text(const std::vector<BindValue>& params) { return std::to_string(params.size()) + " params"; }
std::string text(const ParamTypeHints& hints) { return std::to_string(hints.size()) + " hints"; }

// Implements exactly the pure operations and records the calls that reach them with their
// arguments; everything else is the interface's default.
class BareProvider : public DatabaseProvider {
 public:
  mutable std::vector<std::string> calls;
  bool ping_answer = true;

  template <typename... Args>
  void note(std::string_view operation, const Args&... args) const {
    std::string call(operation);
    ((call += ":" + text(args)), ...);
    calls.push_back(std::move(call));
  }

  void connect_with_config(std::string_view target, const ProviderOptions& options) override {
    bool defaults = options.max_connections == default_provider_options().max_connections && !options.tls &&
                    options.extra.empty();
    note("connect_with_config", target, defaults ? "default options" : "given options");
  }
  void disconnect() override { note("disconnect"); }
  bool is_connected() override { return true; }
  bool ping() override {
    note("ping");
    return ping_answer;
  }
  const ProviderOptions& connection_config() const override { return options_; }

  StatementClassification classify(std::string_view) const override { return {}; }
  ParserDialect parser_dialect() const override { return ParserDialect::None; }
  bool has_row_limit(std::string_view) const override { return false; }
  AutoLimitEligibility auto_limit_eligibility(std::string_view) const override {
    return AutoLimitEligibility::NotEligible;
  }
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& = {}) override {
    note("execute_read", sql, params);
    return three_rows();
  }
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override {
    note("execute_write", sql, params);
    return 7;
  }
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& = {}) override {
    note("execute_read_with_pagination", sql, params, limit, offset);
    return three_rows();
  }
  std::string export_select_statement(std::string_view table, const std::optional<std::vector<std::string>>&,
                                      const std::vector<FilterCondition>&) override {
    return "SELECT * FROM " + std::string(table);
  }
  std::vector<std::string> truncate_statements(std::string_view, const TruncateOptions&) override { return {}; }
  InsertStatement insert_rows_statement(std::string_view, const std::vector<std::string>&,
                                        const std::vector<std::vector<Json>>&, const ColumnTypeMap*) override {
    return {};
  }
  std::string drop_object_statement(DropObjectKind, std::string_view, std::optional<std::string_view>) override {
    return "";
  }
  std::string rename_table_statement(std::string_view, std::string_view, std::string_view) const override {
    return "";
  }
  StatementWithParams update_cell_statement(std::string_view, const Json&, std::string_view,
                                            const Json&) const override {
    return {};
  }

  std::vector<std::string> list_databases() override { return {}; }
  DatabaseInfo database_info(std::string_view database) override {
    DatabaseInfo info;
    info.name = database;
    return info;
  }
  void create_database(std::string_view, const CreateDatabaseOptions&) override {}
  void drop_database(std::string_view) override {}
  void switch_database(std::string_view) override {}
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override {
    note("list_tables", database, include_system);
    return std::vector<TableInfo>(1);
  }
  SchemaObjects list_schema_objects(std::string_view) override { return {}; }
  std::vector<Json> list_tables_detailed(std::string_view) override { return {}; }
  std::vector<TableColumnInfo> table_columns(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  TableStructure table_structure(std::string_view, std::string_view) override { return {}; }
  std::string table_ddl(std::string_view, std::string_view) override { return ""; }
  std::string routine_ddl(std::string_view, std::string_view, std::string_view,
                          std::optional<std::string_view>) override {
    return "";
  }
  DatabaseInfoQueries overview_queries() const override { return {}; }
  DescribeStatement describe_table_statement(std::string_view, std::string_view) const override { return {}; }

  void begin_transaction() override {}
  void commit_transaction() override {}
  void rollback_transaction() override {}
  bool in_transaction() override { return false; }

  std::string display_name() const override { return "Bare"; }

 private:
  static QueryResult three_rows() {
    QueryResult r;
    r.rows = {{Json(1)}, {Json(2)}, {Json(3)}};
    return r;
  }
  ProviderOptions options_;
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

template <typename T>
std::string presence(const T& value) {
  return value ? "present" : "absent";
}

std::string form(MetadataForm f) {
  switch (f) {
    case MetadataForm::List: return "list";
    case MetadataForm::Unavailable: return "unavailable";
    case MetadataForm::NotFound: return "not found";
  }
  return "?";
}

const std::vector<BindValue> kParams{BindValue(std::int64_t{1})};
const ParamTypeHints kHints{std::nullopt};

// One operation with a default: how to call it, and its answer rendered as text.
struct Operation {
  std::string name;
  std::function<std::string(DatabaseProvider&)> call;
};

enum class Read { Plain, Cursor, Stored };

std::string streamed(DatabaseProvider& p, Read read) {
  std::vector<std::size_t> batches;
  RowBatchCallback sink = [&](QueryResult batch) { batches.push_back(batch.rows.size()); };
  if (read == Read::Cursor) {
    p.execute_read_streaming_cursor("SELECT s", kParams, 2, sink, "q1");
  } else if (read == Read::Stored) {
    p.execute_read_streaming_stored("SELECT s", kParams, 2, sink, "q1");
  } else {
    p.execute_read_streaming("SELECT s", kParams, 2, sink, "q1");
  }
  std::string out = "batches:";
  for (std::size_t rows : batches) out += " " + std::to_string(rows);
  return out;
}

std::vector<Operation> defaulted_operations() {
  using P = DatabaseProvider&;
  return {
      {"connect", [](P p) { p.connect("pg://h/db"); return std::string(); }},
      {"health_check", [](P p) { return text(p.health_check()); }},
      {"may_return_many_rows", [](P p) { return text(p.may_return_many_rows("SELECT 1")); }},
      {"execute_read_typed", [](P p) { return std::to_string(p.execute_read_typed("SELECT t", kParams, kHints).rows.size()); }},
      {"execute_write_typed", [](P p) { return text(p.execute_write_typed("UPDATE t", kParams, kHints)); }},
      {"execute_read_tracked", [](P p) { return std::to_string(p.execute_read_tracked("q1", "SELECT r", kParams).rows.size()); }},
      {"execute_read_with_pagination_tracked",
       [](P p) { return std::to_string(p.execute_read_with_pagination_tracked("q1", "SELECT p", kParams, 10, 20).rows.size()); }},
      {"execute_write_tracked", [](P p) { return text(p.execute_write_tracked("q1", "DELETE FROM t", kParams)); }},
      {"execute_write_tracked_typed",
       [](P p) { return text(p.execute_write_tracked_typed("q1", "INSERT INTO t", kParams, kHints)); }},
      {"supports_read_only_execution", [](P p) { return text(p.supports_read_only_execution()); }},
      {"execute_read_only",
       [](P p) { return error_of([&] { p.execute_read_only("SELECT o", 5, std::chrono::milliseconds(100)); }); }},
      {"execute_read_only_unlimited",
       [](P p) { return error_of([&] { p.execute_read_only_unlimited("SELECT o", std::nullopt); }); }},
      {"execute_read_streaming", [](P p) { return streamed(p, Read::Plain); }},
      {"execute_read_streaming_cursor", [](P p) { return streamed(p, Read::Cursor); }},
      {"execute_read_streaming_stored", [](P p) { return streamed(p, Read::Stored); }},
      {"estimate_result_rows", [](P p) { return presence(p.estimate_result_rows("SELECT e")); }},
      {"export_table_statement",
       [](P p) {
         const ColumnTypeMap types{{"a", "int"}};
         return p.export_table_statement("db", "t", std::nullopt, {}, &types);
       }},
      {"explain", [](P p) { return error_of([&] { p.explain("SELECT x"); }); }},
      {"explain_analyze", [](P p) { return error_of([&] { p.explain_analyze("SELECT x"); }); }},
      {"cancel_running_query", [](P p) { return to_json(p.cancel_running_query("q1")).dump(); }},
      {"cancel_handle", [](P p) { return presence(p.cancel_handle()); }},
      {"rename_database", [](P p) { return error_of([&] { p.rename_database("a", "b"); }); }},
      {"current_database", [](P p) { return presence(p.current_database()); }},
      {"current_schema", [](P p) { return presence(p.current_schema()); }},
      {"list_tables_tracked", [](P p) { return std::to_string(p.list_tables_tracked("q1", "db", true).size()); }},
      {"table_size", [](P p) { return presence(p.table_size("s", "t")); }},
      {"estimated_row_count", [](P p) { return presence(p.estimated_row_count("s", "t")); }},
      {"load_column_descriptors", [](P p) { return form(p.load_column_descriptors("db", "t").form); }},
      {"primary_key_columns", [](P p) { return form(p.primary_key_columns("db", "t").form); }},
      {"table_properties", [](P p) { return presence(p.table_properties("db", "t")); }},
      {"columns_query", [](P p) { return presence(p.columns_query("s", "t")); }},
      {"normalize_columns", [](P p) { return std::to_string(p.normalize_columns({{Json("id")}}).size()); }},
      {"supports_schemas", [](P p) { return text(p.supports_schemas()); }},
      {"supports_transactions", [](P p) { return text(p.supports_transactions()); }},
      {"supports_transactional_ddl", [](P p) { return text(p.supports_transactional_ddl()); }},
      {"selects_database_with_use", [](P p) { return text(p.selects_database_with_use()); }},
      {"supports_streaming", [](P p) { return text(p.supports_streaming()); }},
      {"streams_with_producer_context", [](P p) { return text(p.streams_with_producer_context()); }},
      {"runs_import_statements_cancellable", [](P p) { return text(p.runs_import_statements_cancellable()); }},
      {"redis_operations", [](P p) { return presence(p.redis_operations()); }},
      {"fork_shared", [](P p) { return presence(p.fork_shared()); }},
  };
}

struct DefaultAnswer {
  std::string answer;
  std::vector<std::string> calls;  // what the default ran of the provider's own operations
};

const std::map<std::string, DefaultAnswer>& default_answers() {
  static const std::map<std::string, DefaultAnswer> answers{
      {"connect", {"", {"connect_with_config:pg://h/db:default options"}}},
      {"health_check", {"true", {"ping"}}},
      {"may_return_many_rows", {"false", {}}},
      {"execute_read_typed", {"3", {"execute_read:SELECT t:1 params"}}},
      {"execute_write_typed", {"7", {"execute_write:UPDATE t:1 params"}}},
      {"execute_read_tracked", {"3", {"execute_read:SELECT r:1 params"}}},
      {"execute_read_with_pagination_tracked", {"3", {"execute_read_with_pagination:SELECT p:1 params:10:20"}}},
      {"execute_write_tracked", {"7", {"execute_write:DELETE FROM t:1 params"}}},
      {"execute_write_tracked_typed", {"7", {"execute_write:INSERT INTO t:1 params"}}},
      {"supports_read_only_execution", {"false", {}}},
      {"execute_read_only", {"RES_002 This database has no read-only execution mode", {}}},
      {"execute_read_only_unlimited", {"RES_002 This database has no read-only execution mode", {}}},
      // The whole result in one batch, whatever the chunk size.
      {"execute_read_streaming", {"batches: 3", {"execute_read:SELECT s:1 params"}}},
      {"execute_read_streaming_cursor", {"batches: 3", {"execute_read:SELECT s:1 params"}}},
      {"execute_read_streaming_stored", {"batches: 3", {"execute_read:SELECT s:1 params"}}},
      {"estimate_result_rows", {"absent", {}}},
      // The database and the types are not used.
      {"export_table_statement", {"SELECT * FROM t", {}}},
      {"explain", {"RES_003 Operation not supported", {}}},
      {"explain_analyze", {"RES_003 Operation not supported", {}}},
      {"cancel_running_query",
       {R"({"partialExecutionPossible":true,"transactionRolledBack":false,"outcome":"requested"})", {}}},
      {"cancel_handle", {"absent", {}}},
      {"rename_database",
       {"RES_003 Rename database is not supported for this database type. Create a new database and migrate "
        "data instead.",
        {}}},
      {"current_database", {"absent", {}}},
      {"current_schema", {"absent", {}}},
      {"list_tables_tracked", {"1", {"list_tables:db:true"}}},
      {"table_size", {"absent", {}}},
      {"estimated_row_count", {"absent", {}}},
      {"load_column_descriptors", {"unavailable", {}}},
      {"primary_key_columns", {"unavailable", {}}},
      {"table_properties", {"absent", {}}},
      {"columns_query", {"absent", {}}},
      {"normalize_columns", {"0", {}}},
      {"supports_schemas", {"false", {}}},
      {"supports_transactions", {"false", {}}},
      {"supports_transactional_ddl", {"false", {}}},
      {"selects_database_with_use", {"false", {}}},
      {"supports_streaming", {"false", {}}},
      {"streams_with_producer_context", {"false", {}}},
      {"runs_import_statements_cancellable", {"false", {}}},
      {"redis_operations", {"absent", {}}},
      {"fork_shared", {"absent", {}}},
  };
  return answers;
}

TEST(ProviderDefaults, EachDefaultedOperationGivesItsAnswerAndRunsOnlyWhatItChainsTo) {
  const auto& answers = default_answers();
  for (const Operation& op : defaulted_operations()) {
    SCOPED_TRACE(op.name);
    auto expected = answers.find(op.name);
    ASSERT_NE(expected, answers.end());
    BareProvider provider;
    EXPECT_EQ(op.call(provider), expected->second.answer);
    EXPECT_EQ(provider.calls, expected->second.calls);
  }
  EXPECT_EQ(defaulted_operations().size(), answers.size());
}

TEST(ProviderDefaults, HealthCheckAnswersWhatPingAnswers) {
  BareProvider provider;
  provider.ping_answer = false;
  EXPECT_FALSE(provider.health_check());
}

TEST(ProviderDefaults, CapabilitiesOfAProviderThatDeclaresNoneAreAllFalse) {
  BareProvider provider;
  const ProviderCapabilities c = provider.capabilities();
  EXPECT_FALSE(c.supports_schemas || c.supports_transactions || c.supports_transactional_ddl ||
               c.selects_database_with_use || c.supports_streaming || c.streams_with_producer_context ||
               c.runs_import_statements_cancellable);
}

// Overrides every defaulted operation, recording its name and arguments and answering something
// other than the default, so a call that the forwarder fails to hand on shows.
class RecordingProvider final : public BareProvider {
 public:
  void connect(std::string_view target) override { note("connect", target); }
  bool health_check() override {
    note("health_check");
    return false;
  }
  bool may_return_many_rows(std::string_view sql) const override {
    note("may_return_many_rows", sql);
    return true;
  }
  QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                 const ParamTypeHints& hints, const ReadContext& = {}) override {
    note("execute_read_typed", sql, params, hints);
    return {};
  }
  std::uint64_t execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                    const ParamTypeHints& hints) override {
    note("execute_write_typed", sql, params, hints);
    return 1;
  }
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& = {}) override {
    note("execute_read_tracked", query_id, sql, params);
    return {};
  }
  QueryResult execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params, std::uint64_t limit,
                                                   std::uint64_t offset, const ReadContext& = {}) override {
    note("execute_read_with_pagination_tracked", query_id, sql, params, limit, offset);
    return {};
  }
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override {
    note("execute_write_tracked", query_id, sql, params);
    return 2;
  }
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override {
    note("execute_write_tracked_typed", query_id, sql, params, hints);
    return 3;
  }
  bool supports_read_only_execution() const override {
    note("supports_read_only_execution");
    return true;
  }
  QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                std::optional<std::chrono::milliseconds> timeout, const ReadContext& = {}) override {
    note("execute_read_only", sql, limit, timeout);
    return {};
  }
  QueryResult execute_read_only_unlimited(std::string_view sql,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          const ReadContext& = {}) override {
    note("execute_read_only_unlimited", sql, timeout);
    return {};
  }
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                              const RowBatchCallback&, std::optional<std::string_view> query_id) override {
    note("execute_read_streaming", sql, params, std::uint64_t{chunk_size}, query_id);
  }
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback&,
                                     std::optional<std::string_view> query_id) override {
    note("execute_read_streaming_cursor", sql, params, std::uint64_t{chunk_size}, query_id);
  }
  void execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback&,
                                     std::optional<std::string_view> query_id) override {
    note("execute_read_streaming_stored", sql, params, std::uint64_t{chunk_size}, query_id);
  }
  std::string export_table_statement(std::string_view database, std::string_view table,
                                     const std::optional<std::vector<std::string>>&,
                                     const std::vector<FilterCondition>&, const ColumnTypeMap* types) override {
    note("export_table_statement", database, table, std::uint64_t{types ? types->size() : 0});
    return "recorded";
  }
  std::optional<std::int64_t> estimate_result_rows(std::string_view sql) override {
    note("estimate_result_rows", sql);
    return 9;
  }
  ExplainResult explain(std::string_view sql) override {
    note("explain", sql);
    return {};
  }
  ExplainResult explain_analyze(std::string_view sql) override {
    note("explain_analyze", sql);
    return {};
  }
  CancelResult cancel_running_query(std::string_view query_id) override {
    note("cancel_running_query", query_id);
    return CancelResult{false, false, CancelOutcome::Confirmed};
  }
  std::shared_ptr<CancelHandle> cancel_handle() override {
    note("cancel_handle");
    return nullptr;
  }
  void rename_database(std::string_view old_name, std::string_view new_name) override {
    note("rename_database", old_name, new_name);
  }
  std::optional<std::string> current_database() override {
    note("current_database");
    return "db";
  }
  std::optional<std::string> current_schema() override {
    note("current_schema");
    return "public";
  }
  std::vector<TableInfo> list_tables_tracked(std::string_view query_id, std::string_view database,
                                             bool include_system) override {
    note("list_tables_tracked", query_id, database, include_system);
    return {};
  }
  std::optional<std::int64_t> table_size(std::string_view schema, std::string_view table) override {
    note("table_size", schema, table);
    return 1;
  }
  std::optional<std::int64_t> estimated_row_count(std::string_view schema, std::string_view table) override {
    note("estimated_row_count", schema, table);
    return 1;
  }
  MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                std::string_view table) override {
    note("load_column_descriptors", database, table);
    return MetadataAnswer<TableColumnDescriptor>::not_found();
  }
  MetadataAnswer<std::string> primary_key_columns(std::string_view database, std::string_view table) override {
    note("primary_key_columns", database, table);
    return MetadataAnswer<std::string>::list({"id"});
  }
  std::optional<TableProperties> table_properties(std::string_view database, std::string_view table) override {
    note("table_properties", database, table);
    return TableProperties{};
  }
  std::optional<std::string> columns_query(std::string_view schema, std::string_view table) const override {
    note("columns_query", schema, table);
    return "SELECT 1";
  }
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override {
    note("normalize_columns", std::uint64_t{rows.size()});
    return {ColumnDescriptor{}};
  }
  bool supports_schemas() const override { return flag("supports_schemas"); }
  bool supports_transactions() const override { return flag("supports_transactions"); }
  bool supports_transactional_ddl() const override { return flag("supports_transactional_ddl"); }
  bool selects_database_with_use() const override { return flag("selects_database_with_use"); }
  bool supports_streaming() const override { return flag("supports_streaming"); }
  bool streams_with_producer_context() const override { return flag("streams_with_producer_context"); }
  bool runs_import_statements_cancellable() const override { return flag("runs_import_statements_cancellable"); }
  RedisKeyOperations* redis_operations() override {
    note("redis_operations");
    return nullptr;
  }
  std::unique_ptr<DatabaseProvider> fork_shared() override {
    note("fork_shared");
    return std::make_unique<BareProvider>();
  }

 private:
  bool flag(std::string_view name) const {
    note(name);
    return true;
  }
};

// A few of the pure operations too: a call handed to the wrong operation shows as well.
std::vector<Operation> pure_operations() {
  using P = DatabaseProvider&;
  return {
      {"connect_with_config",
       [](P p) { p.connect_with_config("pg://h/db", default_provider_options()); return std::string(); }},
      {"disconnect", [](P p) { p.disconnect(); return std::string(); }},
      {"ping", [](P p) { return text(p.ping()); }},
      {"execute_read", [](P p) { return std::to_string(p.execute_read("SELECT 1", kParams).rows.size()); }},
      {"execute_write", [](P p) { return text(p.execute_write("DELETE FROM t", kParams)); }},
      {"execute_read_with_pagination",
       [](P p) { return std::to_string(p.execute_read_with_pagination("SELECT 1", kParams, 10, 20).rows.size()); }},
      {"list_tables", [](P p) { return std::to_string(p.list_tables("db", false).size()); }},
      {"export_select_statement", [](P p) { return p.export_select_statement("t", std::nullopt, {}); }},
      {"database_info", [](P p) { return p.database_info("db").name; }},
      {"display_name", [](P p) { return p.display_name(); }},
  };
}

TEST(ForwardingProvider, EveryOperationReachesTheInnerProviderAsItself) {
  std::vector<Operation> operations = defaulted_operations();
  for (Operation& op : pure_operations()) operations.push_back(std::move(op));
  for (const Operation& op : operations) {
    SCOPED_TRACE(op.name);
    RecordingProvider direct;
    const std::string direct_answer = op.call(direct);

    auto inner = std::make_unique<RecordingProvider>();
    RecordingProvider& seen = *inner;
    ForwardingProvider forwarding(std::move(inner));
    EXPECT_EQ(op.call(forwarding), direct_answer);
    EXPECT_EQ(seen.calls, direct.calls);
  }
}

TEST(ForwardingProvider, WrappersOverrideSomeCallsAndForwardTheRest) {
  class Refusing final : public ForwardingProvider {
   public:
    using ForwardingProvider::ForwardingProvider;
    bool health_check() override { return false; }
  };
  auto inner = std::make_unique<RecordingProvider>();
  RecordingProvider& seen = *inner;
  Refusing wrapper(std::move(inner));
  EXPECT_FALSE(wrapper.health_check());
  EXPECT_TRUE(seen.calls.empty());
  EXPECT_EQ(wrapper.execute_read_tracked("q9", "SELECT 2", kParams).rows.size(), 0u);
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"execute_read_tracked:q9:SELECT 2:1 params"}));
  EXPECT_EQ(&wrapper.inner(), &seen);
}

TEST(ForwardingProvider, RefusesToWrapNothing) {
  EXPECT_EQ(error_of([] { ForwardingProvider forwarding(nullptr); }),
            "SYS_009 forwarding provider without an inner provider");
}

}  // namespace
}  // namespace qv
