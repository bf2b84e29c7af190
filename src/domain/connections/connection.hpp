#pragma once
// The saved connection record, its conversion from a `connections` row, its JSON form, and the
// request records with which the interface creates, edits and tests connections.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.hpp"
#include "support/json_read.hpp"
#include "support/time.hpp"

namespace qv {

enum class ConnectionStatus : std::uint8_t { Active, Inactive, Error };
std::string_view connection_status_text(ConnectionStatus status);  // "active", "inactive", "error"
// Exactly "active" or "error"; any other text is inactive.
ConnectionStatus connection_status_from_text(std::string_view text);

struct Connection {
  std::string id;
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<UtcTime> last_connected;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
  ConnectionStatus status = ConnectionStatus::Inactive;
  std::int32_t order_index = 0;
  UtcTime created_at{};
  UtcTime updated_at{};
};

// One `connections` row as the row reader yields it (columns id, name, database_type, config,
// group_id, color, icon, favorite, read_only, notes, tags, status, order_index, created_at,
// updated_at, last_connected).
struct ConnectionRow {
  std::string id;
  std::string name;
  std::string database_type;
  Json config;  // the column parsed as JSON; null when it is not JSON (parse_config_column)
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  bool favorite = false;
  bool read_only = false;
  std::optional<std::string> notes;
  std::optional<std::string> tags;
  std::string status;
  std::optional<std::int32_t> order_index;
  UtcTime created_at{};
  UtcTime updated_at{};
  std::optional<UtcTime> last_connected;
};

// The message of a row that cannot become a Connection ("Unknown database type: ...",
// "Failed to parse connection config: ...").
class ConnectionRowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The `config` column as a JSON value; text that is not JSON gives null.
Json parse_config_column(std::string_view text);
Connection connection_from_row(const ConnectionRow& row);  // throws ConnectionRowError

Json to_json(const Connection& connection);
void serialize_connection(const Connection& connection, std::string& out);
std::string serialize_connection(const Connection& connection);

// ---- request records (read from IPC argument values) ----

struct ConnectionFormData {
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;
  std::optional<std::string> group_id;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<bool> favorite;
  std::optional<bool> read_only;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
};

struct ConnectionPatchData {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::optional<bool> favorite;
  std::optional<bool> read_only;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
};

struct TestConnectionRequest {
  std::string name;
  DatabaseType type = DatabaseType::Postgresql;
  ConnectionConfig config;
};

namespace strict {
template <>
struct RecordSpec<ConnectionFormData> {
  static constexpr std::string_view name = "ConnectionFormData";
  static const std::array<Field<ConnectionFormData>, 10>& fields();
};
template <>
struct RecordSpec<ConnectionPatchData> {
  static constexpr std::string_view name = "ConnectionPatchData";
  static const std::array<Field<ConnectionPatchData>, 7>& fields();
};
template <>
struct RecordSpec<TestConnectionRequest> {
  static constexpr std::string_view name = "TestConnectionRequest";
  static const std::array<Field<TestConnectionRequest>, 3>& fields();
};
}  // namespace strict

// The dispatcher reads these through JsonReader<T> (support/strict_json.hpp); errors are
// JsonReadError with the texts of the strict reader.

}  // namespace qv
