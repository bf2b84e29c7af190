#include "providers/database/mongodb/provider/mongo_results.hpp"

#include <bson/bson.h>

#include <algorithm>

#include "domain/database/result_ceiling.hpp"
#include "providers/database/common/row_keys.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"

namespace qv::mongo {

namespace {

using CursorSession = MongoClient::CursorSession;

AppError query_error(std::string message) {
  return make_app_error(ErrorCode::QUERY_001, std::move(message));
}

std::int64_t cursor_id_of(const BsonDoc& cursor) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, cursor.get(), "id") && BSON_ITER_HOLDS_INT64(&iter)) {
    return bson_iter_int64(&iter);
  }
  return 0;
}

std::string collection_of(const BsonDoc& cursor) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, cursor.get(), "ns") || !BSON_ITER_HOLDS_UTF8(&iter)) return {};
  const std::string ns = bson_iter_utf8(&iter, nullptr);
  const std::size_t dot = ns.find('.');
  return dot == std::string::npos ? std::string() : ns.substr(dot + 1);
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

// Every document of the cursor up to the cap; `cut` tells whether documents were left out. Past
// the ceiling of one answer (documents and the rows made of them) the cursor is closed and the
// read fails with the ceiling's error.
std::vector<BsonDoc> drain_cursor(CursorSession& session, std::string_view database,
                                  const BsonDoc& cursor, bool& cut, std::uint64_t ceiling) {
  const std::optional<BsonDoc> first = document_member(cursor.get(), "firstBatch", true);
  if (!first) throw query_error("Missing firstBatch in cursor response");
  std::vector<BsonDoc> documents = documents_of(*first);
  std::int64_t id = cursor_id_of(cursor);
  const std::string collection = collection_of(cursor);
  const std::int64_t first_id = id;
  std::uint64_t kept_bytes = 0;
  auto keep_to_ceiling = [&](const std::vector<BsonDoc>& batch) {
    if (ceiling == 0) return;
    for (const BsonDoc& doc : batch) kept_bytes += 2 * static_cast<std::uint64_t>(doc.size());
    if (kept_bytes <= ceiling) return;
    kill_cursor(session, database, collection, id == 0 ? 0 : first_id);
    throw result_ceiling_error(ceiling);
  };
  keep_to_ceiling(documents);
  while (id != 0 && !collection.empty() && documents.size() < kMaxReadDocuments) {
    const BsonDoc reply = get_more(session, database, collection, first_id, kGetMoreBatchSize);
    const std::optional<BsonDoc> next_cursor = document_member(reply.get(), "cursor", false);
    if (!next_cursor) throw query_error("Missing cursor in getMore response");
    const std::optional<BsonDoc> next = document_member(next_cursor->get(), "nextBatch", true);
    std::vector<BsonDoc> batch = next ? documents_of(*next) : std::vector<BsonDoc>{};
    id = cursor_id_of(*next_cursor);
    if (batch.empty()) break;
    keep_to_ceiling(batch);
    for (BsonDoc& doc : batch) documents.push_back(std::move(doc));
  }
  cut = documents.size() > kMaxReadDocuments || (id != 0 && documents.size() >= kMaxReadDocuments);
  if (id != 0 && documents.size() >= kMaxReadDocuments) {
    kill_cursor(session, database, collection, first_id);
  }
  if (documents.size() > kMaxReadDocuments) documents.resize(kMaxReadDocuments);
  return documents;
}

std::vector<BsonDoc> cursor_documents(CursorSession& session, std::string_view database,
                                      const BsonDoc& reply, bool& cut, std::uint64_t ceiling) {
  const std::optional<BsonDoc> cursor = document_member(reply.get(), "cursor", false);
  if (!cursor) throw query_error("Missing cursor in response");
  return drain_cursor(session, database, *cursor, cut, ceiling);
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

QueryResult documents_to_result(const std::vector<BsonDoc>& documents) {
  if (documents.empty()) return finish({}, {});
  std::set<std::string> names;
  std::vector<Json> parsed;
  parsed.reserve(documents.size());
  for (const BsonDoc& doc : documents) {
    parsed.push_back(canonical(doc));
    const Json& fields = parsed.back();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      names.insert(it.key());
    }
  }
  const std::vector<std::string> fields = order_field_names(names);
  std::vector<ColumnDescriptor> columns = document_columns(fields);
  std::vector<ResultRow> rows;
  rows.reserve(parsed.size());
  for (const Json& doc : parsed) {
    ResultRow row;
    row.reserve(fields.size());
    for (const std::string& field : fields) {
      auto it = doc.find(field);
      row.push_back(it == doc.end() ? Json(nullptr) : *it);
    }
    rows.push_back(std::move(row));
  }
  return finish(std::move(columns), std::move(rows));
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
  out.cursor_id = cursor_id_of(*cursor);
  out.collection = collection_of(*cursor);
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
  const BsonDoc reply = session->run_command_checked(target, build_command_document(command));
  bool cut = false;
  QueryResult result;
  switch (command.index()) {
    case 0: case 1: case 5: case 15:  // Find, FindOne, Aggregate, ListIndexes
      result = documents_to_result(cursor_documents(*session, target, reply, cut, read.ceiling()));
      break;
    case 2: case 3:  // Count, EstimatedCount
      result = single_column_result("count", "INTEGER", false, {{Json(reply_count(reply, "n"))}});
      break;
    case 4: {  // Distinct
      const std::optional<BsonDoc> values = document_member(reply.get(), "values", true);
      if (!values) throw query_error("Missing values in distinct response");
      std::vector<ResultRow> rows;
      const Json listed = canonical(*values);
      for (auto it = listed.begin(); it != listed.end(); ++it) {
        rows.push_back({*it});
      }
      result = single_column_result(std::get<DistinctCommand>(command).key, "VARIANT", true,
                                    std::move(rows));
      break;
    }
    case 18: {  // ListDatabases
      const std::optional<BsonDoc> list = document_member(reply.get(), "databases", true);
      if (!list) throw query_error("Missing databases in response");
      std::vector<ResultRow> rows;
      for (const BsonDoc& entry : documents_of(*list)) {
        if (auto name = name_of(entry)) rows.push_back({Json(*name)});
      }
      result = single_column_result("database", "STRING", true, std::move(rows));
      break;
    }
    case 19: {  // ListCollections
      std::vector<ResultRow> rows;
      for (const BsonDoc& entry : cursor_documents(*session, target, reply, cut, read.ceiling())) {
        if (auto name = name_of(entry)) rows.push_back({Json(*name)});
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
