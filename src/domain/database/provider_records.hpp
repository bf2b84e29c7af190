#pragma once
// Records exchanged with a DatabaseProvider: its options, cancellation answers, explain plans,
// metadata answers and the schema records. Plain values; safe to copy between threads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/bind_value.hpp"
#include "domain/database/query_result.hpp"
#include "support/json.hpp"

namespace qv {

// Overwrites the bytes of a secret before its memory is released.
void wipe_string(std::string& text) noexcept;
void wipe_string(std::optional<std::string>& text) noexcept;

// TLS material handed to an engine (paths or PEM text, as the engine reads them).
struct TlsMaterial {
  std::optional<std::string> ca_cert;
  std::optional<std::string> client_cert;
  std::optional<std::string> client_key;
  std::optional<std::string> client_key_password;  // a secret
  bool verify_certificates = true;
};

// What a provider is built and opened with. A provider keeps its own copy.
struct ProviderOptions {
  std::uint32_t max_connections = 10;
  std::uint32_t min_connections = 1;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds idle_timeout{600000};
  std::optional<TlsMaterial> tls;
  std::map<std::string, std::string> extra;
  // The connection is marked read-only: every session the provider opens (pooled, forked or
  // pinned by a transaction) runs in the engine's own read-only mode where the engine has one.
  bool read_only = false;

  // Wipes the secret parts (client key password).
  void wipe() noexcept;
};

// No TLS material, the default limits, no extra options.
ProviderOptions default_provider_options();

// confirmed 0, requested 1, too_late 2, unconfirmed 3, not_tracked 4.
// Whether the automatic row limit applies to a statement.
enum class AutoLimitEligibility : std::uint8_t {
  Eligible,        // the limit is written into the statement
  NotEligible,     // the statement cannot take it; the rows are cut after the read
  AlreadyLimited,  // the statement limits its own rows (or returns a bounded answer)
};

enum class CancelOutcome : std::uint8_t { Confirmed, Requested, TooLate, Unconfirmed, NotTracked };
std::string_view cancel_outcome_name(CancelOutcome outcome);

struct CancelResult {
  bool partial_execution_possible = true;
  bool transaction_rolled_back = false;
  CancelOutcome outcome = CancelOutcome::Requested;
  bool operator==(const CancelResult&) const = default;
};
Json to_json(const CancelResult& result);

// Cancels a running statement without the provider's mutex (which the statement holds).
// Implementations must be callable from any thread while another thread uses the provider.
class CancelHandle {
 public:
  virtual ~CancelHandle() = default;
  virtual CancelResult cancel(std::string_view query_id) = 0;
  // Asks the server to stop every statement the connection runs now, tracked or not (the
  // program's exit), without waiting for them to end. Never throws. The default does nothing:
  // such statements end when their connections close.
  virtual void cancel_all() noexcept {}
};

struct PlanMetric {
  std::string key;
  std::string value;
};

struct PlanNode {
  std::string label;
  std::optional<std::string> detail;
  std::vector<PlanMetric> metrics;
  std::vector<PlanNode> children;
};

struct ExplainResult {
  std::string query;
  std::string format;  // "json", "text" or "planRows"
  std::string raw;
  std::optional<PlanNode> tree;
};
Json to_json(const PlanNode& node);
Json to_json(const ExplainResult& result);

// The three forms of a metadata answer.
enum class MetadataForm : std::uint8_t { List, Unavailable, NotFound };

template <typename T>
struct MetadataAnswer {
  MetadataForm form = MetadataForm::Unavailable;
  std::vector<T> items;  // only for List

  static MetadataAnswer list(std::vector<T> items) { return {MetadataForm::List, std::move(items)}; }
  static MetadataAnswer unavailable() { return {MetadataForm::Unavailable, {}}; }
  static MetadataAnswer not_found() { return {MetadataForm::NotFound, {}}; }
};

// What an engine keeps of a loaded column beyond its descriptor (PostgreSQL: the type oid and
// structure its typed binds use). Each engine defines its record in its own folder and reads it
// back with TableColumnDescriptor::details_as. Immutable once built: descriptors share it between
// threads.
class ColumnEngineDetails {
 public:
  virtual ~ColumnEngineDetails() = default;
  // Copies what the engine knows of the column's type onto a result column of the same name
  // (native type name, type structure, enum labels). Default: nothing.
  virtual void annotate(ColumnDescriptor& column) const;
};

// One column as load_column_descriptors describes it.
struct TableColumnDescriptor {
  ColumnDescriptor descriptor;
  std::shared_ptr<const ColumnEngineDetails> details;  // null when the engine has none

  template <typename Details>
  const Details* details_as() const {
    return dynamic_cast<const Details*>(details.get());
  }
};

// One optional hint per parameter, in parameter order.
using ParamTypeHints = std::vector<std::optional<TableColumnDescriptor>>;

// Receives the successive batches of a streamed read; throwing AppError stops the stream and
// becomes the operation's error.
using RowBatchCallback = std::function<void(QueryResult batch)>;

struct DatabaseInfo {
  std::string name;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> table_count;
  std::optional<std::string> charset;
  std::optional<std::string> collation;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};
Json to_json(const DatabaseInfo& info);

struct TableInfo {
  std::string name;
  std::optional<std::string> schema;
  std::string type;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> size;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> comment;
  bool is_system = false;
  std::optional<std::string> signature;
};
Json to_json(const TableInfo& info);

struct TableProperties {
  std::optional<std::string> engine;
  std::optional<std::string> comment;
  std::optional<std::string> owner;
  std::optional<std::string> tablespace;
  std::optional<std::string> collation;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> data_size;
};
Json to_json(const TableProperties& properties);

// The structure of one table, serialised as {type, data}; the members of `data` are the
// structure view's.
enum class TableStructureKind : std::uint8_t { Relational, Document, KeyValue };
struct TableStructure {
  TableStructureKind kind = TableStructureKind::Relational;
  Json data = Json::object();
};
Json to_json(const TableStructure& structure);

// What list_schema_objects answers for the schema cache.
struct SchemaObjects {
  std::vector<Json> tables;
  std::vector<Json> views;
  std::vector<Json> functions;
  std::vector<Json> procedures;
  // Whether the engine listed each of the three: an unlisted one is absent from the schema.
  bool has_views = false;
  bool has_functions = false;
  bool has_procedures = false;
};

// One column as table_columns lists it.
struct TableColumnInfo {
  std::string name;
  std::string type;
  // A domain column's base type, where the engine has domains.
  std::optional<std::string> base_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool is_primary_key = false;
  bool is_unique = false;
  bool is_foreign_key = false;
  // Absent where the engine does not say.
  std::optional<std::string> comment;
  // 1 for the first column.
  std::optional<std::int32_t> position;
};

// Create-database options: option name to text.
using CreateDatabaseOptions = std::map<std::string, std::string>;

// The statement that describes a table and the header line shown above it.
struct DescribeStatement {
  std::string sql;
  std::string header;
};

// A statement with its parameters.
struct StatementWithParams {
  std::string sql;
  std::vector<QueryParamInput> params;
};

}  // namespace qv
