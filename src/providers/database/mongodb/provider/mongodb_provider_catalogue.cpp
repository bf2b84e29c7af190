// The MongoDB provider's catalogue: databases, collections, statistics and the structure view.
// None of it runs inside the provider's open transaction.
#include "providers/database/mongodb/provider/mongodb_provider.hpp"

#include "providers/database/mongodb/provider/mongo_catalog.hpp"
#include "providers/database/mongodb/provider/mongo_client.hpp"
#include "providers/database/mongodb/provider/mongo_structure.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

AppError not_connected_error() { return make_app_error(ErrorCode::CONN_008, "Not connected to MongoDB"); }

}  // namespace

// Tests the same state as database() but reports a missing selection. Because it checks client_
// too, callers may dereference client_ after it returns.
const std::string& MongoDbProvider::selected_database() const {
  if (!client_ || !database_) throw make_app_error(ErrorCode::CONN_008, "No database selected");
  return *database_;
}

std::vector<std::string> MongoDbProvider::list_databases() {
  if (!client_) throw not_connected_error();
  return mongo::list_database_names(*client_);
}

DatabaseInfo MongoDbProvider::database_info(std::string_view database) {
  if (!client_) throw not_connected_error();
  return mongo::read_database_info(*client_, database);
}

// The guard comes before the dereference in each of these calls; the work and its errors belong to
// the mongo functions.
void MongoDbProvider::create_database(std::string_view name, const CreateDatabaseOptions& options) {
  if (!client_) throw not_connected_error();
  mongo::create_database_collection(*client_, name, options);
}

void MongoDbProvider::drop_database(std::string_view name) {
  if (!client_) throw not_connected_error();
  mongo::drop_database_named(*client_, name);
}

void MongoDbProvider::rename_database(std::string_view old_name, std::string_view new_name) {
  if (!client_) throw not_connected_error();
  mongo::move_database(*client_, old_name, new_name);
}

// Changes only the stored name and asks the server nothing, so an unknown name is accepted here.
// MongoDB creates a database on its first write, so such a name can be valid. Forks keep the name
// they were given.
void MongoDbProvider::switch_database(std::string_view database) {
  if (!client_) throw not_connected_error();
  database_ = std::string(database);
}

// An empty name means the selected database. The flag for system collections is ignored, so it
// changes nothing in the list.
std::vector<TableInfo> MongoDbProvider::list_tables(std::string_view database, bool) {
  if (!client_) throw not_connected_error();
  const std::string db = database.empty() ? selected_database() : std::string(database);
  std::vector<TableInfo> out;
  for (std::string& name : mongo::list_collection_names(*client_, db)) {
    TableInfo info;
    // The names are moved out of the temporary list, which lives until the loop ends.
    info.name = std::move(name);
    info.type = "TABLE";
    out.push_back(std::move(info));
  }
  return out;
}

// The schema or database argument is ignored: the size is read from the selected database, as is
// the estimate in estimated_row_count. To ask about another database, call switch_database first.
std::optional<std::int64_t> MongoDbProvider::table_size(std::string_view, std::string_view table) {
  const std::string& db = selected_database();
  return mongo::collection_size(*client_, db, table);
}

std::optional<std::int64_t> MongoDbProvider::estimated_row_count(std::string_view, std::string_view table) {
  const std::string& db = selected_database();
  return mongo::estimated_document_count(*client_, db, table);
}

// Fills only the tables; the other object lists keep their defaults.
SchemaObjects MongoDbProvider::list_schema_objects(std::string_view database) {
  SchemaObjects objects;
  objects.tables = list_tables_detailed(database);
  return objects;
}

// Builds on list_tables and so shares its guard and its fallback for an empty name. The type is
// written in lower case here, unlike the "TABLE" of list_tables, and columns is an empty array for
// each collection.
std::vector<Json> MongoDbProvider::list_tables_detailed(std::string_view database) {
  std::vector<Json> out;
  for (const TableInfo& info : list_tables(database, false)) {
    Json table = Json::object();
    table["name"] = info.name;
    table["type"] = "table";
    table["columns"] = Json::array();
    out.push_back(std::move(table));
  }
  return out;
}

std::vector<TableColumnInfo> MongoDbProvider::table_columns(std::string_view, std::string_view, std::string_view) {
  // Documents have no declared columns; the structure view infers them.
  return {};
}

TableStructure MongoDbProvider::table_structure(std::string_view database, std::string_view table) {
  // Checked before the fallback below, so a lost connection reads "Not connected to MongoDB" and
  // not "No database selected".
  if (!client_) throw not_connected_error();
  const std::string db = database.empty() ? selected_database() : std::string(database);
  TableStructure structure;
  // The kind tells a reader of the structure how to interpret data, so the two are set together.
  structure.kind = TableStructureKind::Document;
  structure.data = mongo::collection_structure(*client_, db, table);
  return structure;
}

// Throws RES_003 whether connected or not, as routine_ddl does; callers must treat it as an
// unsupported feature, not a connection failure.
std::string MongoDbProvider::table_ddl(std::string_view, std::string_view) {
  throw make_app_error(ErrorCode::RES_003, "MongoDB: collection DDL generation not supported");
}

std::string MongoDbProvider::routine_ddl(std::string_view, std::string_view, std::string_view,
                                         std::optional<std::string_view>) {
  throw make_app_error(ErrorCode::RES_003, "MongoDB: routine DDL generation not supported");
}

}  // namespace qv
