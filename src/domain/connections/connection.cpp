#include "domain/connections/connection.hpp"

#include "support/json/json_input.hpp"

namespace qv {

namespace strict {

const std::array<Field<ConnectionFormData>, 10>& RecordSpec<ConnectionFormData>::fields() {
  static const std::array<Field<ConnectionFormData>, 10> kFields{
      required_field<&ConnectionFormData::name>("name"),
      required_field<&ConnectionFormData::type>("type"),
      required_field<&ConnectionFormData::config>("config"),
      optional_field<&ConnectionFormData::group_id>("groupId"),
      optional_field<&ConnectionFormData::color>("color"),
      optional_field<&ConnectionFormData::icon>("icon"),
      optional_field<&ConnectionFormData::favorite>("favorite"),
      optional_field<&ConnectionFormData::read_only>("readOnly"),
      optional_field<&ConnectionFormData::notes>("notes"),
      optional_field<&ConnectionFormData::tags>("tags"),
  };
  return kFields;
}

const std::array<Field<ConnectionPatchData>, 7>& RecordSpec<ConnectionPatchData>::fields() {
  static const std::array<Field<ConnectionPatchData>, 7> kFields{
      optional_field<&ConnectionPatchData::name>("name"),
      optional_field<&ConnectionPatchData::color>("color"),
      optional_field<&ConnectionPatchData::icon>("icon"),
      optional_field<&ConnectionPatchData::favorite>("favorite"),
      optional_field<&ConnectionPatchData::read_only>("readOnly"),
      optional_field<&ConnectionPatchData::notes>("notes"),
      optional_field<&ConnectionPatchData::tags>("tags"),
  };
  return kFields;
}

const std::array<Field<TestConnectionRequest>, 3>& RecordSpec<TestConnectionRequest>::fields() {
  static const std::array<Field<TestConnectionRequest>, 3> kFields{
      required_field<&TestConnectionRequest::name>("name"),
      required_field<&TestConnectionRequest::type>("type"),
      required_field<&TestConnectionRequest::config>("config"),
  };
  return kFields;
}

}  // namespace strict

std::string_view connection_status_text(ConnectionStatus status) {
  switch (status) {
    case ConnectionStatus::Active: return "active";
    case ConnectionStatus::Error: return "error";
    case ConnectionStatus::Inactive: break;
  }
  return "inactive";
}

ConnectionStatus connection_status_from_text(std::string_view text) {
  if (text == "active") return ConnectionStatus::Active;
  if (text == "error") return ConnectionStatus::Error;
  return ConnectionStatus::Inactive;
}

Json parse_config_column(std::string_view text) {
  Json parsed = parse_json_bounded(text);
  if (parsed.is_discarded()) return Json(nullptr);
  return parsed;
}

namespace {

std::optional<std::vector<std::string>> parse_tags(const std::optional<std::string>& column) {
  if (!column) return std::nullopt;
  Json parsed = parse_json_bounded(*column);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& element : parsed) {
    if (!element.is_string()) return std::nullopt;
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

}  // namespace

Connection connection_from_row(const ConnectionRow& row) {
  auto type = parse_database_type(row.database_type);
  if (!type) throw ConnectionRowError("Unknown database type: " + row.database_type);
  Connection c;
  try {
    c.config = connection_config_from_value(row.config);
  } catch (const JsonReadError& e) {
    throw ConnectionRowError(std::string("Failed to parse connection config: ") + e.what());
  }
  c.id = row.id;
  c.name = row.name;
  c.type = *type;
  c.group_id = row.group_id;
  c.color = row.color;
  c.icon = row.icon;
  c.favorite = row.favorite;
  c.read_only = row.read_only;
  c.last_connected = row.last_connected;
  c.notes = row.notes;
  c.tags = parse_tags(row.tags);
  c.status = connection_status_from_text(row.status);
  c.order_index = row.order_index.value_or(0);
  c.created_at = row.created_at;
  c.updated_at = row.updated_at;
  return c;
}

Json to_json(const Connection& c) {
  Json o = Json::object();
  o["id"] = c.id;
  o["name"] = c.name;
  o["type"] = database_type_name(c.type);
  o["config"] = to_json(c.config);
  strict::write_optional(o, "groupId", c.group_id);
  strict::write_optional(o, "color", c.color);
  strict::write_optional(o, "icon", c.icon);
  o["favorite"] = c.favorite;
  o["readOnly"] = c.read_only;
  if (c.last_connected) o["lastConnected"] = format_rfc3339(*c.last_connected);
  strict::write_optional(o, "notes", c.notes);
  strict::write_optional(o, "tags", c.tags);
  o["status"] = connection_status_text(c.status);
  o["orderIndex"] = c.order_index;
  o["createdAt"] = format_rfc3339(c.created_at);
  o["updatedAt"] = format_rfc3339(c.updated_at);
  return o;
}

void serialize_connection(const Connection& connection, std::string& out) {
  out += strict::dump_compact(to_json(connection));
}

std::string serialize_connection(const Connection& connection) {
  std::string out;
  serialize_connection(connection, out);
  return out;
}

}  // namespace qv
