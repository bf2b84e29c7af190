/*
 * Turns one shell statement into row batches for a callback. stream_shell_statement picks the
 * route: a statement that opens no cursor goes through the caller's whole read, while the others
 * get a first command with a batch size, a session and a CursorStream that walks the cursor. In
 * the open-table form the column names must be known before the CursorStream is built, because
 * their presence also switches on its row cap. The getMore and killCursors calls run in the
 * session that opened the cursor. CursorStream's count of delivered rows measures the cap and is
 * passed along when row keys are built.
 */
#include "providers/database/mongodb/provider/mongo_stream.hpp"

#include <bson/bson.h>

#include <exception>
#include <memory>
#include <set>
#include <variant>

#include "providers/database/common/row_keys.hpp"
#include "providers/database/mongodb/provider/mongo_commands.hpp"
#include "providers/database/mongodb/provider/mongo_results.hpp"
#include "providers/database/mongodb/provider/mongo_row_text.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "support/errors/errors.hpp"
#include "support/json/json_text.hpp"
#include "support/json/json_input.hpp"

namespace qv::mongo {

namespace {

using CursorSession = MongoClient::CursorSession;

AppError query_error(std::string message) {
  return make_app_error(ErrorCode::QUERY_001, std::move(message));
}

// Builds {aggregate: collection, pipeline: [...], cursor: {}}. The server takes the first key of a
// command document as the command's name, so "aggregate" has to be appended first.
BsonDoc aggregate_command(const std::string& collection, const std::vector<BsonDoc>& pipeline) {
  bson_t* doc = bson_new();
  bson_append_utf8(doc, "aggregate", -1, collection.c_str(), static_cast<int>(collection.size()));
  bson_t stages;
  bson_append_array_begin(doc, "pipeline", -1, &stages);
  // A BSON array is a document whose keys are the positions in decimal, so two stages are stored
  // under "0" and "1".
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    const std::string key = std::to_string(i);
    bson_append_document(&stages, key.c_str(), static_cast<int>(key.size()), pipeline[i].get());
  }
  bson_append_array_end(doc, &stages);
  bson_t cursor;
  // The server wants a cursor document on aggregate; an empty one leaves the batch size to its
  // default.
  bson_append_document_begin(doc, "cursor", -1, &cursor);
  bson_append_document_end(doc, &cursor);
  return BsonDoc::adopt(doc);
}

// One batch of a cursor after the first.
CursorBatch get_more_batch(CursorSession& session, std::string_view database,
                           const std::string& collection, std::int64_t cursor_id,
                           std::size_t batch_size) {
  const BsonDoc reply = get_more(session, database, collection, cursor_id, static_cast<std::int64_t>(batch_size));
  const std::optional<BsonDoc> cursor = document_member(reply.get(), "cursor", false);
  // Without a cursor document there is nothing to go on with, so this throws. A missing nextBatch
  // is milder: the batch gets no documents and run() ends there.
  if (!cursor) throw query_error("Missing cursor in getMore response");
  CursorBatch out;
  out.collection = collection;
  if (auto next = document_member(cursor->get(), "nextBatch", true)) out.documents = documents_of(*next);
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, cursor->get(), "id") && BSON_ITER_HOLDS_INT64(&iter)) {
    out.cursor_id = bson_iter_int64(&iter);
  }
  return out;
}

// The open-table form takes just a find without a projection, because field_union_pipeline applies
// no projection and would name columns the rows lack. The other form also takes findOne and
// aggregate.
bool opens_cursor(const MongoShellCommand& command, bool open_table) {
  if (open_table) {
    const auto* find = std::get_if<FindCommand>(&command);
    return find != nullptr && !find->projection;
  }
  return std::holds_alternative<FindCommand>(command) ||
         std::holds_alternative<FindOneCommand>(command) ||
         std::holds_alternative<AggregateCommand>(command);
}

// The batches of one cursor, from the first to the end, the cap or the caller's refusal.
class CursorStream {
 public:
  // With `fields` the columns are fixed and the row cap applies; with nullopt the columns grow and
  // there is no cap. The session and callback are held by reference and the database name as a
  // view, so all three must outlive run().
  CursorStream(CursorSession& session, std::string_view database, const StreamRead& read,
               std::optional<std::vector<std::string>> fields, const RowBatchCallback& on_batch)
      : session_(session),
        database_(database),
        chunk_(read.chunk_size),
        open_table_(read.open_table),
        capped_(fields.has_value()),
        columns_(fields ? FieldColumns(std::move(*fields)) : FieldColumns()),
        on_batch_(on_batch) {}

  // The first batch is delivered even when it is empty, so the callback still gets a result for a
  // statement that matches nothing.
  void run(CursorBatch first) {
    collection_ = first.collection;
    cursor_id_ = first.cursor_id;
    latest_id_ = first.cursor_id;
    if (!deliver(std::move(first.documents))) return;
    std::size_t get_mores = 0;
    // Neither value changes inside the loop, so this test only decides whether it is entered; the
    // returns below, or an exception, end it.
    while (cursor_id_ != 0 && !collection_.empty()) {
      // Step 0 was used by the first command, so the first getMore asks for step 1 and later ones
      // for step 2.
      const std::size_t size = batch_target(chunk_, get_mores == 0 ? 1 : 2);
      ++get_mores;
      // A failed getMore ends the stream as it is: the server has dropped the cursor or is gone.
      CursorBatch next = get_more_batch(session_, database_, collection_, cursor_id_, size);
      // Must be set before deliver(), which reads it to decide on the warning and on closing the
      // cursor.
      latest_id_ = next.cursor_id;
      if (next.documents.empty()) return;
      if (!deliver(std::move(next.documents))) return;
      if (latest_id_ == 0) return;
    }
  }

 private:
  // Hands one batch over; false when the stream stops here.
  bool deliver(std::vector<BsonDoc> documents) {
    bool at_cap = false;
    bool cut = false;
    // With a cap of 10000, 9925 rows delivered and 100 documents here, the sum 10025 reaches the
    // cap, room is 75 and 25 documents are cut. With exactly 75 documents the cap is reached but
    // nothing is cut. The subtraction cannot wrap, since the stream stops once delivered_ reaches
    // the cap.
    if (capped_ && delivered_ + documents.size() >= kStreamRowCap) {
      const std::size_t room = kStreamRowCap - delivered_;
      if (documents.size() > room) {
        documents.resize(room);
        cut = true;
      }
      at_cap = true;
    }
    // Has to come before make_batch, which sizes the row text by the number of known columns; a
    // field not added by then would be left out of the rows.
    if (!capped_) columns_.add_new_fields(documents);
    // Built before delivered_ grows, because make_batch passes it to build_row_keys as the number
    // of rows in earlier batches.
    QueryResult batch = make_batch(documents);
    // Reaching the cap alone is no loss: if the result has exactly 10000 rows and the server
    // reports id 0, no warning is added.
    if (at_cap && (cut || latest_id_ != 0)) batch.warnings.push_back(truncated_read_warning());
    delivered_ += documents.size();
    try {
      on_batch_(std::move(batch));
    } catch (...) {
      // The caller has refused the batch, so the server cursor is closed before its exception
      // travels on.
      close_cursor();
      throw;
    }
    if (at_cap) {
      close_cursor();
      return false;
    }
    return true;
  }

  // Both forms are first written as row text. The open-table form hands that text over as it is;
  // the other parses it into values and builds row keys from them.
  QueryResult make_batch(const std::vector<BsonDoc>& documents) const {
    QueryResult batch;
    batch.columns = document_columns(columns_.names());
    RowText text(columns_.names().size());
    append_document_rows(documents, columns_,
                         open_table_ ? EjsonMode::Canonical : EjsonMode::Relaxed, text);
    // Counts this batch alone, not the whole result.
    batch.total_rows = documents.size();
    batch.page_size = documents.size();
    batch.kind = StatementKind::Read;
    batch.is_read_only = true;
    if (open_table_) {
      batch.row_text = std::move(text);
    } else {
      batch.rows = row_text_values(text);
      batch.row_keys = build_row_keys(batch.rows, delivered_, batch.columns);
    }
    return batch;
  }

  // Tests the latest id but names the first one. A latest id of 0 means the server has already
  // finished the cursor, so there is nothing to kill.
  void close_cursor() {
    if (latest_id_ != 0) kill_cursor(session_, database_, collection_, cursor_id_);
  }

  CursorSession& session_;
  const std::string_view database_;
  const std::size_t chunk_;
  const bool open_table_;
  // True when the field names were given up front; it both fixes the columns and limits the rows.
  const bool capped_;
  FieldColumns columns_;
  const RowBatchCallback& on_batch_;
  std::string collection_;
  std::int64_t cursor_id_ = 0;  // every getMore and killCursors names the first batch's id
  std::int64_t latest_id_ = 0;  // 0 once the server says the cursor is exhausted
  // Rows in the batches built so far; in the capped form at most kStreamRowCap.
  std::uint64_t delivered_ = 0;
};

// The first batch, and the field union beside it on a connection of its own (no session), so the
// union's round trip hides behind the first batch's. While every pooled connection is in use the
// union runs after the first batch, in the cursor's session.
CursorBatch first_batch_with_union(MongoClient& client, CursorSession& session,
                                   std::string_view database, const BsonDoc& first_command,
                                   const BsonDoc& union_command,
                                   std::optional<std::vector<std::string>>& fields) {
  CursorBatch first;
  std::optional<BsonDoc> union_reply;
  // Each task catches its own exception, so one failure does not hide the other and the order in
  // which they are reported below is fixed. Each task writes only its own variables, and they are
  // read after run_all returns.
  std::exception_ptr first_failure;
  std::exception_ptr union_failure;
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    try {
      first = parse_first_batch(session.run_command_checked(database, first_command));
    } catch (...) {
      first_failure = std::current_exception();
    }
  });
  tasks.emplace_back([&] {
    try {
      union_reply = client.run_command_if_idle(database, union_command);
      if (union_reply) fields = read_field_union(*union_reply);
    } catch (...) {
      union_failure = std::current_exception();
    }
  });
  run_all(blocking_pool(), std::move(tasks), "MongoDB field union");
  // A failed first batch is reported ahead of a failed union. No cursor id is known at this point,
  // so there is none to kill.
  if (first_failure) std::rethrow_exception(first_failure);
  // Neither a failure nor a reply means no connection was idle. The session is free again now that
  // its first command is done.
  if (!union_failure && !union_reply) {
    try {
      fields = read_field_union(session.run_command_checked(database, union_command));
    } catch (...) {
      union_failure = std::current_exception();
    }
  }
  // The cursor of the first batch may still be open on the server, so it is killed before the
  // union's error is thrown.
  if (union_failure) {
    kill_cursor(session, database, first.collection, first.cursor_id);
    std::rethrow_exception(union_failure);
  }
  return first;
}

}  // namespace

// For {_id, a} and {_id, b} the $project stage gives ["_id", "a"] and ["_id", "b"], $unwind gives
// four single names, and $group gives one document whose fields hold _id, a and b in no set order.
// Limits work out as 50 to 50, 0 to 10000 and 20000 to 10000.
std::vector<BsonDoc> field_union_pipeline(const FindCommand& find) {
  // A limit of 0 asks for no limit; the union then covers as many documents as the stream shows.
  const std::uint64_t limit =
      find.limit && *find.limit != 0 && *find.limit < kStreamRowCap ? *find.limit : kStreamRowCap;
  std::vector<BsonDoc> stages;
  // The stages follow the order in which a find applies its options: filter, sort, skip, limit.
  // Skipping after the limit, for example, would gather names from other documents than the stream
  // shows.
  stages.push_back(BsonDoc::adopt(BCON_NEW("$match", BCON_DOCUMENT(find.filter.get()))));
  if (find.sort) stages.push_back(BsonDoc::adopt(BCON_NEW("$sort", BCON_DOCUMENT(find.sort->get()))));
  if (find.skip) {
    stages.push_back(
        BsonDoc::adopt(BCON_NEW("$skip", BCON_INT64(static_cast<std::int64_t>(*find.skip)))));
  }
  stages.push_back(BsonDoc::adopt(BCON_NEW("$limit", BCON_INT64(static_cast<std::int64_t>(limit)))));
  // $objectToArray turns {a: 1, b: 2} into [{k: "a", v: 1}, {k: "b", v: 2}], and $map keeps just
  // the k of each pair.
  stages.push_back(BsonDoc::adopt(BCON_NEW(
      "$project", "{", "fields", "{", "$map", "{", "input", "{", "$objectToArray", BCON_UTF8("$$ROOT"),
      "}", "as", BCON_UTF8("kv"), "in", BCON_UTF8("$$kv.k"), "}", "}", "}")));
  stages.push_back(BsonDoc::adopt(BCON_NEW("$unwind", BCON_UTF8("$fields"))));
  stages.push_back(BsonDoc::adopt(BCON_NEW("$group", "{", "_id", BCON_NULL, "fields", "{",
                                           "$addToSet", BCON_UTF8("$fields"), "}", "}")));
  return stages;
}

std::vector<std::string> read_field_union(const BsonDoc& reply) {
  const std::optional<BsonDoc> cursor = document_member(reply.get(), "cursor", false);
  if (!cursor) throw query_error("Missing cursor in field-union response");
  const std::optional<BsonDoc> batch = document_member(cursor->get(), "firstBatch", true);
  if (!batch) throw query_error("Missing firstBatch in field-union response");
  std::set<std::string> names;
  bson_iter_t first;
  // $group emits no document when nothing matched, so an empty firstBatch is a normal reply and
  // gives an empty set of names, not an error.
  if (bson_iter_init(&first, batch->get()) && bson_iter_next(&first) &&
      BSON_ITER_HOLDS_DOCUMENT(&first)) {
    bson_iter_t doc;
    bson_iter_t fields;
    if (bson_iter_recurse(&first, &doc) && bson_iter_find(&doc, "fields") &&
        BSON_ITER_HOLDS_ARRAY(&doc) && bson_iter_recurse(&doc, &fields)) {
      while (bson_iter_next(&fields)) {
        if (!BSON_ITER_HOLDS_UTF8(&fields)) continue;
        std::uint32_t length = 0;
        const char* name = bson_iter_utf8(&fields, &length);
        names.emplace(name, length);
      }
    }
  }
  return order_field_names(names);
}

BsonDoc first_batch_command(const MongoShellCommand& command, std::size_t first_batch) {
  BsonDoc doc = build_command_document(command);
  const auto size = static_cast<std::int64_t>(first_batch);
  if (std::holds_alternative<FindCommand>(command)) {
    bson_append_int64(doc.get_mut(), "batchSize", -1, size);
    return doc;
  }
  if (!std::holds_alternative<AggregateCommand>(command)) return doc;
  // The cursor document keeps its place; only an empty one gets the batch size.
  bson_t* out = bson_new();
  // The batch size belongs inside a nested document, so the command is copied key by key into a
  // new one. With a size of 25, cursor: {} becomes cursor: {batchSize: 25}, while cursor:
  // {batchSize: 5} is copied unchanged. Keeping the key order keeps "aggregate" first.
  bson_iter_t iter;
  if (bson_iter_init(&iter, doc.get())) {
    while (bson_iter_next(&iter)) {
      const char* key = bson_iter_key(&iter);
      const auto key_length = static_cast<int>(bson_iter_key_len(&iter));
      std::optional<BsonDoc> cursor;
      if (std::string_view(key, static_cast<std::size_t>(key_length)) == "cursor" &&
          BSON_ITER_HOLDS_DOCUMENT(&iter)) {
        cursor = document_member(doc.get(), "cursor", false);
      }
      if (cursor && cursor->empty()) {
        bson_t sized;
        bson_append_document_begin(out, key, key_length, &sized);
        bson_append_int64(&sized, "batchSize", -1, size);
        bson_append_document_end(out, &sized);
      } else {
        bson_append_iter(out, key, key_length, &iter);
      }
    }
  }
  return BsonDoc::adopt(out);
}

// {"$numberInt": "5"} is wrapped as {"v": {"$numberInt": "5"}}, read as BSON, written relaxed as
// {"v": 5} and unwrapped to 5. The wrapper is needed because BSON has no value outside a document.
// Plain scalars skip all this.
Json relaxed_cell(const Json& canonical) {
  if (!canonical.is_object() && !canonical.is_array()) return canonical;
  std::string text = "{\"v\":";
  json::append_value(text, canonical);
  text += '}';
  const std::optional<BsonDoc> doc = BsonDoc::from_json(text);
  if (!doc) return canonical;
  std::string relaxed;
  append_document_ejson(relaxed, *doc, EjsonMode::Relaxed);
  // The wrapper adds one nesting level, so the depth limit is raised by one to still admit a cell
  // at the full depth.
  Json parsed = parse_json_bounded(relaxed, kMaxJsonDepth + 1);
  if (!parsed.is_object() || !parsed.contains("v")) return canonical;
  return std::move(parsed["v"]);
}

void stream_shell_statement(MongoClient& client, std::string_view database, const StreamRead& read,
                            const WholeRead& read_whole, const RowBatchCallback& on_batch) {
  const MongoShellCommand command = parse_shell_command(read.text);
  if (!opens_cursor(command, read.open_table)) {
    // Read whole; the read refuses what writes before sending it.
    QueryResult whole = read_whole(read.text);
    // The open-table form keeps the cells as the whole read gave them.
    if (!read.open_table) {
      for (ResultRow& row : whole.rows) {
        for (Json& cell : row) cell = relaxed_cell(cell);
      }
    }
    on_batch(std::move(whole));
    return;
  }
  if (!is_read_command(command)) {
    throw query_error("Only read statements can run here; " +
                      std::string(shell_command_name(command)) + " changes data");
  }
  const BsonDoc first_command = first_batch_command(command, batch_target(read.chunk_size, 0));
  std::unique_ptr<CursorSession> session = client.start_cursor_session();
  // Stays nullopt outside the open-table form, which tells CursorStream to grow its columns and
  // apply no cap.
  std::optional<std::vector<std::string>> fields;
  CursorBatch first;
  if (read.open_table) {
    // Cannot throw: with open_table set, opens_cursor lets only a FindCommand get this far.
    const auto& find = std::get<FindCommand>(command);
    const BsonDoc union_command = aggregate_command(find.collection, field_union_pipeline(find));
    first = first_batch_with_union(client, *session, database, first_command, union_command, fields);
  } else {
    first = parse_first_batch(session->run_command_checked(database, first_command));
  }
  CursorStream(*session, database, read, std::move(fields), on_batch).run(std::move(first));
}

}  // namespace qv::mongo
