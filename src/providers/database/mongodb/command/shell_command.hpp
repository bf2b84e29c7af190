#pragma once
// One MongoDB shell statement as a command record with its arguments already in BSON.
//
// parse_shell_command is the only way in: the statement is trimmed, read by the grammar, and
// walked method by method. Every failure is an AppError with code QUERY_001; a syntax error's
// message is "Invalid MongoDB query: " and the six-line report. Pure and thread-safe.
//
// Other names for the same routines: parse_mongo_shell_command (= parse_shell_command).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providers/database/mongodb/command/bson_doc.hpp"

namespace qv::mongo {

struct FindCommand {
  std::string collection;
  BsonDoc filter;
  std::optional<BsonDoc> projection;
  std::optional<BsonDoc> sort;
  std::optional<std::uint64_t> skip;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> max_time_ms;
};
struct FindOneCommand {
  std::string collection;
  BsonDoc filter;
};
struct CountCommand {
  std::string collection;
  BsonDoc query;
};
struct EstimatedCountCommand {
  std::string collection;
};
struct DistinctCommand {
  std::string collection;
  std::string key;
};
struct AggregateCommand {
  std::string collection;
  std::vector<BsonDoc> pipeline;
  BsonDoc options;
};
struct InsertCommand {
  std::string collection;
  std::vector<BsonDoc> documents;
};
struct UpdateCommand {
  std::string collection;
  BsonDoc filter;
  BsonDoc update;
  bool multi = false;
  bool upsert = false;
};
struct ReplaceCommand {
  std::string collection;
  BsonDoc filter;
  BsonDoc replacement;
  bool upsert = false;
};
struct DeleteCommand {
  std::string collection;
  BsonDoc filter;
  bool many = false;
};
struct FindAndModifyCommand {
  std::string collection;
  BsonDoc query;
  std::optional<BsonDoc> update;
  std::optional<BsonDoc> fields;
  std::optional<BsonDoc> sort;
  bool remove = false;
  bool return_new = false;
  bool upsert = false;
};
struct DropCommand {
  std::string collection;
};
struct CreateCommand {
  std::string collection;
};
struct DropDatabaseCommand {};
struct CreateIndexesCommand {
  std::string collection;
  BsonDoc keys;
  BsonDoc options;
};
struct ListIndexesCommand {
  std::string collection;
};
struct DropIndexesCommand {
  std::string collection;
  std::variant<std::string, BsonDoc> index;  // an index name or a key pattern
};
struct RunCommandCommand {
  BsonDoc command;
};
struct ListDatabasesCommand {};
struct ListCollectionsCommand {};

// The variants in their fixed order; the index is the command's kind.
using MongoShellCommand =
    std::variant<FindCommand, FindOneCommand, CountCommand, EstimatedCountCommand,
                 DistinctCommand, AggregateCommand, InsertCommand, UpdateCommand, ReplaceCommand,
                 DeleteCommand, FindAndModifyCommand, DropCommand, CreateCommand,
                 DropDatabaseCommand, CreateIndexesCommand, ListIndexesCommand,
                 DropIndexesCommand, RunCommandCommand, ListDatabasesCommand,
                 ListCollectionsCommand>;

MongoShellCommand parse_shell_command(std::string_view text);

// The variant's name ("Find", "FindOne", ..., "ListCollections").
std::string_view shell_command_name(const MongoShellCommand& command);

}  // namespace qv::mongo
