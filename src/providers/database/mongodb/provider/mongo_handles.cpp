/*
 * Wraps the driver's database, collection and cursor pointers in owning handles that call the
 * matching destroy function, and drains a cursor into owned documents.
 */
#include "providers/database/mongodb/provider/mongo_handles.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <string>

namespace qv::mongo {

void DatabaseHandleDeleter::operator()(_mongoc_database_t* database) const noexcept {
  mongoc_database_destroy(database);
}

void CollectionHandleDeleter::operator()(_mongoc_collection_t* collection) const noexcept {
  mongoc_collection_destroy(collection);
}

void CursorHandleDeleter::operator()(_mongoc_cursor_t* cursor) const noexcept { mongoc_cursor_destroy(cursor); }

DatabaseHandle database_handle(_mongoc_client_t* client, std::string_view database) {
  // The driver wants NUL-terminated names, which a string_view does not promise; the temporary
  // string lives until the call returns.
  return DatabaseHandle(mongoc_client_get_database(client, std::string(database).c_str()));
}

CollectionHandle collection_handle(_mongoc_client_t* client, std::string_view database,
                                   std::string_view collection) {
  return CollectionHandle(
      mongoc_client_get_collection(client, std::string(database).c_str(), std::string(collection).c_str()));
}

bool read_cursor(_mongoc_cursor_t* cursor, std::vector<BsonDoc>& out, bson_error_t& error) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) {
    // The cursor owns `doc` and reuses it on the next step, so a copy is stored.
    out.push_back(BsonDoc::adopt(bson_copy(doc)));
  }
  // The loop stops alike at the end and on a failure; this call tells them apart.
  return !mongoc_cursor_error(cursor, &error);
}

}  // namespace qv::mongo
