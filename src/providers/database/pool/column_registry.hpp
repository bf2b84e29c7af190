#pragma once
// The column registry: per connection and table, the provider's column descriptor records and
// the primary-key column names, fetched on demand through the connection's metadata source, kept
// for a limited time, shared between concurrent requests, and dropped when something may have
// changed them. It never fails: every problem ends as an answer without metadata.
//
// Thread-safety: every member may be called from any thread. Lock order where locks nest: the
// entries map or the in-flight map, then the sources map, then the generation counters; a
// source's instance_token may take a pool lock last. No lock is held while a fetch runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "providers/database/pool/metadata_source.hpp"
#include "support/sql/classify.hpp"

namespace qv {

class ConnectionPool;

enum class MetadataKind : std::uint8_t { Descriptors = 0, PrimaryKey = 1 };
enum class LookupOutcome : std::uint8_t { Cached = 0, Fetched, Missing, Absent, Failed, Joined, Scoped };

using DescriptorMap = std::unordered_map<std::string, TableColumnDescriptor>;
using KeyColumnSet = std::unordered_set<std::string>;

enum class SlotState : std::uint8_t { Empty, Ready, Unavailable, NotFound };
struct MetadataSlot {
  SlotState state = SlotState::Empty;
  std::shared_ptr<const DescriptorMap> descriptors;  // Ready descriptors
  std::shared_ptr<const KeyColumnSet> keys;          // Ready primary key
  std::chrono::steady_clock::time_point at{};
};

struct TableKey {
  std::string connection_id;
  std::string database;
  std::string table;
  bool operator==(const TableKey&) const = default;
};

struct TimingMark {
  std::string name;
  std::optional<std::chrono::nanoseconds> elapsed;
  std::uint64_t count = 0;
  LookupOutcome outcome = LookupOutcome::Absent;
};

struct TableMetadata {
  std::shared_ptr<const DescriptorMap> descriptors;  // never null; empty when nothing is known
  std::shared_ptr<const KeyColumnSet> primary_key;   // null when nothing is known
  std::vector<TimingMark> marks;
};

struct SourceStamp {
  bool has_source = false;
  std::optional<std::uint64_t> instance_token;
  std::uint64_t invalidation_generation = 0;
  std::uint64_t transaction_generation = 0;
  const void* source = nullptr;
  bool operator==(const SourceStamp& o) const;
};

struct ResultCell;

// The per-statement replacement of the cache, used inside an open transaction.
class MetadataMemo {
 public:
  MetadataMemo();
  ~MetadataMemo();
  MetadataMemo(const MetadataMemo&) = delete;
  MetadataMemo& operator=(const MetadataMemo&) = delete;

 private:
  friend class ColumnRegistry;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ColumnRegistry {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit ColumnRegistry(Clock clock = {}, std::chrono::seconds ready_ttl = std::chrono::seconds(900),
                          std::chrono::seconds not_found_ttl = std::chrono::seconds(30));
  ~ColumnRegistry();
  ColumnRegistry(const ColumnRegistry&) = delete;
  ColumnRegistry& operator=(const ColumnRegistry&) = delete;

  // Registers a PoolMetadataSource for the connection unless one is registered.
  void ensure_registry_entry(const std::string& connection_id, const std::shared_ptr<ConnectionPool>& pool);
  // The same with a given source (the pool source is the only one in production).
  void ensure_source(const std::string& connection_id, const std::function<std::shared_ptr<ColumnMetadataSource>()>& make);

  // `timed`: the caller runs inside an open-table timing scope (the marks then carry elapsed).
  TableMetadata descriptors_for_table(const std::string& connection_id, const std::string& database,
                                      const std::string& table, MetadataMemo* memo, bool bypass,
                                      bool timed = false);
  TableMetadata descriptors_for_query(const std::string& connection_id, const std::string& database,
                                      const std::string& table, MetadataMemo* memo,
                                      const TableMetadata& metadata,
                                      const std::vector<ColumnDescriptor>& columns,
                                      std::string_view sql, ParserDialect dialect);
  std::optional<TableColumnDescriptor> fetch_table_descriptors(const std::string& connection_id,
                                                               const std::string& database,
                                                               const std::string& table,
                                                               const std::string& column,
                                                               MetadataMemo* memo, bool bypass);
  void bump_connection_generation(const std::string& connection_id);
  void invalidate_connection_columns(const std::string& connection_id);
  void invalidate_after_statement(const std::string& connection_id, bool read_only, StatementKind kind);
  void forget_connection(const std::string& connection_id);

  std::uint64_t invalidation_generation(const std::string& connection_id) const;
  std::uint64_t transaction_generation(const std::string& connection_id) const;
  bool has_source(const std::string& connection_id) const;
  std::uint64_t next_fetch_id() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the text is one plain `SELECT *` from one table (no joins, no table function, no
// alias column list).
bool is_plain_select_star(std::string_view sql, ParserDialect dialect);

}  // namespace qv
