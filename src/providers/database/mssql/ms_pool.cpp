/*
 * Tracks the health of each pooled TDS connection and decides whether it may be used again.
 * run_request marks a request in flight, reads its result sets and records the outcome in the
 * connection's fault. When the connection comes back, has_broken weighs that fault together with
 * the flags of the TDS layer, while ping runs the validity query. Between them they raise the
 * shared death counter at most once per connection, and a raised counter makes the connections
 * opened before it stale.
 */
#include "providers/database/mssql/ms_pool.hpp"

#include <fmt/format.h>


namespace qv::ms {

namespace {
using Code = ConnectionFault::Code;

// Copies a fatal error latched by the TDS layer into the fault, replacing Healthy or Suspect. A
// fault that is already dead stays, so the first cause of death is kept.
void latch_fatal(MssqlConnection& conn) {
  if (conn.fault.dead() || !conn.tds) return;
  if (auto f = conn.tds->latched_fatal()) conn.fault = {Code::FatalServerError, f->number, f->cls};
}
}  // namespace

// A server error of class 16 is Ordinary and leaves the connection usable; class 20 and above is
// fatal. Errors that are neither I/O nor server errors, such as TLS ones, become ClientError.
ErrorClass classify_tds_error(const TdsError& e) {
  if (e.kind == TdsErrorKind::Io) return ErrorClass::IoFailure;
  if (e.kind == TdsErrorKind::Server) return e.cls >= 20 ? ErrorClass::FatalServerError : ErrorClass::Ordinary;
  return ErrorClass::ClientError;
}

// A request still marked in flight makes the connection Suspect: that is not dead and raises no
// counter, but has_broken still refuses it.
void begin_request(MssqlConnection& conn) {
  if (conn.request_in_flight && conn.fault.code == Code::Healthy) conn.fault.code = Code::Suspect;
  conn.request_in_flight = true;
}

void record_request_outcome(MssqlConnection& conn, const TdsError* error) {
  ErrorClass c = error ? classify_tds_error(*error) : ErrorClass::Ordinary;
  switch (c) {
    // Only this case clears the in-flight flag; after the others it stays set, so the return check
    // closes the connection.
    case ErrorClass::Ordinary: conn.request_in_flight = false; break;
    case ErrorClass::IoFailure:
      if (!conn.fault.dead()) conn.fault = {Code::IoFailure, 0, 0};
      break;
    case ErrorClass::FatalServerError:
      if (!conn.fault.dead()) conn.fault = {Code::FatalServerError, error->number, error->cls};
      break;
    case ErrorClass::ClientError:
      if (conn.fault.code == Code::Healthy) conn.fault.code = Code::Suspect;
      break;
  }
  latch_fatal(conn);
}

std::vector<TdsResultSet> run_request(MssqlConnection& conn, std::string_view sql, const std::vector<TdsParam>* params) {
  begin_request(conn);
  try {
    if (params) conn.tds->start_rpc(sql, *params);
    else conn.tds->start_batch(sql);
    auto sets = collect_result_sets(*conn.tds);
    record_request_outcome(conn, nullptr);
    return sets;
  } catch (const TdsException& e) {
    record_request_outcome(conn, &e.error());
    throw;
  }
}

bool is_connection_lost(MssqlConnection& conn, const TdsError& error) {
  latch_fatal(conn);
  ErrorClass c = classify_tds_error(error);
  return c == ErrorClass::IoFailure || c == ErrorClass::FatalServerError || conn.fault.dead();
}

bool has_broken(MssqlConnection& conn, std::atomic<std::uint64_t>& epoch) {
  conn.last_returned_at = std::chrono::steady_clock::now();
  latch_fatal(conn);
  if (conn.fault.dead()) {
    if (!conn.death_counted) {
      conn.death_counted = true;
      ++epoch;
    }
    return true;
  }
  const TdsConnection* t = conn.tds.get();
  return !(conn.fault.code == Code::Healthy && !conn.request_in_flight && !conn.session_override_active && t &&
           !t->cancelled_write() && !t->partial_read() && !t->latched_fatal() && !t->attention_unacknowledged());
}

bool MssqlConnection::ping() {
  try {
    if (probe) (*probe)(*this);
  } catch (const TdsException&) {
    if (!fault.dead()) fault = {Code::FailedValidation, 0, 0};
    if (!death_counted && epoch) {
      death_counted = true;
      ++*epoch;
    }
    return false;
  }
  return true;
}

bool MssqlConnection::reusable() {
  std::atomic<std::uint64_t> none{0};
  return !has_broken(*this, epoch ? *epoch : none);
}

void MsPoolErrors::closed() { throw PoolError("the pool is closed"); }

void MsPoolErrors::timed_out(std::chrono::milliseconds waited) {
  throw PoolError(fmt::format("timed out waiting for a connection after {} ms", waited.count()));
}

namespace {
PoolSettings tds_pool_settings(PoolSettings settings) {
  settings.oldest_first = true;
  settings.idle_timeout_spares_minimum = false;
  settings.retry_open = true;
  return settings;
}
}  // namespace

// The base class is built before epoch_, so the factory lambda copies death_epoch and the original
// is moved only afterwards.
MssqlPool::MssqlPool(PoolSettings settings, Opener opener, Probe probe,
                     std::shared_ptr<std::atomic<std::uint64_t>> death_epoch)
    : LeasePool(tds_pool_settings(settings),
                [opener = std::move(opener), probe = std::make_shared<const Probe>(std::move(probe)),
                 epoch = death_epoch] {
                  auto conn = std::make_unique<MssqlConnection>();
                  conn->tds = opener();
                  conn->epoch = epoch;
                  conn->probe = probe;
                  // Read after the opening, so a death counted meanwhile does not make the new
                  // connection stale. One opened at 3 becomes stale when the counter reaches 4.
                  conn->opened_in_epoch = epoch->load();
                  conn->opened_at = conn->last_returned_at = std::chrono::steady_clock::now();
                  return conn;
                }),
      epoch_(std::move(death_epoch)) {}

PooledConnection MssqlPool::checkout() {
  try {
    return acquire();
  } catch (const TdsException& e) {
    throw PoolError(e.error().text());
  }
}

void MssqlPool::close() { LeasePool::close(std::chrono::milliseconds(0)); }

}  // namespace qv::ms
