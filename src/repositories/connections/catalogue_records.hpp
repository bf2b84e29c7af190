#pragma once
// Records of the connection catalogue besides `Connection`: groups (folders of connections) and
// tags, with the argument records of their editing commands and their JSON writers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection.hpp"
#include "support/json.hpp"
#include "support/json_read.hpp"
#include "support/strict_json.hpp"
#include "support/time.hpp"

namespace qv {

// "2025-01-02T03:04:05.120+00:00": the text form of catalogue times in the store and in the
// group records sent to the interface (tag records write their times ending in "Z").
std::string format_catalogue_time(UtcTime t);
// A stored time; throws AppError SYS_004 naming the column when the text does not parse.
UtcTime parse_catalogue_time(std::string_view text, std::string_view column);

struct ConnectionGroup {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool expanded = false;
  std::optional<std::string> parent_id;
  std::int32_t order = 0;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::vector<Connection> connections;
  std::optional<std::vector<ConnectionGroup>> children;
};

// Keys "id", "name", "description", "color", "icon", "expanded", "parentId", "order",
// "createdAt", "updatedAt", "connections", "children"; absent optional members left out.
Json serialize_group_node(const ConnectionGroup& group);

struct GroupFormData {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> parent_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<std::int32_t> order;
};

struct ConnectionTag {
  std::string id;
  std::string label;
  std::string color;
  UtcTime created_at{};
  UtcTime updated_at{};
};

// Times as RFC 3339 ending in "Z" ("2025-01-02T03:04:05.120Z").
Json to_json(const ConnectionTag& tag);

struct ConnectionTagFormData {
  std::string label;
  std::string color;
};

namespace strict {
template <>
struct RecordSpec<GroupFormData> {
  static constexpr std::string_view name = "GroupFormData";
  static const std::array<Field<GroupFormData>, 6>& fields();
};
template <>
struct RecordSpec<ConnectionTagFormData> {
  static constexpr std::string_view name = "ConnectionTagFormData";
  static const std::array<Field<ConnectionTagFormData>, 2>& fields();
};
}  // namespace strict

template <>
struct JsonReader<GroupFormData> {
  static GroupFormData read(const Json& v) { return strict::read_value<GroupFormData>(v); }
};
template <>
struct JsonReader<ConnectionTagFormData> {
  static ConnectionTagFormData read(const Json& v) { return strict::read_value<ConnectionTagFormData>(v); }
};

}  // namespace qv
