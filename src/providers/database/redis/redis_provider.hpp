#pragma once
// The Redis provider: one synchronous connection of our own client (plain or TLS) behind a
// blocking lock, commands as tables, numbered databases and keys for the catalogue, the key
// operations of RedisKeyOperations, pub/sub listeners on connections of their own, and MULTI/EXEC
// transactions queued on the client.
//
// Capabilities: transactions (client-side queue), no schemas, no streaming, no forks.
//
// Thread-safety and lock order: the pool serialises calls (ProviderMutex), then an operation
// takes the connection lock (Slot::mutex) from its SELECT to its last reply. The transaction
// flag and the queue have their own mutexes; no two of connection, flag and queue are held at
// once. The cancel state has its own mutex, taken by the cancel handle from any thread and
// briefly by a tracked command; it is never held while waiting for the server.
//
// Every command has a deadline; a cancel or an expired deadline closes the connection, and the
// next operation opens a new one with the same settings. Commands that name no database run in
// the provider's current database (selected first), which after connect is the URL's.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/database_provider.hpp"
#include "providers/database/redis/redis_client.hpp"
#include "providers/database/redis/redis_native_session.hpp"
#include "domain/database/redis_bounded_read.hpp"
#include "domain/database/redis_key_operations.hpp"

namespace qv {

namespace redis {

// The connection and its lock; replaced whole by a connect.
// The next page of a key scan, read together with the TYPE and TTL of the page before it. It
// answers only the operation that follows at once on the same connection, when that asks for this
// very page, and only while it is fresh.
struct ScanAhead {
  std::uint64_t database = 0;
  std::string pattern;
  std::uint64_t count = 0;
  std::uint64_t cursor = 0;
  std::chrono::steady_clock::time_point read_at;
  RespValue reply;
};

struct Slot {
  std::timed_mutex mutex;
  // Set by a key scan for the operation after it; every operation takes it out.
  std::optional<ScanAhead> scan_ahead;
  std::unique_ptr<RedisConnection> conn;  // null or broken: reopened by the next operation
  bool broken_lock = false;               // an internal fault left the lock's state unknown
  // The database our last SELECT chose on conn; none once a command typed by the user (which
  // may itself select) has run, or the connection was reopened.
  std::optional<std::uint64_t> selected;
};

// What a cancel handle reaches: the connection of the running operation, and its query id when
// it was started tracked (a cancel for another id then leaves it alone).
struct CancelState {
  std::mutex mutex;
  std::optional<std::string> query_id;
  RedisConnection* conn = nullptr;
  bool cancelled = false;
};

// An AppError for a client error: CONN_011 for a lost connection, else QUERY_001 with its text.
AppError map_redis_error(const RedisError& error);

}  // namespace redis

class RedisProvider final : public DatabaseProvider, public RedisKeyOperations, public RedisBoundedKeyRead {
 public:
  explicit RedisProvider(const ProviderOptions& options);
  ~RedisProvider() override;

  // Per-command reply limit (tests shorten it).
  void set_command_timeout(std::chrono::milliseconds timeout) { command_timeout_ = timeout; }

  // ---- connection ----
  void connect_with_config(std::string_view url, const ProviderOptions& options) override;
  void disconnect() override;
  bool is_connected() override;
  bool ping() override;
  bool health_check() override;
  const ProviderOptions& connection_config() const override { return options_; }

  // ---- queries ----
  StatementClassification classify(std::string_view sql) const override;
  ParserDialect parser_dialect() const override { return ParserDialect::None; }
  bool has_row_limit(std::string_view) const override { return true; }
  AutoLimitEligibility auto_limit_eligibility(std::string_view sql) const override;
  bool may_return_many_rows(std::string_view) const override { return false; }
  QueryResult execute_read(std::string_view sql, const std::vector<BindValue>& params,
                           const ReadContext& read = {}) override;
  std::uint64_t execute_write(std::string_view sql, const std::vector<BindValue>& params) override;
  QueryResult execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                           std::uint64_t limit, std::uint64_t offset,
                                           const ReadContext& read = {}) override;
  QueryResult execute_read_tracked(std::string_view query_id, std::string_view sql,
                                   const std::vector<BindValue>& params, const ReadContext& read = {}) override;
  QueryResult execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params, std::uint64_t limit,
                                                   std::uint64_t offset, const ReadContext& read = {}) override;
  std::uint64_t execute_write_tracked(std::string_view query_id, std::string_view sql,
                                      const std::vector<BindValue>& params) override;
  std::uint64_t execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                            const std::vector<BindValue>& params,
                                            const ParamTypeHints& hints) override;
  CancelResult cancel_running_query(std::string_view query_id) override;
  std::shared_ptr<CancelHandle> cancel_handle() override;
  std::string export_select_statement(std::string_view table, const std::optional<std::vector<std::string>>& columns,
                                      const std::vector<FilterCondition>& filters) override;
  std::vector<std::string> truncate_statements(std::string_view table, const TruncateOptions& options) override;
  InsertStatement insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                        const std::vector<std::vector<Json>>& rows,
                                        const ColumnTypeMap* types) override;
  std::string drop_object_statement(DropObjectKind kind, std::string_view name,
                                    std::optional<std::string_view> signature) override;
  std::string rename_table_statement(std::string_view database, std::string_view old_name,
                                     std::string_view new_name) const override;
  StatementWithParams update_cell_statement(std::string_view table, const Json& row_id, std::string_view column,
                                            const Json& value) const override;

  // ---- schema ----
  std::vector<std::string> list_databases() override;
  DatabaseInfo database_info(std::string_view database) override;
  void create_database(std::string_view name, const CreateDatabaseOptions& options) override;
  void drop_database(std::string_view name) override;
  void switch_database(std::string_view database) override;
  std::optional<std::string> current_database() override;
  std::vector<TableInfo> list_tables(std::string_view database, bool include_system) override;
  std::optional<std::int64_t> table_size(std::string_view schema_or_database, std::string_view table) override;
  SchemaObjects list_schema_objects(std::string_view database) override;
  std::vector<Json> list_tables_detailed(std::string_view) override { return {}; }
  std::vector<TableColumnInfo> table_columns(std::string_view, std::string_view, std::string_view) override {
    return {};
  }
  TableStructure table_structure(std::string_view database, std::string_view table) override;
  std::string table_ddl(std::string_view database, std::string_view table) override;
  std::string routine_ddl(std::string_view database, std::string_view name, std::string_view routine_type,
                          std::optional<std::string_view> signature) override;
  DatabaseInfoQueries overview_queries() const override;
  DescribeStatement describe_table_statement(std::string_view database, std::string_view table) const override;
  // The key's information (type, size, summary) in the current database.
  TableInfo table_info(std::string_view key);

  // ---- transactions ----
  void begin_transaction() override;
  void commit_transaction() override;
  void rollback_transaction() override;
  bool in_transaction() override;

  // ---- capabilities ----
  std::string display_name() const override { return "Redis"; }
  bool supports_transactions() const override { return true; }
  RedisKeyOperations* redis_operations() override { return this; }

  // ---- key operations ----
  void bound_replies(std::uint64_t max_bytes) override {
    reply_ceiling_ = max_bytes != 0 ? max_bytes : kDefaultResultCeiling;
  }
  QueryResult console_exec(std::string_view database, std::string_view command, const std::vector<BindValue>& params,
                           std::optional<ConsolePage> page, const ReadContext& read = {}) override;
  RedisKeyPage scan_keys_paged(std::string_view database, std::string_view pattern, std::uint64_t cursor,
                               std::uint64_t count) override;
  std::unique_ptr<PubSubListener> subscribe(std::string connection_id, std::vector<std::string> channels,
                                            std::vector<std::string> patterns) override;
  std::int64_t publish(std::string_view channel, std::string_view message) override;
  RedisValuePage<RedisHashEntry> hscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                             std::uint64_t count) override;
  RedisValuePage<RedisListEntry> lrange_paged(std::string_view database, std::string_view key, std::uint64_t start,
                                           std::uint64_t count) override;
  RedisValuePage<RedisSetMember> sscan_paged(std::string_view database, std::string_view key, std::uint64_t cursor,
                                          std::uint64_t count) override;
  RedisValuePage<RedisZsetEntry> zrange_paged(std::string_view database, std::string_view key, std::uint64_t start,
                                              std::uint64_t count) override;
  RedisValuePage<RedisStreamEntry> xrevrange_paged(std::string_view database, std::string_view key,
                                                   std::optional<std::string_view> entry_id,
                                                   std::uint64_t count) override;
  void create_key(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds,
                  CreateRedisKeyPayload payload) override;
  void set_ttl(std::string_view database, std::string_view key, std::optional<std::uint64_t> ttl_seconds) override;
  void rename_key(std::string_view database, std::string_view key, std::string_view new_key) override;
  void delete_key(std::string_view database, std::string_view key) override;
  void flush_database(std::string_view database) override;
  std::pair<std::string, Json> read_key(std::string_view database, std::string_view key) override;
  Reading read_key_bounded(std::string_view database, std::string_view key, std::uint64_t max_bytes) override;
  void hset_field(std::string_view database, std::string_view key, std::string_view field,
                  std::string_view value) override;
  void hdel_field(std::string_view database, std::string_view key, std::string_view field) override;
  void sadd(std::string_view database, std::string_view key, std::string_view member) override;
  void srem(std::string_view database, std::string_view key, std::string_view member) override;
  void zadd(std::string_view database, std::string_view key, double score, std::string_view member) override;
  void zrem(std::string_view database, std::string_view key, std::string_view member) override;
  void lset_at(std::string_view database, std::string_view key, std::int64_t index, std::string_view value) override;
  void lpush(std::string_view database, std::string_view key, std::string_view value) override;
  void rpush(std::string_view database, std::string_view key, std::string_view value) override;
  void lpop(std::string_view database, std::string_view key) override;
  void rpop(std::string_view database, std::string_view key) override;
  void set_string(std::string_view database, std::string_view key, std::string_view value) override;
  std::string xadd(std::string_view database, std::string_view key, std::string_view entry_id,
                   std::vector<RedisFieldPair> fields) override;
  void xdel(std::string_view database, std::string_view key, std::string_view entry_id) override;

  // The locked connection of one operation. Commands throw RedisError; the caller maps them.
  class Session {
   public:
    redis::RespValue command(const std::vector<std::string>& args);
    // The command with its reply bounded by `max_bytes`: none when the reply passed them, read no
    // further (the connection is then dropped; the next operation opens a new one).
    std::optional<redis::RespValue> command_within(const std::vector<std::string>& args, std::uint64_t max_bytes);
    std::vector<redis::RespValue> pipeline(const std::vector<std::vector<std::string>>& commands);
    // SELECT; errors as select_database (CONN_011 / QUERY_001 with the "op" context).
    void select(std::string_view database_text);
    void select_number(std::uint64_t n);
    // The provider's current database.
    void select_current();
    // A command typed by the user ran: the selection on the connection is no longer known.
    void forget_selection() { slot_->selected.reset(); }
    redis::RedisConnection& connection() { return *slot_->conn; }
    RedisProvider& provider() { return *provider_; }
    // The page read ahead by the previous operation, when that was a key scan and it read this
    // page (same database, pattern, count and cursor) less than two seconds ago.
    std::optional<redis::RespValue> take_scan_ahead(std::uint64_t database, std::string_view pattern,
                                                    std::uint64_t count, std::uint64_t cursor);
    // Leaves a page read ahead for the next operation.
    void keep_scan_ahead(redis::ScanAhead ahead) { slot_->scan_ahead = std::move(ahead); }
    // The replies of the rest of the operation keep to the read's ceiling (else the built-in one).
    void bound_by(const ReadContext& read) { ceiling_ = read.ceiling(); }
    // The ceiling the replies keep to.
    std::uint64_t ceiling() const { return ceiling_; }

   private:
    friend class RedisProvider;
    Session(RedisProvider* provider, redis::Slot* slot)
        : provider_(provider), slot_(slot), ceiling_(provider->reply_ceiling_.load()) {
      ahead_ = std::move(slot->scan_ahead);
      slot->scan_ahead.reset();
    }
    // The reply's deadline: the command time-out for a command that may run long, else the
    // connection time-out (a server silent that long is taken as lost).
    bool long_limit(bool may_run_long) const;
    redis::RedisConnection::Clock::time_point deadline(bool long_limit) const;
    // A short command's time-out as a lost connection; the connection is closed already.
    [[noreturn]] void rethrow_timeout(const redis::RedisError& error, bool long_limit) const;
    RedisProvider* provider_;
    redis::Slot* slot_;
    std::optional<redis::ScanAhead> ahead_;
    std::uint64_t ceiling_ = kDefaultResultCeiling;
  };

 private:
  // Takes the slot and its lock (CONN_008, SYS_005), reopens a lost connection (CONN_011), runs
  // fn. A cancelled or timed-out command leaves the connection to be reopened.
  template <typename Fn>
  auto with_session(Fn&& fn, std::optional<std::string_view> tracked_query = std::nullopt);
  std::shared_ptr<redis::Slot> current_slot();
  QueryResult run_read(std::string_view sql, const std::vector<BindValue>& params,
                       std::optional<std::string_view> query_id, const ReadContext& read);
  std::uint64_t run_write(std::string_view sql, const std::vector<BindValue>& params,
                          std::optional<std::string_view> query_id);
  std::optional<redis::RedisSettings> settings_copy();

  ProviderOptions options_;
  std::chrono::milliseconds command_timeout_{std::chrono::seconds(60)};

  std::mutex slot_mutex_;  // guards slot_ and settings_ (held only to copy them)
  std::shared_ptr<redis::Slot> slot_;
  std::optional<redis::RedisSettings> settings_;
  std::atomic<int> current_db_{-1};
  // The ceiling replies keep to unless a read gives its own (bound_replies).
  std::atomic<std::uint64_t> reply_ceiling_{kDefaultResultCeiling};

  std::mutex tx_mutex_;
  bool in_tx_ = false;
  std::mutex queue_mutex_;
  std::vector<std::vector<std::string>> queue_;

  std::shared_ptr<redis::CancelState> cancel_ = std::make_shared<redis::CancelState>();
};

std::unique_ptr<DatabaseProvider> new_redis_provider(const ProviderOptions& options);

}  // namespace qv
