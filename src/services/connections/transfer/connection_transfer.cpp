/*
 * Writes chosen connections, with their groups and tags, into an encrypted export file and reads
 * such a file back into the catalogue. Export collects the records with their secrets, narrows
 * them to the scope, builds one JSON payload and encrypts its text. Import decrypts and then
 * handles tags, groups and connections in that order, because the ids in a connection entry are
 * translated through the maps that the first two steps fill. An item that fails with an AppError
 * becomes a warning and the rest goes on, so an import can succeed in part.
 */
#include "services/connections/transfer/connection_transfer.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "domain/connections/connection.hpp"
#include "repositories/connections/catalogue_records.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "repositories/connections/tag_repository.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connections/transfer/export_file.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// What the reader takes from one `connections` entry; everything may be missing at first.
struct WireEntry {
  // Name, type and config are optional only for the reader; import_encrypted itself insists on
  // them and skips the entry when one is missing. The config stays raw JSON until
  // connection_config_from_value turns it into a configuration.
  std::optional<std::string> name;
  std::optional<DatabaseType> type;
  std::optional<Json> config;
  std::optional<std::string> group_id;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  std::optional<std::string> notes;
};

// The connections stay raw JSON so that each entry is read on its own and a bad one costs only
// itself. Tags and groups are read together with the payload, so a malformed one among them makes
// the whole file fail with ENC_005.
struct ImportPayload {
  std::optional<std::vector<ExportedTag>> tags;
  std::optional<std::vector<ExportedGroup>> groups;
  Json connections;
};

// The flat form of a scope as it arrives. Which of the two ids is needed depends on `type`, and
// read_export_scope checks that after reading.
struct ScopeRecord {
  std::string type;
  std::optional<std::string> group_id;
  std::optional<std::string> connection_id;
};

}  // namespace

namespace strict {
// Ties the JSON keys to the members for the strict reader; the table is built once, at the first
// call of fields(). Specialisations like this one must stand before the first read or write that
// uses them, since a template cannot be specialised after it has been instantiated.
template <>
struct RecordSpec<ExportedTag> {
  static constexpr std::string_view name = "ExportedTag";
  static const auto& fields() {
    static const std::array kFields{required_field<&ExportedTag::id>("id"),
                                    required_field<&ExportedTag::label>("label"),
                                    required_field<&ExportedTag::color>("color")};
    return kFields;
  }
};
// Only id, name and order are required. A group without parentId belongs to the top level.
template <>
struct RecordSpec<ExportedGroup> {
  static constexpr std::string_view name = "ExportedGroup";
  static const auto& fields() {
    static const std::array kFields{required_field<&ExportedGroup::id>("id"),
                                    required_field<&ExportedGroup::name>("name"),
                                    optional_field<&ExportedGroup::description>("description"),
                                    optional_field<&ExportedGroup::color>("color"),
                                    optional_field<&ExportedGroup::icon>("icon"),
                                    optional_field<&ExportedGroup::parent_id>("parentId"),
                                    required_field<&ExportedGroup::order>("order")};
    return kFields;
  }
};
template <>
struct RecordSpec<ImportPayload> {
  static constexpr std::string_view name = "ImportPayload";
  static const auto& fields() {
    static const std::array kFields{optional_field<&ImportPayload::tags>("tags"),
                                    optional_field<&ImportPayload::groups>("groups"),
                                    required_field<&ImportPayload::connections>("connections")};
    return kFields;
  }
};
template <>
struct RecordSpec<WireEntry> {
  static constexpr std::string_view name = "ExportedConnectionWire";
  static const auto& fields() {
    static const std::array kFields{
        optional_field<&WireEntry::name>("name"),       optional_field<&WireEntry::type>("type"),
        optional_field<&WireEntry::config>("config"),   optional_field<&WireEntry::group_id>("groupId"),
        optional_field<&WireEntry::tags>("tags"),       optional_field<&WireEntry::color>("color"),
        optional_field<&WireEntry::icon>("icon"),       defaulted_field<&WireEntry::favorite>("favorite"),
        optional_field<&WireEntry::notes>("notes")};
    return kFields;
  }
};
template <>
struct RecordSpec<ScopeRecord> {
  static constexpr std::string_view name = "ExportScope";
  static const auto& fields() {
    static const std::array kFields{required_field<&ScopeRecord::type>("type"),
                                    optional_field<&ScopeRecord::group_id>("groupId"),
                                    optional_field<&ScopeRecord::connection_id>("connectionId")};
    return kFields;
  }
};
}  // namespace strict

ExportScope read_export_scope(const Json& value) {
  if (!value.is_object()) {
    throw JsonReadError("invalid type: " + describe_json_value(value) + ", expected internally tagged enum ExportScope");
  }
  auto record = strict::read_value<ScopeRecord>(value);
  static constexpr std::array<std::string_view, 3> kTypes{"all", "group", "connection"};
  ExportScope scope;
  // {"type": "group", "groupId": "g1"} gives Kind::Group with the id g1, and the same object
  // without groupId throws. An id that the type does not need is read but not used, so "all" with
  // a groupId still means everything.
  if (record.type == "all") {
    scope.kind = ExportScope::Kind::All;
  } else if (record.type == "group") {
    if (!record.group_id) throw JsonReadError("missing field `groupId`");
    scope.kind = ExportScope::Kind::Group;
    scope.id = *record.group_id;
  } else if (record.type == "connection") {
    if (!record.connection_id) throw JsonReadError("missing field `connectionId`");
    scope.kind = ExportScope::Kind::Connection;
    scope.id = *record.connection_id;
  } else {
    throw JsonReadError(strict::unknown_variant_message(record.type, kTypes));
  }
  return scope;
}

Json to_json(const ConnectionImportResult& result) {
  Json out = Json::object();
  out["connectionsImported"] = result.connections_imported;
  out["connectionsSkipped"] = result.connections_skipped;
  out["connectionsOverwritten"] = result.connections_overwritten;
  out["groupsCreated"] = result.groups_created;
  out["tagsImported"] = result.tags_imported;
  out["warnings"] = result.warnings;
  return out;
}

namespace {

// Nothing is redacted here: the config is written with whatever secrets the record holds, so the
// result belongs only inside the encrypted payload. The connection's own id and its read-only flag
// are not part of the entry.
Json wire_json(const Connection& c) {
  Json out = Json::object();
  out["name"] = c.name;
  out["type"] = std::string(database_type_name(c.type));
  out["config"] = to_json(c.config);
  strict::write_optional(out, "groupId", c.group_id);
  // An unset tag list is left out, while an empty one is written as an empty array; the import
  // keeps that difference.
  if (c.tags) out["tags"] = *c.tags;
  strict::write_optional(out, "color", c.color);
  strict::write_optional(out, "icon", c.icon);
  out["favorite"] = c.favorite;
  strict::write_optional(out, "notes", c.notes);
  return out;
}

// G and every group below it. Parent links are followed with an explicit stack and a visited set,
// so damaged links that form a loop end the walk instead of repeating it.
std::unordered_set<std::string> group_subtree(const std::vector<ConnectionGroup>& groups, const std::string& root) {
  std::unordered_map<std::string, std::vector<const std::string*>> children;
  for (const auto& g : groups) {
    if (g.parent_id) children[*g.parent_id].push_back(&g.id);
  }
  // The root is part of the result even when no group has that id. With B under A and C under B,
  // the root A gives A, B and C, and the root B gives B and C.
  std::unordered_set<std::string> visited{root};
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    auto it = children.find(id);
    if (it == children.end()) continue;
    for (const std::string* child : it->second) {
      if (visited.insert(*child).second) stack.push_back(*child);
    }
  }
  return visited;
}

// The group and its ancestors, stopping at the top, a missing group or a loop.
std::unordered_set<std::string> group_ancestry(const std::vector<ConnectionGroup>& groups, const std::string& start) {
  // Pointers into `groups`, which has to stay unchanged while the walk runs.
  std::unordered_map<std::string, const ConnectionGroup*> by_id;
  for (const auto& g : groups) by_id.emplace(g.id, &g);
  std::unordered_set<std::string> visited;
  std::optional<std::string> current = start;
  // With C under B under A, starting at C gives C, B and A. An id is inserted before it is looked
  // up, so the result can end with an id that no group has; the export only tests listed groups
  // against the set, so such an id selects nothing.
  while (current && visited.insert(*current).second) {
    auto it = by_id.find(*current);
    if (it == by_id.end()) break;
    current = it->second->parent_id;
  }
  return visited;
}

// Where a saved configuration points, field by field: host, port, file and the SSH tunnel it goes
// through (an absent tunnel keeps the stored one).
bool endpoint_changed(const ConnectionConfig& stored, const ConnectionConfig& incoming) {
  // Complements ConnectionService::target_changed, which compares URLs and therefore sees no
  // difference between two configurations for which none can be built.
  if (stored.host != incoming.host || stored.port != incoming.port || stored.file_path != incoming.file_path) {
    return true;
  }
  if (!incoming.ssh_tunnel) return false;
  // A stored configuration without a tunnel is compared as if it had a default one, so an incoming
  // tunnel that is equal to the defaults in these fields is no change.
  const SSHTunnelConfig empty{};
  const SSHTunnelConfig& s = stored.ssh_tunnel ? *stored.ssh_tunnel : empty;
  const SSHTunnelConfig& t = *incoming.ssh_tunnel;
  return s.enabled != t.enabled || s.host != t.host || s.port != t.port || s.username != t.username;
}

// Leaves a value that is present alone, even an empty one.
void clear_if_absent(std::optional<std::string>& secret) {
  if (!secret) secret = std::string();
}

// Every secret the incoming configuration leaves out becomes an empty edit, which clears the
// stored value instead of keeping it.
void clear_absent_secrets(ConnectionConfig& config, const ConnectionConfig& stored) {
  // With no auth section in the incoming configuration there is nowhere to put the empty edits.
  // The stored section is borrowed for that: its other fields stay as they are, its secrets are
  // reset here, and the next block turns them into empty strings.
  if (!config.auth && stored.auth) {
    AuthConfig a = *stored.auth;
    a.password = a.api_key = a.token = a.private_key = a.certificate = a.secret_access_key = a.session_token =
        std::nullopt;
    a.credentials.reset();
    config.auth = std::move(a);
  }
  if (config.auth) {
    AuthConfig& a = *config.auth;
    for (auto* s : {&a.password, &a.api_key, &a.token, &a.private_key, &a.certificate, &a.secret_access_key,
                    &a.session_token}) {
      clear_if_absent(*s);
    }
    // Credentials are JSON and not text, so null plays the part that the empty string plays for
    // the others.
    if (!a.credentials) a.credentials = Json(nullptr);
  }
  // A connection string can carry a password in its user-info part, so it is cleared like a
  // secret.
  clear_if_absent(config.connection_string);
  if (config.ssh_tunnel) {
    clear_if_absent(config.ssh_tunnel->password);
    clear_if_absent(config.ssh_tunnel->private_key);
    clear_if_absent(config.ssh_tunnel->passphrase);
  }
  if (config.ssl) clear_if_absent(config.ssl->client_key_password);
}

}  // namespace

ConnectionTransferService::ConnectionTransferService(std::shared_ptr<ConnectionService> connections,
                                                     std::shared_ptr<TagRepository> tags)
    : connections_(std::move(connections)), tags_(std::move(tags)) {}

std::string ConnectionTransferService::export_encrypted(const ExportScope& scope, const std::string& password) const {
  if (password.empty()) {
    throw make_app_error(ErrorCode::VALID_001, "Export password cannot be empty");
  }
  // Read from the repository, because the service's own lists are redacted and an export made from
  // them would lose the passwords.
  const std::vector<Connection> all = connections_->repository()->list_for_secret_use();
  const std::vector<ConnectionGroup> groups = connections_->list_all_groups();
  const std::vector<ConnectionTag> tags = tags_->list_connection_tags();

  // Points into `all`, which is const and lives until the payload has been built.
  std::vector<const Connection*> chosen;
  std::unordered_set<std::string> chosen_groups;
  bool all_groups = false;
  switch (scope.kind) {
    case ExportScope::Kind::All:
      for (const auto& c : all) chosen.push_back(&c);
      all_groups = true;
      break;
    case ExportScope::Kind::Group:
      // Groups of the subtree are exported even when they hold no connection, since the groups are
      // chosen by this set and not by the connections found.
      chosen_groups = group_subtree(groups, scope.id);
      for (const auto& c : all) {
        if (c.group_id && chosen_groups.count(*c.group_id)) chosen.push_back(&c);
      }
      break;
    case ExportScope::Kind::Connection:
      for (const auto& c : all) {
        if (c.id == scope.id) {
          chosen.push_back(&c);
          // The ancestors come along so that the import can rebuild the path to the connection;
          // sibling groups stay out.
          if (c.group_id) chosen_groups = group_ancestry(groups, *c.group_id);
          break;
        }
      }
      break;
  }

  std::unordered_set<std::string> used_tags;
  for (const Connection* c : chosen) {
    // Collects ids only. An id whose tag has been deleted matches nothing in the tag list below,
    // yet it stays in the connection entry, where the import finds no mapping and drops it.
    if (c->tags) used_tags.insert(c->tags->begin(), c->tags->end());
  }
  Json payload = Json::object();
  payload["tags"] = Json::array();
  for (const auto& t : tags) {
    if (used_tags.count(t.id)) payload["tags"].push_back(to_json(ExportedTag{t.id, t.label, t.color}));
  }
  payload["groups"] = Json::array();
  for (const auto& g : groups) {
    if (!all_groups && !chosen_groups.count(g.id)) continue;
    // The root of an exported subtree keeps its parent id although that parent is not in the file.
    // The import finds no mapping for it and places the group at the top level.
    payload["groups"].push_back(
        to_json(ExportedGroup{g.id, g.name, g.description, g.color, g.icon, g.parent_id, g.order}));
  }
  payload["connections"] = Json::array();
  for (const Connection* c : chosen) payload["connections"].push_back(wire_json(*c));

  std::string text;
  try {
    // dump() throws on text that is not valid UTF-8, and that is turned into an AppError here.
    text = payload.dump();
  } catch (const std::exception& e) {
    throw app_error_from_json_error(e);
  }
  return write_export_envelope(encrypt_export_payload(text, password));
}

ConnectionImportResult ConnectionTransferService::import_encrypted(std::string_view file_text,
                                                                   const std::string& password,
                                                                   ImportStrategy strategy) const {
  // Kept outside the try block, so that a failure to open the file keeps its own error. ENC_005
  // with the message below stands for text that was decrypted but does not have the shape of a
  // payload.
  const std::string plain = open_export_file(file_text, password);
  ImportPayload payload;
  try {
    payload = strict::read_text<ImportPayload>(plain);
    if (!payload.connections.is_array()) throw JsonReadError("connections is not a list");
  } catch (const std::exception&) {
    throw make_app_error(ErrorCode::ENC_005, "export payload is corrupted");
  }
  ConnectionImportResult result;

  // Tags, matched by their lower-cased label.
  std::unordered_map<std::string, std::string> label_index;
  // If two stored labels are equal once lower-cased, the one listed last wins.
  for (const auto& t : tags_->list_connection_tags()) label_index[unicode_lower(t.label)] = t.id;
  std::unordered_map<std::string, std::string> tag_map;
  for (const auto& t : payload.tags.value_or(std::vector<ExportedTag>{})) {
    const std::string key = unicode_lower(t.label);
    // With a stored tag "PROD" of id t9, a file tag "Prod" of id t1 has the key "prod", so
    // tag_map[t1] becomes t9. Nothing is created, and the color from the file is not applied.
    if (auto it = label_index.find(key); it != label_index.end()) {
      tag_map[t.id] = it->second;
      continue;
    }
    try {
      ConnectionTag created = tags_->create_connection_tag(t.label, t.color);
      // Lets a later tag in the file with the same label, in whatever case, map to this one
      // instead of creating a second.
      label_index[key] = created.id;
      tag_map[t.id] = created.id;
      ++result.tags_imported;
    } catch (const AppError& e) {
      // The id stays out of tag_map, so connections that carry this tag are still imported, only
      // without it.
      result.warnings.push_back("Failed to create tag \"" + t.label + "\": " + e.message());
    }
  }

  // Groups, parents first, matched by name under the same parent.
  const std::vector<ConnectionGroup> snapshot = connections_->list_all_groups();
  const std::vector<ExportedGroup> file_groups = payload.groups.value_or(std::vector<ExportedGroup>{});
  std::unordered_map<std::string, std::size_t> group_index;
  for (std::size_t i = 0; i < file_groups.size(); ++i) group_index[file_groups[i].id] = i;
  std::vector<const ExportedGroup*> ordered;
  {
    std::unordered_set<std::string> visited;
    for (const auto& g : file_groups) {
      // The chain of unvisited ancestors, walked up without recursion and appended top first.
      std::vector<const ExportedGroup*> chain;
      const ExportedGroup* current = &g;
      // If the file lists C (under B), B (under A) and A, the walk from C collects C, B, A, and
      // the reversed loop below appends A, B, C. The rounds for B and A then find them visited and
      // add nothing. A parent that is not in the file ends the chain, and so does a loop, at the
      // first id seen before.
      while (current != nullptr && visited.insert(current->id).second) {
        chain.push_back(current);
        const ExportedGroup* parent = nullptr;
        if (current->parent_id) {
          if (auto it = group_index.find(*current->parent_id); it != group_index.end()) parent = &file_groups[it->second];
        }
        current = parent;
      }
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) ordered.push_back(*it);
    }
  }
  std::unordered_map<std::string, std::string> group_map;
  for (const ExportedGroup* g : ordered) {
    std::optional<std::string> parent;
    // The parent is translated to its id in this catalogue, which works because parents come first
    // in `ordered`. A parent that is not in the file or could not be created has no entry, and the
    // group then goes to the top level.
    if (g->parent_id) {
      if (auto it = group_map.find(*g->parent_id); it != group_map.end()) parent = it->second;
    }
    const ConnectionGroup* match = nullptr;
    for (const auto& existing : snapshot) {
      // The name must match exactly, unlike the labels of tags, and both parent ids are ids of
      // this catalogue, so groups of one name under different parents stay apart.
      if (existing.name == g->name && existing.parent_id == parent) {
        match = &existing;
        break;
      }
    }
    if (match != nullptr) {
      // The existing group is used as it stands; the description, color, icon and order from the
      // file are not applied to it.
      group_map[g->id] = match->id;
      continue;
    }
    try {
      ConnectionGroup created =
          connections_->create_group(GroupFormData{g->name, g->description, parent, g->color, g->icon, g->order});
      group_map[g->id] = created.id;
      ++result.groups_created;
    } catch (const AppError& e) {
      result.warnings.push_back("Failed to create group \"" + g->name + "\": " + e.message());
    }
  }

  // Connections, matched by exact name.
  const std::vector<Connection> existing = connections_->repository()->list_all_stored();
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, const Connection*> name_index;
  for (const auto& c : existing) {
    names.insert(c.name);
    // The pointers stay valid because `existing` is const and outlives the loop. Where stored
    // connections share a name, the one listed last is the one an overwrite hits.
    name_index[c.name] = &c;
  }
  for (const Json& entry : payload.connections) {
    WireEntry wire;
    ConnectionConfig config;
    try {
      wire = strict::read_value<WireEntry>(entry);
      // The entry fails as a whole before anything is written for it, and the loop goes on with
      // the next one.
      if (!wire.name || !wire.type || !wire.config) throw JsonReadError("missing required fields");
      config = connection_config_from_value(*wire.config);
    } catch (const std::exception&) {
      result.warnings.emplace_back("Skipped invalid connection (missing required fields)");
      ++result.connections_skipped;
      continue;
    }
    ConnectionFormData form;
    form.name = *wire.name;
    form.type = *wire.type;
    form.config = std::move(config);
    // The file has no say in this flag: a new connection starts with it off, and an overwrite
    // takes the stored value further down.
    form.config.mcp_exposed = false;
    if (wire.group_id) {
      // A group without a mapping leaves the connection ungrouped instead of failing it.
      if (auto it = group_map.find(*wire.group_id); it != group_map.end()) form.group_id = it->second;
    }
    if (wire.tags) {
      std::vector<std::string> mapped;
      for (const auto& id : *wire.tags) {
        if (auto it = tag_map.find(id); it != tag_map.end()) mapped.push_back(it->second);
      }
      // Ids without a mapping have been dropped, so the list can end up empty, but it stays set.
      form.tags = std::move(mapped);
    }
    form.color = wire.color;
    form.icon = wire.icon;
    form.favorite = wire.favorite;
    form.notes = wire.notes;

    const Connection* overwrite = nullptr;
    if (names.count(form.name)) {
      if (strategy == ImportStrategy::Skip) {
        ++result.connections_skipped;
        continue;
      }
      if (strategy == ImportStrategy::Overwrite) {
        if (auto it = name_index.find(form.name); it != name_index.end()) overwrite = it->second;
      } else {
        // With "Prod" and "Prod (1)" taken, n = 1 is rejected and n = 2 gives "Prod (2)". The set
        // also holds the names created earlier in this import, so two entries of one name in the
        // file get different numbers. The search ends because the set is finite.
        for (std::uint64_t n = 1;; ++n) {
          std::string candidate = *wire.name + " (" + std::to_string(n) + ")";
          if (!names.count(candidate)) {
            form.name = std::move(candidate);
            break;
          }
        }
      }
    }
    if (overwrite != nullptr) {
      // The file never lifts write protection or exposes the connection to agents.
      form.read_only = overwrite->read_only;
      form.config.mcp_exposed = overwrite->config.mcp_exposed;
      try {
        if (connections_->target_changed(overwrite->id, form) ||
            endpoint_changed(overwrite->config, form.config)) {
          // The update keeps the stored value of a secret that the form leaves out. Once the entry
          // points to another host, that would send the saved password there, so the missing
          // secrets are turned into clearing edits before the write. With an unchanged target they
          // stay absent and the stored ones survive.
          clear_absent_secrets(form.config, overwrite->config);
        }
        connections_->update_connection(overwrite->id, form);
        ++result.connections_overwritten;
      } catch (const AppError& e) {
        result.warnings.push_back("Failed to overwrite \"" + *wire.name + "\": " + e.message());
        ++result.connections_skipped;
      }
      continue;
    }
    try {
      connections_->create_connection(form);
      ++result.connections_imported;
      // Added only after the row exists, so an entry that failed does not make a later one of the
      // same name count as a duplicate.
      names.insert(form.name);
    } catch (const AppError& e) {
      result.warnings.push_back("Failed to import \"" + *wire.name + "\": " + e.message());
      ++result.connections_skipped;
    }
  }
  return result;
}

}  // namespace qv
