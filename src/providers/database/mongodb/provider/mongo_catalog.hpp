#pragma once
// The MongoDB catalogue over a client handle: databases (list, statistics, create, drop, move to
// a new name) and collections (names, storage size, estimated count). Every call runs outside the
// handle's open transaction; a lost server answers CONN_011 where the operation says so.
//
// Thread-safety: as MongoClient; each call borrows its own driver client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/provider_records.hpp"
#include "providers/database/mongodb/command/bson_doc.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"

namespace qv::mongo {

// A statistics figure of a reply read from any numeric BSON type (int32, int64, double,
// decimal128), fractions cut off; none when absent, not numeric or out of range.
std::optional<std::int64_t> numeric_figure(const BsonDoc& reply, std::string_view key);

// Every database the server lists, in its order. CONN_011, QUERY_001 "Failed to list databases:
// {error}".
std::vector<std::string> list_database_names(MongoClient& client);

// dbStats: size from "dataSize" and the table count from "collections", 0 when a figure is
// missing or the command is refused; CONN_011 for a lost server.
DatabaseInfo read_database_info(MongoClient& client, std::string_view database);

// Creates the database's first collection: options "initial_collection" (default "init"),
// "capped" exactly "true" with "size" (default 1048576) and "max". SCHEMA_005 "Failed to create
// capped collection: {error}" or "Failed to create collection: {error}".
void create_database_collection(MongoClient& client, std::string_view name, const CreateDatabaseOptions& options);

// QUERY_001 "Failed to drop database: {error}".
void drop_database_named(MongoClient& client, std::string_view name);

// Moves every collection of `old_name` to `new_name` with renameCollection (never over an
// existing collection), then drops `old_name`. Refused with RES_003 before anything moves when
// the old database holds views or system.* collections, which cannot be moved and would be lost
// with the drop. A failed move stops there (moved collections stay moved) and drops nothing; the
// old database is only dropped when nothing is left in it.
void move_database(MongoClient& client, std::string_view old_name, std::string_view new_name);

// The database's collection names in the server's order. CONN_011, QUERY_001 "Failed to list
// collections: {error}".
std::vector<std::string> list_collection_names(MongoClient& client, std::string_view database);

// The collStats reply; none when refused. CONN_011 for a lost server.
std::optional<BsonDoc> collection_stats(MongoClient& client, std::string_view database, std::string_view collection);

// collStats "size" in bytes; none when refused. CONN_011 for a lost server.
std::optional<std::int64_t> collection_size(MongoClient& client, std::string_view database,
                                            std::string_view collection);

// The server's estimated document count. CONN_011, QUERY_001 "Failed to get estimated count:
// {error}".
std::int64_t estimated_document_count(MongoClient& client, std::string_view database,
                                      std::string_view collection);

}  // namespace qv::mongo
