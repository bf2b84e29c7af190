/*
 * Lets a wrapper override only the calls it changes: a call made on the wrapper lands in an
 * override here and goes on to inner_, the one field, so connection, transaction and query state
 * stay in the inner provider. The delegation runs one way. When an inner method calls another of
 * its own methods, virtual dispatch stays in the inner object and does not come back to an
 * override in a class derived from this one. A wrapper that changes a behaviour therefore has to
 * override each entry point through which callers reach it.
 */
#pragma once
// A provider that hands every call, unchanged, to an inner provider that it owns: the base of
// wrappers that change a few calls (fault injection, instrumentation) and forward the rest.
//
// Every operation goes to the same operation of the inner provider, so the inner's own answers
// and defaults hold. In particular connect goes to the inner's connect (which opens through the
// inner's connect_with_config): a wrapper that changes opening overrides both. fork_shared and
// redis_operations hand out the inner's fork and interface, not wrapped.
//
// Thread-safety: the wrapper holds nothing but the inner provider and adds no locking; calls
// follow the inner provider's rules (see database_provider.hpp).
#include <memory>

#include "domain/database/database_provider.hpp"

namespace qv {

// A virtual added to DatabaseProvider with a default body also compiles without an override here,
// and would then run that default on the wrapper instead of the inner's version, so the two
// classes have to be extended together. The unique_ptr member and the declared destructor leave
// the class neither copyable nor movable.
class ForwardingProvider : public DatabaseProvider {
 public:
  // `inner` must not be null.
  explicit ForwardingProvider(std::unique_ptr<DatabaseProvider> inner);
  // Destroying the wrapper destroys the inner provider with it, so references got from inner() end
  // here.
  ~ForwardingProvider() override;

  // Gives derived wrappers and callers direct access to the wrapped object. Calls made through it
  // skip the wrapper's overrides, and with nested wrappers it takes off just one layer. It
  // dereferences without a check, which is why the constructor demands a non-null pointer.
  DatabaseProvider& inner() { return *inner_; }
  // A unique_ptr does not pass its own constness on to what it points to, so this overload adds
  // the const itself and keeps const wrappers from reaching non-const operations.
  const DatabaseProvider& inner() const { return *inner_; }

  // ---- core connection ----
  void connect_with_config(std::string_view connection_string,
                           const ProviderOptions& options) override;
  void connect(std::string_view connection_string) override;
  void disconnect() override;
  // This, ping and health_check are forwarded separately. A wrapper that simulates a lost
  // connection has to override all three, or they give answers that disagree.
  bool is_connected() override;
  bool ping() override;
  bool health_check() override;
  // The reference comes from the inner provider, not from a copy held here, so treat it as valid
  // no longer than the wrapper.
  const ProviderOptions& connection_config() const override;

  // ---- classification ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override;
  sql::LexOptions sql_lex_options() const override;
  bool has_row_limit(std::string_view sql) const override;
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  bool may_return_many_rows(std::string_view sql) const override;

  // ---- execution ----
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_with_pagination(std::string_view sql,
                                           const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  // The typed, text, tracked and paginated variants do not pass through execute_read on the
  // wrapper. A wrapper that counts or fails reads by overriding execute_read alone misses them.
  QueryResult execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                 const ParamTypeHints& hints, const ReadContext& read = {}) override;
  std::uint64_t execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                    const ParamTypeHints& hints) override;
  QueryResult execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                      const ParamTypeHints& hints, const ReadContext& read = {}) override;
  QueryResult execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                          const std::vector<BindValue>& params, std::uint64_t max_rows,
                                          const ReadContext& read = {}) override;
  // An empty optional and a result without rows are different answers, and a wrapper has to keep
  // them apart when it passes the result on.
  std::optional<QueryResult> execute_read_whole_text(std::string_view sql, const std::vector<BindValue>& params,
                                                     const ParamTypeHints& hints,
                                                     std::optional<std::string_view> query_id,
                                                     const ReadContext& read = {}) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  QueryResult execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params,
                                                   std::uint64_t limit,
                                                   std::uint64_t offset, const ReadContext& read = {}) override;
  // The data is pulled through next_data during the call, so a wrapper that wants to watch or
  // alter it passes the inner a callback of its own around this one.
  std::uint64_t copy_from_client(std::string_view query_id, std::string_view sql,
                                 const std::function<bool(std::string&)>& next_data) override;
  // Forwarded apart from copy_from_client: a wrapper that turns the copy off overrides both, so
  // that the capability matches the behaviour.
  bool supports_copy_from_client() const override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override;
  // An empty result is not the same as zero affected rows, and an empty query_id optional is not
  // the same as an empty id. Both differences survive the forwarding.
  std::optional<std::uint64_t> execute_write_reported(std::optional<std::string_view> query_id, std::string_view sql,
                                                      const std::vector<BindValue>& params,
                                                      const ParamTypeHints& hints,
                                                      const ReadContext& read = {}) override;
  bool supports_read_only_execution() const override;
  // The limit applies to this entry point only; a wrapper that lowers it has to deal with
  // execute_read_only_unlimited too. An empty timeout is passed on as empty, which differs from a
  // timeout of zero milliseconds.
  QueryResult execute_read_only(std::string_view sql, std::uint64_t limit,
                                std::optional<std::chrono::milliseconds> timeout,
                                const ReadContext& read = {}) override;
  QueryResult execute_read_only_unlimited(std::string_view sql,
                                          std::optional<std::chrono::milliseconds> timeout,
                                          const ReadContext& read = {}) override;
  ExplainResult explain_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout) override;
  // The three streaming calls return nothing and deliver rows through on_batch, so a wrapper that
  // measures or changes rows has to wrap the callback. Each of the three has its own path to the
  // inner provider.
  void execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                              std::size_t chunk_size, const RowBatchCallback& on_batch,
                              std::optional<std::string_view> query_id) override;
  void execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  void execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                     std::size_t chunk_size, const RowBatchCallback& on_batch,
                                     std::optional<std::string_view> query_id) override;
  // An empty optional means no estimate and must not be read as an estimate of zero rows.
  std::optional<std::int64_t> estimate_result_rows(std::string_view sql) override;

  // ---- plans ----
  ExplainResult explain(std::string_view sql) override;
  ExplainResult explain_analyze(std::string_view sql) override;

  // ---- cancellation ----
  CancelResult cancel_running_query(std::string_view query_id) override;
  // The handle is the inner's own, so a cancel made through it does not pass through
  // cancel_running_query on the wrapper. Shared ownership lets a caller hold the handle object
  // independently of the wrapper.
  std::shared_ptr<CancelHandle> cancel_handle() override;

  // ---- statement builders ----
  std::string export_select_statement(std::string_view table,
                                      const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  // `types` is a plain pointer passed on as given, so a null reaches the inner provider as null.
  std::string export_table_statement(std::string_view database, std::string_view table,
                                     const std::optional<std::vector<std::string>>& columns,
                                     const std::vector<FilterCondition>& filters,
                                     const ColumnTypeMap* types) override;
  std::vector<std::string> truncate_statements(std::string_view table,
                                               const TruncateOptions& options) override;
  InsertStatement insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                        const std::vector<std::vector<Json>>& rows,
                                        const ColumnTypeMap* types) override;
  // An empty optional is an answer distinct from a built statement, so callers check it before
  // using the value.
  std::optional<InsertStatement> replace_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                        const std::vector<std::vector<Json>>& rows,
                                                        const ColumnTypeMap* types) override;
  std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                    std::optional<std::string_view> signature) override;
  std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  StatementWithParams update_cell_statement(std::string_view table, const Json& row_id,
                                            std::string_view column,
                                            const Json& value) const override;

  // ---- SQL catalogue ----
  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void rename_database(std::string_view old_name, std::string_view new_name) override;
  // The wrapper remembers no database name: current_database is answered by the inner provider, so
  // a wrapper that redirects or blocks a switch should look at both.
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  std::optional<std::string> current_schema() override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  // Separate from list_tables on the wrapper, so a change to the table list has to be made in
  // both.
  std::vector<TableInfo> list_tables_tracked(std::string_view query_id, std::string_view database,
                                             bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema_or_database,
                                         std::string_view table) override;
  std::optional<std::string> table_kind(std::string_view schema_or_database, std::string_view table) override;
  std::optional<std::int64_t> estimated_row_count(std::string_view schema,
                                                  std::string_view table) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view database) override;
  std::vector<TableColumnInfo> table_columns(std::string_view database, std::string_view schema,
                                             std::string_view table) override;
  MetadataAnswer<TableColumnDescriptor> load_column_descriptors(std::string_view database,
                                                                std::string_view table) override;
  MetadataAnswer<std::string> primary_key_columns(std::string_view database,
                                                  std::string_view table) override;
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::optional<TableProperties> table_properties(std::string_view database,
                                                  std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name,
                          std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database,
                                             std::string_view table) const override;
  std::optional<std::string> columns_query(std::string_view schema_or_database,
                                           std::string_view table) const override;
  std::vector<ColumnDescriptor> normalize_columns(const std::vector<ResultRow>& rows) const override;

  // ---- transactions ----
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // ---- capabilities, key-value, native client, forks ----
  std::string display_name() const override;
  bool supports_schemas() const override;
  bool supports_transactions() const override;
  bool supports_transactional_ddl() const override;
  bool selects_database_with_use() const override;
  bool supports_streaming() const override;
  bool streams_with_producer_context() const override;
  bool runs_import_statements_cancellable() const override;
  RedisKeyOperations* redis_operations() override;
  // The caller owns the returned provider, and overrides of the derived wrapper do not apply to
  // it. A wrapper whose change must hold in forks overrides this and fork_in_transaction and puts
  // the result in a new wrapper, after checking for null, since the constructor does not accept
  // it.
  std::unique_ptr<DatabaseProvider> fork_shared() override;
  std::unique_ptr<DatabaseProvider> fork_in_transaction() override;

 private:
  // Set by the constructor and private, so derived classes reach it through inner() and cannot
  // replace it.
  std::unique_ptr<DatabaseProvider> inner_;
};

}  // namespace qv
