/*
 * Works out the shape of a collection from sampled documents and describes its indexes, all as
 * JSON. collection_structure lists the indexes first, because their key paths decide which fields
 * are marked as indexed, then asks for the document count and reads a sample. The sample is folded
 * into a tree of FieldLevel and FieldStats keyed by dotted path, and the records are built after
 * all sampled documents are counted, since the frequencies need final counts. When reading a
 * cursor fails, a lost connection is thrown, while other failures can leave a shorter result.
 */
#include "providers/database/mongodb/provider/mongo_structure.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "providers/database/mongodb/provider/mongo_catalog.hpp"
#include "providers/database/mongodb/provider/mongo_handles.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"

namespace qv::mongo {

namespace {

// FieldStats and FieldLevel contain each other. The declaration is enough for the unique_ptr in
// FieldStats, while the map in FieldLevel is declared after FieldStats is complete.
struct FieldLevel;

// What the sample showed of one path.
struct FieldStats {
  // The last key of the path: "city" for the path "address.city".
  std::string name;
  std::string path;
  // An ordered set, so each type is listed once and in the same order whatever order the documents
  // came in.
  std::set<std::string> types;
  // Null until the field is first seen holding a document or an array; it can stay empty, as for
  // an array of numbers.
  std::unique_ptr<FieldLevel> children;
  // Times the field was met. It is also the total against which the frequencies of the children
  // are measured.
  std::uint64_t count = 0;
  // Both flags can be true at once, when the field holds a document in one place and an array in
  // another.
  bool is_object = false;
  bool is_array = false;
};

// The fields met at one nesting level, by full path.
struct FieldLevel {
  std::unordered_map<std::string, FieldStats> by_path;
};

// Points `out` at the bytes of the value under the iterator without copying them, so it is valid
// only while the parent document lives and needs no bson_destroy. False for a value that is
// neither document nor array, and for bytes libbson rejects.
bool sub_document(const bson_iter_t& iter, bson_t& out) {
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    bson_iter_document(&iter, &length, &data);
  } else if (BSON_ITER_HOLDS_ARRAY(&iter)) {
    bson_iter_array(&iter, &length, &data);
  } else {
    return false;
  }
  return bson_init_static(&out, data, length);
}

// Adds one document to the counts of `level` and goes down into nested documents and arrays,
// passing the child level along. Calling it again with the same level adds up further documents.
void collect_field_stats(const bson_t* document, const std::string& prefix, FieldLevel& level) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) return;
  while (bson_iter_next(&iter)) {
    const std::string key(bson_iter_key(&iter), bson_iter_key_len(&iter));
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    // The reference stays good during the recursion below: that inserts into the children's own
    // map, and an unordered_map keeps references to its elements through a rehash anyway.
    auto [it, added] = level.by_path.try_emplace(path);
    FieldStats& stats = it->second;
    if (added) {
      stats.name = key;
      stats.path = path;
    }
    ++stats.count;
    stats.types.emplace(structure_type_name(static_cast<std::uint8_t>(bson_iter_type(&iter))));
    bson_t inner;
    if (!sub_document(iter, inner)) continue;
    if (!stats.children) stats.children = std::make_unique<FieldLevel>();
    // Documents inside an array share the array's path, without positions. {items: [{q: 1}, {q:
    // 2}, 5]} counts items once and "items.q" twice, and the 5 adds nothing. This is also how
    // index keys name such fields, so the lookup of indexed paths works. An array directly inside
    // an array is not entered.
    if (BSON_ITER_HOLDS_ARRAY(&iter)) {
      stats.is_array = true;
      bson_iter_t element;
      if (!bson_iter_init(&element, &inner)) continue;
      while (bson_iter_next(&element)) {
        bson_t item;
        if (BSON_ITER_HOLDS_DOCUMENT(&element) && sub_document(element, item)) {
          collect_field_stats(&item, path, *stats.children);
        }
      }
    } else {
      stats.is_object = true;
      collect_field_stats(&inner, path, *stats.children);
    }
  }
}

// Turns one level into a sorted array of records and calls itself for the children. `total` is the
// number of documents at the top and the parent's count further down: with 4 documents, address in
// 3 and address.city in 2, the frequencies are 0.75 and about 0.67.
Json build_field_records(const FieldLevel& level, std::uint64_t total, const std::set<std::string>& indexed) {
  // Pointers into the map, which is const here, so sorting them moves no stats. The sort is needed
  // because an unordered_map has no stable order to show.
  std::vector<const FieldStats*> ordered;
  ordered.reserve(level.by_path.size());
  for (const auto& [path, stats] : level.by_path) ordered.push_back(&stats);
  std::sort(ordered.begin(), ordered.end(), [](const FieldStats* a, const FieldStats* b) {
    const bool a_id = a->path == "_id";
    const bool b_id = b->path == "_id";
    // Puts "_id" ahead of the rest, even of names that sort before it in byte order, such as
    // "Zip". Paths are unique within a level, so the comparison has no ties.
    if (a_id != b_id) return a_id;
    return a->path < b->path;
  });
  Json out = Json::array();
  for (const FieldStats* stats : ordered) {
    Json record = Json::object();
    record["name"] = stats->name;
    record["path"] = stats->path;
    record["fieldTypes"] = Json::array();
    for (const std::string& type : stats->types) record["fieldTypes"].push_back(type);
    record["frequency"] = total == 0 ? 0.0 : static_cast<double>(stats->count) / static_cast<double>(total);
    record["isObject"] = stats->is_object;
    record["isArray"] = stats->is_array;
    // Written as an empty array for a field without nested fields, so the member is an array in
    // every record.
    record["children"] = stats->children && !stats->children->by_path.empty()
                             ? build_field_records(*stats->children, stats->count, indexed)
                             : Json::array();
    record["isIndexed"] = indexed.count(stats->path) != 0;
    // Compares the full path, so a nested "address._id" is not marked as the primary key.
    record["isPrimaryKey"] = stats->path == "_id";
    out.push_back(std::move(record));
  }
  return out;
}

// A nested document as a copy of its own, or nullopt when the key is missing or holds another
// type. The type is tested here because sub_document would accept an array too.
std::optional<BsonDoc> document_field(const BsonDoc& doc, const char* key) {
  bson_iter_t iter;
  bson_t inner;
  if (!bson_iter_init_find(&iter, doc.get(), key) || !BSON_ITER_HOLDS_DOCUMENT(&iter) ||
      !sub_document(iter, inner)) {
    return std::nullopt;
  }
  // The view ends with the parent's buffer, so it is copied for a result that may outlive the
  // parent.
  return BsonDoc::adopt(bson_copy(&inner));
}

// A flag written as a boolean or a number.
std::optional<bool> flag_field(const bson_t* doc, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, doc, key)) return std::nullopt;
  // A value of another type, such as a string, counts as not stated. Numbers are true when they
  // are not zero, so 1 and 1.0 both give true.
  if (BSON_ITER_HOLDS_BOOL(&iter) || BSON_ITER_HOLDS_INT32(&iter) || BSON_ITER_HOLDS_INT64(&iter) ||
      BSON_ITER_HOLDS_DOUBLE(&iter)) {
    return bson_iter_as_bool(&iter);
  }
  return std::nullopt;
}

// The direction of one index key: numbers as 32-bit integers, kinds ("2dsphere", "text") as text.
Json key_direction(const bson_iter_t& iter) {
  if (BSON_ITER_HOLDS_INT32(&iter)) return bson_iter_int32(&iter);
  if (BSON_ITER_HOLDS_INT64(&iter)) {
    // Keeps the low 32 bits: -1 stays -1, and 4294967297 becomes 1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bson_iter_int64(&iter)));
  }
  if (BSON_ITER_HOLDS_DOUBLE(&iter)) {
    const double value = bson_iter_double(&iter);
    // NaN has to be caught before the cast below, since clamp does not change it and converting it
    // to an integer is undefined.
    if (std::isnan(value)) return 0;
    const double cut = std::trunc(value);
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    // Converting a double outside the integer's range is undefined, so the value is clamped first:
    // 1.9 gives 1, -1.0 gives -1 and 1e12 gives 2147483647.
    return static_cast<std::int32_t>(std::clamp(cut, lo, hi));
  }
  if (BSON_ITER_HOLDS_UTF8(&iter)) return std::string(bson_iter_utf8(&iter, nullptr));
  // A direction of some other type is shown as ascending.
  return 1;
}

// Copies only the options that are present with a usable type; the others are left out of the
// object and not written as null.
Json collation_record(const BsonDoc& collation) {
  Json out = Json::object();
  const bson_t* doc = collation.get();
  if (auto locale = string_member(doc, "locale")) out["locale"] = *locale;
  if (auto strength = numeric_figure(collation, "strength")) out["strength"] = *strength;
  if (auto level = flag_field(doc, "caseLevel")) out["caseLevel"] = *level;
  if (auto first = string_member(doc, "caseFirst")) out["caseFirst"] = *first;
  if (auto numeric = flag_field(doc, "numericOrdering")) out["numericOrdering"] = *numeric;
  if (auto alternate = string_member(doc, "alternate")) out["alternate"] = *alternate;
  if (auto variable = string_member(doc, "maxVariable")) out["maxVariable"] = *variable;
  if (auto normalization = flag_field(doc, "normalization")) out["normalization"] = *normalization;
  if (auto backwards = flag_field(doc, "backwards")) out["backwards"] = *backwards;
  return out;
}

}  // namespace

// Takes the type as an unsigned byte because BSON_TYPE_MINKEY is 0xFF, which a signed byte would
// turn into -1 and miss. Code with and without scope share a name, so a field holding both lists
// one type.
std::string_view structure_type_name(std::uint8_t bson_type) {
  switch (bson_type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_OID: return "ObjectId";
    case BSON_TYPE_BOOL: return "boolean";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_DBPOINTER: return "dbPointer";
    case BSON_TYPE_CODE: return "javascript";
    case BSON_TYPE_SYMBOL: return "symbol";
    case BSON_TYPE_CODEWSCOPE: return "javascript";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    case BSON_TYPE_MAXKEY: return "maxKey";
    case BSON_TYPE_MINKEY: return "minKey";
    default: return "unknown";
  }
}

// The number of documents is the total for the top level, so a field found in each of them has the
// frequency 1. No documents give an empty array.
Json sampled_field_records(const std::vector<BsonDoc>& documents, const std::set<std::string>& indexed_paths) {
  FieldLevel top;
  for (const BsonDoc& doc : documents) collect_field_stats(doc.get(), "", top);
  return build_field_records(top, documents.size(), indexed_paths);
}

// Sizes in bytes by index name, from the indexSizes document of the collection's statistics. A
// missing document gives an empty map and a size that is not a number is skipped; describe_index
// then shows null for that index.
std::map<std::string, std::int64_t> index_sizes(const BsonDoc& coll_stats) {
  std::map<std::string, std::int64_t> out;
  const std::optional<BsonDoc> sizes = document_field(coll_stats, "indexSizes");
  if (!sizes) return out;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, sizes->get())) return out;
  while (bson_iter_next(&iter)) {
    const std::string name(bson_iter_key(&iter), bson_iter_key_len(&iter));
    if (auto size = numeric_figure(*sizes, name)) out.emplace(name, *size);
  }
  return out;
}

// Builds one record from an index description. Keys are read first, then a text index has its keys
// rewritten, and only then is the record filled in, since "keys", "compound" and "indexType"
// depend on the final list.
Json describe_index(const BsonDoc& description, const std::map<std::string, std::int64_t>& sizes) {
  const bson_t* doc = description.get();
  const std::string name = string_member(doc, "name").value_or("unknown");
  struct Key {
    std::string field;
    Json direction;
  };
  // A vector, because the order of the keys is part of what a compound index means.
  std::vector<Key> keys;
  // Stands unless a key has a kind in place of a direction: {loc: "2dsphere", age: 1} gives
  // "2dsphere", and {age: 1, name: -1} keeps this value.
  std::string type = "B-tree";
  bool text_keys = false;
  if (const std::optional<BsonDoc> key_doc = document_field(description, "key")) {
    bson_iter_t iter;
    if (bson_iter_init(&iter, key_doc->get())) {
      while (bson_iter_next(&iter)) {
        Key key{std::string(bson_iter_key(&iter), bson_iter_key_len(&iter)), key_direction(iter)};
        if (key.direction.is_string()) {
          const std::string& kind = key.direction.get_ref<const std::string&>();
          if (kind == "2d") type = "2d";
          if (kind == "2dsphere") type = "2dsphere";
          if (kind == "text") type = "Text";
          if (kind == "hashed") type = "Hashed";
        }
        text_keys = text_keys || key.field == "_fts" || key.field == "_ftsx";
        keys.push_back(std::move(key));
      }
    }
  }
  // A text index lists internal keys; its weights name the fields it covers.
  const std::optional<BsonDoc> weights = document_field(description, "weights");
  // With the key {_fts: "text", _ftsx: 1} and the weights {body: 5, title: 10}, the two internal
  // keys go and body and title come in, each with the direction "text". Ordinary keys of the same
  // index stay, ahead of these. Without weights the internal keys are left as they are.
  if (text_keys && weights) {
    std::erase_if(keys, [](const Key& k) { return k.field == "_fts" || k.field == "_ftsx"; });
    bson_iter_t iter;
    if (bson_iter_init(&iter, weights->get())) {
      while (bson_iter_next(&iter)) keys.push_back({std::string(bson_iter_key(&iter), bson_iter_key_len(&iter)), "text"});
    }
    type = "Text";
  }
  Json out = Json::object();
  out["name"] = name;
  out["indexType"] = type;
  out["keys"] = Json::array();
  for (const Key& key : keys) out["keys"].push_back({{"field", key.field}, {"direction", key.direction}});
  out["unique"] = flag_field(doc, "unique").value_or(false);
  // Counted after the text keys are replaced, so a text index over body and title is compound, and
  // one over body alone is not.
  out["compound"] = keys.size() >= 2;
  const auto size = sizes.find(name);
  out["sizeBytes"] = size != sizes.end() ? Json(size->second) : Json(nullptr);
  out["usageCount"] = nullptr;
  out["status"] = "Ready";
  const std::optional<bool> sparse = flag_field(doc, "sparse");
  // Null means the description does not state it, which is kept apart from false; "unique" above
  // reads a missing flag as false.
  out["sparse"] = sparse ? Json(*sparse) : Json(nullptr);
  const std::optional<std::int64_t> ttl = numeric_figure(description, "expireAfterSeconds");
  out["expireAfterSeconds"] = ttl ? Json(*ttl) : Json(nullptr);
  out["partialFilterExpression"] = nullptr;
  if (const std::optional<BsonDoc> filter = document_field(description, "partialFilterExpression")) {
    // Text that cannot be parsed within the depth limit leaves the member null and the rest of the
    // record intact.
    Json parsed = parse_json_bounded(filter->relaxed_json());
    if (!parsed.is_discarded()) out["partialFilterExpression"] = std::move(parsed);
  }
  const std::optional<BsonDoc> collation = document_field(description, "collation");
  out["collation"] = collation ? collation_record(*collation) : Json(nullptr);
  return out;
}

// Takes the sizes from the collection statistics and the descriptions from the driver, and joins
// them by index name. Without statistics the indexes are still listed, with null sizes.
Json list_collection_indexes(MongoClient& client, std::string_view database, std::string_view collection) {
  const std::optional<BsonDoc> stats = collection_stats(client, database, collection);
  const std::map<std::string, std::int64_t> sizes = stats ? index_sizes(*stats) : std::map<std::string, std::int64_t>{};
  std::vector<BsonDoc> listed;
  // Only the reading happens while the driver client is held; the records are built from the
  // collected descriptions afterwards.
  client.with_driver_client([&](mongoc_client_t* driver) {
    CollectionHandle handle = collection_handle(driver, database, collection);
    CursorHandle cursor(mongoc_collection_find_indexes_with_opts(handle.get(), nullptr));
    bson_error_t error;
    // A refused listing keeps what was read before it.
    if (!read_cursor(cursor.get(), listed, error)) {
      if (auto lost = lost_connection_error(error)) throw *lost;
    }
  });
  Json out = Json::array();
  for (const BsonDoc& description : listed) out.push_back(describe_index(description, sizes));
  return out;
}

Json collection_structure(MongoClient& client, std::string_view database, std::string_view collection) {
  Json indexes = list_collection_indexes(client, database, collection);
  // Gathers the paths of the keys of all indexes, so each key of a compound index marks its field.
  // Text indexes already list the fields from their weights here, so those are marked too.
  std::set<std::string> indexed;
  for (const Json& index : indexes) {
    for (const Json& key : index["keys"]) indexed.insert(key["field"].get<std::string>());
  }
  // Stays null when the count fails with an error other than CONN_011, so the structure is still
  // returned without it.
  Json total = nullptr;
  try {
    total = estimated_document_count(client, database, collection);
  } catch (const AppError& e) {
    if (e.is(ErrorCode::CONN_011)) throw;
  }
  std::vector<BsonDoc> sample;
  client.with_driver_client([&](mongoc_client_t* driver) {
    CollectionHandle handle = collection_handle(driver, database, collection);
    bson_error_t error;
    {
      BsonDoc pipeline = BsonDoc::adopt(
          BCON_NEW("pipeline", "[", "{", "$sample", "{", "size", BCON_INT64(kStructureSampleSize), "}", "}", "]"));
      CursorHandle cursor(
          mongoc_collection_aggregate(handle.get(), MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr));
      // A failure other than a lost connection is not reported here, because the plain find below
      // gets its turn when nothing was read.
      if (!read_cursor(cursor.get(), sample, error)) {
        if (auto lost = lost_connection_error(error)) throw *lost;
      }
    }
    // Leaves the lambda, not the function. Whatever $sample returned before a failure is enough to
    // skip the find, so the two sources are not mixed.
    if (!sample.empty()) return;
    // $sample refused or empty: the first documents in the server's order.
    BsonDoc filter;
    BsonDoc opts = BsonDoc::adopt(BCON_NEW("limit", BCON_INT64(kStructureSampleSize)));
    CursorHandle cursor(mongoc_collection_find_with_opts(handle.get(), filter.get(), opts.get(), nullptr));
    if (!read_cursor(cursor.get(), sample, error)) {
      if (auto lost = lost_connection_error(error)) throw *lost;
      // Reached only when the read failed; documents read before the failure are still used. An
      // empty collection reads without error and ends with no fields and a sample size of 0.
      if (sample.empty()) {
        throw make_app_error(ErrorCode::QUERY_001, "Failed to sample documents: " + driver_error_text(error));
      }
    }
  });
  Json data = Json::object();
  data["fields"] = sampled_field_records(sample, indexed);
  data["indexes"] = std::move(indexes);
  // The number of documents actually read, which is below kStructureSampleSize for a small
  // collection.
  data["sampleSize"] = sample.size();
  data["totalDocuments"] = std::move(total);
  return data;
}

}  // namespace qv::mongo
