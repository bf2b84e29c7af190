/*
 * Runs SQL Server statements over pooled TDS connections and turns the answers into query results,
 * counts and catalogue records. A caller's read or write goes to the open transaction's connection
 * if there is one, otherwise to a connection borrowed from the pool for that statement. Statements
 * with an id also pass through a request lifecycle: events are applied to it, and the effects it
 * returns are carried out here, which is how a cancel on another thread meets a running statement.
 * Forks share the pool and the lifecycle registry, but each has a transaction slot of its own.
 */
#include "providers/database/mssql/mssql_provider.hpp"

#include <fmt/format.h>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/filter_builder.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/common/schema_introspection.hpp"
#include "providers/database/common/statement_builders.hpp"
#include "providers/database/mssql/ms_conn_string.hpp"
#include "providers/database/mssql/ms_paging.hpp"
#include "providers/database/mssql/ms_plan.hpp"
#include "providers/database/mssql/ms_structure.hpp"
#include "providers/database/mssql/ms_values.hpp"
#include "providers/database/mssql/ms_write_batch.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer_service.hpp"
#include "support/errors/errors.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"

namespace qv {

using namespace ms;

namespace {

constexpr std::string_view kLost = "Connection lost - the database server is unreachable";

AppError not_connected() { return make_app_error(ErrorCode::CONN_008, "Not connected to database"); }
AppError lost_error() { return make_app_error(ErrorCode::CONN_011, std::string(kLost)); }
// A fatal error of the server ends the session, and its own text says why.
AppError lost_error(std::string_view prefix, const TdsError& e) {
  // Only an error sent by the server has a text that explains the end of the session; for the
  // other kinds the fixed text is used. Both ways give CONN_011, the code that
  // list_tables_detailed looks for to stop its listing.
  if (e.kind != TdsErrorKind::Server) return lost_error();
  return make_app_error(ErrorCode::CONN_011, fmt::format("{}{}", prefix, e.text()));
}

// The caller works out lost with is_connection_lost on the connection that failed. When it is true
// the given code gives way to CONN_011: the same UPDATE fails with QUERY_004 on a live connection
// and with CONN_011 on a dead one.
AppError query_error(bool lost, ErrorCode code, std::string_view prefix, const TdsError& e) {
  if (lost) return lost_error(prefix, e);
  return make_app_error(code, fmt::format("{}{}", prefix, e.text()));
}

std::string quote(std::string_view name) { return quote_identifier(SqlDialect::SqlServer, name); }

// A bracketed part loses its brackets and "]]" becomes "]".
std::string unbracket(std::string_view p) {
  // A part without both brackets is taken literally, so plain names pass through unchanged.
  if (p.size() < 2 || p.front() != '[' || p.back() != ']') return std::string(p);
  std::string out;
  // The bounds leave out the outer brackets. For [a]]b] the loop copies a, copies the first inner
  // ] and steps over its twin, then copies b, giving a]b. The i + 2 test keeps the closing bracket
  // from being taken for the second half of a pair.
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    out.push_back(p[i]);
    if (p[i] == ']' && i + 2 < p.size() && p[i + 1] == ']') ++i;
  }
  return out;
}

// "schema.table" (a bracketed part may hold dots); dbo without a schema.
std::pair<std::string, std::string> split_name(std::string_view name) {
  // Splits at the first dot that stands outside brackets; all that follows it is the table name.
  // So [my.schema].[t] gives my.schema and t, and a bare users gives dbo and users.
  bool in_bracket = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!in_bracket && c == '[') in_bracket = true;
    else if (in_bracket && c == ']') {
      // A doubled ] inside brackets is an escaped character, so both are stepped over and the
      // bracket stays open. Taking the first one for the end would let a later dot in the same
      // part split the name.
      if (i + 1 < name.size() && name[i + 1] == ']') ++i;
      else in_bracket = false;
    } else if (!in_bracket && c == '.') {
      return {unbracket(name.substr(0, i)), unbracket(name.substr(i + 1))};
    }
  }
  return {"dbo", unbracket(name)};
}

// Takes the name apart and quotes it afresh, so users, dbo.users and [dbo].[users] all lead to the
// same quoted pair, and quoting already present in the input is not applied twice.
std::string two_part(std::string_view name) {
  auto [schema, table] = split_name(name);
  return quote(schema) + "." + quote(table);
}

// Adds up the affected counts of the whole answer: two UPDATEs that touch 3 and 4 rows give 7. The
// loop goes on to End and does not stop at the first count, because further statements, or an
// error from one of them, may still follow. A DONE without a count adds nothing.
std::uint64_t sum_counts(MssqlConnection& conn, std::string_view sql, const std::vector<TdsParam>& params) {
  begin_request(conn);
  std::uint64_t total = 0;
  try {
    mssql_start_write(*conn.tds, sql, params);
    for (;;) {
      auto item = conn.tds->next();
      if (item == TdsConnection::Item::End) break;
      if (item == TdsConnection::Item::Done && conn.tds->done_count()) total += *conn.tds->done_count();
    }
    record_request_outcome(conn, nullptr);
  } catch (const TdsException& e) {
    // An error halfway discards the counts read so far. The outcome is noted on the connection
    // before the exception goes on, because the callers then ask is_connection_lost about that
    // same connection.
    record_request_outcome(conn, &e.error());
    throw;
  }
  return total;
}

// The rows a read keeps: its row cap, if any.
std::optional<std::uint64_t> kept_rows(const ReadContext& read) {
  // In a ReadContext a max_rows of 0 stands for no cap, which the collector is told by an empty
  // optional.
  if (read.max_rows == 0) return std::nullopt;
  return read.max_rows;
}

// The first result set of a read, at most the read's row cap of its rows and its ceiling; the rest
// is dropped unread.
QueryResult read_first_set(MssqlConnection& conn, std::string_view sql, const std::vector<TdsParam>& params,
                           const ReadContext& read) {
  begin_request(conn);
  try {
    conn.tds->start_rpc(sql, params);
    const std::uint64_t ceiling = read.ceiling();
    TdsResultSet set = collect_first_result_set(*conn.tds, kept_rows(read), {}, ceiling);
    // Recorded before the size is looked at: the request itself ended well, so an answer over the
    // ceiling fails the read without an error being noted against the connection.
    record_request_outcome(conn, nullptr);
    if (set.past_max_bytes) throw result_ceiling_error(ceiling);
    return mssql_rows_to_result(set.columns, std::move(set.rows));
  } catch (const TdsException& e) {
    record_request_outcome(conn, &e.error());
    throw;
  }
}

// The code comes from an AnswerNow effect or from cancel_request, which uses 1 for confirmed, 2
// for confirmed with nothing in flight, 3 for too late, 4 for unconfirmed and 5, the default case,
// for an id it does not follow. Code 1 sets the first flag only for text that is not a single
// statement, since earlier statements of a batch may have taken effect.
CancelResult cancel_answer(std::uint8_t code, bool single) {
  switch (code) {
    case 0: return {false, false, CancelOutcome::Confirmed};
    case 1: return {!single, false, CancelOutcome::Confirmed};
    case 2: return {false, false, CancelOutcome::Confirmed};
    case 3: return {true, false, CancelOutcome::TooLate};
    case 4: return {true, false, CancelOutcome::Unconfirmed};
    default: return {false, false, CancelOutcome::NotTracked};
  }
}

// Words the cancel for the caller of the statement, while cancel_answer replies to whoever asked
// for the cancel. The kinds are not the codes used there: 0 is never sent, 1 confirmed, 2 too
// late, and anything else unconfirmed, so too late is 2 here and 3 there.
AppError cancellation_error(int kind, bool single) {
  auto with_context = [](AppError e) {
    add_error_context(e, "partial_execution_possible", "1");
    return e;
  };
  switch (kind) {
    case 0: return make_app_error(ErrorCode::QUERY_002, "Query cancelled before execution");
    case 1:
      if (single) return make_app_error(ErrorCode::QUERY_002, "Query cancelled");
      [[fallthrough]];
    case 2:
      // Kind 1 arrives here by fall-through when the text is not a single statement, hence the
      // second look at kind. Only a late cancel of a single statement can say that this very
      // statement completed; the other cases share the wider warning below.
      if (kind == 2 && single) {
        return with_context(make_app_error(
            ErrorCode::QUERY_002, "The statement completed before the cancel reached the server; its effects may be committed"));
      }
      return with_context(make_app_error(
          ErrorCode::QUERY_002,
          "Query cancelled; work that completed before the cancel (an earlier statement in this batch, or a procedure "
          "it called) may already be committed"));
    default:
      return with_context(make_app_error(ErrorCode::QUERY_002, "Query cancelled; the cancel was not confirmed"));
  }
}

// The effects that act outside the state record, on the caller's slot.
struct EffectOutcome {
  // A code for cancel_answer when the lifecycle settles a cancel at once. Otherwise await_ticket
  // names the verdict a canceller waits for, and spawn_ticket the attention whose outcome the
  // statement's own thread has to report.
  std::optional<std::uint8_t> answer;
  std::optional<std::uint32_t> await_ticket;
  std::optional<std::uint32_t> spawn_ticket;
  bool allow = false, refused_cancelled = false, refused_unexpected = false;
};

// Raises only a healthy connection to Suspect, so a fault noted earlier keeps its own code. A null
// slot, as timers and cancelling threads pass, or an empty one is skipped.
void mark(PooledConnection* slot) {
  if (slot && *slot && (*slot)->fault.code == ConnectionFault::Code::Healthy) {
    (*slot)->fault.code = ConnectionFault::Code::Suspect;
  }
}

// Declared ahead because start_timer and run_effects call each other: an effect may start a timer,
// and its expiry yields further effects.
void run_effects(const std::shared_ptr<SharedState>& shared, const std::shared_ptr<RequestLifecycle>& lc,
                 const std::vector<Effect>& fx, PooledConnection* slot, EffectOutcome* out);

void start_timer(const std::shared_ptr<SharedState>& shared, const std::shared_ptr<RequestLifecycle>& lc,
                 RequestEvent event, std::chrono::milliseconds delay) {
  // The waiting timer must not keep the shared state alive, so it holds a weak pointer to it. The
  // lifecycle is held strongly, which lets the event be applied even after the provider is gone.
  std::weak_ptr<SharedState> weak = shared;
  shared->timer_service().after(delay, [weak, lc, event] {
    // Applied before the owner is looked up: apply publishes the verdict itself, so a thread
    // blocked on it is answered even if nobody is left to carry out the remaining effects.
    auto fx = lc->apply(event);
    auto owner = weak.lock();
    if (!owner) return;
    bool unconfirmed = false;
    for (const Effect& e : fx) unconfirmed |= e.kind == Effect::Kind::PublishVerdict && e.verdict == CancelVerdict::Unconfirmed;
    // The statement is blocked in the client library: once the cancel is judged unconfirmed its
    // connection is cut so that the statement returns now (the pool then closes it).
    if (unconfirmed) lc->call_wire_hook(true);
    // A timer holds no connection, so the slot is null and effects that mark or release one do
    // nothing here; the statement's own thread still holds it and gives it up.
    run_effects(owner, lc, fx, nullptr, nullptr);
  });
}

// Carries out the effects in the order the lifecycle returned them. Those about the connection act
// on slot, which is null when another thread than the statement's calls. Those that need a
// decision are only noted in out, or in a throwaway record when the caller passes null.
void run_effects(const std::shared_ptr<SharedState>& shared, const std::shared_ptr<RequestLifecycle>& lc,
                 const std::vector<Effect>& fx, PooledConnection* slot, EffectOutcome* out) {
  EffectOutcome local;
  EffectOutcome& o = out ? *out : local;
  for (const Effect& e : fx) {
    switch (e.kind) {
      case Effect::Kind::AllowSend: o.allow = true; break;
      case Effect::Kind::RefuseCancelled: o.refused_cancelled = true; break;
      case Effect::Kind::RefuseUnexpected: o.refused_unexpected = true; break;
      case Effect::Kind::ReleaseConnection:
        // The mark comes before the release, because the fault has to be on the connection when it
        // goes back to the pool; afterwards the slot no longer refers to it.
        if (e.mark) mark(slot);
        if (slot) slot->release();
        break;
      case Effect::Kind::MarkConnection: mark(slot); break;
      case Effect::Kind::AnswerNow: o.answer = e.code; break;
      case Effect::Kind::AwaitVerdict: o.await_ticket = e.ticket; break;
      // The hook set by run_tracked takes one flag: false sends an attention, true cuts the
      // connection. Waking uses the mild form, abandoning below the hard one.
      case Effect::Kind::WakeStatement: lc->call_wire_hook(false); break;
      case Effect::Kind::StartAttentionTimer: {
        // The timeout carries the ticket of the attention it was started for, so that the
        // lifecycle can match the two when it fires.
        RequestEvent ev{RequestEvent::Kind::AttentionTimeout};
        ev.ticket = e.ticket;
        start_timer(shared, lc, ev, shared->registry->attention_timeout());
        break;
      }
      case Effect::Kind::StartSettleTimer:
        start_timer(shared, lc, RequestEvent{RequestEvent::Kind::SettleTimeout}, shared->registry->settle_timeout());
        break;
      case Effect::Kind::SpawnAttention: o.spawn_ticket = e.ticket; break;
      case Effect::Kind::AbandonAttention: lc->call_wire_hook(true); break;
      case Effect::Kind::PublishVerdict: break;  // done by apply
      case Effect::Kind::RecordRetired: shared->registry->retire(*lc, e.outcome); break;
    }
  }
}

}  // namespace

TimerService& SharedState::timer_service() {
  // Made on first use, under a lock because forks on other threads share this state; two callers
  // arriving together would otherwise each make a service, and timers already given to the first
  // would be lost with it.
  std::lock_guard lock(timers_mutex);
  if (!timers) timers = std::make_shared<TimerService>(blocking_pool());
  return *timers;
}

MssqlProvider::MssqlProvider(const ProviderOptions& options) : options_(options) {}

// Makes a fork. The pool and the shared state are the parent's, but tx_ is not taken over, so a
// fork never works inside the parent's transaction. With owns_pool_ false, its disconnect lets go
// of the pool without closing it under the parent. The unnamed bool only sets this constructor
// apart from a copy constructor.
MssqlProvider::MssqlProvider(const MssqlProvider& parent, bool)
    : connection_string_(parent.connection_string_), options_(parent.options_), pool_(parent.pool()),
      owns_pool_(false), shared_(parent.shared_) {}

MssqlProvider::~MssqlProvider() {
  try {
    disconnect();
  } catch (...) {
    // A destructor has no one to tell; the connection is dropped either way.
  }
}

// Returns a counted copy made under the lock, so a caller can go on using the pool even if another
// thread disconnects or reconnects meanwhile.
std::shared_ptr<MssqlPool> MssqlProvider::pool() const {
  std::lock_guard lock(pool_mutex_);
  return pool_;
}

// Builds a complete new pool and proves it with one statement before the current one is touched,
// so when opening, checkout or that statement fails, the old pool is still in place. Failures at
// these three steps become CONN_001. The options are replaced at the outset because the steps
// below read their limits and time-outs from options_.
void MssqlProvider::connect_with_config(std::string_view connection_string, const ProviderOptions& options) {
  options_ = options;
  MssqlConnectionString parsed = parse_mssql_connection_string(connection_string);
  TdsConfig config = mssql_tds_config(parsed, options_.connect_timeout);
  PoolSettings settings;
  // There must be room for one connection, and the minimum may not exceed the maximum: options of
  // maximum 0 and minimum 5 become 1 and 1.
  settings.max_connections = std::max<std::uint32_t>(1, options_.max_connections);
  settings.min_connections = std::min(options_.min_connections, settings.max_connections);
  settings.acquire_timeout = options_.connect_timeout;
  // The opener copies the configuration, because the pool can call it to open further connections
  // long after this function has returned.
  auto opener = [config] { return TdsConnection::open(config); };
  auto probe = [](MssqlConnection& conn) { run_request(conn, "SELECT 1", nullptr); };
  auto pool = std::make_shared<MssqlPool>(settings, opener, probe, shared_->death_epoch);
  try {
    pool->fill();
  } catch (const TdsException& e) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to create MSSQL connection pool: {}", e.error().text()));
  }
  PooledConnection conn;
  try {
    conn = pool->checkout();
  } catch (const PoolError& e) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to establish MSSQL connection: {}", e.what()));
  }
  // The first statement is still part of connecting: it answers within the connect time-out.
  conn->tds->set_deadline(std::chrono::steady_clock::now() + options_.connect_timeout);
  try {
    run_request(*conn, "SELECT 1", nullptr);
  } catch (const TdsException& e) {
    // The deadline belongs to this one request. It is cleared on both ways out, before the
    // connection can go back to the pool, where a leftover deadline would cut short some later
    // statement.
    conn->tds->set_deadline(std::nullopt);
    throw make_app_error(ErrorCode::CONN_001, fmt::format("MSSQL connection handshake failed: {}", e.error().text()));
  }
  conn->tds->set_deadline(std::nullopt);
  conn.release();
  // The timer belongs to the shared state and could outlast this pool. With a weak pointer it does
  // not keep a replaced pool alive, and a tick that finds the pool gone does nothing.
  std::weak_ptr<MssqlPool> weak = pool;
  TimerHandle reaper = shared_->timer_service().every(std::chrono::seconds(30), [weak] {
    if (auto p = weak.lock()) p->reap();
  });
  // The old pool is only moved out while the lock is held and is closed afterwards, so threads
  // that call pool() do not wait for the closing.
  std::shared_ptr<MssqlPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::move(pool_);
    {
      // The shared mutex is taken inside the provider's own one; code that ever needs both must
      // keep this order to avoid a deadlock. The shared pointer is the one cancel_all follows, so
      // it changes together with pool_.
      std::lock_guard shared_lock(shared_->pool_mutex);
      shared_->pool = pool;
    }
    pool_ = std::move(pool);
    // The timer of the previous pool is stopped before its handle is overwritten.
    reaper_.cancel();
    reaper_ = std::move(reaper);
  }
  // Tested before the flag is set: a fork that connects for itself drops the borrowed pool without
  // closing it, since the parent still uses it, and only then becomes the owner of its own.
  if (old && owns_pool_) old->close();
  owns_pool_ = true;
  connection_string_ = std::string(connection_string);
}

void MssqlProvider::disconnect() {
  {
    // Waits for a statement running inside the transaction, because read_with and write_with hold
    // this mutex until their statement ends. The connection is then given up without a COMMIT, and
    // before the pool is closed.
    std::lock_guard lock(tx_->mutex);
    tx_->conn.release();
  }
  std::shared_ptr<MssqlPool> old;
  {
    std::lock_guard lock(pool_mutex_);
    old = std::move(pool_);
    reaper_.cancel();
  }
  // Closed outside the lock, and only by an owner. Calling disconnect again, or without ever
  // having connected, finds no pool and does nothing here.
  if (old && owns_pool_) old->close();
  connection_string_.reset();
}

bool MssqlProvider::is_connected() { return static_cast<bool>(pool()); }

bool MssqlProvider::ping() { return health_check(); }

// Never answers false: a failure is thrown, as CONN_011 when the connection is lost and as
// QUERY_001 when it still stands. It tests a connection from the pool, not the one an open
// transaction holds.
bool MssqlProvider::health_check() {
  PooledConnection conn = take_connection();
  try {
    run_request(*conn, "SELECT 1", nullptr);
    return true;
  } catch (const TdsException& e) {
    if (is_connection_lost(*conn, e.error())) throw lost_error("Query execution failed: ", e.error());
    throw make_app_error(ErrorCode::QUERY_001, fmt::format("Query execution failed: {}", e.error().text()));
  }
}

// Throws CONN_008 when there is no pool and CONN_001 when the pool cannot supply a connection. The
// result hands its connection back when it goes out of scope, so callers must keep it for as long
// as they read from it.
PooledConnection MssqlProvider::take_connection() {
  auto p = pool();
  if (!p) throw not_connected();
  try {
    return p->checkout();
  } catch (const PoolError& e) {
    throw make_app_error(ErrorCode::CONN_001, fmt::format("Failed to acquire connection: {}", e.what()));
  }
}

StatementClassification MssqlProvider::classify(std::string_view sql) const {
  return classify_statement(sql, ParserDialect::SqlServer);
}

// The inspector reports TOP apart from the other limiting clauses; either one means that the text
// already bounds its rows.
bool MssqlProvider::has_row_limit(std::string_view sql) const {
  auto i = inspect_read_query(sql, ParserDialect::SqlServer);
  return i.has_row_limit || i.has_top;
}

AutoLimitEligibility MssqlProvider::auto_limit_eligibility(std::string_view sql) const {
  return mssql_auto_limit_eligibility(sql);
}

bool MssqlProvider::may_return_many_rows(std::string_view sql) const {
  // Judges by the first word only, once blanks around the text and closing semicolons are cut: a
  // padded select 1; answers true, while text that opens with a comment or a parenthesis answers
  // false.
  std::string s(sql);
  while (!s.empty() && (s.back() == ';' || std::isspace(static_cast<unsigned char>(s.back())))) s.pop_back();
  std::size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  s = ascii_upper(s.substr(b));
  // WITH counts only when a space follows it. Since nothing past the first word is read, a common
  // table expression that feeds an UPDATE answers true as well.
  return s.rfind("SELECT", 0) == 0 || s.rfind("WITH ", 0) == 0;
}

// Picks the connection and runs the read on it. In a transaction tx_->mutex stays locked for the
// whole statement, so two threads cannot mix their requests on the one connection. Otherwise it is
// let go before the pool is asked, as that may wait.
QueryResult MssqlProvider::read_with(std::string_view sql, const std::vector<BindValue>& params, const ParamTypeHints* hints,
                                     const ReadContext& read) {
  auto run = [&](MssqlConnection& conn) {
    // Bound outside the try block: a value that cannot be converted throws an AppError of its own,
    // before anything is sent, and reaches the caller unchanged.
    std::vector<TdsParam> tds = mssql_bind_params(params, hints);
    try {
      return read_first_set(conn, sql, tds, read);
    } catch (const TdsException& e) {
      throw query_error(is_connection_lost(conn, e.error()), ErrorCode::QUERY_001, "Query execution failed: ", e.error());
    }
  };
  {
    std::unique_lock lock(tx_->mutex);
    if (tx_->conn) return run(*tx_->conn);
  }
  PooledConnection conn = take_connection();
  return run(*conn);
}

// Chooses the connection and locks as read_with does, but sums affected counts and fails with
// QUERY_004. There is no second try after a lost connection, since the server may already have
// done the work.
std::uint64_t MssqlProvider::write_with(std::string_view sql, const std::vector<BindValue>& params,
                                        const ParamTypeHints* hints) {
  auto run = [&](MssqlConnection& conn) {
    std::vector<TdsParam> tds = mssql_bind_params(params, hints);
    try {
      return sum_counts(conn, sql, tds);
    } catch (const TdsException& e) {
      throw query_error(is_connection_lost(conn, e.error()), ErrorCode::QUERY_004, "Update execution failed: ", e.error());
    }
  };
  {
    std::unique_lock lock(tx_->mutex);
    if (tx_->conn) return run(*tx_->conn);
  }
  PooledConnection conn = take_connection();
  return run(*conn);
}

QueryResult MssqlProvider::execute_read(std::string_view sql, const std::vector<BindValue>& params,
                                        const ReadContext& read) {
  return read_with(sql, params, nullptr, read);
}

std::uint64_t MssqlProvider::execute_write(std::string_view sql, const std::vector<BindValue>& params) {
  return write_with(sql, params, nullptr);
}

// The hints matter for NULL parameters, which have no value to take a type from.
std::uint64_t MssqlProvider::execute_write_typed(std::string_view sql, const std::vector<BindValue>& params,
                                                 const ParamTypeHints& hints) {
  return write_with(sql, params, &hints);
}

QueryResult MssqlProvider::execute_read_with_pagination(std::string_view sql, const std::vector<BindValue>& params,
                                                        std::uint64_t limit, std::uint64_t offset,
                                                        const ReadContext& read) {
  // The limit works twice: inside the rewritten text, and as the reader's own row cap. A limit
  // above 0 therefore bounds the result whatever number of rows the text gives back.
  return read_with(mssql_paged_query(sql, limit, offset), params, nullptr, read.with_rows(limit));
}

// The part of a tracked statement that runs on the wire: starts the request and reads it.
struct MssqlProvider::TrackedBody {
  virtual ~TrackedBody() = default;
  // Untracked form, on a held connection.
  virtual void untracked(MssqlConnection& conn, const std::vector<TdsParam>& params) = 0;
  // Reads the answer of a started request; throws TdsException.
  virtual void read(MssqlConnection& conn) = 0;
  // Only sends the request. run_tracked looks for a waiting cancel between this call and read, so
  // no part of the answer may be consumed here.
  virtual void start(MssqlConnection& conn, const std::vector<TdsParam>& params) = 0;
  // Used with the prefix below when the statement fails for a reason other than a cancel. A lost
  // connection keeps the prefix of a server error but replaces the code by CONN_011.
  virtual ErrorCode failure_code() const = 0;
  virtual std::string_view failure_prefix() const = 0;
  // A write, whose request the server may complete before it sees an attention.
  virtual bool is_write() const { return false; }
  // The request's lifecycle, handed over before the request starts.
  virtual void attach(std::shared_ptr<RequestLifecycle>) {}
};

// Runs a body so that a cancel on another thread can reach it. Inside a transaction, or when the
// registry hands out no lifecycle for the id, the body runs untracked. Otherwise the events are
// Begin and Send, then either StatementDone or, when a cancel took hold, CancelInFlight followed
// by the start and finish of its attention. The body keeps its result in its own fields, which the
// caller reads only after a normal return.
void MssqlProvider::run_tracked(std::string_view query_id, std::string_view sql, const std::vector<BindValue>& params,
                                const ParamTypeHints* hints, TrackedBody& body) {
  auto untracked = [&](MssqlConnection& conn) {
    std::vector<TdsParam> tds = mssql_bind_params(params, hints);
    try {
      body.untracked(conn, tds);
    } catch (const TdsException& e) {
      throw query_error(is_connection_lost(conn, e.error()), body.failure_code(), body.failure_prefix(), e.error());
    }
  };
  {
    std::unique_lock lock(tx_->mutex);
    if (tx_->conn) return untracked(*tx_->conn);
  }
  // Registered before a connection is sought, so a cancel that comes while this thread waits for
  // the pool finds the id live and can still stop the statement at Send.
  auto lc = shared_->registry->register_request(std::string(query_id));
  if (!lc) {
    PooledConnection conn = take_connection();
    return untracked(*conn);
  }
  // Declared before the guard, because locals are destroyed in reverse order and the guard's
  // destructor still works on the slot.
  PooledConnection slot;
  struct Guard {
    MssqlProvider* self;
    std::shared_ptr<RequestLifecycle> lc;
    PooledConnection* slot;
    ~Guard() {
      // Runs on every way out from here on, a normal return included. It tells the lifecycle that
      // the statement's thread is leaving and whether it still holds a connection, so that a throw
      // from the pool, the binding of parameters or a row callback does not leave the id without
      // an ending.
      RequestEvent ev{RequestEvent::Kind::GuardDropped};
      ev.holds_connection = static_cast<bool>(*slot);
      EffectOutcome o;
      run_effects(self->shared_, lc, lc->apply(ev), slot, &o);
      // A ticket means that an attention is owed for which no other thread will answer, so the
      // guard reports it as started and at once as abandoned.
      if (o.spawn_ticket) {
        // Abandoned mid-answer: the connection is closed rather than resynchronised.
        RequestEvent started{RequestEvent::Kind::AttentionStarted};
        started.ticket = *o.spawn_ticket;
        run_effects(self->shared_, lc, lc->apply(started), slot, nullptr);
        RequestEvent fin{RequestEvent::Kind::AttentionFinished};
        fin.ticket = *o.spawn_ticket;
        fin.result = AttentionResult::Abandoned;
        run_effects(self->shared_, lc, lc->apply(fin), slot, nullptr);
      }
      slot->release();
    }
  } guard{this, lc, &slot};
  slot = take_connection();
  bool single;
  {
    // Only tried, not waited for: another thread may hold this mutex for the length of its own
    // statement. Failing to get it merely makes single false, which leads to the more cautious
    // wording after a cancel.
    std::unique_lock tx_lock(tx_->mutex, std::try_to_lock);
    auto cls = classify_statement(sql, ParserDialect::SqlServer);
    // Single asks for no open transaction, neither ours nor one the server reports, for a read or
    // a write by kind, and for an inspector that agrees with the classifier: single_read_query has
    // to be true for a read and false for a write. It decides whether a confirmed cancel reads as
    // plainly cancelled or warns of earlier work that may be committed.
    single = tx_lock.owns_lock() && !tx_->conn && !slot->tds->in_server_transaction() &&
             (cls.kind == StatementKind::Read || cls.kind == StatementKind::Write) && inspect_read_query(sql, ParserDialect::SqlServer).single_read_query == (cls.kind == StatementKind::Read);
  }
  // Kept in the lifecycle as well, where cancel_request reads it to word its own answer.
  lc->set_single_statement(single);
  body.attach(lc);
  lc->apply(RequestEvent{RequestEvent::Kind::Begin});
  // Bound before Send, so a value that cannot be converted fails while the lifecycle still counts
  // the statement as unsent.
  std::vector<TdsParam> tds = mssql_bind_params(params, hints);
  EffectOutcome sent;
  // The last point at which a cancel can stop the statement without the server taking part. The
  // lifecycle either allows the send or refuses it because a cancel came first, and that refusal
  // is the one case reported as cancelled before execution.
  run_effects(shared_, lc, lc->apply(RequestEvent{RequestEvent::Kind::Send}), &slot, &sent);
  if (sent.refused_cancelled) throw cancellation_error(0, single);
  if (!sent.allow) {
    throw make_app_error(ErrorCode::SYS_009, "MSSQL request lifecycle: the statement was not sent (unexpected state)");
  }
  MssqlConnection& conn = *slot;
  TdsConnection* wire = conn.tds.get();
  // Other threads call this hook while this one is blocked reading. It holds a bare pointer to the
  // connection, which is good only while the slot keeps it, so the hook has to be removed before
  // the slot is released.
  lc->set_wire_hook([wire](bool sever) {
    if (sever) wire->sever();
    else wire->send_attention();
  });
  std::optional<TdsError> failure;
  begin_request(conn);
  try {
    body.start(conn, tds);
    // A cancel may come after the send was allowed but before the request is out, when an
    // attention has nothing to interrupt. The flag is therefore read again now that the request
    // has started; otherwise the statement would run on while its canceller waits.
    if (lc->snapshot().cancel_waiting) wire->send_attention();
    body.read(conn);
    record_request_outcome(conn, nullptr);
  } catch (const TdsException& e) {
    // Kept for now and not thrown, because a cancel can also end the request with an error. The
    // lifecycle's state, read below, tells the two apart.
    failure = e.error();
    record_request_outcome(conn, &*failure);
  } catch (...) {
    // Anything but a wire error, such as an exception from a streaming callback, passes through
    // unchanged. The hook goes first, since the guard then gives up the connection it points to.
    lc->set_wire_hook(nullptr);
    throw;
  }
  lc->set_wire_hook(nullptr);
  RequestState state = lc->snapshot();
  bool acked = wire->attention_acknowledged();
  // Acknowledged after the request's own end, or after the end of its one statement: the
  // statement completed and answers as such.
  // Only a write: a read's rows after the attention were dropped.
  const bool completed = body.is_write() && acked && !failure &&
                         (wire->completed_before_attention() || (single && wire->counted_before_attention()));
  // An error that arrives while a cancel waits is put down to the cancel. If the request ended
  // without an error and without an acknowledgement, or the write had completed, the cancel came
  // too late to matter and the statement goes on to answer in the usual way.
  if (state.cancel_waiting && (acked || failure) && !completed) {
    EffectOutcome o;
    run_effects(shared_, lc, lc->apply(RequestEvent{RequestEvent::Kind::CancelInFlight}), &slot, &o);
    // Without a ticket there is no verdict to wait for, so the cancel is reported as not
    // confirmed.
    if (!o.spawn_ticket) throw cancellation_error(3, single);
    // The statement's thread read the attention's answer itself: it acts as the attention task.
    RequestEvent started{RequestEvent::Kind::AttentionStarted};
    started.ticket = *o.spawn_ticket;
    lc->apply(started);
    RequestEvent fin{RequestEvent::Kind::AttentionFinished};
    fin.ticket = *o.spawn_ticket;
    fin.result = acked ? AttentionResult::Acknowledged : AttentionResult::Failed;
    fin.connection_lost = failure && is_connection_lost(conn, *failure);
    run_effects(shared_, lc, lc->apply(fin), &slot, nullptr);
    // The error is built from the lifecycle's verdict, the source cancel_request uses too, and not
    // from acked, so the statement's caller and the canceller are not told different stories.
    CancelVerdict v = lc->wait_verdict(*o.spawn_ticket);
    RequestState after = lc->snapshot();
    // Turns the verdict into a kind for cancellation_error. Confirmed with nothing in flight gives
    // 0, as there was no running request to stop; otherwise confirmed gives 1, too late 2 and
    // unconfirmed 3.
    int kind = v == CancelVerdict::Confirmed ? (after.last_attention == AttentionResult::NothingInFlight ? 0 : 1)
               : v == CancelVerdict::TooLate ? 2
                                             : 3;
    throw cancellation_error(kind, single);
  }
  CompletionKind kind = CompletionKind::Ok;
  bool lost = false;
  if (failure) {
    lost = is_connection_lost(conn, *failure);
    const TdsConnection& t = *conn.tds;
    // Grades the failure for the lifecycle. A plain server error needs a connection with no trace
    // of an unfinished exchange; a fault, a request still open, a session option still on, a
    // partly read answer or an unanswered attention each make it doubtful. A lost connection
    // outranks both.
    bool doubtful = conn.fault.code != ConnectionFault::Code::Healthy || conn.request_in_flight ||
                    conn.session_override_active || t.cancelled_write() || t.partial_read() ||
                    t.attention_unacknowledged() || t.latched_fatal();
    kind = lost ? CompletionKind::ConnectionLost : doubtful ? CompletionKind::DoubtfulError : CompletionKind::ServerError;
  }
  RequestEvent done{RequestEvent::Kind::StatementDone};
  done.completion = kind;
  // Applied before the error is thrown, so the lifecycle learns how the statement really ended and
  // not merely that the guard was dropped.
  run_effects(shared_, lc, lc->apply(done), &slot, nullptr);
  if (failure) throw query_error(lost, body.failure_code(), body.failure_prefix(), *failure);
}

QueryResult MssqlProvider::execute_read_tracked(std::string_view query_id, std::string_view sql,
                                                const std::vector<BindValue>& params, const ReadContext& read) {
  return read_tracked(query_id, sql, params, read);
}

QueryResult MssqlProvider::execute_read_tracked_capped(std::string_view query_id, std::string_view sql,
                                                       const std::vector<BindValue>& params, std::uint64_t max_rows,
                                                       const ReadContext& read) {
  return read_tracked(query_id, sql, params, read.with_rows(max_rows));
}

// Rows past the cap, and every row once a cancel waits, are dropped as they arrive.
QueryResult MssqlProvider::read_tracked(std::string_view query_id, std::string_view sql,
                                        const std::vector<BindValue>& params, const ReadContext& read) {
  struct Body : TrackedBody {
    std::string sql;
    ReadContext bounds;
    std::shared_ptr<RequestLifecycle> lc;
    QueryResult result;
    std::uint64_t ceiling = 0;
    bool past_ceiling = false;
    void untracked(MssqlConnection& conn, const std::vector<TdsParam>& p) override {
      // On this path read_first_set throws the ceiling error itself, so past_ceiling stays false
      // and the test after run_tracked has no effect.
      result = read_first_set(conn, sql, p, bounds);
    }
    void start(MssqlConnection& conn, const std::vector<TdsParam>& p) override { conn.tds->start_rpc(sql, p); }
    void read(MssqlConnection& conn) override {
      std::function<bool()> cancelled;
      // The collector asks this while rows arrive: once a cancel waits there is no use in keeping
      // rows the caller will not get, though the answer still has to be read to its end. The
      // lifecycle was handed over by attach before the request started.
      if (lc) cancelled = [this] { return lc->snapshot().cancel_waiting; };
      TdsResultSet set = collect_first_result_set(*conn.tds, kept_rows(bounds), cancelled, ceiling);
      // The answer was read to its end (the attention acknowledged): the connection stays usable.
      past_ceiling = set.past_max_bytes;
      result = mssql_rows_to_result(set.columns, std::move(set.rows));
    }
    void attach(std::shared_ptr<RequestLifecycle> request) override { lc = std::move(request); }
    ErrorCode failure_code() const override { return ErrorCode::QUERY_001; }
    std::string_view failure_prefix() const override { return "Query execution failed: "; }
  } body;
  body.sql = std::string(sql);
  body.bounds = read;
  body.ceiling = read.ceiling();
  run_tracked(query_id, sql, params, nullptr, body);
  // Thrown only after run_tracked has returned, when the statement is already recorded as done.
  // Throwing from inside read would end it through the guard, as if it had been abandoned.
  if (body.past_ceiling) throw result_ceiling_error(body.ceiling);
  // A member of a local object is not moved by itself on return, so the explicit move saves a copy
  // of all the rows.
  return std::move(body.result);
}

QueryResult MssqlProvider::execute_read_with_pagination_tracked(std::string_view query_id, std::string_view sql,
                                                                const std::vector<BindValue>& params,
                                                                std::uint64_t limit, std::uint64_t offset,
                                                                const ReadContext& read) {
  return read_tracked(query_id, mssql_paged_query(sql, limit, offset), params, read.with_rows(limit));
}

std::uint64_t MssqlProvider::execute_write_tracked(std::string_view query_id, std::string_view sql,
                                                   const std::vector<BindValue>& params) {
  // Empty hints stand for none: the typed form turns them into a null pointer before anything is
  // bound.
  return execute_write_tracked_typed(query_id, sql, params, {});
}

std::uint64_t MssqlProvider::execute_write_tracked_typed(std::string_view query_id, std::string_view sql,
                                                         const std::vector<BindValue>& params,
                                                         const ParamTypeHints& hints) {
  struct Body : TrackedBody {
    std::string sql;
    std::uint64_t total = 0;
    void untracked(MssqlConnection& conn, const std::vector<TdsParam>& p) override { total = sum_counts(conn, sql, p); }
    void start(MssqlConnection& conn, const std::vector<TdsParam>& p) override { mssql_start_write(*conn.tds, sql, p); }
    void read(MssqlConnection& conn) override {
      for (;;) {
        auto item = conn.tds->next();
        if (item == TdsConnection::Item::End) break;
        if (item == TdsConnection::Item::Done && conn.tds->done_count()) total += *conn.tds->done_count();
      }
      // A write that completes in spite of a cancel still answers with its count. The connection
      // keeps apart what was counted once the attention was out, and that part is added here.
      total += conn.tds->counted_after_attention();
    }
    bool is_write() const override { return true; }
    ErrorCode failure_code() const override { return ErrorCode::QUERY_004; }
    std::string_view failure_prefix() const override { return "Update execution failed: "; }
  } body;
  body.sql = std::string(sql);
  run_tracked(query_id, sql, params, hints.empty() ? nullptr : &hints, body);
  return body.total;
}

void MssqlProvider::execute_read_streaming(std::string_view sql, const std::vector<BindValue>& params,
                                           std::size_t chunk_size, const RowBatchCallback& on_batch,
                                           std::optional<std::string_view> query_id) {
  stream_read(sql, params, chunk_size, on_batch, query_id, false);
}

void MssqlProvider::execute_read_streaming_cursor(std::string_view sql, const std::vector<BindValue>& params,
                                                  std::size_t chunk_size, const RowBatchCallback& on_batch,
                                                  std::optional<std::string_view> query_id) {
  // The two streaming forms send the same request and differ only in how rows travel: as values
  // with false, as JSON text with true.
  stream_read(sql, params, chunk_size, on_batch, query_id, true);
}

void MssqlProvider::stream_read(std::string_view sql, const std::vector<BindValue>& params, std::size_t chunk_size,
                                const RowBatchCallback& on_batch, std::optional<std::string_view> query_id,
                                bool as_text) {
  {
    std::unique_lock lock(tx_->mutex);
    bool pinned = static_cast<bool>(tx_->conn);
    lock.unlock();
    // Inside a transaction the read is done whole and delivered as one batch; chunk size and query
    // id are not used then. The mutex was let go above because execute_read takes it itself.
    if (pinned) {
      on_batch(execute_read(sql, params));
      return;
    }
  }
  // Batches of at most 25 rows, then 100, then chunk_size, and of about kBatchBytes: each row is
  // converted from the reader's cells as it arrives, into values or straight into JSON text.
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
  // Gathers one batch at a time: start_batch prepares the buffer, add fills it, and flush hands it
  // over and prepares the next. For the whole stream either values or text is in use, as as_text
  // says.
  struct Body : TrackedBody {
    std::string sql;
    std::size_t chunk = 0;
    bool as_text = false;
    const RowBatchCallback* sink = nullptr;
    std::vector<TdsColumn> columns;
    std::vector<ResultRow> values;
    RowText text;
    std::size_t bytes = 0;
    // A first guess at the text length of a row, replaced in take_batch by the mean of the batch
    // just filled, so that the next buffer is reserved at about the size it needs.
    std::size_t bytes_per_row = 32;
    std::size_t batches = 0;
    std::size_t rows() const { return as_text ? text.size() : values.size(); }
    void start_batch() {
      const std::size_t target = batch_target(chunk, batches);
      bytes = 0;
      if (as_text) {
        text = RowText(columns.size());
        text.row_ends.reserve(target);
        text.cell_ends.reserve(target * columns.size());
        // The reservation is held to the byte limit of a batch. At 201 bytes a row, 100 rows
        // reserve 20164 bytes, while 10000 rows would ask for 2010000 and get 1048576 plus 64.
        text.text.reserve(std::min(target * bytes_per_row, kBatchBytes) + 64);
      } else {
        values = std::vector<ResultRow>();
        values.reserve(target);
      }
    }
    QueryResult take_batch() {
      // Counted before the next start_batch, which uses the number to pick the following, larger
      // target.
      ++batches;
      if (!as_text) return mssql_values_result(columns, std::move(values));
      // The mean row length, rounded up by one: 25 rows in 5000 bytes give 201. The max avoids a
      // division by zero, and the measuring has to come before the text is moved away.
      bytes_per_row = text.text.size() / std::max<std::size_t>(text.size(), 1) + 1;
      return mssql_text_result(columns, std::move(text));
    }
    void flush() {
      QueryResult batch = take_batch();
      // The rows were moved out of the buffer just now, so it is set up afresh before the callback
      // gets the batch.
      start_batch();
      (*sink)(std::move(batch));
    }
    void add(const std::vector<TdsCell>& row) {
      if (as_text) {
        append_mssql_row_text(text, columns, row);
        bytes = text.text.size();
      } else {
        values.push_back(mssql_row(columns, row));
        // Values have no text to measure, so their size is estimated as the bytes of each cell
        // plus 3, with null as 0 bytes: a row of one 10-byte cell and one null adds 16.
        for (const TdsCell& cell : row) bytes += (cell ? cell->size() : 0) + 3;
      }
      // Whichever limit is reached first ends the batch. The test follows the adding, so a batch
      // may pass the byte limit by its last row, and a single row larger than the limit still goes
      // out.
      if (rows() >= batch_target(chunk, batches) || bytes >= kBatchBytes) flush();
    }
    void run(MssqlConnection& conn) {
      start_batch();
      // Streams every result set of the request one after another, where the plain reads keep only
      // the first. Items other than columns, rows and the end are passed over.
      for (;;) {
        auto item = conn.tds->next();
        if (item == TdsConnection::Item::End) break;
        if (item == TdsConnection::Item::Columns) {
          // The rows of the set before are read with its own columns.
          if (rows() > 0) flush();
          columns = conn.tds->columns();
          // Begun again because the text buffer is laid out by the number of columns, which may
          // just have changed.
          start_batch();
        } else if (item == TdsConnection::Item::Row) {
          add(conn.tds->row());
        }
      }
    }
    void untracked(MssqlConnection& conn, const std::vector<TdsParam>& p) override {
      // run_tracked does this bookkeeping around start and read for tracked statements; on this
      // path the body has to do it itself.
      begin_request(conn);
      try {
        conn.tds->start_rpc(sql, p);
        run(conn);
        record_request_outcome(conn, nullptr);
      } catch (const TdsException& e) {
        record_request_outcome(conn, &e.error());
        throw;
      }
    }
    void start(MssqlConnection& conn, const std::vector<TdsParam>& p) override { conn.tds->start_rpc(sql, p); }
    void read(MssqlConnection& conn) override { run(conn); }
    ErrorCode failure_code() const override { return ErrorCode::QUERY_001; }
    std::string_view failure_prefix() const override { return "Query streaming failed: "; }
    void finish() {
      // Hands over what is left, so the callback runs at least once. Without rows it gets a result
      // with the columns only, and without columns an empty one. The columns-only result also
      // follows when the last batch was sent full and nothing remains.
      if (rows() > 0) (*sink)(take_batch());
      else if (!columns.empty()) (*sink)(mssql_columns_only_result(columns));
      else (*sink)(mssql_values_result({}, {}));
    }
  } body;
  body.sql = std::string(sql);
  body.chunk = chunk_size;
  body.as_text = as_text;
  body.sink = &on_batch;
  if (query_id) {
    run_tracked(*query_id, sql, params, nullptr, body);
  } else {
    PooledConnection conn = take_connection();
    std::vector<TdsParam> tds = mssql_bind_params(params);
    try {
      body.untracked(*conn, tds);
    } catch (const TdsException& e) {
      throw query_error(is_connection_lost(*conn, e.error()), ErrorCode::QUERY_001, "Query streaming failed: ", e.error());
    }
  }
  // Reached only when the statement succeeded, so after a failure the batches already delivered
  // are not followed by a closing one. The connection has been given back by now, and a slow
  // callback does not hold it.
  body.finish();
}

namespace {

// What a cancel of the id achieved; never fails. Touches only what forks share, so it needs no
// lock of the provider (a statement outside a fork holds it while it runs).
CancelResult cancel_request(const std::shared_ptr<SharedState>& shared_, std::string_view query_id) {
  try {
    auto& registry = *shared_->registry;
    std::string id(query_id);
    auto found = registry.lookup(id);
    if (!found.live) {
      if (!found.retired) {
        // The id is unknown so far, but its statement may be on the way, so the cancel is left
        // with the registry before the answer says that nothing is tracked.
        registry.record_pre_cancel(id);
        return cancel_answer(5, false);
      }
      // A statement that has ended repeats its outcome only where a cancel was involved; any other
      // ending answers like an unknown id.
      switch (*found.retired) {
        case RetiredOutcome::CancelUnconfirmed: return cancel_answer(4, false);
        case RetiredOutcome::CancelTooLate: return cancel_answer(3, false);
        default: return cancel_answer(5, false);
      }
    }
    auto lc = found.live;
    EffectOutcome o;
    // The slot is null because the connection belongs to the statement's thread. This thread
    // reaches it only through the wire hook that a WakeStatement effect calls.
    run_effects(shared_, lc, lc->apply(RequestEvent{RequestEvent::Kind::CancelRequested}), nullptr, &o);
    std::uint8_t code = 4;
    if (o.answer) code = *o.answer;
    else if (o.await_ticket) {
      // Blocks until the statement's thread or one of the timers settles the verdict, so it is
      // those timers that bound the wait.
      CancelVerdict v = lc->wait_verdict(*o.await_ticket);
      code = v == CancelVerdict::Confirmed ? 1 : v == CancelVerdict::TooLate ? 3 : 4;
    }
    RequestState s = lc->snapshot();
    // Confirmed with nothing in flight becomes 2, which does not warn of partial work even when
    // the text held several statements.
    if (code == 1 && s.last_attention == AttentionResult::NothingInFlight) code = 2;
    return cancel_answer(code, s.single_statement);
  } catch (...) {
    // After an exception nobody can tell whether the cancel got through, so it is reported as
    // unconfirmed and not as failed.
    return cancel_answer(4, false);
  }
}

// Holds the shared state and not the provider, so it needs none of the provider's locks and may
// outlive it.
class MsCancelHandle final : public CancelHandle {
 public:
  explicit MsCancelHandle(std::shared_ptr<SharedState> shared) : shared_(std::move(shared)) {}
  CancelResult cancel(std::string_view query_id) override { return cancel_request(shared_, query_id); }
  // An attention on every borrowed connection (the open transaction's among them); one with no
  // request in flight sends none.
  void cancel_all() noexcept override {
    try {
      std::shared_ptr<MssqlPool> pool;
      {
        // The lock covers only the step from weak to strong pointer, so the connections are not
        // visited with the shared mutex held. A pool already gone means there is nothing to abort.
        std::lock_guard lock(shared_->pool_mutex);
        pool = shared_->pool.lock();
      }
      if (!pool) return;
      pool->for_each_borrowed([](MssqlConnection& conn) {
        if (conn.tds) conn.tds->abort_request();
      });
    } catch (...) {
      // The statements then end with their connections.
    }
  }

 private:
  std::shared_ptr<SharedState> shared_;
};

}  // namespace

CancelResult MssqlProvider::cancel_running_query(std::string_view query_id) {
  return cancel_request(shared_, query_id);
}

std::shared_ptr<CancelHandle> MssqlProvider::cancel_handle() { return std::make_shared<MsCancelHandle>(shared_); }

// ---- plans ----

namespace {
// Runs the statement with a session option on; the connection is closed rather than reused
// while the option may still be on.
std::string run_with_session_option(PooledConnection conn, std::string_view sql, const std::string& on,
                                    const std::string& off) {
  // Raised before the option is sent, because a request that fails midway leaves it open whether
  // the server took it. It is lowered only after the off statement has succeeded, so on every
  // other way out the connection goes back still flagged.
  conn->session_override_active = true;
  try {
    run_request(*conn, on, nullptr);
  } catch (const TdsException& e) {
    throw query_error(is_connection_lost(*conn, e.error()), ErrorCode::QUERY_001, on + ": ", e.error());
  }
  std::string plan;
  std::optional<AppError> failure;
  try {
    // Joins the text in the first column of each row into one string, in the order received. Nulls
    // and values that are not text are passed over.
    for (const TdsResultSet& set : run_request(*conn, sql, nullptr)) {
      for (const auto& row : set.rows) {
        if (row.empty() || !row[0]) continue;
        Json v = mssql_cell(set.columns[0].type, set.columns[0], row[0]);
        if (v.is_string()) plan += v.get<std::string>();
      }
    }
  } catch (const TdsException& e) {
    // Kept and thrown only after the off statement has been tried, so that a statement the server
    // refuses does not leave the option on in a session that is otherwise sound.
    failure = query_error(is_connection_lost(*conn, e.error()), ErrorCode::QUERY_001, "Explain failed: ", e.error());
  }
  try {
    run_request(*conn, off, nullptr);
    conn->session_override_active = false;
  } catch (const TdsException& e) {
    // The first failure wins, since it names the cause; trouble with switching off is reported
    // only when the statement itself went well.
    if (!failure) failure = query_error(is_connection_lost(*conn, e.error()), ErrorCode::QUERY_001, off + ": ", e.error());
  }
  if (failure) throw *failure;
  return plan;
}

ExplainResult plan_result(std::string_view sql, std::string raw) {
  ExplainResult r;
  r.query = std::string(sql);
  r.format = "text";
  // Parsed before raw is moved into the result, as the parser would otherwise be given an emptied
  // string. The query field keeps the text as the caller gave it, any explain prefix included.
  r.tree = parse_showplan(raw);
  r.raw = std::move(raw);
  return r;
}
}  // namespace

ExplainResult MssqlProvider::explain(std::string_view sql) {
  // With SHOWPLAN_XML on, the server compiles the statement and returns its plan without running
  // it.
  std::string statement = strip_explain_prefix(sql);
  return plan_result(sql, run_with_session_option(take_connection(), statement, "SET SHOWPLAN_XML ON", "SET SHOWPLAN_XML OFF"));
}

ExplainResult MssqlProvider::explain_analyze(std::string_view sql) {
  // STATISTICS XML adds the figures of a real run, for which the statement is executed: a DELETE
  // explained this way does delete.
  std::string statement = strip_explain_prefix(sql);
  return plan_result(sql,
                     run_with_session_option(take_connection(), statement, "SET STATISTICS XML ON", "SET STATISTICS XML OFF"));
}

// ---- statement builders ----

std::string MssqlProvider::export_select_statement(std::string_view table,
                                                   const std::optional<std::vector<std::string>>& columns,
                                                   const std::vector<FilterCondition>& filters) {
  FilterSqlOptions options = default_filter_options(SqlDialect::SqlServer);
  // The caller gets one string with no parameters beside it, so filter values have to be written
  // into the text as literals.
  options.bind_values = false;
  options.escaping = StringEscaping::Standard;
  // The session is on the table's database: schema and table, each in its place.
  return build_filtered_select(SqlDialect::SqlServer, std::nullopt, two_part(table),
                               columns.value_or(std::vector<std::string>{}), filters, nullptr, options)
      .sql;
}

// The session is on the table's database: schema and table, each in its place.
std::vector<std::string> MssqlProvider::truncate_statements(std::string_view table, const TruncateOptions&) {
  return {"TRUNCATE TABLE " + two_part(table)};
}

InsertStatement MssqlProvider::insert_rows_statement(std::string_view table, const std::vector<std::string>& columns,
                                                     const std::vector<std::vector<Json>>& rows, const ColumnTypeMap*) {
  // Identifiers are quoted; every value is a typed literal (text as N'...' with quotes doubled).
  std::string sql = "INSERT INTO " + two_part(table) + " (";
  // Names and values are matched by position, so each row must bring its values in the order of
  // columns; the lengths are not compared here. Columns a and b with the row 1, "x" give a list of
  // the two quoted names and then VALUES (1, N'x').
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quote(columns[i]);
  sql += ") VALUES ";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    sql += r ? ", (" : "(";
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const Json& v = rows[r][c];
      if (c) sql += ", ";
      // Raw JSON text is looked for first, so that it is written as it stands. T-SQL has no
      // boolean literal, hence 1 and 0, and objects or arrays end in the last branch as their JSON
      // text. The N prefix keeps characters that the database code page lacks.
      if (auto raw = raw_json_text(v)) sql += "N" + sql_string_literal(*raw, StringEscaping::Standard);
      else if (v.is_null()) sql += "NULL";
      else if (v.is_boolean()) sql += v.get<bool>() ? "1" : "0";
      else if (v.is_number()) sql += v.dump();
      else sql += "N" + sql_string_literal(v.is_string() ? v.get<std::string>() : v.dump(), StringEscaping::Standard);
    }
    sql += ")";
  }
  return {sql, {}, {}};
}

std::string MssqlProvider::drop_object_statement(DropObjectKind kind, std::string_view name,
                                                 std::optional<std::string_view>) {
  // Views and routines take a two-part name; SQL Server refuses a database prefix there.
  std::string target = two_part(name);
  switch (kind) {
    case DropObjectKind::Table: return "DROP TABLE " + target;
    case DropObjectKind::View: return "DROP VIEW " + target;
    case DropObjectKind::Function: return "DROP FUNCTION " + target;
    case DropObjectKind::Procedure: return "DROP PROCEDURE " + target;
    default: throw make_app_error(ErrorCode::VALID_001, "'collection' is not a SQL object kind");
  }
}

std::string MssqlProvider::rename_table_statement(std::string_view, std::string_view old_name,
                                                  std::string_view new_name) const {
  // sp_rename takes the old name with its schema and the new one without: dbo.a and dbo.b are sent
  // as 'dbo.a' and 'b'. A schema left in the new name would become part of the table's name, so it
  // is dropped, and a rename does not move the table to another schema.
  auto [schema, name] = split_name(old_name);
  auto [new_schema, new_table] = split_name(new_name);
  (void)new_schema;
  return "EXEC sp_rename " + sql_string_literal(schema + "." + name, StringEscaping::Standard) + ", " +
         sql_string_literal(new_table, StringEscaping::Standard);
}

StatementWithParams MssqlProvider::update_cell_statement(std::string_view table, const Json& row_id,
                                                         std::string_view column, const Json& value) const {
  // The table and column are quoted identifiers; value and id travel as parameters.
  std::string sql = "UPDATE " + two_part(table) + " SET " + quote(column) + " = @P1 WHERE " + quote("id") + " = @P2";
  // The pairs stand in the order of the placeholders, the new value first and the row's id second.
  return StatementWithParams{std::move(sql), {{"P1", value}, {"P2", row_id}}};
}

// ---- catalogue ----

std::vector<TdsResultSet> MssqlProvider::catalogue_rows(std::string_view sql, const std::vector<BindValue>& params) {
  // Uses a pooled connection even while a transaction is open; table_structure handles that case
  // by itself. The parameters are bound once and serve both attempts.
  std::vector<TdsParam> tds = mssql_bind_params(params);
  // A connection found dead is let go and the question asked once more on a fresh one.
  for (int attempt = 0;; ++attempt) {
    PooledConnection conn = take_connection();
    try {
      return run_request(*conn, sql, &tds);
    } catch (const TdsException& e) {
      const bool lost = is_connection_lost(*conn, e.error());
      // Asking again is harmless because a catalogue query changes nothing. The dead connection is
      // given back as conn leaves its scope, before another is taken. A second loss, or any other
      // error, is thrown.
      if (lost && attempt == 0) continue;
      throw query_error(lost, ErrorCode::QUERY_001, "Query execution failed: ", e.error());
    }
  }
}

namespace {
// A null and a missing cell both give an empty string, so code that must tell null apart tests the
// cell itself, as table_columns does for defaults. Values that are not text come out as JSON text,
// the number 5 as "5".
std::string text_cell(const TdsResultSet& set, const std::vector<TdsCell>& row, std::size_t i) {
  if (i >= row.size() || !row[i]) return {};
  Json v = mssql_cell(set.columns[i].type, set.columns[i], row[i]);
  return v.is_string() ? v.get<std::string>() : v.dump();
}
}  // namespace

std::vector<std::string> MssqlProvider::list_databases() {
  auto sets = catalogue_rows("SELECT name FROM sys.databases ORDER BY name", {});
  std::vector<std::string> out;
  if (!sets.empty()) for (const auto& row : sets[0].rows) out.push_back(text_cell(sets[0], row, 0));
  return out;
}

DatabaseInfo MssqlProvider::database_info(std::string_view database) {
  DatabaseInfo info;
  info.name = std::string(database);
  return info;
}

void MssqlProvider::create_database(std::string_view name, const CreateDatabaseOptions&) {
  PooledConnection conn = take_connection();
  try {
    // The name cannot travel as a parameter in this statement, so it is quoted into the text.
    // Unlike a catalogue query it is not tried again on a lost connection, because the server may
    // already have created the database.
    run_request(*conn, "CREATE DATABASE " + quote(name), nullptr);
  } catch (const TdsException& e) {
    throw query_error(is_connection_lost(*conn, e.error()), ErrorCode::QUERY_001, "Query execution failed: ", e.error());
  }
}

void MssqlProvider::drop_database(std::string_view name) {
  PooledConnection conn = take_connection();
  try {
    run_request(*conn, "DROP DATABASE " + quote(name), nullptr);
  } catch (const TdsException& e) {
    throw query_error(is_connection_lost(*conn, e.error()), ErrorCode::QUERY_001, "Query execution failed: ", e.error());
  }
}

std::string mssql_switched_connection_string(std::string_view current, std::string_view database) {
  // Only ";database=" stays of the ";" parameters; the query (encryption, trust) is kept.
  std::size_t q = current.find('?');
  // Cuts the text at the ? and then at the first semicolon before it. A tail of
  // :1433;database=a?encrypt=required switched to "my db" becomes
  // :1433;database=my%20db?encrypt=required. Without a ? the whole text is the main part and
  // nothing is put back at the end.
  std::string_view main = current.substr(0, q);
  main = main.substr(0, main.find(';'));
  std::string out(main);
  out += ";database=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : database) {
    // Letters, digits and four marks stay; other bytes become % and two hex digits, a space (0x20)
    // giving %20. Otherwise a ; or ? in a name would end the parameter early. The byte is
    // unsigned, so isalnum and the shift below are well defined for the high bytes of UTF-8 names.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (q != std::string_view::npos) out += current.substr(q);
  return out;
}

void MssqlProvider::switch_database(std::string_view database) {
  if (!connection_string_) throw not_connected();
  // Worked out, like the copy of the options, before disconnect, which clears connection_string_.
  // Since the old pool is closed before the new connect starts, a connect that fails leaves the
  // provider disconnected.
  std::string next = mssql_switched_connection_string(*connection_string_, database);
  ProviderOptions options = options_;
  disconnect();
  connect_with_config(next, options);
}

// Asked once per connection: the server reports every change of a session's database, and a
// reported change makes it ask again.
std::optional<std::string> MssqlProvider::current_database() {
  const std::vector<TdsParam> none;
  for (int attempt = 0;; ++attempt) {
    PooledConnection conn = take_connection();
    MssqlConnection& c = *conn;
    // The cached name holds only while the counter of database changes equals the one noted with
    // it: a name noted at 2 is asked for again once a USE has raised the counter to 3.
    if (c.known_database && c.known_database_at == c.tds->database_changes()) return c.known_database;
    try {
      auto sets = run_request(c, "SELECT DB_NAME()", &none);
      if (sets.empty() || sets[0].rows.empty()) return std::nullopt;
      c.known_database = text_cell(sets[0], sets[0].rows[0], 0);
      // Read after the request has ended, so a change reported while it ran is already counted.
      c.known_database_at = c.tds->database_changes();
      return c.known_database;
    } catch (const TdsException& e) {
      const bool lost = is_connection_lost(c, e.error());
      if (lost && attempt == 0) continue;
      throw query_error(lost, ErrorCode::QUERY_001, "Query execution failed: ", e.error());
    }
  }
}

std::optional<std::string> MssqlProvider::current_schema() {
  auto sets = catalogue_rows("SELECT SCHEMA_NAME()", {});
  if (sets.empty() || sets[0].rows.empty()) return std::nullopt;
  return text_cell(sets[0], sets[0].rows[0], 0);
}

std::vector<TableInfo> MssqlProvider::list_tables(std::string_view, bool include_system) {
  // The database argument is not used: INFORMATION_SCHEMA describes the database the session is
  // on. The schema names in the filter are fixed text, so nothing from the caller enters the SQL.
  std::string sql =
      "SELECT TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE FROM INFORMATION_SCHEMA.TABLES";
  if (!include_system) sql += " WHERE TABLE_SCHEMA NOT IN (N'sys', N'INFORMATION_SCHEMA')";
  sql += " ORDER BY TABLE_SCHEMA, TABLE_NAME";
  auto sets = catalogue_rows(sql, {});
  std::vector<TableInfo> out;
  if (sets.empty()) return out;
  for (const auto& row : sets[0].rows) {
    TableInfo t;
    t.schema = text_cell(sets[0], row, 0);
    t.name = text_cell(sets[0], row, 1);
    t.type = text_cell(sets[0], row, 2).find("VIEW") != std::string::npos ? "VIEW" : "TABLE";
    out.push_back(std::move(t));
  }
  return out;
}

SchemaObjects MssqlProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  // Tables and views come back in one list and are told apart by their type. The list is a
  // temporary that lives until the loop ends, so its entries can be moved out.
  for (Json& t : list_tables_detailed(database)) (t["type"] == "view" ? objects.views : objects.tables).push_back(std::move(t));
  objects.has_views = true;
  // Routines keep their schema, so that a drop names the right one.
  auto sets = catalogue_rows(
      "SELECT ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE FROM INFORMATION_SCHEMA.ROUTINES "
      "ORDER BY ROUTINE_SCHEMA, ROUTINE_NAME",
      {});
  if (!sets.empty()) {
    for (const auto& row : sets[0].rows) {
      std::string name = text_cell(sets[0], row, 1);
      if (name.empty()) continue;
      Json j = {{"name", name}, {"schema", text_cell(sets[0], row, 0)}};
      (text_cell(sets[0], row, 2) == "FUNCTION" ? objects.functions : objects.procedures).push_back(std::move(j));
    }
  }
  objects.has_functions = true;
  objects.has_procedures = true;
  return objects;
}

std::vector<Json> MssqlProvider::list_tables_detailed(std::string_view database) {
  std::vector<Json> out;
  for (const TableInfo& t : list_tables(database, false)) {
    std::string schema = t.schema && !t.schema->empty() ? *t.schema : "dbo";
    Json entry = {{"name", t.name}, {"schema", schema}, {"type", t.type == "VIEW" ? "view" : "table"},
                  {"columns", Json::array()}, {"foreignKeys", Json::array()}};
    // One catalogue batch a table; a table whose batch fails is listed without columns or keys.
    try {
      auto sets = catalogue_rows(kStructureBatch, {BindValue(schema), BindValue(t.name)});
      RelationalStructure s = mssql_relational_structure(sets, schema, std::nullopt);
      for (const StructureColumn& c : s.columns) {
        Json col = {{"name", c.name},
                    {"type", c.data_type},
                    {"nullable", c.nullable},
                    {"isPrimaryKey", c.is_primary_key},
                    {"isForeignKey", c.is_foreign_key},
                    {"isUnique", c.is_unique || c.is_primary_key},
                    {"position", c.ordinal_position}};
        // The key is written only when the column has a default, so a reader can tell no default
        // from an empty one.
        if (c.default_value) col["defaultValue"] = *c.default_value;
        entry["columns"].push_back(std::move(col));
      }
      for (const StructureForeignKey& fk : s.foreign_keys) {
        entry["foreignKeys"].push_back({{"name", fk.name},
                                        {"columns", fk.columns},
                                        {"referencedTable", fk.referenced_table},
                                        {"referencedColumns", fk.referenced_columns}});
      }
    } catch (const AppError& e) {
      // A connection that is lost or absent would fail the remaining tables as well, so these two
      // codes end the listing. Any other error costs only this table its details.
      if (e.code() == "CONN_011" || e.code() == "CONN_008") throw;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<TableColumnInfo> MssqlProvider::table_columns(std::string_view, std::string_view schema,
                                                          std::string_view table) {
  // Names are parameters (nvarchar), so names outside the database code page are found.
  auto sets = catalogue_rows(
      "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT FROM INFORMATION_SCHEMA.COLUMNS "
      "WHERE TABLE_SCHEMA = @P1 AND TABLE_NAME = @P2 ORDER BY ORDINAL_POSITION",
      {BindValue(std::string(schema.empty() ? "dbo" : schema)), BindValue(std::string(table))});
  std::vector<TableColumnInfo> out;
  if (sets.empty()) return out;
  for (const auto& row : sets[0].rows) {
    TableColumnInfo c;
    c.name = text_cell(sets[0], row, 0);
    c.type = text_cell(sets[0], row, 1);
    c.nullable = text_cell(sets[0], row, 2) == "YES";
    // The cell is tested and not its text, because text_cell would turn a null into an empty
    // string; a column without a default keeps default_value unset.
    if (row.size() > 3 && row[3]) c.default_value = text_cell(sets[0], row, 3);
    out.push_back(std::move(c));
  }
  return out;
}

MetadataAnswer<std::string> MssqlProvider::primary_key_columns(std::string_view, std::string_view table) {
  // QUOTENAME puts the two parts together on the server, so names with dots or brackets are
  // resolved correctly. A table that does not exist makes OBJECT_ID null, which matches no row, so
  // it gives an empty list just as a table without a key does.
  auto [schema, name] = split_name(table);
  auto sets = catalogue_rows(
      "SELECT c.name FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = "
      "i.index_id JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id "
      "WHERE i.is_primary_key = 1 AND i.object_id = OBJECT_ID(QUOTENAME(@P1) + N'.' + QUOTENAME(@P2)) "
      "ORDER BY ic.key_ordinal",
      {BindValue(schema), BindValue(name)});
  std::vector<std::string> cols;
  if (!sets.empty()) for (const auto& row : sets[0].rows) cols.push_back(text_cell(sets[0], row, 0));
  return MetadataAnswer<std::string>::list(std::move(cols));
}

TableStructure MssqlProvider::table_structure(std::string_view, std::string_view table) {
  // Plain variables, not a structured binding: the lambdas below capture them.
  const auto parts = split_name(table);
  const std::string& schema = parts.first;
  const std::string& name = parts.second;
  const std::vector<BindValue> names{BindValue(schema), BindValue(name)};
  // The batch and then the row count, on one connection; a failed count leaves it out unless
  // the connection was lost.
  auto read = [&](MssqlConnection& conn) {
    std::vector<TdsParam> tds = mssql_bind_params(names);
    auto sets = run_request(conn, kStructureBatch, &tds);
    std::optional<std::int64_t> count;
    try {
      auto counted = run_request(conn, kRowCountQuery, &tds);
      if (!counted.empty() && !counted[0].rows.empty()) count = set_int(counted[0], counted[0].rows[0], 0);
    } catch (const TdsException& e) {
      if (is_connection_lost(conn, e.error())) throw;
    }
    return make_table_structure(mssql_relational_structure(sets, schema, count));
  };
  // Returns the error and does not throw it, so that the loop below can first decide on a second
  // attempt.
  auto failed = [&](MssqlConnection& conn, const TdsException& e) {
    return query_error(is_connection_lost(conn, e.error()), ErrorCode::QUERY_001,
                       fmt::format("table structure failed for {}.{}: ", schema, name), e.error());
  };
  {
    // Inside a transaction the structure shows the transaction's own changes.
    std::unique_lock lock(tx_->mutex);
    if (tx_->conn) {
      try {
        // There is no second attempt here: a lost connection has taken the transaction with it,
        // and a fresh one could not show its changes.
        return read(*tx_->conn);
      } catch (const TdsException& e) {
        throw failed(*tx_->conn, e);
      }
    }
  }
  for (int attempt = 0;; ++attempt) {
    PooledConnection conn = take_connection();
    try {
      return read(*conn);
    } catch (const TdsException& e) {
      // The loss is judged while conn is still held; continue then gives the connection back
      // before the next round takes another.
      if (attempt == 0 && is_connection_lost(*conn, e.error())) continue;
      throw failed(*conn, e);
    }
  }
}

std::string MssqlProvider::table_ddl(std::string_view, std::string_view table) {
  auto [schema, name] = split_name(table);
  // Names travel as parameters; the key columns come in key order.
  const std::vector<BindValue> names{BindValue(schema), BindValue(name)};
  auto columns = catalogue_rows(kDdlColumnsQuery, names);
  if (columns.empty() || columns[0].rows.empty()) {
    throw make_app_error(ErrorCode::QUERY_001, fmt::format("Table {}.{} has no columns or does not exist", schema, name));
  }
  auto keys = catalogue_rows(kDdlPrimaryKeyQuery, names);
  std::vector<std::string> key_columns;
  if (!keys.empty()) {
    for (const auto& row : keys[0].rows) key_columns.push_back(set_text(keys[0], row, 0));
  }
  return mssql_create_table(schema, name, columns[0], key_columns);
}

std::string MssqlProvider::routine_ddl(std::string_view, std::string_view name, std::string_view,
                                       std::optional<std::string_view>) {
  auto [schema, routine] = split_name(name);
  auto sets = catalogue_rows("SELECT OBJECT_DEFINITION(OBJECT_ID(QUOTENAME(@P1) + N'.' + QUOTENAME(@P2)))",
                             {BindValue(schema), BindValue(routine)});
  // The query gives one row even for an unknown name, so the cell has to be tested too.
  // OBJECT_DEFINITION is null for a missing routine, an encrypted one, or one whose definition the
  // login may not see, and all of these end as not found.
  if (sets.empty() || sets[0].rows.empty() || !sets[0].rows[0][0]) {
    throw make_app_error(ErrorCode::RES_001, "Resource not found");
  }
  return text_cell(sets[0], sets[0].rows[0], 0);
}

std::optional<std::int64_t> MssqlProvider::estimated_row_count(std::string_view schema, std::string_view table) {
  // The rows of the heap or the clustered index; names travel as parameters (nvarchar).
  auto sets = catalogue_rows(kRowCountQuery, {BindValue(std::string(schema.empty() ? "dbo" : schema)),
                                              BindValue(std::string(table))});
  if (sets.empty() || sets[0].rows.empty()) return std::nullopt;
  return set_int(sets[0], sets[0].rows[0], 0);
}

std::optional<TableProperties> MssqlProvider::table_properties(std::string_view, std::string_view table) {
  auto [schema, name] = split_name(table);
  TableProperties p;
  // The schema is given as the owner, dbo when the name has none.
  p.owner = schema;
  try {
    p.row_count = estimated_row_count(schema, name);
  } catch (const AppError&) {
    // The count is left out; the properties stand without it.
  }
  return p;
}

std::optional<std::string> MssqlProvider::columns_query(std::string_view schema_or_database,
                                                        std::string_view table) const {
  return columns_query_sql(SqlDialect::SqlServer, schema_or_database, table);
}

std::vector<ColumnDescriptor> MssqlProvider::normalize_columns(const std::vector<ResultRow>& rows) const {
  return normalize_column_info(SqlDialect::SqlServer, rows);
}

DatabaseInfoQueries MssqlProvider::overview_queries() const { return database_info_queries(SqlDialect::SqlServer); }

DescribeStatement MssqlProvider::describe_table_statement(std::string_view, std::string_view table) const {
  // The structure is read by the catalogue batch, which is what the log names.
  return DescribeStatement{"-- STRUCTURE: " + two_part(table) + " (catalog batch)",
                           "-- TABLE INFO: " + std::string(table)};
}

// ---- transactions ----

void MssqlProvider::begin_transaction() {
  // Held over the wait for a connection and the request itself, so two callers cannot both begin:
  // the second finds the slot filled and gets TX_002.
  std::lock_guard lock(tx_->mutex);
  if (tx_->conn) throw make_app_error(ErrorCode::TX_002, "A transaction is already active");
  for (int attempt = 0;; ++attempt) {
    PooledConnection conn = take_connection();
    try {
      run_request(*conn, "BEGIN TRANSACTION", nullptr);
      // Stored only once the server has accepted the BEGIN. From here on reads and writes that
      // look into the slot use this connection, until commit, rollback or disconnect empties it.
      tx_->conn = std::move(conn);
      return;
    } catch (const TdsException& e) {
      bool lost = is_connection_lost(*conn, e.error());
      // Released only after the loss has been judged, as that needs the connection. Another BEGIN
      // on a fresh connection repeats no work, since nothing had run in the transaction yet.
      conn.release();
      if (lost && attempt == 0) continue;
      if (lost) throw lost_error("BEGIN TRANSACTION: ", e.error());
      throw make_app_error(ErrorCode::TX_002, fmt::format("BEGIN TRANSACTION: {}", e.error().text()));
    }
  }
}

namespace {
void end_transaction(TransactionSlot& tx, const char* statement, ErrorCode code) {
  std::lock_guard lock(tx.mutex);
  // Taken out of the slot before the statement runs, so the transaction counts as over even when
  // COMMIT or ROLLBACK fails, and a new one can begin. The lock above first waits for a statement
  // still running in the transaction. An empty slot gives TX_005.
  PooledConnection conn = std::move(tx.conn);
  if (!conn) throw make_app_error(ErrorCode::TX_005, "No active transaction");
  try {
    run_request(*conn, statement, nullptr);
  } catch (const TdsException& e) {
    throw make_app_error(code, fmt::format("{}: {}", statement, e.error().text()));
  }
}
}  // namespace

void MssqlProvider::commit_transaction() { end_transaction(*tx_, "COMMIT", ErrorCode::TX_003); }
void MssqlProvider::rollback_transaction() { end_transaction(*tx_, "ROLLBACK", ErrorCode::TX_004); }

bool MssqlProvider::in_transaction() {
  std::lock_guard lock(tx_->mutex);
  return static_cast<bool>(tx_->conn);
}

std::unique_ptr<DatabaseProvider> MssqlProvider::fork_shared() {
  // A fork borrows the pool, so without one the answer is null, which callers have to test for.
  // The fork's statements run on pooled connections and outside any transaction open here.
  if (!is_connected()) return nullptr;
  return std::unique_ptr<DatabaseProvider>(new MssqlProvider(*this, true));
}

std::unique_ptr<DatabaseProvider> new_mssql_provider(const ProviderOptions& options) {
  return std::make_unique<MssqlProvider>(options);
}

}  // namespace qv
