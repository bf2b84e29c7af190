/*
 * Turns typed structure records into JSON and wraps the three top-level forms as TableStructure
 * values. Composite records are built from their parts: list() calls the to_json overload of each
 * element, and InferredField recurses through its children. Absent optionals are mostly written as
 * null, while KeyValueStructure leaves out its absent content members. server_filled_columns goes
 * the other way: it reads a provider's JSON under the key names that the StructureColumn overload
 * writes, so a renamed key has to change in both places.
 */
#include "domain/database/table_structure.hpp"

#include <cmath>

#include "domain/database/database_provider.hpp"

namespace qv {

namespace {

// Keeps the key present when the value is absent, so a missing comment (null) stays distinct from
// an empty one ("").
template <typename T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Overload resolution picks the element's to_json, so each element type needs one; an empty vector
// gives [] rather than null.
template <typename T>
Json list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// Separate from list() because plain strings have no to_json overload here and are pushed as they
// are.
Json texts(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

// JSON has no notation for NaN or infinity, so both become null: 0.5 stays 0.5, an infinite score
// is written as null.
Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

std::string_view default_kind_text(DefaultKind kind) {
  return kind == DefaultKind::Literal ? "literal" : "expression";
}

std::string_view document_index_status_text(DocumentIndexStatus status) {
  return status == DocumentIndexStatus::Ready ? "Ready" : "Building";
}

Json to_json(const StructureColumn& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["dataType"] = c.data_type;
  j["nullable"] = c.nullable;
  j["defaultValue"] = opt(c.default_value);
  j["isPrimaryKey"] = c.is_primary_key;
  j["isUnique"] = c.is_unique;
  j["isIndexed"] = c.is_indexed;
  j["isForeignKey"] = c.is_foreign_key;
  j["comment"] = opt(c.comment);
  j["collation"] = opt(c.collation);
  j["ordinalPosition"] = c.ordinal_position;
  j["extra"] = opt(c.extra);
  j["defaultKind"] = c.default_kind ? Json(std::string(default_kind_text(*c.default_kind))) : Json(nullptr);
  j["autoIncrement"] = c.auto_increment;
  j["charset"] = opt(c.charset);
  j["isGenerated"] = c.is_generated;
  j["generationExpression"] = opt(c.generation_expression);
  j["generatedKind"] = opt(c.generated_kind);
  j["isIdentity"] = c.is_identity;
  j["identityGeneration"] = opt(c.identity_generation);
  j["identityOptions"] = opt(c.identity_options);
  return j;
}

Json to_json(const StructureIndex& ix) {
  Json j = Json::object();
  j["name"] = ix.name;
  j["columns"] = texts(ix.columns);
  j["isUnique"] = ix.is_unique;
  j["isPrimary"] = ix.is_primary;
  j["indexType"] = ix.index_type;
  j["condition"] = opt(ix.condition);
  j["cardinality"] = opt(ix.cardinality);
  j["definition"] = opt(ix.definition);
  j["plainlyInlineable"] = ix.plainly_inlineable;
  return j;
}

Json to_json(const StructureForeignKey& fk) {
  Json j = Json::object();
  j["name"] = fk.name;
  j["columns"] = texts(fk.columns);
  j["referencedTable"] = fk.referenced_table;
  j["referencedColumns"] = texts(fk.referenced_columns);
  j["onDelete"] = fk.on_delete;
  j["onUpdate"] = fk.on_update;
  j["definition"] = opt(fk.definition);
  j["referencedSchema"] = opt(fk.referenced_schema);
  return j;
}

Json to_json(const StructureTrigger& t) {
  Json j = Json::object();
  j["name"] = t.name;
  j["event"] = t.event;
  j["timing"] = t.timing;
  j["definition"] = t.definition;
  j["enabled"] = t.enabled;
  return j;
}

Json to_json(const CheckConstraint& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["expression"] = c.expression;
  j["columns"] = texts(c.columns);
  return j;
}

Json to_json(const RelationalStructure& s) {
  Json j = Json::object();
  j["columns"] = list(s.columns);
  j["indexes"] = list(s.indexes);
  j["foreignKeys"] = list(s.foreign_keys);
  j["triggers"] = list(s.triggers);
  j["checkConstraints"] = list(s.check_constraints);
  // Converted through to_json, which opt() does not call, since opt() builds Json straight from
  // the value.
  j["tableProperties"] = s.table_properties ? to_json(*s.table_properties) : Json(nullptr);
  j["isEditable"] = s.is_editable;
  return j;
}

Json to_json(const InferredField& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["path"] = f.path;
  j["fieldTypes"] = texts(f.field_types);
  j["frequency"] = finite_or_null(f.frequency);
  j["isObject"] = f.is_object;
  j["isArray"] = f.is_array;
  // Follows the nesting of the fields down to those without children, which write [].
  j["children"] = list(f.children);
  j["isIndexed"] = f.is_indexed;
  j["isPrimaryKey"] = f.is_primary_key;
  return j;
}

Json to_json(const DocumentIndexKey& k) {
  Json j = Json::object();
  j["field"] = k.field;
  // The variant has two alternatives, so std::get finds a string whenever the integer test fails.
  // The value is written without a wrapper: an order of -1 gives -1, a "text" index gives "text".
  if (const auto* order = std::get_if<std::int32_t>(&k.direction)) {
    j["direction"] = *order;
  } else {
    j["direction"] = std::get<std::string>(k.direction);
  }
  return j;
}

Json to_json(const DocumentIndex& ix) {
  Json j = Json::object();
  j["name"] = ix.name;
  j["indexType"] = ix.index_type;
  j["keys"] = list(ix.keys);
  j["unique"] = ix.unique;
  j["compound"] = ix.compound;
  j["sizeBytes"] = opt(ix.size_bytes);
  j["usageCount"] = opt(ix.usage_count);
  j["status"] = std::string(document_index_status_text(ix.status));
  j["sparse"] = opt(ix.sparse);
  j["expireAfterSeconds"] = opt(ix.expire_after_seconds);
  // Already Json with null as its default, so it is copied as it stands and needs no opt().
  j["partialFilterExpression"] = ix.partial_filter_expression;
  j["collation"] = ix.collation;
  return j;
}

Json to_json(const DocumentStructure& s) {
  Json j = Json::object();
  j["fields"] = list(s.fields);
  j["indexes"] = list(s.indexes);
  j["sampleSize"] = s.sample_size;
  j["totalDocuments"] = opt(s.total_documents);
  return j;
}

Json to_json(const RedisKeyInfo& k) {
  Json j = Json::object();
  j["keyType"] = k.key_type;
  j["encoding"] = k.encoding;
  j["ttl"] = k.ttl;
  j["idleTime"] = opt(k.idle_time);
  j["refCount"] = opt(k.ref_count);
  j["length"] = k.length;
  return j;
}

Json to_json(const RedisMemoryInfo& m) {
  Json j = Json::object();
  j["memoryUsage"] = m.memory_usage;
  j["serializedSize"] = opt(m.serialized_size);
  j["encoding"] = m.encoding;
  return j;
}

Json to_json(const RedisHashEntry& e) {
  Json j = Json::object();
  j["field"] = e.field;
  j["value"] = e.value;
  j["size"] = e.size;
  return j;
}

Json to_json(const RedisConsumerGroup& g) {
  Json j = Json::object();
  j["name"] = g.name;
  j["consumers"] = g.consumers;
  j["pending"] = g.pending;
  j["lastDeliveredId"] = g.last_delivered_id;
  j["lag"] = opt(g.lag);
  return j;
}

Json to_json(const RedisListEntry& e) {
  Json j = Json::object();
  j["index"] = e.index;
  j["value"] = e.value;
  return j;
}

Json to_json(const RedisSetMember& m) {
  Json j = Json::object();
  j["member"] = m.member;
  return j;
}

Json to_json(const RedisZsetEntry& e) {
  Json j = Json::object();
  j["member"] = e.member;
  // Redis allows infinite scores in a sorted set; such an entry keeps its member and gets a null
  // score.
  j["score"] = finite_or_null(e.score);
  return j;
}

Json to_json(const RedisStringValue& v) {
  Json j = Json::object();
  j["preview"] = v.preview;
  j["byteLength"] = v.byte_length;
  j["truncated"] = v.truncated;
  return j;
}

Json to_json(const RedisStreamEntry& e) {
  Json fields = Json::object();
  // The pairs go in order into one object, so a repeated field name keeps its last value: (a, 1)
  // then (a, 2) gives {"a":"2"}.
  for (const auto& field : e.fields) fields[field.first] = field.second;
  Json j = Json::object();
  j["id"] = e.id;
  j["fields"] = std::move(fields);
  return j;
}

Json to_json(const KeyValueStructure& s) {
  Json j = Json::object();
  j["keyInfo"] = to_json(s.key_info);
  j["memory"] = to_json(s.memory);
  // Absence and emptiness differ from here on: a nullopt member writes no key, while an empty
  // vector writes []. A reader can thus tell content that was not supplied from content without
  // items.
  if (s.fields) j["fields"] = list(*s.fields);
  if (s.consumer_groups) j["consumerGroups"] = list(*s.consumer_groups);
  if (s.list_items) j["listItems"] = list(*s.list_items);
  if (s.set_members) j["setMembers"] = list(*s.set_members);
  if (s.sorted_set_entries) j["sortedSetEntries"] = list(*s.sorted_set_entries);
  if (s.string_value) j["stringValue"] = to_json(*s.string_value);
  if (s.stream_entries) j["streamEntries"] = list(*s.stream_entries);
  return j;
}

// These overloads set the kind and the shape of the data together; server_filled_columns tests the
// kind before it looks for "columns".
TableStructure make_table_structure(const RelationalStructure& structure) {
  return TableStructure{TableStructureKind::Relational, to_json(structure)};
}

TableStructure make_table_structure(const DocumentStructure& structure) {
  return TableStructure{TableStructureKind::Document, to_json(structure)};
}

TableStructure make_table_structure(const KeyValueStructure& structure) {
  return TableStructure{TableStructureKind::KeyValue, to_json(structure)};
}

// Asks the provider for the table's structure and sorts column names into the two lists, each in
// the order of the columns array. A column that meets both conditions lands in both lists.
ServerFilledColumns server_filled_columns(DatabaseProvider& provider, std::string_view database,
                                          std::string_view table) {
  ServerFilledColumns out;
  TableStructure structure;
  // An AppError from the provider gives empty lists, while other exception types pass through to
  // the caller. Empty lists therefore do not prove that the table has no such columns.
  try {
    structure = provider.table_structure(database, table);
  } catch (const AppError&) {
    return out;
  }
  // The key is tested first because operator[] on a non-const Json inserts a missing key.
  if (structure.kind != TableStructureKind::Relational || !structure.data.contains("columns")) return out;
  for (const Json& column : structure.data["columns"]) {
    // Entries without a string name are skipped, so get_ref below cannot throw on a wrong type.
    if (!column.is_object() || !column.contains("name") || !column["name"].is_string()) continue;
    const std::string& name = column["name"].get_ref<const std::string&>();
    if (column.value("isGenerated", false)) out.generated.push_back(name);
    // An identity column marked "BY DEFAULT" is left out, as SQL lets an insert supply its value.
    // The comparison is exact in case, and a null identityGeneration fails it.
    if (column.value("isIdentity", false) && column.contains("identityGeneration") &&
        column["identityGeneration"] == "ALWAYS") {
      out.identity_always.push_back(name);
    }
  }
  return out;
}

}  // namespace qv
