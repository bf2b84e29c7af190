// get_current_database, list_databases, list_tables, get_table_schema, search_columns: the
// catalogue through the context's schema reader; no statement of their own.
#include <string>
#include <vector>

#include "services/assistant/tools/tool_args.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {
namespace {

// An absent value becomes an explicit JSON null, so the key stays in the answer; an empty string
// stays an empty string.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Shared base of the catalogue tools: it settles the two capability answers, and each final class
// adds its name, definition and run. The tools hold no members and run is const, so everything a
// call needs comes from its arguments and the context, and one object can serve many calls.
class CatalogueTool : public AssistantTool {
 public:
  // These tools answer names, types and keys, not the contents of rows.
  bool reads_data() const override { return false; }
  bool can_write() const override { return false; }
};

class GetCurrentDatabase final : public CatalogueTool {
 public:
  std::string_view name() const override { return "get_current_database"; }
  ToolDefinition definition() const override {
    return {std::string(name()),
            "Returns the database the user is currently viewing in the workspace. Call this before "
            "list_tables, list_collections or search_columns to confirm which database you are working in; "
            "most tools default to this database when their `database` argument is omitted. Answers "
            "`{database: 'name'}`, or `{database: null}` when no database is selected (SQLite connections "
            "or connections without a chosen database).",
            input_schema(Json{{"database", database_property()}}, {})};
  }
  // Reads only the arguments and the context. No port is called, so this run needs no run_port
  // around it.
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    Json out = Json::object();
    out["database"] = optional_text(database_arg(args, context));
    return tool_json(std::move(out));
  }
};

class ListDatabases final : public CatalogueTool {
 public:
  std::string_view name() const override { return "list_databases"; }
  ToolDefinition definition() const override {
    return {std::string(name()),
            "Lists the databases of the current connection. PostgreSQL and MySQL servers host several; "
            "SQLite returns one entry (the file). Use this before list_tables when you do not know the "
            "target database yet, then pass the chosen name as list_tables(database = ...).",
            input_schema(Json{{"database", database_property()}}, {})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    // The port call and the building of the answer both sit inside the lambda, so an AppError from
    // either comes back as this tool's failure message. The lambda captures by reference, which
    // holds because run_port calls it before returning.
    return run_port(name(), [&] {
      std::vector<std::string> names = context.schema->databases(context.connection_id);
      Json out = Json::object();
      out["databases"] = names;
      out["count"] = names.size();
      // The same choice the other tools make when they pick a database: the argument if it is a
      // string, else the context's, and null when neither names one.
      out["default"] = optional_text(database_arg(args, context));
      return tool_json(std::move(out));
    });
  }
};

class ListTables final : public CatalogueTool {
 public:
  std::string_view name() const override { return "list_tables"; }
  ToolDefinition definition() const override {
    Json props = Json::object();
    props["database"] = database_property();
    return {std::string(name()),
            "Lists the tables and views of the connected database. Use it before writing a query when you "
            "do not know the schema yet. The optional `database` argument serves connections that host "
            "several databases (PostgreSQL, MySQL); omit it for SQLite or for the connection's default.",
            input_schema(std::move(props), {})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    return run_port(name(), [&] {
      // When neither the arguments nor the context name a database, an empty optional goes to the
      // port, which takes it as the connection's default.
      std::vector<TableEntry> entries = context.schema->tables(context.connection_id, database_arg(args, context));
      Json list = Json::array();
      for (const TableEntry& t : entries) {
        Json e = Json::object();
        e["name"] = t.name;
        // The key is left out rather than set to null when the entry has no schema, so a table
        // without one reads {"name": "orders", "kind": "table"}.
        if (t.schema) e["schema"] = *t.schema;
        e["kind"] = t.kind;
        list.push_back(std::move(e));
      }
      Json out = Json::object();
      out["tables"] = std::move(list);
      // Counted from entries, because list has been moved into the answer by now.
      out["count"] = entries.size();
      return tool_json(std::move(out));
    });
  }
};

// Serves both the maxItems of the schema and the check in run, so the two agree. The tool's
// description spells the number out as text and must be changed along with it.
constexpr std::size_t kMaxTablesPerCall = 20;

// Names the JSON type of a rejected entry for the error message. Integers and fractions both give
// "number". Its caller passes only values that are not strings, so the last return is just the
// remaining case.
std::string_view json_type_word(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

// Validates the whole list before the port is reached: one bad entry refuses the call, and no
// partial answer is given for the good ones.
class GetTableSchema final : public CatalogueTool {
 public:
  std::string_view name() const override { return "get_table_schema"; }
  ToolDefinition definition() const override {
    Json tables = Json::object();
    tables["type"] = "array";
    tables["items"] = Json{{"type", "string"}};
    tables["minItems"] = 1;
    // The schema only tells the caller what is expected; run checks the type, the emptiness and
    // the maximum again on the arguments it really gets.
    tables["maxItems"] = kMaxTablesPerCall;
    tables["description"] = "Table names to inspect. Case-insensitive match.";
    Json props = Json::object();
    props["tables"] = std::move(tables);
    props["database"] = database_property();
    return {std::string(name()),
            "Gets the columns, primary key and foreign keys of one or more tables, passed as an array in "
            "`tables` (max 20 per call). Call list_tables first to find candidate names. `database` targets "
            "a schema or database; omit it for the connection default.",
            input_schema(std::move(props), {"tables"})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    const Json* tables = arg(args, "tables");
    // arg gives null for a missing key, so that test has to come before the dereferences. Past
    // this point the list has at least one entry.
    if (tables == nullptr || !tables->is_array() || tables->empty()) {
      return tool_error("Missing or empty 'tables' array. Expected: { tables: [string], database?: string }");
    }
    std::vector<std::string> names;
    for (std::size_t i = 0; i < tables->size(); ++i) {
      const Json& t = (*tables)[i];
      // The index in the message counts from zero: for ["orders", 5] it says that tables[1] is
      // number.
      if (!t.is_string()) {
        return tool_error("All 'tables' entries must be strings. tables[" + std::to_string(i) + "] is " +
                          std::string(json_type_word(t)) + " — pass an array of table-name strings.");
      }
      names.push_back(t.get<std::string>());
    }
    // Exactly 20 names pass and 21 are refused. Repeated names are not merged, so each one counts.
    // This comes after the type check, so a long list holding a non-string gets the type message
    // first.
    if (names.size() > kMaxTablesPerCall) {
      return tool_error("Too many tables in one call (" + std::to_string(names.size()) + "). Max " +
                        std::to_string(kMaxTablesPerCall) + " per call — split into multiple calls.");
    }
    return run_port(name(), [&] {
      std::vector<TableDescription> found =
          context.schema->table_columns(context.connection_id, database_arg(args, context), names);
      Json list = Json::array();
      for (const TableDescription& t : found) {
        Json o = Json::object();
        o["name"] = t.name;
        // Left out when absent, as in list_tables.
        if (t.schema) o["schema"] = *t.schema;
        Json cols = Json::array();
        for (const ColumnDescription& c : t.columns) {
          Json col = Json::object();
          col["name"] = c.name;
          col["data_type"] = c.data_type;
          col["nullable"] = c.nullable;
          cols.push_back(std::move(col));
        }
        o["columns"] = std::move(cols);
        // A table without a primary key gets no such member instead of an empty array. The key is
        // a list of column names, so one over several columns stays whole.
        if (!t.primary_key.empty()) o["primary_key"] = t.primary_key;
        if (!t.foreign_keys.empty()) {
          Json fks = Json::array();
          // Each foreign key becomes one object with its column lists intact, so a key over two
          // columns is a single entry and not two.
          for (const ForeignKeyDescription& fk : t.foreign_keys) {
            Json f = Json::object();
            f["columns"] = fk.columns;
            f["references_table"] = fk.references_table;
            f["references_columns"] = fk.references_columns;
            fks.push_back(std::move(f));
          }
          o["foreign_keys"] = std::move(fks);
        }
        list.push_back(std::move(o));
      }
      Json out = Json::object();
      out["tables"] = std::move(list);
      // The two counts reveal names that matched nothing: three names with two descriptions give
      // found 2 and requested 3. The missing name is not spelled out, so the caller has to compare
      // the returned names with its own.
      out["found"] = found.size();
      out["requested"] = names.size();
      return tool_json(std::move(out));
    });
  }
};

// The port's search is unbounded, so the cut is made here. The tool's description also states this
// number in words.
constexpr std::size_t kMaxColumnMatches = 50;

class SearchColumns final : public CatalogueTool {
 public:
  std::string_view name() const override { return "search_columns"; }
  ToolDefinition definition() const override {
    Json pattern = Json::object();
    pattern["type"] = "string";
    pattern["description"] =
        "Substring to match against column names (case-insensitive). Example: 'email' matches 'user_email', "
        "'EmailAddress', etc.";
    Json props = Json::object();
    props["pattern"] = std::move(pattern);
    props["database"] = database_property();
    return {std::string(name()),
            "Finds columns whose name contains the given substring, case-insensitively, across every table "
            "of the current database. Returns up to 50 matches with table + column + data type. Use it before "
            "get_table_schema when you do not know on which table a column lives.",
            input_schema(std::move(props), {"pattern"})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    std::optional<std::string> pattern = string_arg(args, "pattern");
    if (!pattern) return tool_error("search_columns requires `pattern` (string).");
    // Trimming is for this test only: a pattern of blanks is refused, while " id" goes to the port
    // with its leading space.
    if (trim_white_space(*pattern).empty()) return tool_error("search_columns `pattern` must not be empty.");
    return run_port(name(), [&] {
      std::vector<ColumnMatch> matches = context.schema->find_columns(context.connection_id, database_arg(args, context), *pattern);
      // With 73 matches, 50 are returned and truncated is true; with exactly 50, all are returned
      // and truncated is false. The full number of matches is not reported.
      const std::size_t kept = std::min(matches.size(), kMaxColumnMatches);
      Json list = Json::array();
      for (std::size_t i = 0; i < kept; ++i) {
        const ColumnMatch& m = matches[i];
        Json o = Json::object();
        o["table"] = m.table;
        if (m.schema) o["schema"] = *m.schema;
        o["column"] = m.column;
        o["data_type"] = m.data_type;
        list.push_back(std::move(o));
      }
      Json out = Json::object();
      out["pattern"] = *pattern;
      out["returned"] = kept;
      out["truncated"] = matches.size() > kMaxColumnMatches;
      out["matches"] = std::move(list);
      return tool_json(std::move(out));
    });
  }
};

}  // namespace

// The classes live in the unnamed namespace, so other files can only obtain them through these
// functions, as the abstract type and const.
std::shared_ptr<const AssistantTool> make_get_current_database() { return std::make_shared<GetCurrentDatabase>(); }
std::shared_ptr<const AssistantTool> make_list_databases() { return std::make_shared<ListDatabases>(); }
std::shared_ptr<const AssistantTool> make_list_tables() { return std::make_shared<ListTables>(); }
std::shared_ptr<const AssistantTool> make_get_table_schema() { return std::make_shared<GetTableSchema>(); }
std::shared_ptr<const AssistantTool> make_search_columns() { return std::make_shared<SearchColumns>(); }

}  // namespace qv::assistant
