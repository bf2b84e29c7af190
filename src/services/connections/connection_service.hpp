#pragma once
// The connections service, catalogue side: stored connections and their groups. Every record
// that leaves it for the interface passes through redact_connection. Live connections are
// reached only through the runtime hooks (is_connected, disconnect).
//
// Thread-safety: all operations may run concurrently; the store lock serialises store access and
// no lock is held across a call into the runtime hooks.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/connections/connection.hpp"
#include "repositories/connections/catalogue_records.hpp"
#include "services/connections/connection_changes.hpp"
#include "services/connections/connection_runtime_hooks.hpp"

namespace qv {

class ConnectionsRepository;
class GroupRepository;

struct ConnectionTree {
  std::vector<ConnectionGroup> groups;
  std::vector<Connection> ungrouped_connections;
};
Json to_json(const ConnectionTree& tree);

// Removes every secret of the record's configuration (has-flags in their place) and masks the
// password parts of its connection string.
void redact_connection(Connection& connection);

class ConnectionService {
 public:
  ConnectionService(std::shared_ptr<ConnectionsRepository> connections, std::shared_ptr<GroupRepository> groups);

  // The repository of stored connections, shared with the services that read them for use.
  const std::shared_ptr<ConnectionsRepository>& repository() const { return connections_; }

  // Installed once by the connection runtime; until then nothing is live.
  void set_runtime_hooks(std::shared_ptr<ConnectionRuntimeHooks> hooks);
  std::shared_ptr<ConnectionRuntimeHooks> runtime_hooks() const;
  RuntimePasswords& runtime_passwords() { return runtime_passwords_; }

  // ---- reads, redacted (a secret that cannot be opened marks credentialsNeedReentry) ----
  std::optional<Connection> get_redacted(const std::string& id) const;
  std::vector<Connection> list_redacted() const;
  std::vector<Connection> list_favorites_redacted() const;
  std::vector<Connection> list_ungrouped_redacted() const;
  std::vector<Connection> list_by_group_redacted(const std::string& group_id) const;
  ConnectionTree get_tree() const;

  // The stored connection with its secrets decrypted (strict), or none.
  std::optional<Connection> get_for_secret_use(const std::string& id) const;
  // The connection URL with its password masked as "***". RES_001 for an unknown id.
  std::string connection_url(const std::string& id) const;

  // ---- writes; the records returned still carry their secrets (callers redact) ----
  void validate_connection_form(const ConnectionFormData& form) const;
  Connection create_connection(const ConnectionFormData& form);
  Connection update_connection(const std::string& id, const ConnectionFormData& form);
  Connection patch_connection(const std::string& id, const ConnectionPatchData& patch);
  void toggle_favorite(const std::string& id);
  Connection duplicate_connection(const std::string& id, const std::optional<std::string>& new_name,
                                  const std::optional<std::string>& target_group_id);
  // Closes a live connection first; the row and its backup history then go in one transaction.
  void delete_connection(const std::string& id);
  void move_connection(const std::string& id, const std::optional<std::string>& target_group_id,
                       std::optional<std::int32_t> position);

  // Whether saving the form would point the connection elsewhere (its connection URL, judged
  // after the form is merged with the stored secrets). True for an unknown id.
  bool target_changed(const std::string& id, const ConnectionFormData& form) const;

  // ---- groups ----
  ConnectionGroup create_group(const GroupFormData& data);
  std::optional<ConnectionGroup> get_group(const std::string& id) const;  // connections redacted
  std::vector<ConnectionGroup> list_all_groups() const;
  ConnectionGroup update_group(const std::string& id, const GroupFormData& data);
  void set_group_expanded(const std::string& id, bool expanded);
  void move_group(const std::string& group_id, const std::optional<std::string>& target_parent_id,
                  std::optional<std::int32_t> target_index);
  void delete_group(const std::string& id);

  // ---- change tracking ----
  std::uint64_t connection_change_count(const std::string& id) const { return change_counts_.count(id); }
  std::shared_ptr<ConnectionChangeChannel::Subscription> subscribe_changes() { return changes_.subscribe(); }
  void announce_connection_change(const std::string& id) { changes_.announce(id); }

 private:
  Connection show(Connection stored) const;
  bool read_only_changed(const std::string& id, const std::optional<bool>& read_only) const;

  std::shared_ptr<ConnectionsRepository> connections_;
  std::shared_ptr<GroupRepository> groups_;
  mutable std::mutex hooks_mutex_;
  std::shared_ptr<ConnectionRuntimeHooks> hooks_;
  ConnectionChangeCounts change_counts_;
  ConnectionChangeChannel changes_{64};
  RuntimePasswords runtime_passwords_;
};

}  // namespace qv
