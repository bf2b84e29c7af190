/*
 * Runs a provider operation between two probes of its transaction state and bumps the connection's
 * generation when they differ. Commit and rollback take that same path. Apart from this, a
 * mutex-guarded count per connection id tracks running agent reads, and the guard throws while an
 * id has an entry.
 */
#include "services/database/transaction_watch.hpp"

#include "support/errors/errors.hpp"
#include "providers/database/pool/column_registry.hpp"

namespace qv {

namespace {

bool safe_in_transaction(DatabaseProvider& provider, bool fallback) {
  try {
    return provider.in_transaction();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

void run_watching_transaction(DatabaseProvider& provider, ColumnRegistry& registry,
                              const std::string& connection_id, const std::function<void()>& operation) {
  const bool before = safe_in_transaction(provider, false);
  try {
    operation();
  } catch (...) {
    // An unreadable state falls back to before, so it counts as unchanged. The probe swallows its
    // own exception, which leaves the operation's error as the one rethrown.
    const bool after = safe_in_transaction(provider, before);
    if (before || after != before) registry.bump_connection_generation(connection_id);
    throw;
  }
  const bool after = safe_in_transaction(provider, before);
  if (after != before) registry.bump_connection_generation(connection_id);
}

void run_session_provider_call(DatabaseProvider& provider, ColumnRegistry& registry,
                               const std::string& connection_id, SessionProviderAction action) {
  run_watching_transaction(provider, registry, connection_id, [&] {
    if (action == SessionProviderAction::Commit) {
      provider.commit_transaction();
    } else {
      provider.rollback_transaction();
    }
  });
}

void AgentReadConnections::begin_read(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  ++reads_[connection_id];
}

void AgentReadConnections::end_read(const std::string& connection_id) {
  std::lock_guard lock(mutex_);
  auto it = reads_.find(connection_id);
  // Reads are counted: after two begins the first end leaves 1, the second reaches 0 and erases
  // the entry, because contains tests presence only. An unmatched end is ignored.
  if (it != reads_.end() && --it->second <= 0) reads_.erase(it);
}

bool AgentReadConnections::contains(const std::string& connection_id) const {
  std::lock_guard lock(mutex_);
  return reads_.count(connection_id) != 0;
}

void ensure_no_agent_read(const AgentReadConnections& reads, const std::string& connection_id) {
  if (reads.contains(connection_id)) throw app_error_from_code(ErrorCode::TX_006);
}

}  // namespace qv
