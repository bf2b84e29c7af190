/*
 * Runs the catalogue of stored connections and groups on top of two repositories and keeps the
 * live side in step with it. Reads for the interface take the stored record, open its secrets
 * leniently and redact it, while get_for_secret_use and connection_url use the strict read.
 * Updates, patches and deletes raise the connection's change count, close the live connection
 * where needed, write the row and then announce the id. That order matters: a disconnect that
 * throws leaves the row as it was, and subscribers hear of a change only once it is stored.
 */
#include "services/connections/connection_service.hpp"

#include <algorithm>
#include <unordered_map>

#include "support/errors/errors.hpp"
#include "domain/connections/secrets.hpp"
#include "domain/connections/validation.hpp"
#include "providers/database/factory/connection_urls.hpp"
#include "providers/database/factory/engine_registry.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "repositories/connections/group_repository.hpp"
#include "services/connections/connection_rules.hpp"

namespace qv {

namespace {

// Takes over the editable fields and leaves the id and order_index behind, so the form can serve a
// new row as well as an edit of the same one.
ConnectionFormData form_from(const Connection& c) {
  ConnectionFormData f;
  f.name = c.name;
  f.type = c.type;
  f.config = c.config;
  f.group_id = c.group_id;
  f.color = c.color;
  f.icon = c.icon;
  f.favorite = c.favorite;
  f.read_only = c.read_only;
  f.notes = c.notes;
  f.tags = c.tags;
  return f;
}

// The form of a stored connection with a patch's present fields in place of the stored ones.
ConnectionFormData apply_patch(ConnectionFormData form, const ConnectionPatchData& patch) {
  // An absent patch field means "keep", not "clear". Type, config and group_id are not touched
  // here, which is why patch_connection looks only at read_only when it decides about a live
  // connection.
  if (patch.name) form.name = *patch.name;
  if (patch.color) form.color = patch.color;
  if (patch.icon) form.icon = patch.icon;
  if (patch.notes) form.notes = patch.notes;
  if (patch.tags) form.tags = patch.tags;
  if (patch.favorite) form.favorite = patch.favorite;
  if (patch.read_only) form.read_only = patch.read_only;
  return form;
}

// Turns a failed URL build into an ordinary value, so that target_changed can compare
// configurations without handling exceptions of its own.
std::optional<std::string> url_or_none(DatabaseType type, const ConnectionConfig& config) {
  try {
    return build_connection_url(type, config);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds one level of the tree and calls itself for the children of each group; an unset parent
// stands for the top level. With A at the top and B under A, the first call walks the roots,
// copies A and recurses with A's id, which finds B in by_parent. The call for B finds no entry and
// returns an empty list, which ends the descent.
std::vector<ConnectionGroup> build_nodes(
    const std::optional<std::string>& parent,
    const std::unordered_map<std::string, std::vector<const ConnectionGroup*>>& by_parent,
    const std::vector<const ConnectionGroup*>& roots,
    const std::unordered_map<std::string, std::vector<Connection>>& by_group) {
  const std::vector<const ConnectionGroup*>* list = &roots;
  if (parent) {
    auto it = by_parent.find(*parent);
    if (it == by_parent.end()) return {};
    list = &it->second;
  }
  std::vector<ConnectionGroup> nodes;
  nodes.reserve(list->size());
  for (const ConnectionGroup* g : *list) {
    ConnectionGroup node = *g;
    if (auto it = by_group.find(g->id); it != by_group.end()) node.connections = it->second;
    node.children = build_nodes(g->id, by_parent, roots, by_group);
    nodes.push_back(std::move(node));
  }
  // Sorts this level only, as each recursive call has sorted its own. Groups with an equal order
  // keep the sequence in which the repository listed them.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const ConnectionGroup& a, const ConnectionGroup& b) { return a.order < b.order; });
  return nodes;
}

}  // namespace

void redact_connection(Connection& connection) { redact_connection_config(connection.config); }

// Writes the tree as it is. Redaction has already happened in get_tree, so a tree put together
// elsewhere must be redacted before it comes here.
Json to_json(const ConnectionTree& tree) {
  Json groups = Json::array();
  for (const auto& g : tree.groups) groups.push_back(serialize_group_node(g));
  Json ungrouped = Json::array();
  for (const auto& c : tree.ungrouped_connections) ungrouped.push_back(to_json(c));
  Json o = Json::object();
  o["groups"] = std::move(groups);
  o["ungroupedConnections"] = std::move(ungrouped);
  return o;
}

// Starts with the base hooks, which report nothing as connected and close nothing. hooks_ is
// therefore never null, and the writes below call it without a check.
ConnectionService::ConnectionService(std::shared_ptr<ConnectionsRepository> connections,
                                     std::shared_ptr<GroupRepository> groups)
    : connections_(std::move(connections)), groups_(std::move(groups)),
      hooks_(std::make_shared<ConnectionRuntimeHooks>()) {}

void ConnectionService::set_runtime_hooks(std::shared_ptr<ConnectionRuntimeHooks> hooks) {
  std::lock_guard lock(hooks_mutex_);
  // A null argument puts the do-nothing hooks back, which keeps hooks_ non-null.
  hooks_ = hooks ? std::move(hooks) : std::make_shared<ConnectionRuntimeHooks>();
}

// Returns a shared pointer copied under the lock. The caller's hooks object stays alive through
// its is_connected and disconnect calls even if another thread installs a new one meanwhile, and
// the mutex is free again before those calls run.
std::shared_ptr<ConnectionRuntimeHooks> ConnectionService::runtime_hooks() const {
  std::lock_guard lock(hooks_mutex_);
  return hooks_;
}

// A stored record made ready for the interface: secrets opened leniently, then redacted.
Connection ConnectionService::show(Connection stored) const {
  // Opening has to come before redaction, because a secret that cannot be opened is noticed only
  // here and the mark for re-entry depends on it.
  Connection c = connections_->open_secrets_lenient(std::move(stored));
  redact_connection(c);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Reads

std::optional<Connection> ConnectionService::get_redacted(const std::string& id) const {
  auto stored = connections_->find_stored(id);
  if (!stored) return std::nullopt;
  return show(std::move(*stored));
}

std::vector<Connection> ConnectionService::list_redacted() const {
  std::vector<Connection> out;
  for (auto& c : connections_->list_all_stored()) out.push_back(show(std::move(c)));
  return out;
}

std::vector<Connection> ConnectionService::list_favorites_redacted() const {
  auto all = list_redacted();
  // Filters after all records have been opened and redacted, so this costs as much as the full
  // list.
  std::erase_if(all, [](const Connection& c) { return !c.favorite; });
  return all;
}

std::vector<Connection> ConnectionService::list_ungrouped_redacted() const {
  std::vector<Connection> out;
  for (auto& c : connections_->list_ungrouped_stored()) out.push_back(show(std::move(c)));
  return out;
}

std::vector<Connection> ConnectionService::list_by_group_redacted(const std::string& group_id) const {
  std::vector<Connection> out;
  for (auto& c : connections_->list_by_group_stored(group_id)) out.push_back(show(std::move(c)));
  return out;
}

ConnectionTree ConnectionService::get_tree() const {
  const auto groups = groups_->list_all_groups();
  auto connections = list_redacted();

  std::unordered_map<std::string, std::vector<Connection>> by_group;
  ConnectionTree tree;
  for (auto& c : connections) {
    if (c.group_id) {
      by_group[*c.group_id].push_back(std::move(c));
    } else {
      tree.ungrouped_connections.push_back(std::move(c));
    }
  }
  // by_parent and roots hold pointers into `groups`, so that vector must stay alive and unchanged
  // until build_nodes has made its copies.
  std::unordered_map<std::string, std::vector<const ConnectionGroup*>> by_parent;
  std::vector<const ConnectionGroup*> roots;
  for (const auto& g : groups) {
    if (g.parent_id) {
      by_parent[*g.parent_id].push_back(&g);
    } else {
      roots.push_back(&g);
    }
  }
  // A group is reached only from the top level down, so groups whose parents are missing or form
  // a loop are never visited.
  tree.groups = build_nodes(std::nullopt, by_parent, roots, by_group);
  std::stable_sort(tree.ungrouped_connections.begin(), tree.ungrouped_connections.end(),
                   [](const Connection& a, const Connection& b) { return a.order_index < b.order_index; });
  return tree;
}

// The strict counterpart of show: the result is not redacted, so it must not be handed to the
// interface as it is.
std::optional<Connection> ConnectionService::get_for_secret_use(const std::string& id) const {
  return connections_->find_connection(id);
}

std::string ConnectionService::connection_url(const std::string& id) const {
  auto c = get_for_secret_use(id);
  if (!c) throw app_error_from_code(ErrorCode::RES_001);
  // Masking comes last, because the URL is built from the configuration with its secrets in clear.
  return mask_connection_string(build_connection_url(c->type, c->config));
}

// ---------------------------------------------------------------------------------------------
// Writes

void ConnectionService::validate_connection_form(const ConnectionFormData& form) const {
  // Stops at the first rule broken, so a form with several problems reports one of them. Creating,
  // updating, patching, toggling the favorite and duplicating all pass through here before their
  // row is written.
  if (is_blank_text(form.name)) throw make_app_error(ErrorCode::VALID_004, "Connection name cannot be empty");
  // A std::string can hold a NUL in the middle, and code that takes the name as a C string would
  // see it cut off there.
  if (form.name.find('\0') != std::string::npos) {
    throw make_app_error(ErrorCode::VALID_002, "The connection name must not contain a NUL character");
  }
  refuse_nul_in_names(form.config);
  if (auto validator = validator_for_database_type(form.type)) validator->validate(form.config);
  check_ssl_mode_with_tunnel(form.config);
  validate_ssl_client_key(form.config);
  check_config_nesting(form.config);
}

Connection ConnectionService::create_connection(const ConnectionFormData& form) {
  validate_connection_form(form);
  // Only the user-info password is the sentinel; "***" in a query value or the path is taken as written.
  if (form.config.connection_string && has_redaction_sentinel(*form.config.connection_string)) {
    // A new row has no stored password that could replace the mask, so the mask itself would be
    // saved as the password.
    throw make_app_error(ErrorCode::VALID_007, "connection string is redacted; re-enter the password");
  }
  return connections_->insert_connection(form);
}

// Compares where the stored and the edited configuration point, after the edit has been merged
// with the stored secrets, so that a form that leaves the password out or carries the masked
// connection string counts as unchanged.
bool ConnectionService::target_changed(const std::string& id, const ConnectionFormData& form) const {
  auto stored = connections_->find_connection(id);
  if (!stored) return true;
  std::optional<std::string> plain_cs = stored->config.connection_string;
  ConnectionConfig merged;
  try {
    merged = merge_config_secrets(form.config, stored->config, nullptr, plain_cs);
  } catch (const AppError&) {
    // The write refuses the same edit; nothing is closed for it.
    return false;
  }
  const auto before = url_or_none(stored->type, stored->config);
  const auto after = url_or_none(form.type, merged);
  // If a form only renames the connection and leaves the password out, the merge fills the stored
  // password in, both URLs are equal and the result is false. If it also moves the host from db1
  // to db2, the URLs differ and the result is true. Two configurations for which no URL can be
  // built compare as equal.
  return before != after;
}

// The engine's read-only mode is set when a connection opens, so a live connection whose flag
// changes is closed: the next connect opens it in the mode the flag now asks for.
bool ConnectionService::read_only_changed(const std::string& id, const std::optional<bool>& read_only) const {
  auto stored = connections_->find_stored(id);
  // A flag missing from the form counts as false, so such a form is a change for a connection
  // stored as read-only. An unknown id is no change.
  return stored && stored->read_only != read_only.value_or(false);
}

Connection ConnectionService::update_connection(const std::string& id, const ConnectionFormData& form) {
  validate_connection_form(form);
  // Raised before the disconnect and the write, so the count also goes up when one of those fails:
  // it tells that an edit was started, not that it succeeded. A form refused by the validation
  // above is not counted.
  change_counts_.increment(id);
  auto hooks = runtime_hooks();
  // Asking is_connected first spares a connection that is not live the extra reads and the
  // decryption in target_changed.
  if (hooks->is_connected(id) && (target_changed(id, form) || read_only_changed(id, form.read_only))) {
    hooks->disconnect(id);
  }
  Connection updated = connections_->update_connection_row(id, form);
  announce_connection_change(id);
  return connections_->open_secrets_lenient(std::move(updated));
}

Connection ConnectionService::patch_connection(const std::string& id, const ConnectionPatchData& patch) {
  auto stored = connections_->find_connection(id);
  if (!stored) throw app_error_from_code(ErrorCode::RES_001);
  // A trial run on the record as read now, so that a bad patch is refused before the count rises
  // or a live connection is closed. The callback below validates again, since the row may have
  // changed by then.
  validate_connection_form(apply_patch(form_from(*stored), patch));
  change_counts_.increment(id);
  auto hooks = runtime_hooks();
  // Sending the value that is already stored does not close the connection; only a real switch of
  // the flag does.
  if (patch.read_only && *patch.read_only != stored->read_only && hooks->is_connected(id)) hooks->disconnect(id);
  // The patch applies to the row as it is at the write, in the write's transaction: a concurrent
  // patch of another field is kept.
  auto updated = connections_->edit_connection_row(id, [&](const Connection& current) {
    ConnectionFormData form = apply_patch(form_from(current), patch);
    validate_connection_form(form);
    return form;
  });
  // The row was there at the first read, so an empty result means that it went away before the
  // write.
  if (!updated) throw app_error_from_code(ErrorCode::RES_001);
  announce_connection_change(id);
  return connections_->open_secrets_lenient(std::move(*updated));
}

void ConnectionService::toggle_favorite(const std::string& id) {
  auto updated = connections_->edit_connection_row(id, [&](const Connection& current) {
    ConnectionFormData form = form_from(current);
    // The new value is derived from the row as read inside the edit and not from an earlier read,
    // so two toggles in a row bring the flag back to where it was. No hooks are involved, because
    // the flag has no effect on an open connection.
    form.favorite = !current.favorite;
    validate_connection_form(form);
    change_counts_.increment(id);
    return form;
  });
  if (!updated) throw app_error_from_code(ErrorCode::RES_001);
  announce_connection_change(id);
}

Connection ConnectionService::duplicate_connection(const std::string& id, const std::optional<std::string>& new_name,
                                                   const std::optional<std::string>& target_group_id) {
  // The strict read is needed because the copy is saved as a new form, which has no stored row to
  // take its secrets from.
  auto source = get_for_secret_use(id);
  if (!source) throw app_error_from_code(ErrorCode::RES_001);
  ConnectionFormData form = form_from(*source);
  // "Prod" becomes "Prod (Copy)" when no name is given. A given name is used as it is, and a blank
  // one is then refused by the validation in create_connection.
  form.name = new_name ? *new_name : source->name + " (Copy)";
  form.group_id = target_group_id ? target_group_id : source->group_id;
  form.favorite = false;
  return create_connection(form);
}

void ConnectionService::delete_connection(const std::string& id) {
  change_counts_.increment(id);
  auto hooks = runtime_hooks();
  if (hooks->is_connected(id)) hooks->disconnect(id);
  // Dropped only after the disconnect has succeeded, so a connection that could not be closed
  // keeps the password typed for this run.
  runtime_passwords_.remove(id);
  connections_->delete_connection_row(id);
  announce_connection_change(id);
}

void ConnectionService::move_connection(const std::string& id, const std::optional<std::string>& target_group_id,
                                        std::optional<std::int32_t> position) {
  std::optional<std::string> target = target_group_id;
  // An empty group id is treated like none at all. A move neither raises the change count nor
  // announces the id.
  if (target && target->empty()) target.reset();
  connections_->move_connection(id, target, position);
}

// ---------------------------------------------------------------------------------------------
// Groups

ConnectionGroup ConnectionService::create_group(const GroupFormData& data) { return groups_->create_group(data); }

std::optional<ConnectionGroup> ConnectionService::get_group(const std::string& id) const {
  auto group = groups_->get_group(id);
  if (!group) return std::nullopt;
  for (auto& c : group->connections) c = show(std::move(c));
  return group;
}

std::vector<ConnectionGroup> ConnectionService::list_all_groups() const { return groups_->list_all_groups(); }

ConnectionGroup ConnectionService::update_group(const std::string& id, const GroupFormData& data) {
  return groups_->update_group(id, data);
}

void ConnectionService::set_group_expanded(const std::string& id, bool expanded) {
  groups_->set_group_expanded(id, expanded);
}

void ConnectionService::move_group(const std::string& group_id, const std::optional<std::string>& target_parent_id,
                                   std::optional<std::int32_t> target_index) {
  groups_->move_group(group_id, target_parent_id, target_index);
}

void ConnectionService::delete_group(const std::string& id) {
  // Every connection of the subtree goes through the full delete (closing it when live) before
  // any group row is removed; the first failure stops here with the groups untouched.
  for (const auto& connection_id : groups_->subtree_connection_ids(id)) delete_connection(connection_id);
  // Connections filed into the subtree meanwhile get the same full delete; only after a few
  // rounds are late arrivals removed with the groups directly.
  for (int round = 0; round < 3; ++round) {
    // With false, connections still filed in the subtree are returned instead of being removed. An
    // empty result means that the groups are gone and the work is done.
    auto late = groups_->delete_subtree(id, false);
    if (late.empty()) return;
    for (const auto& connection_id : late) delete_connection(connection_id);
  }
  // Reached when all three rounds found new connections; without this last step, a steady stream
  // of arrivals could keep the group from ever being deleted.
  groups_->delete_subtree(id, true);
}

}  // namespace qv
