// Statement texts written for export, truncate, import and drop, and how they read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/database/mongodb/command/shell_builders.hpp"
#include "providers/database/mongodb/command/shell_command.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {
namespace {

// Checks the shell statements written for export, import, truncate and drop, first as exact text
// and then by feeding them to parse_shell_command. Reading them back matters because collection
// names and values are embedded in the text, and a quoting mistake would change the statement's
// meaning. f builds one filter condition; leaving out its value means "no value given", which is
// distinct from passing a JSON null. Errors are checked by code, with the message added where its
// text is part of the behaviour.
FilterCondition f(std::string column, std::string op, std::optional<Json> value = std::nullopt) {
  return FilterCondition{std::move(column), std::move(op), std::move(value)};
}

TEST(ShellBuilders, ExportFilters) {
  struct Case {
    std::vector<FilterCondition> filters;
    std::optional<std::vector<std::string>> columns;
    const char* query;
  };
  // Conditions on the same column do not combine: age > 30 followed by age < 50 leaves {"$lt":50},
  // in the place where age first appeared. "=" without a value or with null is dropped, so null
  // has to be asked for with IS NULL. Operators that are not recognised, including lower-case
  // "like", are dropped as well, which widens the result. A single value for IN is wrapped in a
  // list. Named columns add "_id":0 unless _id is among them, and an empty list means no
  // projection.
  const std::vector<Case> cases = {
      {{}, std::nullopt, R"({})"},
      {{f("age", ">", 30), f("name", "LIKE", "Jo%")}, std::nullopt,
       R"({"age":{"$gt":30},"name":{"$regex":"^Jo.*$","$options":"i"}})"},
      {{f("status", "IN", "a")}, std::nullopt, R"({"status":{"$in":["a"]}})"},
      {{f("status", "NOT IN", Json::array({1, 2}))}, std::nullopt,
       R"({"status":{"$nin":[1,2]}})"},
      {{f("age", ">", 30), f("x", "=", 1), f("age", "<", 50)}, std::nullopt,
       R"({"age":{"$lt":50},"x":1})"},
      {{f("a", "="), f("b", "=", nullptr), f("x", "IS NULL")}, std::nullopt,
       R"({"x":{"$eq":null}})"},
      {{f("x", "IS NOT NULL"), f("y", "exists"), f("z", "not exists")}, std::nullopt,
       R"({"x":{"$ne":null},"y":{"$exists":true},"z":{"$exists":false}})"},
      {{f("a", "like", "x"), f("b", "~", 1)}, std::nullopt, R"({})"},
      {{f("a", "!=", "x"), f("b", ">=", 1.5), f("c", "<=", -2)}, std::nullopt,
       R"({"a":{"$ne":"x"},"b":{"$gte":1.5},"c":{"$lte":-2}})"},
      {{f("p", "LIKE", "a.b_c%"), f("n", "NOT LIKE", 5)}, std::nullopt,
       R"({"p":{"$regex":"^a\\.b.c.*$","$options":"i"},"n":{"$not":{"$regex":"^5$","$options":"i"}}})"},
      {{}, std::vector<std::string>{"name", "age"}, R"({}, {"name":1,"age":1,"_id":0})"},
      {{}, std::vector<std::string>{"_id", "name"}, R"({}, {"_id":1,"name":1})"},
      {{}, std::vector<std::string>{}, R"({})"},
  };
  for (const Case& c : cases) {
    const std::string text = export_find_statement("users", c.columns, c.filters);
    EXPECT_EQ(text, std::string("db.getCollection(\"users\").find(") + c.query + ")");
    // The exact text alone would not show that the shell parser accepts it, so each statement is
    // also read back as a find.
    const MongoShellCommand command = parse_shell_command(text);
    ASSERT_TRUE(std::holds_alternative<FindCommand>(command)) << text;
    EXPECT_EQ(std::get<FindCommand>(command).collection, "users");
  }
}

TEST(ShellBuilders, LikeToRegex) {
  // % becomes .* and _ becomes a single dot, while a literal dot is escaped. The anchors make the
  // pattern cover the whole value, as LIKE does.
  EXPECT_EQ(like_to_regex("a.b_c%"), "^a\\.b.c.*$");
  // Each character with a meaning in a regular expression gets a backslash, so it matches itself.
  EXPECT_EQ(like_to_regex("$()*+.?[\\]^{|}"), "^\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}$");
  // The two bytes of the UTF-8 letter pass through unchanged; escaping byte by byte would break
  // the character.
  EXPECT_EQ(like_to_regex("caf\xC3\xA9%"), "^caf\xC3\xA9.*$");
  // An empty pattern matches just the empty string, thanks to the anchors.
  EXPECT_EQ(like_to_regex(""), "^$");
}

TEST(ShellBuilders, TextsReadBackForEveryCollectionName) {
  // Several names contain quotes, backslashes, control characters or whole shell calls. Each must
  // come back as plain data: if a name such as users.deleteMany({}) were written without quoting,
  // the text would parse as a different command.
  const char* names[] = {
      "users",
      "system.profile",
      "users.deleteMany({})",
      "a b",
      "my-coll",
      "123abc",
      "quote\"and\\slash",
      "it's",
      "tab\there",
      "caf\xC3\xA9 \xF0\x9F\x98\x80",
      "x').drop(); db.getCollection('y",
  };
  for (const char* name : names) {
    const MongoShellCommand exported =
        parse_shell_command(export_find_statement(name, std::nullopt, {f("a", "=", 1)}));
    ASSERT_TRUE(std::holds_alternative<FindCommand>(exported)) << name;
    EXPECT_EQ(std::get<FindCommand>(exported).collection, name);
    // The spaces are those of libbson's relaxed JSON writer, not of the statement text.
    EXPECT_EQ(std::get<FindCommand>(exported).filter.relaxed_json(), R"({ "a" : 1 })");

    const MongoShellCommand truncated = parse_shell_command(truncate_collection_statement(name));
    ASSERT_TRUE(std::holds_alternative<DeleteCommand>(truncated)) << name;
    EXPECT_EQ(std::get<DeleteCommand>(truncated).collection, name);
    // Truncation is a deleteMany with an empty filter, so both parts are checked: without many a
    // single document would go, and with a filter some would stay.
    EXPECT_TRUE(std::get<DeleteCommand>(truncated).many);
    EXPECT_TRUE(std::get<DeleteCommand>(truncated).filter.empty());

    const MongoShellCommand inserted =
        parse_shell_command(insert_documents_statement(name, {"a"}, {{Json(1)}}));
    ASSERT_TRUE(std::holds_alternative<InsertCommand>(inserted)) << name;
    EXPECT_EQ(std::get<InsertCommand>(inserted).collection, name);

    const MongoShellCommand dropped =
        parse_shell_command(drop_collection_statement(DropObjectKind::Collection, name));
    ASSERT_TRUE(std::holds_alternative<DropCommand>(dropped)) << name;
    EXPECT_EQ(std::get<DropCommand>(dropped).collection, name);
  }
}

TEST(ShellBuilders, InsertDocuments) {
  const std::vector<std::string> columns = {"a", "s", "n"};
  // Values are matched to columns by position. The second row is shorter than the column list and
  // becomes {}, with its missing fields left out, while the explicit null in the first row is
  // written as null.
  const std::vector<std::vector<Json>> rows = {
      {Json(1), Json("x\"y\n\xC3\xA9"), Json(nullptr)},
      {},
      {Json(-2.5), Json(Json::array({1, 2})), Json(Json::object({{"k", true}}))},
  };
  const std::string text = insert_documents_statement("users", columns, rows);
  EXPECT_EQ(text,
            "db.getCollection(\"users\").insertMany([{\"a\":1,\"s\":\"x\\\"y\\n\xC3\xA9\",\"n\":"
            "null}, {}, {\"a\":-2.5,\"s\":[1,2],\"n\":{\"k\":true}}])");
  const auto command = std::get<InsertCommand>(parse_shell_command(text));
  // ASSERT is used because the following lines index into the documents.
  ASSERT_EQ(command.documents.size(), 3u);
  EXPECT_EQ(command.documents[0].relaxed_json(),
            "{ \"a\" : 1, \"s\" : \"x\\\"y\\n\xC3\xA9\", \"n\" : null }");
  EXPECT_TRUE(command.documents[1].empty());
  EXPECT_EQ(command.documents[2].relaxed_json(),
            R"({ "a" : -2.5, "s" : [ 1, 2 ], "n" : { "k" : true } })");

  // No rows still give a complete statement with an empty list, and it parses, so a caller needs
  // no special case to build the text.
  EXPECT_EQ(insert_documents_statement("users", columns, {}),
            "db.getCollection(\"users\").insertMany([])");
  EXPECT_TRUE(std::get<InsertCommand>(parse_shell_command(
                  insert_documents_statement("users", columns, {})))
                  .documents.empty());

  try {
    // The second value has no column to name it, so the row is refused with an error instead of
    // being cut short.
    insert_documents_statement("users", {"a"}, {{Json(1), Json(2)}});
    // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing, so the
    // catch block below does not hide it.
    ADD_FAILURE() << "a row longer than the columns was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "IMPORT_001");
  }
  try {
    // The byte 0xff cannot occur in UTF-8, so the JSON writer cannot serialize the value. Just the
    // start of the message is compared below, as the rest describes the cause.
    insert_documents_statement("users", {"a"}, {{Json("\xff")}});
    ADD_FAILURE() << "a row with broken UTF-8 was written";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "IMPORT_001");
    EXPECT_EQ(e.message().rfind("Failed to serialize row: ", 0), 0u);
  }
}

TEST(ShellBuilders, TruncateAndDrop) {
  EXPECT_EQ(truncate_collection_statement("users"), "db.getCollection(\"users\").deleteMany({})");
  EXPECT_EQ(drop_collection_statement(DropObjectKind::Collection, "users"),
            "db.getCollection(\"users\").drop()");
  // Table is accepted as another word for a collection, and the quote in the name is escaped
  // inside the quoted argument.
  EXPECT_EQ(drop_collection_statement(DropObjectKind::Table, "a\"b"),
            "db.getCollection(\"a\\\"b\").drop()");
  // These kinds must throw; falling through to a drop would remove a collection that happens to
  // share the name.
  for (const DropObjectKind kind : {DropObjectKind::View, DropObjectKind::MaterializedView,
                                    DropObjectKind::Function, DropObjectKind::Procedure}) {
    try {
      drop_collection_statement(kind, "v");
      ADD_FAILURE() << "dropped a " << drop_object_kind_name(kind);
    } catch (const AppError& e) {
      EXPECT_EQ(e.code(), "VALID_001");
      EXPECT_EQ(e.message(), "MongoDB can only drop collections, not '" +
                                 std::string(drop_object_kind_name(kind)) + "'");
    }
  }
}

}  // namespace
}  // namespace qv::mongo
