#pragma once
// A DatabaseProvider that keeps everything in memory, for testing the pool, the maintenance and
// the statement runner without a server; and FaultInjectingProvider, a ForwardingProvider that
// injects connection faults (failing opens, failing or hanging health checks) into any provider,
// so the same pool tests run against a real engine.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/errors.hpp"
#include "domain/database/database_provider.hpp"
#include "domain/database/redis_key_operations.hpp"
#include "providers/database/common/forwarding_provider.hpp"
#include "providers/database/factory/factory.hpp"

namespace qv::testing {

// Behaviour shared by every MemoryProvider built for one test. Thread-safe.
class MemoryServer {
 public:
  // A plain public field outside the mutex: set it before a provider is used from another thread,
  // as a write during a read would be a data race.
  ParserDialect dialect = ParserDialect::Sqlite;

  // Reads: a scripted result for the exact text, else `default_rows` rows of one column "id".
  void set_read_result(const std::string& sql, QueryResult result);
  // Starts at 3, so a read with no scripted result gives three rows unless the test asks for
  // another number.
  void set_default_rows(std::size_t rows);
  void set_write_result(const std::string& sql, std::uint64_t affected);
  // The next execution of the text (any text when empty) fails with the error.
  void fail_next(const std::string& sql, AppError error);
  // The next execution of the text fails as a failed allocation does (std::bad_alloc).
  void fail_next_allocation(const std::string& sql);
  // None is the starting value.
  void set_estimate(std::optional<std::int64_t> estimate);
  void set_eligibility(std::optional<AutoLimitEligibility> eligibility);  // none: from the parser
  // Keyed by table name alone, although load_column_descriptors also takes a database: tables of
  // the same name in two databases cannot be given different answers.
  void set_descriptors(const std::string& table, MetadataAnswer<TableColumnDescriptor> answer);
  void set_primary_key(const std::string& table, MetadataAnswer<std::string> answer);
  // This switch and the two below start off, so a test has to ask for the Redis console, the
  // cancel handle or forking before it connects the code that relies on them.
  void set_redis_console(bool enabled);
  void set_cancel_handle(bool enabled);
  void set_fork(bool enabled);

  // Returns a copy, so a test can walk through the list while providers go on recording.
  std::vector<std::string> calls() const;
  void clear_calls();
  // Each counter is read by itself without the mutex: two getters called in a row may straddle an
  // event on another thread and need not form one consistent snapshot.
  int descriptor_loads() const { return descriptor_loads_.load(); }
  int key_loads() const { return key_loads_.load(); }
  int connects() const { return connects_.load(); }
  int disconnects() const { return disconnects_.load(); }
  std::optional<std::string> last_switched_database() const;
  // Public, unlike the helpers below that MemoryProvider reaches as a friend, so a test or a
  // wrapper can put its own marks into the same list and check their order against the provider's
  // calls.
  void record(std::string call);

 private:
  friend class MemoryProvider;
  // Hands the error over by value, so it can be thrown after the lock is released; none means the
  // execution goes ahead.
  std::optional<AppError> take_failure(const std::string& sql);
  // Throws the failure set for the next execution of the text, if any.
  void raise_failure(const std::string& sql);
  // Const, so a scripted result is not used up: the same text gives it again on each read, whereas
  // a failure serves one execution.
  QueryResult read_result(const std::string& sql) const;

  // Mutable so that const readers such as calls() can lock it.
  mutable std::mutex mutex_;
  // The key is the whole text, compared byte by byte: a result set for "SELECT 1" does not answer
  // "select 1" or "SELECT 1;".
  std::map<std::string, QueryResult> reads_;
  std::map<std::string, std::uint64_t> writes_;
  // A vector rather than a map: it keeps the order in which failures were set and can hold several
  // for the same text.
  std::vector<std::pair<std::string, AppError>> failures_;
  // Kept apart from failures_ because these end in std::bad_alloc and have no AppError to carry.
  std::vector<std::string> allocation_failures_;
  std::size_t default_rows_ = 3;
  std::optional<std::int64_t> estimate_;
  std::optional<AutoLimitEligibility> eligibility_;
  std::map<std::string, MetadataAnswer<TableColumnDescriptor>> descriptors_;
  std::map<std::string, MetadataAnswer<std::string>> keys_;
  std::vector<std::string> calls_;
  // One value for the whole server, whichever provider switched last; the provider's own database_
  // is separate.
  std::optional<std::string> switched_;
  bool redis_console_ = false;
  bool cancel_handle_ = false;
  bool fork_ = false;
  std::atomic<int> descriptor_loads_{0};
  std::atomic<int> key_loads_{0};
  std::atomic<int> connects_{0};
  std::atomic<int> disconnects_{0};
};

// Implements both interfaces, so one object can serve SQL and Redis calls from the same script,
// and redis_operations() can hand out a plain pointer that carries no ownership and must not
// outlive the provider.
class MemoryProvider : public DatabaseProvider, public RedisKeyOperations {
 public:
  // A new provider is closed, outside a transaction and without a database; connect_with_config
  // has to come before it is used as an open connection.
  explicit MemoryProvider(std::shared_ptr<MemoryServer> server, bool forked = false);

  void connect_with_config(std::string_view connection_string, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override;
  const ProviderOptions& connection_config() const override { return options_; }

  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override;
  bool has_row_limit(std::string_view sql) const override;
  // A default argument of a virtual method is chosen by the static type at the call, so this `{}`
  // serves calls made through MemoryProvider itself. The temporary lives until the call's full
  // expression ends; a reference to it must not be kept.
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                 const ParamTypeHints& hints, const ReadContext& = {}) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset, const ReadContext& = {}) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& = {}) override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  std::optional<std::int64_t> estimate_result_rows(std::string_view sql) override;
  std::shared_ptr<CancelHandle> cancel_handle() override;
  std::string export_select_statement(std::string_view table, const std::optional<std::vector<std::string>>&,
                                      const std::vector<FilterCondition>&) override;
  std::vector<std::string> truncate_statements(std::string_view table, const TruncateOptions&) override;
  InsertStatement insert_rows_statement(std::string_view table, const std::vector<std::string>&,
                                        const std::vector<std::vector<Json>>&, const ColumnTypeMap*) override;
  std::string drop_object_statement(DropObjectKind, std::string_view name,
                                    std::optional<std::string_view>) override;
  std::string rename_table_statement(std::string_view, std::string_view old_name,
                                     std::string_view new_name) const override;
  StatementWithParams update_cell_statement(std::string_view table, const Json& row_id, std::string_view column,
                                            const Json& value) const override;

  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view, std::string_view) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view, std::string_view) override;
  void create_database(std::string_view, const CreateDatabaseOptions&) override;
  void drop_database(std::string_view) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  SchemaObjects list_schema_objects(std::string_view) override;
  std::vector<Json> list_tables_detailed(std::string_view) override;
  std::vector<TableColumnInfo> table_columns(std::string_view, std::string_view, std::string_view) override;
  MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database, std::string_view table) override;
  TableStructure table_structure(std::string_view, std::string_view) override;
  std::string table_ddl(std::string_view, std::string_view) override;
  std::string routine_ddl(std::string_view, std::string_view, std::string_view,
                          std::optional<std::string_view>) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view, std::string_view table) const override;
  std::optional<std::string> columns_query(std::string_view, std::string_view) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>&) const override;

  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // The answers from here to runs_import_statements_cancellable are constants, not server
  // settings: a test that needs another answer has to override the method in a subclass or a
  // wrapper.
  std::string display_name() const override { return "Memory"; }
  bool supports_schemas() const override { return false; }
  bool supports_transactions() const override { return true; }
  bool supports_transactional_ddl() const override { return true; }
  bool selects_database_with_use() const override { return false; }
  bool supports_streaming() const override { return true; }
  bool streams_with_producer_context() const override { return false; }
  bool runs_import_statements_cancellable() const override { return false; }
  RedisKeyOperations* redis_operations() override;
  // The caller owns the returned provider, which has its own connection and transaction flags.
  std::unique_ptr<DatabaseProvider> fork_shared() override;

  QueryResult console_exec(std::string_view database, std::string_view command, const std::vector<BindValue>& params,
                           std::optional<ConsolePage> page, const ReadContext& = {}) override;

 private:
  void check_open() const;
  void track_transaction(std::string_view sql);
  // Shared ownership keeps the script alive while a provider is left in a pool, even after the
  // test has dropped its own pointer.
  std::shared_ptr<MemoryServer> server_;
  ProviderOptions options_;
  // These flags have no lock of their own: one provider is for one thread at a time, and what
  // threads share goes through server_.
  bool connected_ = false;
  bool in_transaction_ = false;
  bool forked_ = false;
  std::optional<std::string> database_;
};

// Builds a provider unopened (the factory's constructor step).
using ProviderBuilder = std::function<std::unique_ptr<DatabaseProvider>(const CreateProviderRequest&)>;
// This is the form faulty_factory takes: the provider must still be closed when it is wrapped, or
// its opening would bypass the wrapper and fail_opens could not act on it.
ProviderBuilder memory_provider_builder(std::shared_ptr<MemoryServer> server);
// Builds and opens MemoryProviders for every kind.
ProviderFactory memory_provider_factory(std::shared_ptr<MemoryServer> server);

// Faults injected into providers built through faulty_factory. Thread-safe.
class FaultPlan {
 public:
  // False and Throw are two separate ways for a check to fail, and calling code may handle them on
  // different paths; Hang blocks the checking thread until release_hangs.
  enum class Health : std::uint8_t { Pass, False, Throw, Hang };

  // Providers built from now on fail to open with the error (until cleared).
  void fail_opens(std::optional<AppError> error);
  // The health answer of providers built so far (created before the call); later ones pass.
  void set_existing_health(Health health);
  // The health answer of every provider, whenever built.
  void set_all_health(Health health);
  // Releases health checks that hang.
  void release_hangs();

  int opens() const { return opens_.load(); }
  int failed_opens() const { return failed_opens_.load(); }
  int disconnects() const { return disconnects_.load(); }
  int health_checks() const { return health_checks_.load(); }
  int live_providers() const { return live_.load(); }

 private:
  friend class FaultInjectingProvider;
  friend ProviderFactory faulty_factory(ProviderBuilder build, std::shared_ptr<FaultPlan> plan);
  // Serials start at 1 and existing_below_ at 0, so at first no provider counts as existing.
  // Suppose three providers took serials 1 to 3: a bound of 4 covers them, and the next one, with
  // serial 4, passes.
  Health health_for(std::uint64_t serial) const;
  bool wait_hang_released();

  // A thread waiting on cv_ gives up this mutex while it sleeps, so a hanging health check does
  // not stop the test from changing the plan or releasing it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Stays in force for each open until it is cleared, unlike MemoryServer's failures, which serve
  // one execution.
  std::optional<AppError> open_error_;
  std::uint64_t next_serial_ = 1;
  std::uint64_t existing_below_ = 0;
  Health existing_health_ = Health::Pass;
  // None means no override. That differs from Pass, which is itself an answer for every provider.
  std::optional<Health> all_health_;
  // The condition variable needs this flag beside it: a notification sent while nobody waits is
  // lost, and a waiter can wake without one.
  bool hangs_released_ = false;
  std::atomic<int> opens_{0};
  std::atomic<int> failed_opens_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<int> health_checks_{0};
  std::atomic<int> live_{0};
};

class FaultInjectingProvider;
// Builds with `build`, wraps the provider, and opens it through the wrapper.
ProviderFactory faulty_factory(ProviderBuilder build, std::shared_ptr<FaultPlan> plan);

}  // namespace qv::testing
