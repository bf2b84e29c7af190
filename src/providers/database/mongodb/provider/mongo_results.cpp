#include "providers/database/mongodb/provider/mongo_results.hpp"

#include <bson/bson.h>

#include <algorithm>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/json/json_text.hpp"

namespace qv::mongo {

namespace {

using CursorSession = MongoClient::CursorSession;

AppError query_error(std::string message) {
  return make_app_error(ErrorCode::QUERY_001, std::move(message));
}

// The cursor id at `path` ("id" of a cursor document, "cursor.id" of a reply); 0 when absent.
std::int64_t cursor_id_of(const BsonDoc& doc, const char* path) {
  bson_iter_t iter;
  bson_iter_t id;
  if (bson_iter_init(&iter, doc.get()) && bson_iter_find_descendant(&iter, path, &id) && BSON_ITER_HOLDS_INT64(&id)) {
    return bson_iter_int64(&id);
  }
  return 0;
}

// The collection of the namespace at `path` ("ns" or "cursor.ns"): what follows its first dot.
std::string collection_of(const BsonDoc& doc, const char* path) {
  bson_iter_t iter;
  bson_iter_t ns;
  if (!bson_iter_init(&iter, doc.get()) || !bson_iter_find_descendant(&iter, path, &ns) || !BSON_ITER_HOLDS_UTF8(&ns)) {
    return {};
  }
  const std::string text = bson_iter_utf8(&ns, nullptr);
  const std::size_t dot = text.find('.');
  return dot == std::string::npos ? std::string() : text.substr(dot + 1);
}

ColumnDescriptor column(std::string name, std::string type, bool nullable, bool key, bool unique,
                        Editability editability) {
  ColumnDescriptor out;
  out.name = std::move(name);
  out.kind.variant = type != "INTEGER" && type != "STRING";
  out.kind.kind = type == "INTEGER" ? PrimitiveKind::Int64 : PrimitiveKind::String;
  out.type = std::move(type);
  out.nullable = nullable;
  out.primary_key = key;
  out.unique = unique;
  out.editability = editability;
  return out;
}

QueryResult finish(std::vector<ColumnDescriptor> columns, std::vector<ResultRow> rows) {
  QueryResult out;
  out.row_keys = build_row_keys(rows, 0, columns);
  out.columns = std::move(columns);
  out.total_rows = rows.size();
  out.page_size = rows.size();
  out.rows = std::move(rows);
  return out;
}

// libbson writes levels past its own bound as "{ ... }", which no JSON reader takes.
Json canonical(const BsonDoc& doc) {
  try {
    return parse_json_checked(doc.canonical_json(), kMaxWrittenJsonDepth);
  } catch (const JsonParseError&) {
    throw make_app_error(ErrorCode::QUERY_001, "MongoDB document nests deeper than its reader accepts");
  }
}

// A kept document: its value in a list of documents, what it holds, and its text in the answer.
std::uint64_t document_bytes(const Json& document) {
  return sizeof(Json) + held_value_bytes(document) + json::value_size(document);
}

// The documents of a cursor reply's batch ("cursor.firstBatch" or "cursor.nextBatch"), each
// converted as it is read from the reply (never a copy of the batch) and counted as kept.
void keep_batch(const BsonDoc& reply, const char* path, std::vector<Json>& documents,
                std::vector<std::uint64_t>& sizes, HeldBytes& held) {
  bson_iter_t iter;
  bson_iter_t batch;
  if (!bson_iter_init(&iter, reply.get()) || !bson_iter_find_descendant(&iter, path, &batch) ||
      !BSON_ITER_HOLDS_ARRAY(&batch) || !bson_iter_recurse(&batch, &iter)) {
    return;
  }
  while (bson_iter_next(&iter)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&iter)) continue;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&iter, &length, &data);
    std::optional<BsonDoc> doc = BsonDoc::from_bytes(data, length);
    if (!doc) continue;
    documents.push_back(canonical(*doc));
    sizes.push_back(document_bytes(documents.back()));
    held.add(sizes.back(), reply.size());
  }
}

bool has_member(const BsonDoc& reply, const char* path) {
  bson_iter_t iter;
  bson_iter_t found;
  return bson_iter_init(&iter, reply.get()) && bson_iter_find_descendant(&iter, path, &found);
}

// The documents of a whole read as they are kept, with what they hold.
struct KeptDocuments {
  std::vector<Json> documents;
  std::vector<std::uint64_t> sizes;  // each document's count
};

// Every document of the cursor up to the cap, converted batch by batch; `cut` tells whether
// documents were left out; each reply is let go once its documents are kept. Past the ceiling of
// one answer the cursor is closed and the read fails with the ceiling's error.
KeptDocuments drain_cursor(CursorSession& session, std::string_view database, BsonDoc reply,
                           bool& cut, HeldBytes& held) {
  std::string collection;
  std::int64_t cursor_id = 0;
  if (!has_member(reply, "cursor")) throw query_error("Missing cursor in response");
  if (!has_member(reply, "cursor.firstBatch")) throw query_error("Missing firstBatch in cursor response");
  std::int64_t id = cursor_id_of(reply, "cursor.id");
  collection = collection_of(reply, "cursor.ns");
  cursor_id = id;
  // Every getMore and killCursors names the first batch's id; none once the cursor is exhausted.
  held.on_past([&] { kill_cursor(session, database, collection, id == 0 ? 0 : cursor_id); });
  struct Detach {
    HeldBytes& held;
    ~Detach() { held.on_past({}); }
  } detach{held};
  KeptDocuments kept;
  keep_batch(reply, "cursor.firstBatch", kept.documents, kept.sizes, held);
  reply = BsonDoc();
  while (id != 0 && !collection.empty() && kept.documents.size() < kMaxReadDocuments) {
    const BsonDoc next = get_more(session, database, collection, cursor_id, kGetMoreBatchSize);
    if (!has_member(next, "cursor")) throw query_error("Missing cursor in getMore response");
    id = cursor_id_of(next, "cursor.id");
    const std::size_t before = kept.documents.size();
    keep_batch(next, "cursor.nextBatch", kept.documents, kept.sizes, held);
    if (kept.documents.size() == before) break;
  }
  cut = kept.documents.size() > kMaxReadDocuments || (id != 0 && kept.documents.size() >= kMaxReadDocuments);
  if (id != 0 && kept.documents.size() >= kMaxReadDocuments) {
    kill_cursor(session, database, collection, cursor_id);
  }
  if (kept.documents.size() > kMaxReadDocuments) {
    for (std::size_t i = kMaxReadDocuments; i < kept.sizes.size(); ++i) held.release(kept.sizes[i]);
    kept.documents.resize(kMaxReadDocuments);
    kept.sizes.resize(kMaxReadDocuments);
  }
  return kept;
}

// The cursor's documents as a table, each document let go once its row is made; rows count as
// they are held.
QueryResult kept_documents_result(KeptDocuments kept, HeldBytes& held) {
  if (kept.documents.empty()) return finish({}, {});
  std::set<std::string> names;
  for (const Json& fields : kept.documents) {
    for (auto it = fields.begin(); it != fields.end(); ++it) names.insert(it.key());
  }
  const std::vector<std::string> fields = order_field_names(names);
  std::vector<ColumnDescriptor> columns = document_columns(fields);
  std::vector<ResultRow> rows;
  rows.reserve(kept.documents.size());
  for (std::size_t i = 0; i < kept.documents.size(); ++i) {
    Json& doc = kept.documents[i];
    ResultRow row;
    row.reserve(fields.size());
    for (const std::string& field : fields) {
      auto it = doc.find(field);
      row.push_back(it == doc.end() ? Json(nullptr) : std::move(*it));
    }
    doc = Json();
    held.release(kept.sizes[i]);
    held.add(result_row_bytes(row));
    rows.push_back(std::move(row));
  }
  return finish(std::move(columns), std::move(rows));
}

// Rows of one value each, counted as they are made.
void add_counted_row(std::vector<ResultRow>& rows, Json value, HeldBytes& held) {
  ResultRow row;
  row.push_back(std::move(value));
  held.add(result_row_bytes(row));
  rows.push_back(std::move(row));
}

// The values of a distinct reply, a row each, each converted as it is read from the reply and
// counted as kept with the reply held besides.
void keep_distinct_values(const BsonDoc& reply, std::vector<ResultRow>& rows, HeldBytes& held) {
  bson_iter_t iter;
  bson_iter_t values;
  if (!bson_iter_init_find(&iter, reply.get(), "values") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &values)) {
    throw query_error("Missing values in distinct response");
  }
  while (bson_iter_next(&values)) {
    BsonDoc holder = BsonDoc::adopt(bson_new());
    if (!bson_append_iter(holder.get_mut(), "v", 1, &values)) throw query_error("Unreadable value in distinct response");
    Json value = canonical(holder);
    holder = BsonDoc();
    ResultRow row;
    row.push_back(std::move(value["v"]));
    held.add(result_row_bytes(row), reply.size());
    rows.push_back(std::move(row));
  }
}

std::optional<std::string> name_of(const BsonDoc& doc) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, doc.get(), "name") && BSON_ITER_HOLDS_UTF8(&iter)) {
    return std::string(bson_iter_utf8(&iter, nullptr));
  }
  return std::nullopt;
}

}  // namespace

std::vector<BsonDoc> documents_of(const BsonDoc& array) {
  std::vector<BsonDoc> out;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, array.get())) return out;
  while (bson_iter_next(&iter)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&iter)) continue;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&iter, &length, &data);
    if (auto doc = BsonDoc::from_bytes(data, length)) out.push_back(std::move(*doc));
  }
  return out;
}

BsonDoc get_more(MongoClient::CursorSession& session, std::string_view database, const std::string& collection,
                 std::int64_t cursor_id, std::int64_t batch_size) {
  bson_t* command = bson_new();
  bson_append_int64(command, "getMore", -1, cursor_id);
  bson_append_utf8(command, "collection", -1, collection.c_str(), static_cast<int>(collection.size()));
  bson_append_int64(command, "batchSize", -1, batch_size);
  return session.run_command_checked(database, BsonDoc::adopt(command));
}

void kill_cursor(MongoClient::CursorSession& session, std::string_view database, const std::string& collection,
                 std::int64_t cursor_id) noexcept {
  if (collection.empty() || cursor_id == 0) return;
  try {
    bson_t* command = bson_new();
    bson_append_utf8(command, "killCursors", -1, collection.c_str(), static_cast<int>(collection.size()));
    bson_t ids;
    bson_append_array_begin(command, "cursors", -1, &ids);
    bson_append_int64(&ids, "0", 1, cursor_id);
    bson_append_array_end(command, &ids);
    session.run_command_checked(database, BsonDoc::adopt(command));
  } catch (...) {
    // the cursor times out on the server anyway
  }
}

std::string truncated_read_warning() {
  return "Only the first " + std::to_string(kMaxReadDocuments) +
         " documents are shown; the result may hold more";
}

std::vector<std::string> order_field_names(const std::set<std::string>& names) {
  std::vector<std::string> out;
  if (names.count("_id") != 0) out.emplace_back("_id");
  for (const std::string& name : names) {
    if (name != "_id") out.push_back(name);
  }
  return out;
}

std::vector<ColumnDescriptor> document_columns(const std::vector<std::string>& fields) {
  std::vector<ColumnDescriptor> columns;
  columns.reserve(fields.size());
  for (const std::string& field : fields) {
    const bool id = field == "_id";
    columns.push_back(column(field, "VARIANT", true, id, id,
                             id ? Editability::Readonly : Editability::Native));
  }
  return columns;
}

QueryResult documents_to_result(std::vector<Json> documents) {
  KeptDocuments kept;
  kept.sizes.assign(documents.size(), 0);
  kept.documents = std::move(documents);
  HeldBytes unbounded(0);
  return kept_documents_result(std::move(kept), unbounded);
}

QueryResult single_column_result(std::string name, std::string type, bool unique,
                                 std::vector<ResultRow> rows) {
  std::vector<ColumnDescriptor> columns;
  columns.push_back(column(std::move(name), std::move(type), false, false, unique,
                           Editability::Readonly));
  return finish(std::move(columns), std::move(rows));
}

CursorBatch parse_first_batch(const BsonDoc& reply) {
  const std::optional<BsonDoc> cursor = document_member(reply.get(), "cursor", false);
  if (!cursor) throw query_error("Missing cursor in response");
  CursorBatch out;
  if (auto first = document_member(cursor->get(), "firstBatch", true)) {
    out.documents = documents_of(*first);
  }
  out.cursor_id = cursor_id_of(*cursor, "id");
  out.collection = collection_of(*cursor, "ns");
  return out;
}

QueryResult read_shell_statement(MongoClient& client, std::string_view database,
                                 std::string_view text, const ReadContext& read) {
  return read_command(client, database, parse_shell_command(text), read);
}

QueryResult read_command(MongoClient& client, std::string_view database,
                         const MongoShellCommand& command, const ReadContext& read) {
  if (!is_read_command(command)) {
    throw query_error("Only read statements can run here; " +
                      std::string(shell_command_name(command)) + " changes data");
  }
  const bool admin = std::holds_alternative<ListDatabasesCommand>(command);
  const std::string_view target = admin ? std::string_view("admin") : database;
  // The command and its cursor's getMore and killCursors go in one session: a server refuses a
  // getMore from another session than the one that opened the cursor.
  std::unique_ptr<CursorSession> session = client.start_cursor_session();
  BsonDoc reply = session->run_command_checked(target, build_command_document(command));
  bool cut = false;
  HeldBytes held(read.ceiling());
  QueryResult result;
  switch (command.index()) {
    case 0: case 1: case 5: case 15:  // Find, FindOne, Aggregate, ListIndexes
      result = kept_documents_result(drain_cursor(*session, target, std::move(reply), cut, held), held);
      break;
    case 2: case 3:  // Count, EstimatedCount
      result = single_column_result("count", "INTEGER", false, {{Json(reply_count(reply, "n"))}});
      break;
    case 4: {  // Distinct
      std::vector<ResultRow> rows;
      keep_distinct_values(reply, rows, held);
      result = single_column_result(std::get<DistinctCommand>(command).key, "VARIANT", true,
                                    std::move(rows));
      break;
    }
    case 18: {  // ListDatabases
      const std::optional<BsonDoc> list = document_member(reply.get(), "databases", true);
      if (!list) throw query_error("Missing databases in response");
      std::vector<ResultRow> rows;
      for (const BsonDoc& entry : documents_of(*list)) {
        if (auto name = name_of(entry)) add_counted_row(rows, Json(std::move(*name)), held);
      }
      result = single_column_result("database", "STRING", true, std::move(rows));
      break;
    }
    case 19: {  // ListCollections
      std::vector<ResultRow> rows;
      KeptDocuments kept = drain_cursor(*session, target, std::move(reply), cut, held);
      for (std::size_t i = 0; i < kept.documents.size(); ++i) {
        auto name = kept.documents[i].find("name");
        if (name != kept.documents[i].end() && name->is_string()) add_counted_row(rows, std::move(*name), held);
        kept.documents[i] = Json();
        held.release(kept.sizes[i]);
      }
      result = single_column_result("collection", "STRING", true, std::move(rows));
      break;
    }
    default:
      throw query_error("Unexpected command type for query result");
  }
  if (cut) result.warnings.push_back(truncated_read_warning());
  return result;
}

std::int64_t write_shell_statement(MongoClient& client, std::string_view database,
                                   std::string_view text) {
  const MongoShellCommand command = parse_shell_command(text);
  if (is_read_command(command)) {
    throw query_error("Unexpected command type for affected rows");
  }
  const BsonDoc reply = client.run_command_checked(database, build_command_document(command));
  return affected_count(command, reply);
}

}  // namespace qv::mongo
