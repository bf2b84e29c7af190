/*
 * Answers catalogue questions and makes catalogue changes by handing a lambda to
 * `with_driver_client`, which lends it one driver client and takes it back when the lambda ends,
 * by return or by throw. Statistics, capped creation and renames are raw command documents sent
 * through `try_command`, which reports a failure instead of throwing, so that the caller picks the
 * error code or settles for an empty result. Listings, plain creation, drops and counts use the
 * driver's own functions and read its `bson_error_t` directly. Results leave the lambda through
 * variables captured by reference.
 */
#include "providers/database/mongodb/provider/mongo_catalog.hpp"

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "providers/database/mongodb/provider/mongo_handles.hpp"
#include "support/text/decimal.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {

namespace {

// `lost` tells an unreachable server from a refused command. Callers that treat a refusal as "no
// figures" test it first, so that an outage is not reported as an empty result.
struct CommandFailure {
  std::string text;
  bool lost = false;
};

// One catalogue command, its reply checked; none with `failure` filled when it failed.
std::optional<BsonDoc> try_command(mongoc_client_t* client, std::string_view database, const BsonDoc& command,
                                   CommandFailure& failure) {
  // The driver wants a null-terminated name, which a `string_view` does not promise.
  const std::string name(database);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_client_command_with_opts(client, name.c_str(), command.get(), nullptr, nullptr, &reply,
                                                  &error);
  // The driver initialises `reply` on failure as well as on success, so it is copied into an
  // owning document and destroyed before `ok` is looked at; returning earlier would leak it.
  BsonDoc doc = BsonDoc::adopt(bson_copy(&reply));
  bson_destroy(&reply);
  if (!ok) {
    failure.lost = lost_connection_error(error).has_value();
    failure.text = driver_error_text(error);
    return std::nullopt;
  }
  // A command can succeed for the driver and still carry a failing reply. That failure becomes
  // text only: `lost` stays false, because the server did answer.
  try {
    check_command_reply(doc);
  } catch (const AppError& e) {
    failure.text = e.message();
    return std::nullopt;
  }
  return doc;
}

// Same code and wording as `lost_connection_error`, for callers that hold only a `CommandFailure`
// and no longer have the driver's error.
AppError lost_server() {
  return make_app_error(ErrorCode::CONN_011, "Connection lost - the database server is unreachable");
}


std::optional<std::string> option(const CreateDatabaseOptions& options, const std::string& key) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

// The separator goes before every name but the first: {"a", "b"} gives "a, b".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Names from the driver's listing; null with `error` filled when it failed.
std::optional<std::vector<std::string>> collection_names(mongoc_client_t* client, std::string_view database,
                                                         bson_error_t& error) {
  DatabaseHandle db = database_handle(client, database);
  char** names = mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &error);
  // The driver returns null only on failure; a database without collections gives an array whose
  // first entry is the null terminator, hence an empty vector. Callers can therefore tell "none"
  // from "unknown", which `move_database` relies on before it drops anything.
  if (names == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (char** name = names; *name != nullptr; ++name) out.emplace_back(*name);
  // Frees the strings and the array together; the names in `out` are copies.
  bson_strfreev(names);
  return out;
}

}  // namespace

std::optional<std::int64_t> numeric_figure(const BsonDoc& reply, std::string_view key) {
  bson_iter_t iter;
  // The key's length is passed along because a `string_view` need not end in a null byte.
  if (!bson_iter_init_find_w_len(&iter, reply.get(), key.data(), static_cast<int>(key.size()))) return std::nullopt;
  double value = 0;
  // Integers return at once rather than passing through `value`: a double holds whole numbers
  // exactly only up to 2^53, so a larger int64 could change on the way.
  if (BSON_ITER_HOLDS_INT32(&iter)) return bson_iter_int32(&iter);
  if (BSON_ITER_HOLDS_INT64(&iter)) return bson_iter_int64(&iter);
  if (BSON_ITER_HOLDS_DOUBLE(&iter)) {
    value = bson_iter_double(&iter);
  } else if (BSON_ITER_HOLDS_DECIMAL128(&iter)) {
    bson_decimal128_t decimal;
    bson_iter_decimal128(&iter, &decimal);
    // Decimal128 is read by way of its text form, so "2.5E+3" becomes 2500. NaN and infinity also
    // parse as doubles and are turned away by the finite check below.
    char text[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&decimal, text);
    value = std::strtod(text, nullptr);
  } else {
    return std::nullopt;
  }
  // 2^63 and beyond do not fit.
  if (!std::isfinite(value) || std::fabs(value) >= 9223372036854775808.0) return std::nullopt;
  // Cuts towards zero: 1536.7 gives 1536 and -1.5 gives -1. The range check has to come first,
  // since converting a double that does not fit is undefined behaviour.
  return static_cast<std::int64_t>(std::trunc(value));
}

std::vector<std::string> list_database_names(MongoClient& client) {
  std::vector<std::string> out;
  client.with_driver_client([&](mongoc_client_t* driver) {
    bson_error_t error;
    char** names = mongoc_client_get_database_names_with_opts(driver, nullptr, &error);
    if (names == nullptr) {
      // An unreachable server is sorted out first, so that it surfaces as CONN_011 and not as a
      // failed listing.
      if (auto lost = lost_connection_error(error)) throw *lost;
      throw make_app_error(ErrorCode::QUERY_001, "Failed to list databases: " + driver_error_text(error));
    }
    // The array ends with a null pointer; no count comes with it.
    for (char** name = names; *name != nullptr; ++name) out.emplace_back(*name);
    bson_strfreev(names);
  });
  return out;
}

DatabaseInfo read_database_info(MongoClient& client, std::string_view database) {
  DatabaseInfo info;
  info.name = std::string(database);
  info.size = 0;
  info.table_count = 0;
  client.with_driver_client([&](mongoc_client_t* driver) {
    CommandFailure failure;
    const std::optional<BsonDoc> stats =
        try_command(driver, database, BsonDoc::adopt(BCON_NEW("dbStats", BCON_INT32(1))), failure);
    if (failure.lost) throw lost_server();
    // Leaves the lambda only; the function goes on to return `info` with the zeros set above.
    if (!stats) return;
    info.size = numeric_figure(*stats, "dataSize").value_or(0);
    info.table_count = numeric_figure(*stats, "collections").value_or(0);
  });
  return info;
}

// MongoDB has no command that creates an empty database: it comes into being with its first
// collection, which is why a collection name is always needed here.
void create_database_collection(MongoClient& client, std::string_view name, const CreateDatabaseOptions& options) {
  const std::string collection = option(options, "initial_collection").value_or("init");
  client.with_driver_client([&](mongoc_client_t* driver) {
    // The match is exact, so "True" or "1" creates a plain collection and leaves "size" and "max"
    // unread.
    if (option(options, "capped") == std::optional<std::string>("true")) {
      // A size that does not parse as a number falls back to 1048576 instead of failing the call.
      const std::int64_t size = parse_decimal_i64(option(options, "size").value_or("")).value_or(1048576);
      bson_t* command = bson_new();
      BSON_APPEND_UTF8(command, "create", collection.c_str());
      BSON_APPEND_BOOL(command, "capped", true);
      BSON_APPEND_INT64(command, "size", size);
      // A "max" that does not parse is left out of the command, so the collection is then limited
      // by size alone.
      if (auto max = parse_decimal_i64(option(options, "max").value_or(""))) BSON_APPEND_INT64(command, "max", *max);
      CommandFailure failure;
      // `adopt` takes over `command`, so nothing here destroys it, whether the command succeeds or
      // fails.
      if (!try_command(driver, name, BsonDoc::adopt(command), failure)) {
        throw make_app_error(ErrorCode::SCHEMA_005, "Failed to create capped collection: " + failure.text);
      }
      return;
    }
    DatabaseHandle db = database_handle(driver, name);
    bson_error_t error;
    mongoc_collection_t* created = mongoc_database_create_collection(db.get(), collection.c_str(), nullptr, &error);
    if (created == nullptr) {
      throw make_app_error(ErrorCode::SCHEMA_005, "Failed to create collection: " + driver_error_text(error));
    }
    // Releases the local handle only; the collection on the server stays.
    mongoc_collection_destroy(created);
  });
}

// Every driver failure comes out as QUERY_001 here, a lost connection included, with the driver's
// redacted text.
void drop_database_named(MongoClient& client, std::string_view name) {
  client.with_driver_client([&](mongoc_client_t* driver) {
    DatabaseHandle db = database_handle(driver, name);
    bson_error_t error;
    if (!mongoc_database_drop_with_opts(db.get(), nullptr, &error)) {
      throw make_app_error(ErrorCode::QUERY_001, "Failed to drop database: " + driver_error_text(error));
    }
  });
}

// The order carries the guarantees: list and refuse first, rename one by one, list again, and drop
// only an empty source. The renames are separate commands with no rollback, so a failure at the
// third of five leaves two collections under the new name and three under the old.
void move_database(MongoClient& client, std::string_view old_name, std::string_view new_name) {
  const std::string from(old_name);
  const std::string to(new_name);
  client.with_driver_client([&](mongoc_client_t* driver) {
    // The listing with each entry's type: views cannot be renamed.
    std::vector<BsonDoc> listed;
    bson_error_t error;
    {
      // The inner block ends the listing before any rename starts. Within it the cursor is
      // declared after the database handle and is therefore destroyed before it.
      DatabaseHandle db = database_handle(driver, from);
      CursorHandle cursor(mongoc_database_find_collections_with_opts(db.get(), nullptr));
      if (!read_cursor(cursor.get(), listed, error)) {
        throw make_app_error(ErrorCode::QUERY_001,
                             "Failed to list collections in '" + from + "': " + driver_error_text(error));
      }
    }
    std::vector<std::string> names;
    std::vector<std::string> views;
    std::vector<std::string> system;
    for (const BsonDoc& entry : listed) {
      const std::optional<std::string> name = string_member(entry.get(), "name");
      if (!name) continue;
      // `rfind` with position 0 is a prefix test: "system.views" matches, "my.system.x" does not.
      // It runs before the type test, so a system entry is reported as such whatever its type.
      if (name->rfind("system.", 0) == 0) {
        system.push_back(*name);
      } else if (string_member(entry.get(), "type") == std::optional<std::string>("view")) {
        views.push_back(*name);
      } else {
        names.push_back(*name);
      }
    }
    if (!views.empty() || !system.empty()) {
      std::string held;
      if (!views.empty()) held = "views (" + joined(views) + ")";
      // The explicit `std::string` is needed because two C strings cannot be added. With a view
      // "v" and "system.views" the text reads "views (v) and system collections (system.views)".
      if (!system.empty()) held += (held.empty() ? "" : " and ") + std::string("system collections (") + joined(system) + ")";
      throw make_app_error(ErrorCode::RES_003, "Cannot rename database '" + from + "': it holds " + held +
                                                   ", which cannot be moved to '" + to + "'; nothing was moved");
    }
    for (const std::string& name : names) {
      const std::string source = from + "." + name;
      // Both names are full namespaces, database and collection: "old.users" moves to "new.users".
      const std::string target = to + "." + name;
      bson_t* command = bson_new();
      BSON_APPEND_UTF8(command, "renameCollection", source.c_str());
      BSON_APPEND_UTF8(command, "to", target.c_str());
      // With false, a collection of the same name in the target makes the server refuse the rename
      // instead of replacing it.
      BSON_APPEND_BOOL(command, "dropTarget", false);
      CommandFailure failure;
      // The server accepts `renameCollection` only on the admin database, whichever databases the
      // names belong to.
      if (!try_command(driver, "admin", BsonDoc::adopt(command), failure)) {
        throw make_app_error(ErrorCode::QUERY_001, "Failed to move collection '" + name + "' from '" + from +
                                                       "' to '" + to + "': " + failure.text);
      }
    }
    // Whatever appeared in the old database meanwhile was not moved: it is not dropped either.
    const std::optional<std::vector<std::string>> left = collection_names(driver, from, error);
    // An unreadable listing stops the move before the drop, because it does not show that the old
    // database is empty.
    if (!left) {
      throw make_app_error(ErrorCode::QUERY_001,
                           "Failed to list collections in '" + from + "': " + driver_error_text(error));
    }
    if (!left->empty()) {
      throw make_app_error(ErrorCode::QUERY_001, "Moved the collections of '" + from + "' to '" + to + "', but '" +
                                                     from + "' now holds " + joined(*left) +
                                                     "; it was left in place");
    }
    DatabaseHandle db = database_handle(driver, from);
    if (!mongoc_database_drop_with_opts(db.get(), nullptr, &error)) {
      throw make_app_error(ErrorCode::QUERY_001,
                           "Failed to drop old database '" + from + "': " + driver_error_text(error));
    }
  });
}

std::vector<std::string> list_collection_names(MongoClient& client, std::string_view database) {
  std::vector<std::string> out;
  client.with_driver_client([&](mongoc_client_t* driver) {
    bson_error_t error;
    std::optional<std::vector<std::string>> names = collection_names(driver, database, error);
    if (!names) {
      if (auto lost = lost_connection_error(error)) throw *lost;
      throw make_app_error(ErrorCode::QUERY_001, "Failed to list collections: " + driver_error_text(error));
    }
    // Moving is fine here: `names` is local to the lambda and not used again.
    out = std::move(*names);
  });
  return out;
}

// A refusal gives none and discards the server's text; only an unreachable server throws.
std::optional<BsonDoc> collection_stats(MongoClient& client, std::string_view database, std::string_view collection) {
  std::optional<BsonDoc> stats;
  client.with_driver_client([&](mongoc_client_t* driver) {
    bson_t* command = bson_new();
    // -1 lets the driver measure the literal key, while the collection name is passed with its
    // length since it may lack a null terminator.
    bson_append_utf8(command, "collStats", -1, collection.data(), static_cast<int>(collection.size()));
    CommandFailure failure;
    stats = try_command(driver, database, BsonDoc::adopt(command), failure);
    if (failure.lost) throw lost_server();
  });
  return stats;
}

std::optional<std::int64_t> collection_size(MongoClient& client, std::string_view database,
                                            std::string_view collection) {
  const std::optional<BsonDoc> stats = collection_stats(client, database, collection);
  if (!stats) return std::nullopt;
  // None can thus also mean that the reply came but held no usable "size".
  return numeric_figure(*stats, "size");
}

std::int64_t estimated_document_count(MongoClient& client, std::string_view database,
                                      std::string_view collection) {
  std::int64_t count = 0;
  client.with_driver_client([&](mongoc_client_t* driver) {
    CollectionHandle handle = collection_handle(driver, database, collection);
    bson_error_t error;
    // The driver signals failure with a negative count, so 0 is a valid answer for an empty
    // collection.
    count = mongoc_collection_estimated_document_count(handle.get(), nullptr, nullptr, nullptr, &error);
    if (count < 0) {
      if (auto lost = lost_connection_error(error)) throw *lost;
      throw make_app_error(ErrorCode::QUERY_001, "Failed to get estimated count: " + driver_error_text(error));
    }
  });
  return count;
}

}  // namespace qv::mongo
