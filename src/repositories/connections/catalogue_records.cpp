/*
 * Describes the form fields of groups and tags to the strict reader, converts catalogue times to
 * and from text, and writes groups and tags as JSON. Group times go out with a numeric offset and
 * tag times with "Z", so the two writers use different formatters.
 */
#include "repositories/connections/catalogue_records.hpp"

#include "support/errors/errors.hpp"

namespace qv {

namespace strict {

const std::array<Field<GroupFormData>, 6>& RecordSpec<GroupFormData>::fields() {
  // The array length is part of the type declared in the header, so a new field means changing the
  // count in both places.
  static const std::array<Field<GroupFormData>, 6> kFields{
      required_field<&GroupFormData::name>("name"),
      optional_field<&GroupFormData::description>("description"),
      optional_field<&GroupFormData::parent_id>("parentId"),
      optional_field<&GroupFormData::color>("color"),
      optional_field<&GroupFormData::icon>("icon"),
      optional_field<&GroupFormData::order>("order"),
  };
  return kFields;
}

const std::array<Field<ConnectionTagFormData>, 2>& RecordSpec<ConnectionTagFormData>::fields() {
  static const std::array<Field<ConnectionTagFormData>, 2> kFields{
      required_field<&ConnectionTagFormData::label>("label"),
      required_field<&ConnectionTagFormData::color>("color"),
  };
  return kFields;
}

}  // namespace strict

std::string format_catalogue_time(UtcTime t) {
  std::string text = format_rfc3339(t);  // ends in "Z"
  // Swaps the one-character suffix: "05.120Z" becomes "05.120" and then "05.120+00:00".
  text.pop_back();
  text += "+00:00";
  return text;
}

UtcTime parse_catalogue_time(std::string_view text, std::string_view column) {
  if (auto t = parse_time_text(text)) return *t;
  throw make_app_error(ErrorCode::SYS_004,
                       "Invalid timestamp in column " + std::string(column) + ": " + std::string(text));
}

// Calls itself for each child, so a whole tree is written in one call, nested as deeply as the
// groups are.
Json serialize_group_node(const ConnectionGroup& g) {
  Json o = Json::object();
  o["id"] = g.id;
  o["name"] = g.name;
  strict::write_optional(o, "description", g.description);
  strict::write_optional(o, "color", g.color);
  strict::write_optional(o, "icon", g.icon);
  o["expanded"] = g.expanded;
  strict::write_optional(o, "parentId", g.parent_id);
  o["order"] = g.order;
  o["createdAt"] = format_catalogue_time(g.created_at);
  o["updatedAt"] = format_catalogue_time(g.updated_at);
  Json connections = Json::array();
  for (const auto& c : g.connections) connections.push_back(to_json(c));
  o["connections"] = std::move(connections);
  // Children that are unset leave the key out, while an empty list writes []. "connections" is
  // written even when empty.
  if (g.children) {
    Json children = Json::array();
    for (const auto& child : *g.children) children.push_back(serialize_group_node(child));
    o["children"] = std::move(children);
  }
  return o;
}

Json to_json(const ConnectionTag& tag) {
  Json o = Json::object();
  o["id"] = tag.id;
  o["label"] = tag.label;
  o["color"] = tag.color;
  o["createdAt"] = format_rfc3339(tag.created_at);
  o["updatedAt"] = format_rfc3339(tag.updated_at);
  return o;
}

}  // namespace qv
