#pragma once
// Typed records of a table's structure in its three forms: a relational table (columns, indexes,
// foreign keys, triggers, checks, storage properties), a document collection (fields inferred
// from a sample, indexes) and one key of a key-value store. Each has a to_json that writes the
// interface's keys in their fixed order; make_table_structure wraps a record as the provider's
// TableStructure {kind, data}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "support/json.hpp"

namespace qv {

// ---- relational ----

enum class DefaultKind : std::uint8_t { Literal, Expression };

struct StructureColumn {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool is_primary_key = false;
  bool is_unique = false;
  bool is_indexed = false;
  bool is_foreign_key = false;
  std::optional<std::string> comment;
  std::optional<std::string> collation;
  std::int32_t ordinal_position = 0;
  std::optional<std::string> extra;
  std::optional<DefaultKind> default_kind;
  bool auto_increment = false;
  std::optional<std::string> charset;
  bool is_generated = false;
  std::optional<std::string> generation_expression;
  std::optional<std::string> generated_kind;
  bool is_identity = false;
  std::optional<std::string> identity_generation;
  std::optional<std::string> identity_options;
};

struct StructureIndex {
  std::string name;
  std::vector<std::string> columns;
  bool is_unique = false;
  bool is_primary = false;
  std::string index_type;
  std::optional<std::string> condition;
  std::optional<std::int64_t> cardinality;
  std::optional<std::string> definition;
  bool plainly_inlineable = true;
};

struct StructureForeignKey {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_table;
  std::vector<std::string> referenced_columns;
  std::string on_delete = "NO ACTION";
  std::string on_update = "NO ACTION";
  std::optional<std::string> definition;
  std::optional<std::string> referenced_schema;
};

struct StructureTrigger {
  std::string name;
  std::string event;
  std::string timing;
  std::string definition;
  bool enabled = true;
};

struct CheckConstraint {
  std::string name;
  std::string expression;
  std::vector<std::string> columns;
};

struct RelationalStructure {
  std::vector<StructureColumn> columns;
  std::vector<StructureIndex> indexes;
  std::vector<StructureForeignKey> foreign_keys;
  std::vector<StructureTrigger> triggers;
  std::vector<CheckConstraint> check_constraints;
  std::optional<TableProperties> table_properties;
  bool is_editable = false;
};

// ---- document ----

struct InferredField {
  std::string name;
  std::string path;
  std::vector<std::string> field_types;
  double frequency = 0.0;  // written as null when not finite
  bool is_object = false;
  bool is_array = false;
  std::vector<InferredField> children;
  bool is_indexed = false;
  bool is_primary_key = false;
};

struct DocumentIndexKey {
  std::string field;
  // A key order (1, -1) or a special index kind ("text", "hashed", "2dsphere"); written bare.
  std::variant<std::int32_t, std::string> direction = std::int32_t{1};
};

enum class DocumentIndexStatus : std::uint8_t { Ready, Building };

struct DocumentIndex {
  std::string name;
  std::string index_type;
  std::vector<DocumentIndexKey> keys;
  bool unique = false;
  bool compound = false;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::int64_t> usage_count;
  DocumentIndexStatus status = DocumentIndexStatus::Ready;
  std::optional<bool> sparse;
  std::optional<std::int64_t> expire_after_seconds;
  Json partial_filter_expression = nullptr;  // any value; null when absent
  Json collation = nullptr;                  // any value; null when absent
};

struct DocumentStructure {
  std::vector<InferredField> fields;
  std::vector<DocumentIndex> indexes;
  std::uint64_t sample_size = 0;
  std::optional<std::int64_t> total_documents;
};

// ---- key-value ----

struct RedisKeyInfo {
  std::string key_type;
  std::string encoding;
  std::int64_t ttl = -1;
  std::optional<std::int64_t> idle_time;
  std::optional<std::int64_t> ref_count;
  std::int64_t length = 0;
};

struct RedisMemoryInfo {
  std::int64_t memory_usage = 0;
  std::optional<std::int64_t> serialized_size;
  std::string encoding;
};

// The element records below are also the items of the paged key-reading commands.
struct RedisHashEntry {
  std::string field;
  std::string value;
  std::int64_t size = 0;
};

struct RedisConsumerGroup {
  std::string name;
  std::int64_t consumers = 0;
  std::int64_t pending = 0;
  std::string last_delivered_id;
  std::optional<std::int64_t> lag;
};

struct RedisListEntry {
  std::int64_t index = 0;
  std::string value;
};

struct RedisSetMember {
  std::string member;
};

struct RedisZsetEntry {
  std::string member;
  double score = 0.0;  // written as null when not finite
};

struct RedisStringValue {
  std::string preview;
  std::int64_t byte_length = 0;
  bool truncated = false;
};

struct RedisStreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;  // written as one object
};

struct KeyValueStructure {
  RedisKeyInfo key_info;
  RedisMemoryInfo memory;
  // Content members, each left out of the JSON when absent.
  std::optional<std::vector<RedisHashEntry>> fields;
  std::optional<std::vector<RedisConsumerGroup>> consumer_groups;
  std::optional<std::vector<RedisListEntry>> list_items;
  std::optional<std::vector<RedisSetMember>> set_members;
  std::optional<std::vector<RedisZsetEntry>> sorted_set_entries;
  std::optional<RedisStringValue> string_value;
  std::optional<std::vector<RedisStreamEntry>> stream_entries;
};

// A float as JSON: null when not finite.
Json finite_or_null(double value);
std::string_view default_kind_text(DefaultKind kind);
std::string_view document_index_status_text(DocumentIndexStatus status);

Json to_json(const StructureColumn& column);
Json to_json(const StructureIndex& index);
Json to_json(const StructureForeignKey& key);
Json to_json(const StructureTrigger& trigger);
Json to_json(const CheckConstraint& check);
Json to_json(const RelationalStructure& structure);
Json to_json(const InferredField& field);
Json to_json(const DocumentIndexKey& key);
Json to_json(const DocumentIndex& index);
Json to_json(const DocumentStructure& structure);
Json to_json(const RedisKeyInfo& info);
Json to_json(const RedisMemoryInfo& info);
Json to_json(const RedisHashEntry& entry);
Json to_json(const RedisConsumerGroup& group);
Json to_json(const RedisListEntry& entry);
Json to_json(const RedisSetMember& member);
Json to_json(const RedisZsetEntry& entry);
Json to_json(const RedisStringValue& value);
Json to_json(const RedisStreamEntry& entry);
Json to_json(const KeyValueStructure& structure);

// The provider's record: the kind and the variant's JSON data.
TableStructure make_table_structure(const RelationalStructure& structure);
TableStructure make_table_structure(const DocumentStructure& structure);
TableStructure make_table_structure(const KeyValueStructure& structure);

class DatabaseProvider;

// The columns of a table that the engine fills itself and refuses a value for, as its catalogue
// describes the table: its generated columns, and its identity columns generated ALWAYS.
struct ServerFilledColumns {
  std::vector<std::string> generated;
  std::vector<std::string> identity_always;
};
// Nothing when the structure cannot be read.
ServerFilledColumns server_filled_columns(DatabaseProvider& provider, std::string_view database,
                                          std::string_view table);

}  // namespace qv
