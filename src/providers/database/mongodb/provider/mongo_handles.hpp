#pragma once
// Owning handles for the driver objects the catalogue reads make on a borrowed client: database,
// collection and cursor handles, and a cursor read to its end. A handle must go before the client
// it was made from goes back to the pool.
//
// Not thread-safe: each handle belongs to the one task that made it.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "providers/database/mongodb/command/bson_doc.hpp"

struct _mongoc_client_t;
struct _mongoc_database_t;
struct _mongoc_collection_t;
struct _mongoc_cursor_t;
struct _bson_error_t;

namespace qv::mongo {

struct DatabaseHandleDeleter {
  void operator()(_mongoc_database_t* database) const noexcept;
};
struct CollectionHandleDeleter {
  void operator()(_mongoc_collection_t* collection) const noexcept;
};
struct CursorHandleDeleter {
  void operator()(_mongoc_cursor_t* cursor) const noexcept;
};
using DatabaseHandle = std::unique_ptr<_mongoc_database_t, DatabaseHandleDeleter>;
using CollectionHandle = std::unique_ptr<_mongoc_collection_t, CollectionHandleDeleter>;
using CursorHandle = std::unique_ptr<_mongoc_cursor_t, CursorHandleDeleter>;

DatabaseHandle database_handle(_mongoc_client_t* client, std::string_view database);
CollectionHandle collection_handle(_mongoc_client_t* client, std::string_view database,
                                   std::string_view collection);

// Appends the cursor's documents to `out` until it ends; false, with `error` filled, when it
// failed (the documents read before the failure stay in `out`).
bool read_cursor(_mongoc_cursor_t* cursor, std::vector<BsonDoc>& out, _bson_error_t& error);

}  // namespace qv::mongo
