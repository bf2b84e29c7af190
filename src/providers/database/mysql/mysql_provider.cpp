#include "providers/database/mysql/mysql_provider.hpp"

#include "domain/database/result_ceiling.hpp"
#include "support/text/redact.hpp"
#include "providers/database/mysql/provider_internals.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "providers/database/common/filter_builder.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/common/statement_builders.hpp"
#include "providers/database/mysql/my_bind.hpp"
#include "providers/database/mysql/my_errors.hpp"
#include "providers/database/mysql/my_row_text.hpp"
#include "providers/database/mysql/my_values.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer_service.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/sql/lexer.hpp"
#include "support/sql/split/splitter.hpp"
#include "support/text/ascii.hpp"

namespace qv {

using my::MyConnection;
using my::MyError;
using my::MyLease;
using my::MyParams;
using my::MyPool;

namespace my {

// ---- registry ----

DoneFlag bind_connection(TrackedRegistry& registry, const std::string& query_id, std::uint64_t connection_id) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  registry.track(query_id, connection_id, done);
  return done;
}

Registration::Registration(TrackedRegistry& registry, std::string query_id)
    : registry_(registry), query_id_(std::move(query_id)) {
  registry_.track(query_id_, 0);
}

Registration::~Registration() {
  registry_.untrack(query_id_, 0);
  registry_.drop_pre_cancel(query_id_);
}

// ---- read-only deadline ----

// The client-side deadline of one read-only statement, shared with its timers. `conn` is used
// only while the watch is open; the statement's thread closes it before it touches the lease
// again.
struct StatementWatch {
  std::mutex mutex;
  MyConnection* conn = nullptr;
  bool open = true;
  bool expired = false;
  TimerHandle kill;
  TimerHandle abort;

  // The deadline passed while the statement still runs: it now counts as timed out.
  bool begin_timeout() {
    std::lock_guard lock(mutex);
    if (!open) return false;
    expired = true;
    return true;
  }
  void schedule_abort(TimerService& timers, const std::shared_ptr<StatementWatch>& self) {
    std::lock_guard lock(mutex);
    if (!open) return;
    abort = timers.after(std::chrono::seconds(1), [self] { self->abort_if_running(); });
  }
  void abort_if_running() {
    std::lock_guard lock(mutex);
    if (open) conn->abort_socket();
  }
  void close() noexcept {
    std::lock_guard lock(mutex);
    open = false;
    kill.cancel();
    abort.cancel();
  }
  bool timed_out() {
    std::lock_guard lock(mutex);
    return expired;
  }
};

// ---- tracked connection ----

TrackedConnection::TrackedConnection(MyLease lease, TrackedRegistry* registry, std::optional<std::string> query_id)
    : lease_(std::move(lease)), registry_(registry), query_id_(std::move(query_id)) {}

TrackedConnection::~TrackedConnection() {
  const bool abandoned = !released_ && lease_ && query_id_;
  // Abandoned while it held the statement: the connection may still be busy on the server. It is
  // closed, never lent again, so a cancel may still kill there; only a connection that goes back
  // to the pool ends the kills.
  if (abandoned) lease_->mark_unusable();
  if (done_ && !abandoned) done_->store(true);
  lease_.release();
}

std::uint64_t TrackedConnection::capture() {
  std::uint64_t id = 0;
  try {
    // Asked of the server once per connection.
    id = lease_->server_connection_id();
  } catch (const MyError&) {
    registry_->untrack(*query_id_, 0);
    registry_->drop_pre_cancel(*query_id_);
    lease_->mark_unusable();
    throw;
  }
  connection_id_ = id;
  done_ = bind_connection(*registry_, *query_id_, id);
  return id;
}

bool TrackedConnection::release() {
  released_ = true;
  // A connection that will be closed (its rows abandoned) stays open to the cancel's kills.
  if (done_ && !lease_->unusable()) done_->store(true);
  bool claimed = false;
  if (query_id_ && connection_id_ != 0 && !registry_->untrack(*query_id_, connection_id_)) {
    // A cancel claimed the entry: the statement may have been interrupted.
    lease_->mark_unusable();
    claimed = true;
  }
  lease_.release();
  return claimed;
}

namespace {

std::string unquoted_name(std::string_view text, const sql::Token& t) {
  std::string_view w = sql::token_text(text, t);
  if (t.kind != sql::TokenKind::QuotedIdentifier || w.size() < 2) return std::string(w);
  const char q = w.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    out += w[i];
    if (w[i] == q && i + 2 < w.size() && w[i + 1] == q) ++i;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> written_table(std::string_view sql_text) {
  sql::LexResult lex = sql::lex_sql(sql_text, ParserDialect::MySql);
  const auto& t = lex.tokens;
  auto word = [&](std::size_t i) {
    return i < t.size() && t[i].kind == sql::TokenKind::Word ? ascii_upper(sql::token_text(sql_text, t[i])) : std::string();
  };
  auto skip = [&](std::size_t i, std::initializer_list<std::string_view> words) {
    while (std::find(words.begin(), words.end(), word(i)) != words.end()) ++i;
    return i;
  };
  const std::string first = word(0);
  std::size_t i = 1;
  if (first == "INSERT" || first == "REPLACE") {
    i = skip(1, {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"});
    if (word(i) == "INTO") ++i;
  } else if (first == "UPDATE") {
    i = skip(1, {"LOW_PRIORITY", "IGNORE"});
  } else if (first == "DELETE") {
    i = skip(1, {"LOW_PRIORITY", "QUICK", "IGNORE"});
    if (word(i) != "FROM") return std::nullopt;
    ++i;
  } else {
    return std::nullopt;
  }
  auto is_name = [&](std::size_t k) {
    return k < t.size() && (t[k].kind == sql::TokenKind::Word || t[k].kind == sql::TokenKind::QuotedIdentifier);
  };
  if (!is_name(i)) return std::nullopt;
  if (i + 2 < t.size() && t[i + 1].kind == sql::TokenKind::Dot && is_name(i + 2)) {
    return std::make_pair(unquoted_name(sql_text, t[i]), unquoted_name(sql_text, t[i + 2]));
  }
  return std::make_pair(std::string(), unquoted_name(sql_text, t[i]));
}

namespace {

MyParams text_params(std::initializer_list<std::string_view> texts) {
  MyParams out;
  for (std::string_view text : texts) {
    MyParam p;
    p.kind = MyParam::Kind::Text;
    p.text = text;
    out.push_back(std::move(p));
  }
  return out;
}

// Whether the table, or any table behind the view of that name (views within views followed a few
// levels deep), is stored by an engine that cannot roll back.
bool kept_without_rollback(MyConnection& conn, const std::string& schema, const std::string& table, int depth) {
  bool kept = false;
  std::optional<std::string> definition;
  conn.execute(
      "SELECT e.TRANSACTIONS, v.VIEW_DEFINITION FROM information_schema.TABLES t "
      "LEFT JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE "
      "LEFT JOIN information_schema.VIEWS v ON v.TABLE_SCHEMA = t.TABLE_SCHEMA AND v.TABLE_NAME = t.TABLE_NAME "
      "WHERE t.TABLE_SCHEMA = ? AND t.TABLE_NAME = ?",
      text_params({schema, table}), [&](const std::vector<ColumnInfo>&, const std::vector<Cell>& cells) {
        if (cells.size() < 2) return;
        if (cells[0].kind != Cell::Kind::Null && ascii_upper(cells[0].bytes) != "YES") kept = true;
        if (cells[1].kind != Cell::Kind::Null) definition = cells[1].bytes;
      });
  if (kept || !definition || depth >= 8) return kept;
  // The server writes a view's definition with every table as `schema`.`table`.
  std::vector<std::pair<std::string, std::string>> behind;
  conn.execute(
      "SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES "
      "WHERE LOCATE(CONCAT('`', REPLACE(TABLE_SCHEMA, '`', '``'), '`.`', REPLACE(TABLE_NAME, '`', '``'), '`'), ?) > 0",
      text_params({*definition}), [&](const std::vector<ColumnInfo>&, const std::vector<Cell>& cells) {
        if (cells.size() == 2) behind.emplace_back(cells[0].bytes, cells[1].bytes);
      });
  return std::any_of(behind.begin(), behind.end(), [&](const auto& name) {
    return !(name.first == schema && name.second == table) &&
           kept_without_rollback(conn, name.first, name.second, depth + 1);
  });
}

// Whether the statement writes to a table whose engine cannot roll back (MyISAM, Aria, MEMORY),
// directly or through a view: stopped on the server, it may have kept part of its change. Asked
// on another pooled connection once the statement has ended.
bool writes_without_rollback(MyPool& pool, std::string_view sql) {
  auto target = written_table(sql);
  if (!target) return false;
  try {
    MyLease lease = pool.acquire();
    std::string schema = target->first;
    if (schema.empty()) schema = lease->current_database().value_or("");
    return kept_without_rollback(*lease, schema, target->second, 0);
  } catch (...) {
    return false;  // not known: the cancel answers as for any statement
  }
}

}  // namespace

ServerStop::ServerStop(PoolHandle handle, std::optional<std::chrono::milliseconds> connect_timeout)
    : handle_(std::move(handle)), connect_timeout_(connect_timeout) {}

ServerStop::~ServerStop() = default;

MyConnection* ServerStop::connection() {
  if (lease_) return &*lease_;
  if (side_) return side_.get();
  if (failed_ || !handle_.params) return nullptr;
  try {
    if (handle_.pool) lease_ = handle_.pool->try_acquire();
    if (lease_) return &*lease_;
  } catch (const MyError&) {
    // A closed pool or a failed open: a side connection of its own is tried instead.
  }
  try {
    ConnectParams p = *handle_.params;
    p.read_only = false;
    if (connect_timeout_) p.connect_timeout = *connect_timeout_;
    side_ = MyConnection::open(p);
    p.wipe();
    return side_.get();
  } catch (...) {
    failed_ = true;
    return nullptr;
  }
}

bool ServerStop::kill(std::uint64_t connection_id) noexcept {
  try {
    MyConnection* conn = connection();
    if (conn == nullptr) return false;
    try {
      conn->control("KILL QUERY " + std::to_string(connection_id));
    } catch (const MyError& e) {
      // The connection has ended meanwhile (unknown thread); any other failure leaves it unsent.
      if (!e.is_server()) {
        if (lease_) lease_->mark_unusable();
        lease_.release();
        side_.reset();
        return false;
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<bool> ServerStop::running(std::uint64_t connection_id) noexcept {
  try {
    MyConnection* conn = connection();
    if (conn == nullptr) return std::nullopt;
    MyParams check(1);
    check[0].kind = MyParam::Kind::UInt;
    check[0].u = connection_id;
    bool found = false;
    conn->catalogue(
        "SELECT 1 FROM information_schema.processlist WHERE id = ? AND command <> 'Sleep' AND info IS NOT NULL "
        "LIMIT 1",
        check, [&](const std::vector<ColumnInfo>&, const std::vector<Cell>&) { found = true; });
    return found;
  } catch (...) {
    if (lease_) lease_->mark_unusable();
    return std::nullopt;
  }
}

bool ServerStop::wait_ended(std::uint64_t connection_id) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const std::optional<bool> still = running(connection_id);
    if (!still) return false;
    if (!*still) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CancelResult kill_tracked(TrackedRegistry& registry, const PoolHandle& handle, std::string_view query_id) {
  const std::string id(query_id);
  auto entry = registry.find(id);
  if (!entry) return CancelResult{false, false, CancelOutcome::NotTracked};
  if (entry->key == 0) {
    if (registry.add_pre_cancel_if_unbound(id)) return CancelResult{false, false, CancelOutcome::Confirmed};
    // The statement bound its connection meanwhile: it is killed like any running one.
    entry = registry.find(id);
    if (!entry || entry->key == 0) return CancelResult{false, false, CancelOutcome::NotTracked};
  }
  const std::uint64_t connection_id = entry->key;
  const DoneFlag done = entry->target;
  if (!registry.untrack(id, connection_id)) return CancelResult{false, false, CancelOutcome::NotTracked};
  if (!handle.pool) return CancelResult{true, false, CancelOutcome::Unconfirmed};
  // Never through acquire(): with every pooled connection borrowed (the statement's own among
  // them) the kill would wait for the statement it is meant to stop.
  ServerStop stop(handle);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    // Once the statement has returned the connection may run another one: no more kills.
    if (done && done->load()) return CancelResult{true, false, CancelOutcome::Requested};
    stop.kill(connection_id);
    const std::optional<bool> running = stop.running(connection_id);
    if (!running) return CancelResult{true, false, CancelOutcome::Unconfirmed};
    if (!*running) return CancelResult{true, false, CancelOutcome::Requested};
    if (std::chrono::steady_clock::now() >= deadline) return CancelResult{true, false, CancelOutcome::Unconfirmed};
    // Short steps, so that the statement's return is seen before the next kill would go out.
    for (int i = 0; i < 15 && !(done && done->load()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void kill_every_statement(const PoolHandle& handle, const PinnedSlot& pinned) noexcept {
  try {
    std::vector<std::uint64_t> ids;
    if (handle.pool) handle.pool->for_each_borrowed([&](MyConnection& c) { ids.push_back(c.thread_id()); });
    if (const std::uint64_t id = pinned.thread_id.load(); id != 0) ids.push_back(id);
    if (ids.empty() || !handle.params) return;
    ServerStop stop(handle);
    for (const std::uint64_t id : ids) {
      if (!stop.kill(id)) return;
    }
  } catch (...) {
    // The statements then end with their connections.
  }
}

// ---- statement texts ----

std::string limit_statement(MySqlFlavour flavour, std::string_view sql, std::chrono::nanoseconds limit) {
  if (flavour == MySqlFlavour::MariaDb) {
    double seconds = std::max(0.001, static_cast<double>(limit.count()) / 1e9);
    return fmt::format("SET STATEMENT max_statement_time = {:.3f} FOR {}", seconds, sql);
  }
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string_view rest = sql.substr(i);
  if (rest.size() >= 6) {
    const bool select = ascii_iequals(rest.substr(0, 6), "SELECT");
    unsigned char next = rest.size() > 6 ? static_cast<unsigned char>(rest[6]) : ' ';
    bool word = std::isalnum(next) || next == '_' || next >= 0x80;
    if (select && !word) {
      long long ms = std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      return fmt::format("SELECT /*+ MAX_EXECUTION_TIME({}) */{}", ms, rest.substr(6));
    }
  }
  return std::string(sql);
}

bool may_return_many_rows(std::string_view sql) {
  std::string_view s = sql;
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  const std::string u = ascii_upper(s);
  if (u.rfind("SELECT", 0) != 0) return false;
  for (const char* p : {"SELECT @@", "SELECT DATABASE", "SELECT VERSION", "SELECT USER", "SELECT CURRENT",
                        "SELECT CONNECTION_ID", "SELECT LAST_INSERT_ID"}) {
    if (u.rfind(p, 0) == 0) return false;
  }
  for (const char* agg : {"COUNT(", "SUM(", "AVG(", "MAX(", "MIN("}) {
    if (u.find(agg) != std::string::npos) return u.find(" GROUP BY ") != std::string::npos;
  }
  return true;
}

}  // namespace my

namespace {

AppError not_connected() { return make_app_error(ErrorCode::CONN_008, "Not connected to database"); }
AppError cancelled_before() { return make_app_error(ErrorCode::QUERY_002, "Query cancelled before execution"); }
AppError transaction_ended() {
  return make_app_error(ErrorCode::TX_005,
                        "The transaction ended: its connection was closed after an abandoned statement");
}

const char* const kMultiStatement = "Multi-statement queries are not allowed on the text protocol inside a transaction";

void ensure_single_statement(std::string_view sql) {
  if (split_sql_script(sql, SqlDialect::MySql).size() > 1 && !defines_stored_program(sql)) {
    throw make_app_error(ErrorCode::QUERY_001, kMultiStatement);
  }
}

std::vector<std::string> secrets_of(const my::ConnectParams& p) { return {p.password}; }

class MyCancelHandle final : public CancelHandle {
 public:
  MyCancelHandle(std::shared_ptr<my::TrackedRegistry> registry, std::function<my::PoolHandle()> pool,
                 std::shared_ptr<my::PinnedSlot> pinned)
      : registry_(std::move(registry)), pool_(std::move(pool)), pinned_(std::move(pinned)) {}
  CancelResult cancel(std::string_view query_id) override {
    return my::kill_tracked(*registry_, pool_(), query_id);
  }
  void cancel_all() noexcept override {
    try {
      my::kill_every_statement(pool_(), *pinned_);
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<my::TrackedRegistry> registry_;
  std::function<my::PoolHandle()> pool_;
  std::shared_ptr<my::PinnedSlot> pinned_;
};

}  // namespace

// A tracked statement's id bound to the transaction's pinned connection while it runs there.
class PinnedBinding {
 public:
  PinnedBinding(my::TrackedRegistry& registry, const std::string& id, std::uint64_t connection_id)
      : registry_(registry), id_(id), connection_id_(connection_id),
        done_(my::bind_connection(registry, id, connection_id)) {}
  ~PinnedBinding() { finish(); }
  PinnedBinding(const PinnedBinding&) = delete;
  PinnedBinding& operator=(const PinnedBinding&) = delete;
  // The statement has returned; true when a cancel claimed the entry.
  bool finish() {
    done_->store(true);
    return !registry_.untrack(id_, connection_id_);
  }

 private:
  my::TrackedRegistry& registry_;
  const std::string& id_;
  std::uint64_t connection_id_;
  my::DoneFlag done_;
};

// The statement target: the pinned connection (its lock held) or a pooled connection.
class MySqlProvider::Target {
 public:
  std::unique_lock<std::mutex> lock;
  my::PinnedSlot* slot = nullptr;
  MyLease lease;

  bool pinned() const { return slot != nullptr; }
  MyConnection& conn() { return pinned() ? *slot->conn : *lease; }
  // A statement on the pinned connection that did not end cleanly leaves rows or a running
  // statement behind: the connection is closed and the transaction is over.
  void end_statement() {
    if (pinned() && slot->conn && slot->conn->unusable()) {
      slot->conn.reset();
      slot->broken = true;
    }
  }
};

MySqlProvider::MySqlProvider(const ProviderOptions& options, MySqlFlavour flavour)
    : options_(options),
      flavour_(flavour),
      pinned_(std::make_shared<my::PinnedSlot>()),
      registry_(std::make_shared<my::TrackedRegistry>()) {}

MySqlProvider::MySqlProvider(const MySqlProvider& parent, bool fork)
    : options_(parent.options_),
      flavour_(parent.flavour_),
      pool_(parent.pool_handle()),
      pinned_(std::make_shared<my::PinnedSlot>()),
      registry_(parent.registry_),
      fork_(fork) {}

MySqlProvider::MySqlProvider(const MySqlProvider& parent, std::shared_ptr<my::PinnedSlot> transaction)
    : options_(parent.options_),
      flavour_(parent.flavour_),
      pool_(parent.pool_handle()),
      pinned_(std::move(transaction)),
      registry_(parent.registry_),
      fork_(true),
      shares_transaction_(true) {}

MySqlProvider::~MySqlProvider() {
  if (shares_transaction_) return;
  std::lock_guard lock(pinned_->mutex);
  pinned_->conn.reset();
}

std::unique_ptr<DatabaseProvider> new_mysql_provider(const ProviderOptions& options) {
  return std::make_unique<MySqlProvider>(options, MySqlFlavour::MySql);
}
std::unique_ptr<DatabaseProvider> new_mariadb_provider(const ProviderOptions& options) {
  return std::make_unique<MySqlProvider>(options, MySqlFlavour::MariaDb);
}

// ---- pool ----

my::PoolHandle MySqlProvider::pool_handle() const {
  std::lock_guard lock(pool_mutex_);
  return pool_;
}

std::shared_ptr<MyPool> MySqlProvider::require_pool() const {
  auto pool = pool_handle().pool;
  if (!pool) throw not_connected();
  return pool;
}

my::PoolHandle MySqlProvider::create_pool(std::string_view url, const ProviderOptions& options) const {
  my::ConnectParams params;
  try {
    params = my::parse_connection_url(url);
  } catch (const MyError& e) {
    // The parser's text never holds the password; it still goes through the redactor.
    throw make_app_error(ErrorCode::CONN_001, "Invalid connection string: " + redact_secrets(e.text()));
  }
  params.connect_timeout = options.connect_timeout;
  params.read_only = options.read_only;
  std::vector<std::string> secrets = secrets_of(params);
  my::PoolSettings settings;
  settings.max_connections = std::max<std::uint32_t>(1, options.max_connections);
  settings.min_connections = std::max<std::uint32_t>(1, options.min_connections);
  settings.acquire_timeout = options.acquire_timeout;
  settings.idle_timeout = options.idle_timeout;
  if (auto it = options.extra.find("max_lifetime_ms"); it != options.extra.end()) {
    settings.max_lifetime = std::chrono::milliseconds(std::strtoll(it->second.c_str(), nullptr, 10));
  }
  if (auto it = options.extra.find("validate_on_borrow"); it != options.extra.end()) {
    settings.validate_on_borrow = it->second == "true";
  }
  // What a statement left in its session never reaches the next borrower.
  settings.reset_on_return = true;
  auto shared_params = std::make_shared<const my::ConnectParams>(params);
  auto backslashes = std::make_shared<std::atomic<int>>(-1);
  auto pool = std::make_shared<MyPool>(settings, [shared_params, backslashes] {
    std::unique_ptr<MyConnection> conn = MyConnection::open(*shared_params);
    const int reading = conn->no_backslash_escapes() ? 1 : 0;
    int expected = -1;
    if (!backslashes->compare_exchange_strong(expected, reading) && expected != reading) backslashes->store(2);
    return conn;
  });
  params.wipe();
  try {
    std::vector<MyLease> warm;
    for (std::uint32_t i = 0; i < settings.min_connections && i < settings.max_connections; ++i) {
      warm.push_back(pool->acquire());
    }
  } catch (const MyError& e) {
    pool->close(std::chrono::milliseconds(0));
    throw my::map_pool_error(e, "Failed to create connection pool", secrets);
  }
  try {
    MyLease trial = pool->acquire();
  } catch (const MyError& e) {
    pool->close(std::chrono::milliseconds(0));
    throw my::map_pool_error(e, "Failed to establish connection", secrets);
  }
  return my::PoolHandle{std::move(pool), std::move(shared_params), std::move(backslashes)};
}

// ---- connection ----

void MySqlProvider::connect_with_config(std::string_view url, const ProviderOptions& options) {
  options_ = options;
  my::PoolHandle handle = create_pool(url, options_);
  {
    std::lock_guard lock(pool_mutex_);
    pool_ = std::move(handle);
  }
  connection_string_ = std::string(url);
}

void MySqlProvider::disconnect() {
  {
    std::lock_guard lock(pinned_->mutex);
    pinned_->conn.reset();
    pinned_->broken = false;
  }
  my::PoolHandle handle;
  {
    std::lock_guard lock(pool_mutex_);
    handle = std::move(pool_);
    pool_ = {};
  }
  // A fork lets go of the shared pool; only its owner closes it.
  if (handle.pool && !fork_) handle.pool->close();
  connection_string_.reset();
}

bool MySqlProvider::is_connected() { return static_cast<bool>(pool_handle().pool); }

sql::LexOptions MySqlProvider::sql_lex_options() const {
  my::PoolHandle handle = pool_handle();
  if (!handle.pool || !handle.backslashes) return {};
  switch (handle.backslashes->load()) {
    case 0: return {sql::BackslashEscapes::On};
    case 1: return {sql::BackslashEscapes::Off};
    default: return {};
  }
}

bool MySqlProvider::ping() {
  auto pool = pool_handle().pool;
  if (!pool) return false;
  try {
    MyLease lease = pool->acquire();
    lease->command("SELECT 1");
    return true;
  } catch (const MyError&) {
    return false;
  }
}

bool MySqlProvider::health_check() { return ping(); }

// ---- transactions ----

void MySqlProvider::begin_transaction() {
  std::lock_guard lock(pinned_->mutex);
  if (pinned_->conn) throw make_app_error(ErrorCode::TX_002, "A transaction is already active");
  auto pool = pool_handle().pool;
  if (!pool) throw not_connected();
  MyLease lease;
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::CONN_001, "Failed to acquire connection for transaction: ", e);
  }
  try {
    lease->command("SET autocommit = 0");
  } catch (const MyError& e) {
    // autocommit may be off already: the connection is closed, never returned.
    lease->mark_unusable();
    throw my::wire_error(ErrorCode::TX_002, "Failed to disable autocommit: ", e);
  }
  try {
    lease->command("START TRANSACTION");
  } catch (const MyError& e) {
    lease->mark_unusable();
    throw my::wire_error(ErrorCode::TX_002, "Failed to start transaction: ", e);
  }
  pinned_->conn = lease.detach();
  pinned_->thread_id = pinned_->conn->thread_id();
  pinned_->broken = false;
}

void MySqlProvider::commit_transaction() {
  std::lock_guard lock(pinned_->mutex);
  std::unique_ptr<MyConnection> conn = std::move(pinned_->conn);
  pinned_->thread_id = 0;
  bool broken = pinned_->broken;
  pinned_->broken = false;
  if (!conn) {
    if (broken) throw transaction_ended();
    throw app_error_from_code(ErrorCode::TX_005);
  }
  try {
    conn->command("COMMIT");
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::TX_003, "Failed to commit transaction: ", e);
  }
  try {
    conn->command("SET autocommit = 1");
  } catch (const MyError&) {
  }
}

void MySqlProvider::rollback_transaction() {
  std::lock_guard lock(pinned_->mutex);
  std::unique_ptr<MyConnection> conn = std::move(pinned_->conn);
  pinned_->thread_id = 0;
  bool broken = pinned_->broken;
  pinned_->broken = false;
  if (!conn) {
    if (broken) throw transaction_ended();
    throw app_error_from_code(ErrorCode::TX_005);
  }
  try {
    conn->command("ROLLBACK");
  } catch (const MyError& e) {
    throw my::wire_error(ErrorCode::TX_004, "Failed to rollback transaction: ", e);
  }
  try {
    conn->command("SET autocommit = 1");
  } catch (const MyError&) {
  }
}

bool MySqlProvider::in_transaction() {
  // Begin, commit, rollback and disconnect run under the provider's lock, as this does: a slot
  // busy now is a statement of the open transaction running without that lock.
  std::unique_lock lock(pinned_->mutex, std::try_to_lock);
  if (!lock.owns_lock()) return true;
  return static_cast<bool>(pinned_->conn);
}

// ---- classification ----

StatementClassification MySqlProvider::classify(std::string_view sql) const {
  return classify_statement(sql, ParserDialect::MySql);
}

bool MySqlProvider::has_row_limit(std::string_view sql) const {
  return inspect_read_query(sql, ParserDialect::MySql).has_row_limit;
}

AutoLimitEligibility MySqlProvider::auto_limit_eligibility(std::string_view sql) const {
  ReadQueryInspection inspection = inspect_read_query(sql, ParserDialect::MySql);
  if (inspection.has_row_limit) return AutoLimitEligibility::AlreadyLimited;
  return inspection.single_read_query ? AutoLimitEligibility::Eligible : AutoLimitEligibility::NotEligible;
}

bool MySqlProvider::may_return_many_rows(std::string_view sql) const { return my::may_return_many_rows(sql); }

std::vector<bool> MySqlProvider::generated_result_columns(std::string_view sql) {
  std::vector<bool> out;
  try {
    Target target = acquire_target();
    // Prepared, not run: the server names each result column's table and column.
    const std::vector<my::ColumnInfo> columns = target.conn().describe(sql);
    out.assign(columns.size(), false);
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<std::string>>> tables;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const my::ColumnInfo& c = columns[i];
      if (c.origin_table.empty() || c.origin_column.empty() || c.origin_database.empty()) continue;
      const std::pair<std::string, std::string> key{c.origin_database, c.origin_table};
      auto known = std::find_if(tables.begin(), tables.end(), [&](const auto& t) { return t.first == key; });
      if (known == tables.end()) {
        std::vector<std::string> generated;
        my::MyParams params(2);
        for (my::MyParam& p : params) p.kind = my::MyParam::Kind::Text;
        params[0].text = key.first;
        params[1].text = key.second;
        target.conn().catalogue(
            "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? "
            "AND IS_GENERATED = 'ALWAYS'",
            params, [&](const std::vector<my::ColumnInfo>&, const std::vector<my::Cell>& cells) {
              if (!cells.empty() && cells[0].kind == my::Cell::Kind::Text) generated.emplace_back(cells[0].bytes);
            });
        tables.emplace_back(key, std::move(generated));
        known = std::prev(tables.end());
      }
      // Column names match in any letter case.
      out[i] = std::any_of(known->second.begin(), known->second.end(),
                           [&](const std::string& g) { return ascii_iequals(g, c.origin_column); });
    }
    target.end_statement();
  } catch (const my::MyError&) {
    return {};
  }
  return out;
}

// ---- execution ----

MySqlProvider::Target MySqlProvider::acquire_target() {
  Target t;
  t.lock = std::unique_lock<std::mutex>(pinned_->mutex);
  if (pinned_->conn) {
    t.slot = pinned_.get();
    return t;
  }
  bool broken = pinned_->broken;
  t.lock.unlock();
  if (broken) {
    std::lock_guard lock(pinned_->mutex);
    pinned_->broken = false;
  }
  if (broken) throw transaction_ended();
  auto pool = pool_handle().pool;
  if (!pool) throw not_connected();
  t.lease = pool->acquire();
  return t;
}

namespace {

// Thrown from a row past the rows a read keeps, on a connection that may be dropped: the rows
// kept so far are the answer.
struct EnoughRows {};

// The statement a reader stops on the server once it has what it keeps: the connection running
// it, and the pool whose connections (or a side one) send the kill.
struct StopTarget {
  my::PoolHandle handle;
  std::uint64_t connection_id = 0;
};

// Stops a read on the server: KILL QUERY on a connection of its own, after which the reader reads
// and drops the rows still under way until the statement ends with the server's interruption; the
// process list then shows it ended. The connection that ran it stays fit (a transaction keeps
// its work).
class ReadStop {
 public:
  explicit ReadStop(std::optional<StopTarget> target) : target_(std::move(target)) {}
  // Sends the kill once; true while the rest of the rows are to be drained.
  bool request() {
    if (requested_) return true;
    if (!target_ || target_->connection_id == 0) return false;
    stop_.emplace(target_->handle);
    requested_ = stop_->kill(target_->connection_id);
    return requested_;
  }
  bool requested() const { return requested_; }
  // After the statement has ended: waits until the process list no longer shows it.
  void confirm() {
    if (requested_) stop_->wait_ended(target_->connection_id);
  }

 private:
  std::optional<StopTarget> target_;
  std::optional<my::ServerStop> stop_;
  bool requested_ = false;
};

// The rows of one read as values or as text, under the ceiling of one answer and the caller's
// row cap. Past the ceiling the read fails; past the cap the rows kept are the answer. Either way
// the statement is stopped on the server (ReadStop) and the rows still under way are dropped;
// where no kill can be sent, a transaction's connection (read_past) reads on and drops the rest so
// that the transaction keeps its work, any other read stops there and its connection is dropped.
class BoundedRows {
 public:
  BoundedRows(bool as_text, bool read_past, const ReadContext& read, std::optional<StopTarget> stop = std::nullopt)
      : as_text_(as_text), read_past_(read_past), ceiling_(read.ceiling()), cap_(read.max_rows),
        text_(ceiling_, true), stop_(std::move(stop)) {}

  void add(const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) {
    if (past_ || draining_) return;
    std::uint64_t bytes = 2;
    for (const my::Cell& cell : cells) bytes += cell.bytes.size() + 8;
    bytes_ += bytes;
    if (ceiling_ != 0 && bytes_ > ceiling_) return stop_past_ceiling();
    if (cap_ != 0 && kept_ >= cap_) {
      if (!stop_.request() && !read_past_) throw EnoughRows{};
      draining_ = true;
      return;
    }
    ++kept_;
    if (as_text_) {
      text_.add(cols, cells);
      if (text_.past()) stop_past_ceiling();
    } else {
      // The row as held costs more than its cells' bytes: counted once it is kept.
      const std::uint64_t held = rows_.add(cols, cells);
      bytes_ += held > bytes ? held - bytes : 0;
    }
  }

  // Whether this read asked the server to stop its statement.
  bool stopped() const { return stop_.requested(); }
  void confirm_stopped() { stop_.confirm(); }

  QueryResult take() {
    if (past_) throw result_ceiling_error(ceiling_);
    return as_text_ ? text_.take() : rows_.take();
  }

 private:
  void stop_past_ceiling() {
    past_ = true;
    rows_ = my::ResultCollector();
    text_ = my::TextCollector();
    if (!stop_.request() && !read_past_) throw result_ceiling_error(ceiling_);
  }

  const bool as_text_;
  const bool read_past_;
  const std::uint64_t ceiling_;
  const std::uint64_t cap_;
  my::ResultCollector rows_;
  my::TextCollector text_;
  ReadStop stop_;
  std::uint64_t bytes_ = 0;
  std::uint64_t kept_ = 0;
  bool past_ = false;
  bool draining_ = false;
};

// Runs the read into the rows; a stop at the row cap leaves the rows read so far as the answer.
// A read that stopped its statement on the server ends with the server's interruption error,
// which is no failure of the read; it answers once the process list shows the statement ended.
template <class Run>
QueryResult read_bounded(BoundedRows& rows, Run&& run) {
  try {
    run([&](const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) { rows.add(cols, cells); });
  } catch (const EnoughRows&) {
  } catch (const MyError& e) {
    if (!rows.stopped() || !e.is_server()) throw;
  }
  rows.confirm_stopped();
  return rows.take();
}

}  // namespace

QueryResult MySqlProvider::run_read(Target& target, std::string_view sql, const MyParams& params,
                                    bool text_protocol, bool as_text, const ReadContext& read) {
  // A transaction's connection reads on past the ceiling when its statement cannot be stopped,
  // so that the transaction keeps its work.
  BoundedRows rows(as_text, target.pinned(), read, StopTarget{pool_handle(), target.conn().thread_id()});
  try {
    QueryResult out = read_bounded(rows, [&](const my::RowCallback& collect) {
      if (text_protocol) {
        target.conn().query(sql, collect);
      } else {
        target.conn().execute(sql, params, collect);
      }
    });
    // A pooled connection a kill was sent for is not lent again.
    if (rows.stopped() && !target.pinned()) target.conn().mark_unusable();
    return out;
  } catch (...) {
    if (rows.stopped() && !target.pinned()) target.conn().mark_unusable();
    target.end_statement();
    throw;
  }
}

std::uint64_t MySqlProvider::run_write(Target& target, std::string_view sql, const MyParams& params,
                                       bool text_protocol) {
  try {
    if (text_protocol) return target.conn().query(sql, nullptr);
    return target.conn().execute(sql, params, nullptr);
  } catch (...) {
    target.end_statement();
    throw;
  }
}

QueryResult MySqlProvider::read_with(std::string_view sql, const std::vector<BindValue>& params,
                                     const ParamTypeHints* hints, bool as_text, const ReadContext& read) {
  Target target;
  try {
    target = acquire_target();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
  const bool text = target.pinned() && params.empty() && (hints == nullptr || hints->empty());
  MyParams bound;
  if (text) {
    ensure_single_statement(sql);
  } else {
    bound = hints ? my::bind_all(params, *hints) : my::bind_values(params);
  }
  try {
    return run_read(target, sql, bound, text, as_text, read);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  }
}

std::uint64_t MySqlProvider::write_with(std::string_view sql, const std::vector<BindValue>& params,
                                        const ParamTypeHints* hints) {
  Target target;
  try {
    target = acquire_target();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_004, "Update execution failed: ", e);
  }
  const bool text = target.pinned() && params.empty() && (hints == nullptr || hints->empty());
  MyParams bound;
  if (text) {
    ensure_single_statement(sql);
  } else {
    bound = hints ? my::bind_all(params, *hints) : my::bind_values(params);
  }
  try {
    return run_write(target, sql, bound, text);
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_004, "Update execution failed: ", e);
  }
}

QueryResult MySqlProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                        const ReadContext& read) {
  return read_with(sql, params, nullptr, false, read);
}

QueryResult MySqlProvider::execute_read_typed(std::string_view sql, const std::vector<BindValue>& params,
                                              const ParamTypeHints& hints, const ReadContext& read) {
  if (hints.size() != params.size()) my::bind_all(params, hints);  // the count refusal
  return read_with(sql, params, &hints, false, read);
}

QueryResult MySqlProvider::execute_read_typed_text(std::string_view sql, const std::vector<BindValue>& params,
                                                   const ParamTypeHints& hints, const ReadContext& read) {
  if (hints.size() != params.size()) my::bind_all(params, hints);  // the count refusal
  return read_with(sql, params, &hints, true, read);
}

std::uint64_t MySqlProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  return write_with(sql, params, nullptr);
}

std::uint64_t MySqlProvider::execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                                 const ParamTypeHints& hints) {
  if (hints.size() != params.size()) my::bind_all(params, hints);
  return write_with(sql, params, &hints);
}

QueryResult MySqlProvider::execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                                        std::uint64_t limit, std::uint64_t offset,
                                                        const ReadContext& read) {
  return execute_read(wrap_with_page_limit(sql, limit, offset, ParserDialect::MySql), params, read);
}

// One tracked statement: registered under its id, then run on the transaction's pinned
// connection when there is one, else on a pooled connection whose server id is captured first.
// A cancel that claimed the entry turns the outcome into QUERY_002.
template <class Result, class OnPinned, class OnPooled>
Result MySqlProvider::run_tracked(std::string_view query_id, std::string_view sql, const TrackedPlan& plan,
                                  OnPinned on_pinned, OnPooled on_pooled) {
  const std::string id(query_id);
  // Stopped by a cancel: where its table cannot roll back, part of the change may stay; a write
  // whose connection broke before the server's answer may have committed.
  auto cancelled = [&](const MyError* failure) {
    AppError e = app_error_from_code(ErrorCode::QUERY_002);
    const bool unanswered = plan.write && failure != nullptr && !failure->is_server();
    if (auto pool = pool_handle().pool; unanswered || (pool && my::writes_without_rollback(*pool, sql))) {
      add_error_context(e, "partial_execution_possible", "1");
    }
    return e;
  };
  my::Registration registration(*registry_, id);
  std::unique_lock lock(pinned_->mutex);
  if (pinned_->conn) {
    Target target;
    target.lock = std::move(lock);
    target.slot = pinned_.get();
    PinnedBinding unbind(*registry_, id, target.conn().thread_id());
    if (registry_->take_pre_cancel(id)) throw cancelled_before();
    MyParams bound;
    if (plan.text) {
      ensure_single_statement(sql);
    } else {
      bound = plan.bind();
    }
    Result result{};
    try {
      result = on_pinned(target, bound, plan.text);
    } catch (const MyError& e) {
      if (unbind.finish()) throw cancelled(&e);
      throw my::refined_error(plan.failure_code, plan.failure_prefix, e);
    }
    // A write the server answered has run whatever the cancel's timing; a read that a kill cut
    // short may answer as if whole (SLEEP answers 1), so it counts as stopped.
    if (unbind.finish() && !plan.write) throw cancelled(nullptr);
    return result;
  }
  lock.unlock();
  auto pool = pool_handle().pool;
  if (!pool) throw not_connected();
  MyLease lease;
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::CONN_001, plan.acquire_prefix, e);
  }
  my::TrackedConnection tracked(std::move(lease), registry_.get(), id);
  try {
    tracked.capture();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e);
  }
  if (registry_->take_pre_cancel(id)) {
    tracked.conn().mark_unusable();
    throw cancelled_before();
  }
  MyParams bound = plan.bind();
  Result result{};
  try {
    result = on_pooled(tracked.conn(), bound);
  } catch (const MyError& e) {
    if (tracked.release()) throw cancelled(&e);
    throw my::refined_error(plan.failure_code, plan.failure_prefix, e);
  }
  // A read stopped by a cancel may have returned early with partial rows; a write the server
  // answered has run.
  if (tracked.release() && !plan.write) throw cancelled(nullptr);
  return result;
}

QueryResult MySqlProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                const std::vector<BindValue>& params, const ReadContext& read) {
  return tracked_read(query_id, sql, params, false, read);
}

QueryResult MySqlProvider::tracked_read(std::string_view query_id, std::string_view sql,
                                        const std::vector<BindValue>& params, bool as_text,
                                        const ReadContext& read) {
  const TrackedPlan plan{params.empty(), [&] { return my::bind_values(params); }, ErrorCode::QUERY_001,
                         "Query execution failed: ", "Failed to acquire connection for tracked query: "};
  return run_tracked<QueryResult>(
      query_id, sql, plan,
      [&](Target& target, const MyParams& bound, bool text) { return run_read(target, sql, bound, text, as_text, read); },
      [&](my::MyConnection& conn, const MyParams& bound) {
        // A connection a kill was sent for is closed, not lent again.
        BoundedRows rows(as_text, false, read, StopTarget{pool_handle(), conn.server_connection_id()});
        QueryResult out = [&] {
          try {
            return read_bounded(rows, [&](const my::RowCallback& collect) { conn.execute(sql, bound, collect); });
          } catch (...) {
            if (rows.stopped()) conn.mark_unusable();
            throw;
          }
        }();
        if (rows.stopped()) conn.mark_unusable();
        return out;
      });
}

// The reads of execute_read_typed and execute_read_tracked with their rows written as text.
std::optional<QueryResult> MySqlProvider::execute_read_whole_text(std::string_view sql,
                                                                  const std::vector<BindValue>& params,
                                                                  const ParamTypeHints& hints,
                                                                  std::optional<std::string_view> query_id,
                                                                  const ReadContext& read) {
  if (query_id) return tracked_read(*query_id, sql, params, true, read);
  if (hints.size() != params.size()) my::bind_all(params, hints);  // the count refusal
  return read_with(sql, params, &hints, true, read);
}

std::uint64_t MySqlProvider::execute_write_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params) {
  return execute_write_tracked_typed(query_id, sql, params, ParamTypeHints(params.size()));
}

std::uint64_t MySqlProvider::execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                                         const std::vector<BindValue>& params,
                                                         const ParamTypeHints& hints) {
  const bool no_hints = std::all_of(hints.begin(), hints.end(), [](const auto& h) { return !h.has_value(); });
  const TrackedPlan plan{params.empty() && no_hints, [&] { return my::bind_all(params, hints); },
                         ErrorCode::QUERY_004, "Update execution failed: ",
                         "Failed to acquire connection for tracked update: ", true};
  return run_tracked<std::uint64_t>(
      query_id, sql, plan,
      [&](Target& target, const MyParams& bound, bool text) { return run_write(target, sql, bound, text); },
      [&](my::MyConnection& conn, const MyParams& bound) { return conn.execute(sql, bound, nullptr); });
}

CancelResult MySqlProvider::cancel_running_query(std::string_view query_id) {
  return my::kill_tracked(*registry_, pool_handle(), query_id);
}

std::shared_ptr<CancelHandle> MySqlProvider::cancel_handle() {
  // The handle reaches the pool the provider holds at the time of the cancel.
  return std::make_shared<MyCancelHandle>(registry_, [this] { return pool_handle(); }, pinned_);
}

// ---- streaming ----

void MySqlProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                           std::size_t chunk_size, const RowBatchCallback& on_batch,
                                           std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, false);
}

void MySqlProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                                  std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                  std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, true);
}

void MySqlProvider::execute_read_streaming_stored(std::string_view sql, const std::vector<BindValue>& params,
                                                  std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                  std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, false, true);
}

void MySqlProvider::stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                                const RowBatchCallback& on_batch, std::optional<std::string_view> query_id,
                                bool as_text, bool stored) {
  {
    std::unique_lock lock(pinned_->mutex);
    if (pinned_->conn) {
      // Inside the open transaction: its connection is held for the whole read, which comes in
      // batches, and a cancel of its id kills it there. Once the sink stops, the statement is
      // stopped on the server and the rows still under way are dropped (all the rest where no
      // kill can be sent), so that the transaction's connection stays fit for its next statement.
      Target target;
      target.lock = std::move(lock);
      target.slot = pinned_.get();
      const std::uint64_t connection_id = target.conn().thread_id();
      const std::string id = query_id ? std::string(*query_id) : std::string();
      std::optional<my::Registration> registration;
      std::optional<PinnedBinding> binding;
      if (query_id) {
        registration.emplace(*registry_, id);
        binding.emplace(*registry_, id, connection_id);
        if (registry_->take_pre_cancel(id)) throw cancelled_before();
      }
      auto claimed = [&] { return binding && binding->finish(); };
      MyParams bound = my::bind_values(params);
      my::StreamBatches batches(chunk_size, as_text, on_batch, stored);
      ReadStop stop(StopTarget{pool_handle(), connection_id});
      std::exception_ptr stopped;
      try {
        target.conn().execute(sql, bound,
                              [&](const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) {
                                if (stopped) return;
                                try {
                                  batches.add(cols, cells);
                                } catch (...) {
                                  stopped = std::current_exception();
                                  stop.request();
                                }
                              });
      } catch (const MyError& e) {
        const bool cancelled = claimed();
        if (e.is_server()) stop.confirm();
        target.end_statement();
        if (stopped) std::rethrow_exception(stopped);
        if (cancelled) throw app_error_from_code(ErrorCode::QUERY_002);
        throw my::refined_error(ErrorCode::QUERY_001, "Query streaming failed: ", e);
      }
      const bool cancelled = claimed();
      stop.confirm();
      if (stopped) std::rethrow_exception(stopped);
      if (cancelled) throw app_error_from_code(ErrorCode::QUERY_002);
      batches.finish();
      return;
    }
  }
  auto pool = pool_handle().pool;
  if (!pool) throw not_connected();
  std::optional<std::string> id;
  if (query_id) id = std::string(*query_id);
  std::optional<my::Registration> registration;
  if (id) {
    registration.emplace(*registry_, *id);
  }
  MyLease lease;
  try {
    lease = pool->acquire();
  } catch (const MyError& e) {
    throw my::refined_error(ErrorCode::CONN_001, "Failed to acquire connection for streaming: ", e);
  }
  my::TrackedConnection tracked(std::move(lease), registry_.get(), id);
  if (id) {
    try {
      tracked.capture();
    } catch (const MyError& e) {
      throw my::refined_error(ErrorCode::QUERY_001, "Failed to capture CONNECTION_ID: ", e);
    }
    if (registry_->take_pre_cancel(*id)) {
      tracked.conn().mark_unusable();
      throw cancelled_before();
    }
  }
  MyParams bound = my::bind_values(params);
  my::StreamBatches batches(chunk_size, as_text, on_batch, stored);
  try {
    tracked.conn().execute(sql, bound, [&](const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) {
      batches.add(cols, cells);
    });
  } catch (const MyError& e) {
    if (tracked.release()) throw app_error_from_code(ErrorCode::QUERY_002);
    throw my::refined_error(ErrorCode::QUERY_001, "Query streaming failed: ", e);
  }
  if (tracked.release()) throw app_error_from_code(ErrorCode::QUERY_002);
  batches.finish();
}

// ---- read-only ----

QueryResult MySqlProvider::run_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout,
                                         std::uint64_t max_rows, std::uint64_t max_bytes) {
  my::PoolHandle handle = pool_handle();
  if (!handle.pool) throw not_connected();
  const std::chrono::nanoseconds limit = timeout.value_or(std::chrono::seconds(30));
  const std::string statement = my::limit_statement(flavour_, sql, limit);
  auto read_only_error = [](const MyError& e) -> AppError {
    if (my::is_statement_timeout(e)) return app_error_from_code(ErrorCode::QUERY_006);
    return my::refined_error(ErrorCode::QUERY_001, "Query execution failed: ", e);
  };
  MyLease lease;
  try {
    lease = handle.pool->acquire();
    // A statement judged by this provider's backslash reading never runs on a session that has
    // another one.
    const int reading = handle.backslashes ? handle.backslashes->load() : -1;
    if ((reading == 0 || reading == 1) && lease->no_backslash_escapes() != (reading == 1)) {
      lease->mark_unusable();
      throw my::MyError(my::MyErrorKind::Protocol, "the session's sql_mode changed NO_BACKSLASH_ESCAPES; run the statement again");
    }
    lease->control("START TRANSACTION READ ONLY");
  } catch (const MyError& e) {
    throw read_only_error(e);
  }
  // The client-side deadline, on the runtime's timers: after limit + 1 s the statement is killed
  // from a connection of its own, and the socket is shut a second after that kill if the
  // statement still has not returned. The watch is closed (under its lock) before the lease is
  // touched again, whatever the statement throws, so no timer reaches a connection lent since.
  auto watch = std::make_shared<my::StatementWatch>();
  watch->conn = &*lease;
  const std::uint64_t connection_id = lease->thread_id();
  TimerService& timers = blocking_timers();
  watch->kill = timers.after(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit) + std::chrono::seconds(1),
      [watch, handle, connection_id, &timers] {
        if (!watch->begin_timeout()) return;
        // Without a connection for the kill, the abort scheduled next ends the statement instead.
        my::ServerStop(handle, std::chrono::seconds(2)).kill(connection_id);
        watch->schedule_abort(timers, watch);
      });
  struct CloseWatch {
    my::StatementWatch& w;
    ~CloseWatch() { w.close(); }
  };
  my::ResultCollector rows;
  std::optional<AppError> failure;
  // Past the ceiling the statement is stopped on the server and the rows still under way are
  // dropped (all the rest where no kill can be sent), so that the transaction ends cleanly.
  std::uint64_t bytes = 0;
  bool past_ceiling = false;
  ReadStop stop(StopTarget{handle, connection_id});
  {
    CloseWatch closing{*watch};
    try {
      lease->execute(statement, {}, [&](const std::vector<my::ColumnInfo>& cols, const std::vector<my::Cell>& cells) {
        if (past_ceiling) return;
        std::uint64_t cell_bytes = 2;
        for (const my::Cell& cell : cells) cell_bytes += cell.bytes.size() + 8;
        bytes += cell_bytes;
        if (bytes > max_bytes) {
          past_ceiling = true;
          rows = my::ResultCollector();
          stop.request();
          return;
        }
        if (rows.size() < max_rows || rows.size() == 0) {  // the first row brings the columns
          // The row as held costs more than its cells' bytes: counted once it is kept.
          const std::uint64_t held = rows.add(cols, cells);
          bytes += held > cell_bytes ? held - cell_bytes : 0;
        }
      });
    } catch (const MyError& e) {
      // The interruption of the kill sent past the ceiling is no failure of its own.
      if (!(stop.requested() && e.is_server())) failure = read_only_error(e);
    }
  }
  stop.confirm();
  if (watch->timed_out()) {
    lease->mark_unusable();
    throw app_error_from_code(ErrorCode::QUERY_006);
  }
  bool clean = true;
  try {
    lease->control("ROLLBACK");
  } catch (const MyError&) {
    clean = false;
  }
  if (clean) {
    try {
      lease->control("SELECT RELEASE_ALL_LOCKS()");
    } catch (const MyError&) {
      clean = false;
    }
  }
  if (!clean) lease->mark_unusable();
  if (failure) throw *failure;
  if (past_ceiling) throw result_ceiling_error(max_bytes);
  return rows.take();
}

QueryResult MySqlProvider::execute_read_only(std::string_view sql, std::uint64_t limit,
                                             std::optional<std::chrono::milliseconds> timeout,
                                             const ReadContext& read) {
  // A statement with a LIMIT of its own is not rewritten: its rows past the limit are not kept.
  std::string limited = apply_auto_limit(sql, limit, ParserDialect::MySql, ParserDialect::MySql);
  return truncate_result_rows(run_read_only(limited, timeout, limit, read.ceiling()), limit);
}

QueryResult MySqlProvider::execute_read_only_unlimited(std::string_view sql,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       const ReadContext& read) {
  return run_read_only(sql, timeout, UINT64_MAX, read.ceiling());
}

// ---- explain ----

ExplainResult MySqlProvider::explain(std::string_view sql) {
  QueryResult r = execute_read("EXPLAIN FORMAT=JSON " + strip_explain_prefix(sql), {});
  return my::parse_mysql_explain(sql, r.rows);
}

ExplainResult MySqlProvider::explain_read_only(std::string_view sql, std::optional<std::chrono::milliseconds> timeout) {
  QueryResult r = run_read_only("EXPLAIN FORMAT=JSON " + strip_explain_prefix(sql), timeout);
  return my::parse_mysql_explain(sql, r.rows);
}

ExplainResult MySqlProvider::explain_analyze(std::string_view sql) {
  // MariaDB has no EXPLAIN ANALYZE: its ANALYZE runs the statement and answers the JSON plan
  // with the measured figures, read as the explain plan is.
  if (flavour_ == MySqlFlavour::MariaDb) {
    QueryResult r = execute_read("ANALYZE FORMAT=JSON " + strip_explain_prefix(sql), {});
    return my::parse_mysql_explain(sql, r.rows);
  }
  QueryResult r = execute_read("EXPLAIN ANALYZE " + strip_explain_prefix(sql), {});
  ExplainResult out;
  out.query = std::string(sql);
  out.format = "text";
  for (const auto& row : r.rows) {
    if (row.empty()) continue;
    if (!out.raw.empty()) out.raw += "\n";
    out.raw += my::value_to_text(row.front());
  }
  return out;
}

std::optional<std::int64_t> MySqlProvider::estimate_result_rows(std::string_view sql) {
  auto target = my::extract_single_table(sql);
  if (!target) return std::nullopt;
  try {
    return estimated_row_count(target->first.value_or(""), target->second);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// ---- statement builders ----

MySqlProvider::BoundSelect MySqlProvider::export_select(std::string_view table,
                                                        const std::optional<std::vector<std::string>>& columns,
                                                        const std::vector<FilterCondition>& filters,
                                                        std::optional<std::string_view> database,
                                                        const ColumnTypeMap* types) const {
  FilteredSelect s = build_filtered_select(SqlDialect::MySql, database, table,
                                           columns.value_or(std::vector<std::string>{}), filters, types,
                                           default_filter_options(SqlDialect::MySql));
  return BoundSelect{std::move(s.sql), std::move(s.params)};
}

std::string MySqlProvider::export_select_statement(std::string_view table,
                                                   const std::optional<std::vector<std::string>>& columns,
                                                   const std::vector<FilterCondition>& filters) {
  // The values are bound, then written into the text as charset-tagged hex literals: no quote
  // or backslash of a value reaches the statement, whatever the sql_mode or the charset.
  BoundSelect bound = export_select(table, columns, filters);
  return my::inline_bound_values(bound.sql, bound.params);
}

std::string MySqlProvider::export_table_statement(std::string_view database, std::string_view table,
                                                  const std::optional<std::vector<std::string>>& columns,
                                                  const std::vector<FilterCondition>& filters,
                                                  const ColumnTypeMap* types) {
  std::optional<std::string_view> container;
  if (!database.empty()) container = database;
  BoundSelect bound = export_select(table, columns, filters, container, types);
  return my::inline_bound_values(bound.sql, bound.params);
}

std::vector<std::string> MySqlProvider::truncate_statements(std::string_view table, const TruncateOptions& options) {
  return truncate_table_sql(SqlDialect::MySql, "", table, options);
}

InsertStatement MySqlProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                     const std::vector<std::vector<Json>>& rows,
                                                     const ColumnTypeMap* types) {
  return build_insert_statement(SqlDialect::MySql, std::nullopt, table, columns, rows, types);
}

std::optional<InsertStatement> MySqlProvider::replace_rows_statement(std::string_view table,
                                                                     const std::vector<std::string>& columns,
                                                                     const std::vector<std::vector<Json>>& rows,
                                                                     const ColumnTypeMap* types) {
  return with_insert_verb(build_insert_statement(SqlDialect::MySql, std::nullopt, table, columns, rows, types),
                          "REPLACE INTO ");
}

std::string MySqlProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                 std::optional<std::string_view>) {
  if (kind == DropObjectKind::MaterializedView) {
    throw make_app_error(ErrorCode::VALID_001, "MySQL cannot drop object of type 'materialized_view'");
  }
  return drop_object_sql(SqlDialect::MySql, "", name, kind);
}

std::string MySqlProvider::rename_table_statement(std::string_view database, std::string_view old_name,
                                                  std::string_view new_name) const {
  return rename_table_sql(SqlDialect::MySql, database, old_name, new_name);
}

StatementWithParams MySqlProvider::update_cell_statement(std::string_view table, const Json& row_id,
                                                         std::string_view column, const Json& value) const {
  auto [sql, params] = update_cell_by_id_sql(SqlDialect::MySql, table, row_id, column, value);
  return StatementWithParams{std::move(sql), std::move(params)};
}

// ---- own ----

std::string MySqlProvider::display_name() const { return flavour_ == MySqlFlavour::MariaDb ? "MariaDB" : "MySQL"; }

std::unique_ptr<DatabaseProvider> MySqlProvider::fork_shared() {
  if (!pool_handle().pool) return nullptr;
  return std::unique_ptr<DatabaseProvider>(new MySqlProvider(*this, true));
}

std::unique_ptr<DatabaseProvider> MySqlProvider::fork_in_transaction() {
  if (!pool_handle().pool) return nullptr;
  return std::unique_ptr<DatabaseProvider>(new MySqlProvider(*this, pinned_));
}

}  // namespace qv
