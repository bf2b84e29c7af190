#pragma once
// Store access of `table_filter_states`: at most one record per (connection, database, table),
// removed with its connection. Each operation holds the store lock for one statement; a save
// takes it twice (lookup, then upsert). Statements go through the store's prepared cache.
#include <memory>
#include <optional>
#include <string>

#include "domain/table_filters/table_filter.hpp"

namespace qv {

class AppDatabase;

class TableFilterRepository {
 public:
  explicit TableFilterRepository(std::shared_ptr<AppDatabase> db) : db_(std::move(db)) {}

  // The stored record, or none. SYS_003 when the lookup cannot be prepared, QUERY_001 when it
  // fails, SYS_002 when the stored filters text does not parse. A stored time that is not
  // RFC 3339 reads as the current time (the row is left as it is).
  std::optional<TableFilterState> find_filter_state(const std::string& connection_id,
                                                    const std::string& database_name,
                                                    const std::string& table_name) const;

  // Stores the filters of one table, keeping the id and created_at of an existing record, and
  // answers the record as stored. A failure leaves the stored record as it was.
  TableFilterState save_filter_state(const std::string& connection_id, const std::string& database_name,
                                     const std::string& table_name, const FilterConfig& filters,
                                     bool show_filters) const;

  // Deleting a missing record succeeds.
  void delete_filter_state(const std::string& connection_id, const std::string& database_name,
                           const std::string& table_name) const;
  void delete_connection_filter_states(const std::string& connection_id) const;

 private:
  std::shared_ptr<AppDatabase> db_;
};

// The stored time form: RFC 3339 in UTC with the offset +00:00 and the fewest exact fraction
// digits ("2025-01-02T03:04:05.120+00:00").
std::string format_filter_store_time(UtcTime t);
// Reads an RFC 3339 text; a text without an offset is not one.
std::optional<UtcTime> parse_rfc3339_strict(std::string_view text);

}  // namespace qv
