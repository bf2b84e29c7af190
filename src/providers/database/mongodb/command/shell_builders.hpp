#pragma once
// Shell statements that other parts of the application run later through the statement parser:
// the export read with the grid's filters, the truncate, the import insert and the drop.
//
// Every statement names its collection as db.getCollection(<JSON string>), so any legal name
// (dots, spaces, quotes, a name that looks like a method chain) reads back as that collection.
// Pure and thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/database/statement_records.hpp"
#include "support/json.hpp"

namespace qv::mongo {

// The collection reference "db.getCollection(\"name\")".
std::string collection_reference(std::string_view collection);

// db.getCollection(name).find({query}[, {projection}]); filters with an unknown operator, or
// without the value their operator needs, are skipped.
std::string export_find_statement(std::string_view collection,
                                  const std::optional<std::vector<std::string>>& columns,
                                  const std::vector<FilterCondition>& filters);

// A LIKE pattern as an anchored regular expression ("%" any run, "_" any one character).
std::string like_to_regex(std::string_view pattern);

std::string truncate_collection_statement(std::string_view collection);

// db.getCollection(name).insertMany([...]) with one document per row, fields in column order.
// IMPORT_001 "Failed to serialize row: ..." when a row cannot be written.
std::string insert_documents_statement(std::string_view collection,
                                       const std::vector<std::string>& columns,
                                       const std::vector<std::vector<Json>>& rows);

// db.getCollection(name).drop() for a table or collection; VALID_001 for any other kind.
std::string drop_collection_statement(DropObjectKind kind, std::string_view name);

}  // namespace qv::mongo
