#pragma once
// Provider calls that may change a connection's transaction state, recorded in the column
// registry, and the guard that keeps transaction work off a connection a coding agent reads.
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "domain/database/provider_handle.hpp"

namespace qv {

class ColumnRegistry;

enum class SessionProviderAction { Commit, Rollback };

// The caller holds the provider's lock. Bumps the connection's generation when the transaction
// state changed, or when the operation failed inside a transaction.
void run_watching_transaction(DatabaseProvider& provider, ColumnRegistry& registry,
                              const std::string& connection_id, const std::function<void()>& operation);
void run_session_provider_call(DatabaseProvider& provider, ColumnRegistry& registry,
                               const std::string& connection_id, SessionProviderAction action);

// Connections on which a coding agent's read-only query runs now. Thread-safe.
class AgentReadConnections {
 public:
  void begin_read(const std::string& connection_id);
  void end_read(const std::string& connection_id);
  bool contains(const std::string& connection_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, int> reads_;
};

// TX_006 while an agent reads the connection.
void ensure_no_agent_read(const AgentReadConnections& reads, const std::string& connection_id);

}  // namespace qv
