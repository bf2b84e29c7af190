#pragma once
// The structure view of a MongoDB collection: fields inferred from a sample of at most 100
// documents (nested fields, the BSON types seen, how often each occurs, whether it is indexed)
// and the collection's indexes with their sizes, as the data of a Document structure.
//
// The pure conversions are thread-safe; the reads borrow a driver client of their own and run
// outside any open transaction.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "support/json.hpp"

namespace qv::mongo {

inline constexpr std::int64_t kStructureSampleSize = 100;

// The name the structure view gives a BSON type: "double", "string", "object", "array",
// "ObjectId", "int32", "date", ...
std::string_view structure_type_name(std::uint8_t bson_type);

// The field records of the sampled documents: "_id" first, the others by path in byte order at
// every level; frequencies relative to the parent level's occurrences.
Json sampled_field_records(const std::vector<BsonDoc>& documents, const std::set<std::string>& indexed_paths);

// Index name -> bytes from a collStats reply's "indexSizes"; sizes of any numeric type.
std::map<std::string, std::int64_t> index_sizes(const BsonDoc& coll_stats);
// One listIndexes entry as the structure view's index record.
Json describe_index(const BsonDoc& description, const std::map<std::string, std::int64_t>& sizes);

// The collection's index records in the server's order. Only a lost server fails (CONN_011):
// refused statistics leave the sizes null, a refused listing gives no indexes.
Json list_collection_indexes(MongoClient& client, std::string_view database, std::string_view collection);

// {"fields", "indexes", "sampleSize", "totalDocuments"}. CONN_011 for a lost server at any step;
// QUERY_001 "Failed to sample documents: {error}" when neither $sample nor a plain find can read.
Json collection_structure(MongoClient& client, std::string_view database, std::string_view collection);

}  // namespace qv::mongo
