/*
 * Turns a parsed shell command into the BSON document sent to the server, and reads replies back
 * into an error or an affected count. build_command_document visits the command with a
 * CommandBuilder, whose overloads fill one bson_t and hand it over through finish. The text-based
 * helpers parse first, then ask is_read_command or accepts_auto_limit, both of which treat a
 * pipeline with "$out" or "$merge" specially through stage_holds. On the way back,
 * check_command_reply throws for a failed reply, while affected_count assumes a successful one and
 * just reads numbers. No state outlives a call.
 */
#include "providers/database/mongodb/provider/mongo_commands.hpp"

#include <bson/bson.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "providers/database/mongodb/command/shell_values.hpp"
#include "support/errors/errors.hpp"

namespace qv::mongo {

namespace {

// libbson takes int lengths. Passing them explicitly lets a string_view that is not NUL-terminated
// serve as key or value.
int len(std::string_view s) { return static_cast<int>(s.size()); }

void append_utf8(bson_t* doc, std::string_view key, std::string_view value) {
  bson_append_utf8(doc, key.data(), len(key), value.data(), len(value));
}

void append_doc(bson_t* doc, std::string_view key, const BsonDoc& value) {
  bson_append_document(doc, key.data(), len(key), value.get());
}

void append_int64(bson_t* doc, std::string_view key, std::uint64_t value) {
  bson_append_int64(doc, key.data(), len(key), static_cast<std::int64_t>(value));
}

void append_bool(bson_t* doc, std::string_view key, bool value) {
  bson_append_bool(doc, key.data(), len(key), value);
}

void append_int32(bson_t* doc, std::string_view key, std::int32_t value) {
  bson_append_int32(doc, key.data(), len(key), value);
}

// An array of documents under `key`.
void append_documents(bson_t* doc, std::string_view key, const std::vector<const _bson_t*>& items) {
  // Between begin and end the array is written into the parent's own buffer, so nothing else may
  // be appended to `doc` until the end call. An empty list still gives an empty array.
  bson_t array;
  bson_append_array_begin(doc, key.data(), len(key), &array);
  char index[16];
  for (std::size_t i = 0; i < items.size(); ++i) {
    const char* k = nullptr;
    // BSON arrays are documents keyed "0", "1", "2" and so on. `k` may point at a static string
    // inside libbson instead of `index`, so use `k` and not the buffer.
    const std::size_t klen = bson_uint32_to_string(static_cast<std::uint32_t>(i), &k, index,
                                                   sizeof index);
    bson_append_document(&array, k, static_cast<int>(klen), items[i]);
  }
  bson_append_array_end(doc, &array);
}

// Takes ownership of `item`: its bytes are copied into a one-element array and the original is
// then destroyed. The caller must not touch it afterwards.
void append_one_document(bson_t* doc, std::string_view key, bson_t* item) {
  append_documents(doc, key, {item});
  bson_destroy(item);
}

// Ownership of `doc` passes to the returned BsonDoc, so a builder must not append to it or destroy
// it after this.
BsonDoc finish(bson_t* doc) { return BsonDoc::adopt(doc); }

// A deep copy of one BSON value.
struct OwnedValue {
  explicit OwnedValue(const bson_value_t* from) { bson_value_copy(from, &value); }
  // A second copy would point at the same heap buffers and free them twice, so copying is ruled
  // out.
  OwnedValue(const OwnedValue&) = delete;
  OwnedValue& operator=(const OwnedValue&) = delete;
  ~OwnedValue() { bson_value_destroy(&value); }
  bson_value_t value{};
};

// Ordered keys where a later key that is already present replaces the value in its place.
class OrderedFields {
 public:
  using Writer = std::function<void(_bson_t*, std::string_view)>;
  void set(std::string key, Writer writer) {
    // The replaced entry keeps its position. After aggregate, pipeline, cursor, setting "cursor"
    // again changes its content but not the order, which matters because the server takes the
    // first key as the command's name.
    for (auto& [k, w] : fields_) {
      if (k == key) {
        w = std::move(writer);
        return;
      }
    }
    fields_.emplace_back(std::move(key), std::move(writer));
  }
  // Every entry of `options` by key, `skip` left out.
  void set_all(const BsonDoc& options, std::string_view skip = {}) {
    bson_iter_t iter;
    // Options that cannot be iterated add no fields and raise no error.
    if (!bson_iter_init(&iter, options.get())) {
      return;
    }
    while (bson_iter_next(&iter)) {
      const std::string key(bson_iter_key(&iter), bson_iter_key_len(&iter));
      if (!skip.empty() && key == skip) {
        continue;
      }
      // The iterator's value changes with each step: keep a copy.
      auto value = std::make_shared<OwnedValue>(bson_iter_value(&iter));
      set(key, [value](bson_t* doc, std::string_view k) {
        bson_append_value(doc, k.data(), len(k), &value->value);
      });
    }
  }
  // Writers run here and not in set, so whatever they captured by reference must still be alive at
  // this point.
  void write(bson_t* doc) const {
    for (const auto& [key, writer] : fields_) {
      writer(doc, key);
    }
  }

 private:
  std::vector<std::pair<std::string, Writer>> fields_;
};

std::string shortest(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// One builder serves one command: `doc` is allocated with the builder, and the overload that runs
// must either pass it to finish or destroy it. Each overload that fills it appends the command
// name first, as the server requires.
struct CommandBuilder {
  bson_t* doc = bson_new();

  BsonDoc operator()(const FindCommand& c) {
    append_utf8(doc, "find", c.collection);
    append_doc(doc, "filter", c.filter);
    if (c.projection) append_doc(doc, "projection", *c.projection);
    if (c.sort) append_doc(doc, "sort", *c.sort);
    // An unset optional is left out, while a skip or limit set to 0 is still written as 0.
    if (c.skip) append_int64(doc, "skip", *c.skip);
    if (c.limit) append_int64(doc, "limit", *c.limit);
    if (c.max_time_ms) append_int64(doc, "maxTimeMS", *c.max_time_ms);
    return finish(doc);
  }
  BsonDoc operator()(const FindOneCommand& c) {
    append_utf8(doc, "find", c.collection);
    append_doc(doc, "filter", c.filter);
    append_int32(doc, "limit", 1);
    // With singleBatch the server closes the cursor after the first batch, so no cursor is left
    // open for a single document.
    append_bool(doc, "singleBatch", true);
    return finish(doc);
  }
  BsonDoc operator()(const CountCommand& c) {
    append_utf8(doc, "count", c.collection);
    append_doc(doc, "query", c.query);
    return finish(doc);
  }
  // Without a "query" the server answers from collection metadata instead of scanning, hence an
  // estimate.
  BsonDoc operator()(const EstimatedCountCommand& c) {
    append_utf8(doc, "count", c.collection);
    return finish(doc);
  }
  BsonDoc operator()(const DistinctCommand& c) {
    append_utf8(doc, "distinct", c.collection);
    append_utf8(doc, "key", c.key);
    return finish(doc);
  }
  BsonDoc operator()(const AggregateCommand& c) {
    OrderedFields fields;
    // The lambdas capture `c` by reference. That holds because fields.write runs them before this
    // call returns.
    fields.set("aggregate", [&](bson_t* d, std::string_view k) { append_utf8(d, k, c.collection); });
    fields.set("pipeline", [&](bson_t* d, std::string_view k) {
      std::vector<const _bson_t*> stages;
      for (const BsonDoc& stage : c.pipeline) stages.push_back(stage.get());
      append_documents(d, k, stages);
    });
    // The server demands a "cursor" field for aggregate, so an empty document stands as the
    // default.
    fields.set("cursor", [](bson_t* d, std::string_view k) { append_doc(d, k, BsonDoc()); });
    // Applied after the defaults so that the caller's options win. Options {cursor: {batchSize:
    // 5}, allowDiskUse: true} give aggregate, pipeline, cursor {batchSize: 5}, allowDiskUse.
    fields.set_all(c.options);
    fields.write(doc);
    return finish(doc);
  }
  BsonDoc operator()(const InsertCommand& c) {
    append_utf8(doc, "insert", c.collection);
    std::vector<const _bson_t*> items;
    for (const BsonDoc& d : c.documents) items.push_back(d.get());
    append_documents(doc, "documents", items);
    return finish(doc);
  }
  BsonDoc operator()(const UpdateCommand& c) {
    append_utf8(doc, "update", c.collection);
    // The update command takes an array of statements. This one is built apart, then copied into
    // "updates" and freed by append_one_document.
    bson_t* statement = bson_new();
    append_doc(statement, "q", c.filter);
    append_doc(statement, "u", c.update);
    append_bool(statement, "multi", c.multi);
    append_bool(statement, "upsert", c.upsert);
    append_one_document(doc, "updates", statement);
    return finish(doc);
  }
  BsonDoc operator()(const ReplaceCommand& c) {
    append_utf8(doc, "update", c.collection);
    bson_t* statement = bson_new();
    append_doc(statement, "q", c.filter);
    // The replacement travels in the same "u" field as an update's operators. "multi" is left out,
    // so the server default of one document applies; the server refuses a multi-document
    // replacement.
    append_doc(statement, "u", c.replacement);
    append_bool(statement, "upsert", c.upsert);
    append_one_document(doc, "updates", statement);
    return finish(doc);
  }
  BsonDoc operator()(const DeleteCommand& c) {
    append_utf8(doc, "delete", c.collection);
    bson_t* statement = bson_new();
    append_doc(statement, "q", c.filter);
    // In a delete statement limit 0 means every matching document and 1 means the first match. The
    // server accepts no other value.
    append_int32(statement, "limit", c.many ? 0 : 1);
    append_one_document(doc, "deletes", statement);
    return finish(doc);
  }
  BsonDoc operator()(const FindAndModifyCommand& c) {
    append_utf8(doc, "findAndModify", c.collection);
    append_doc(doc, "query", c.query);
    // Flags are written just when true, so a false one leaves the server's default in force.
    if (c.remove) append_bool(doc, "remove", true);
    if (c.update) append_doc(doc, "update", *c.update);
    if (c.return_new) append_bool(doc, "new", true);
    if (c.upsert) append_bool(doc, "upsert", true);
    if (c.fields) append_doc(doc, "fields", *c.fields);
    if (c.sort) append_doc(doc, "sort", *c.sort);
    return finish(doc);
  }
  BsonDoc operator()(const DropCommand& c) {
    append_utf8(doc, "drop", c.collection);
    return finish(doc);
  }
  BsonDoc operator()(const CreateCommand& c) {
    append_utf8(doc, "create", c.collection);
    return finish(doc);
  }
  BsonDoc operator()(const DropDatabaseCommand&) {
    append_int32(doc, "dropDatabase", 1);
    return finish(doc);
  }
  BsonDoc operator()(const CreateIndexesCommand& c) {
    append_utf8(doc, "createIndexes", c.collection);
    bson_iter_t iter;
    std::string name;
    // The name given in the options is used when it is a string. If it is absent or of another
    // type, the name is derived from the keys, since the server requires one.
    if (bson_iter_init_find(&iter, c.options.get(), "name") && BSON_ITER_HOLDS_UTF8(&iter)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      name.assign(text, length);
    } else {
      name = default_index_name(c.keys);
    }
    bson_t* index = bson_new();
    append_doc(index, "key", c.keys);
    append_utf8(index, "name", name);
    OrderedFields rest;
    // "name" was already written above, so it is skipped here to avoid a duplicate key. Keys {a:
    // 1} with options {unique: true} give {key: {a: 1}, name: "a_1", unique: true}.
    rest.set_all(c.options, "name");
    rest.write(index);
    append_one_document(doc, "indexes", index);
    return finish(doc);
  }
  BsonDoc operator()(const ListIndexesCommand& c) {
    append_utf8(doc, "listIndexes", c.collection);
    return finish(doc);
  }
  BsonDoc operator()(const DropIndexesCommand& c) {
    append_utf8(doc, "dropIndexes", c.collection);
    // The index may be named by a string or given by its key document. Both go under the same
    // "index" field.
    if (const auto* name = std::get_if<std::string>(&c.index)) {
      append_utf8(doc, "index", *name);
    } else {
      append_doc(doc, "index", std::get<BsonDoc>(c.index));
    }
    return finish(doc);
  }
  BsonDoc operator()(const RunCommandCommand& c) {
    // The record already holds a complete command, so the document allocated for this builder is
    // freed unused.
    bson_destroy(doc);
    return c.command;
  }
  BsonDoc operator()(const ListDatabasesCommand&) {
    append_int32(doc, "listDatabases", 1);
    // With nameOnly the server leaves out the sizes, which it would otherwise have to work out for
    // each database.
    append_bool(doc, "nameOnly", true);
    return finish(doc);
  }
  BsonDoc operator()(const ListCollectionsCommand&) {
    append_int32(doc, "listCollections", 1);
    append_bool(doc, "nameOnly", true);
    return finish(doc);
  }
};

bool stage_holds(const BsonDoc& stage, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (stage.has_key(key)) {
      return true;
    }
  }
  return false;
}

// True for a collection name that db.<name>.<method>() reads back as that collection: identifiers
// joined by single dots.
bool dotted_name(std::string_view name) {
  bool segment_start = true;
  for (const char c : name) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
    } else if (alpha || (digit && !segment_start)) {
      segment_start = false;
    } else {
      return false;
    }
  }
  return !segment_start;
}

// The backslash is escaped along with the quote, because a bare one at the end of the text would
// otherwise escape the closing quote. The caller adds the surrounding quotes.
std::string escape_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// nullopt means the value is not a number at all, which check_command_reply does not treat as a
// failure.
std::optional<double> numeric(const bson_iter_t& iter) {
  if (BSON_ITER_HOLDS_DOUBLE(&iter)) return bson_iter_double(&iter);
  if (BSON_ITER_HOLDS_INT32(&iter)) return bson_iter_int32(&iter);
  if (BSON_ITER_HOLDS_INT64(&iter)) return static_cast<double>(bson_iter_int64(&iter));
  if (BSON_ITER_HOLDS_DECIMAL128(&iter)) {
    bson_decimal128_t value;
    bson_iter_decimal128(&iter, &value);
    char text[BSON_DECIMAL128_STRING];
    bson_decimal128_to_string(&value, text);
    double out = 0.0;
    const auto [ptr, ec] = std::from_chars(text, text + std::strlen(text), out);
    // A decimal that does not fit a double becomes -1.0 and not nullopt, so an unreadable "ok"
    // still counts as different from 1.
    return ec == std::errc() ? std::optional<double>(out) : std::optional<double>(-1.0);
  }
  return std::nullopt;
}

}  // namespace

// A fresh CommandBuilder is made for each call, since its document is given away when the visit
// ends.
BsonDoc build_command_document(const MongoShellCommand& command) {
  return std::visit(CommandBuilder{}, command);
}

std::string default_index_name(const BsonDoc& keys) {
  std::string out;
  bson_iter_t iter;
  if (!bson_iter_init(&iter, keys.get())) {
    return out;
  }
  bool first = true;
  while (bson_iter_next(&iter)) {
    // The separator goes before each key except the first, so the name never ends with a stray "_"
    // from joining.
    if (!first) out += '_';
    first = false;
    out.append(bson_iter_key(&iter), bson_iter_key_len(&iter));
    out += '_';
    if (BSON_ITER_HOLDS_INT32(&iter)) {
      out += std::to_string(bson_iter_int32(&iter));
    } else if (BSON_ITER_HOLDS_INT64(&iter)) {
      out += std::to_string(bson_iter_int64(&iter));
    } else if (BSON_ITER_HOLDS_DOUBLE(&iter)) {
      // A key typed as 1.0 yields the same name as an integer 1, for example "a_1".
      out += shortest(bson_iter_double(&iter));
    } else if (BSON_ITER_HOLDS_UTF8(&iter)) {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&iter, &length);
      out.append(text, length);
    } else {
      // Any other value as its relaxed Extended JSON text.
      bson_t* holder = bson_new();
      bson_append_value(holder, "v", 1, bson_iter_value(&iter));
      // The value is wrapped under "v" to get its JSON text, then the 8-character prefix and the
      // 2-character " }" are cut off. `{ "v" : true }` has 14 characters, so 14 - 8 - 2 = 4
      // remain: "true". Text too short for that cut is used whole.
      const std::string json = BsonDoc::adopt(holder).relaxed_json();
      const std::string_view prefix = "{ \"v\" : ";
      out += json.size() > prefix.size() + 2 ? json.substr(prefix.size(), json.size() - prefix.size() - 2) : json;
    }
  }
  return out;
}

bool pipeline_writes(const std::vector<BsonDoc>& pipeline) {
  for (const BsonDoc& stage : pipeline) {
    if (stage_holds(stage, {"$out", "$merge"})) return true;
  }
  return false;
}

bool accepts_auto_limit(const MongoShellCommand& command) {
  if (const auto* find = std::get_if<FindCommand>(&command)) {
    // A limit that is present but 0 also refuses the automatic one, although
    // shell_statement_has_row_limit answers false for it.
    return !find->limit.has_value();
  }
  if (const auto* aggregate = std::get_if<AggregateCommand>(&command)) {
    for (const BsonDoc& stage : aggregate->pipeline) {
      // "$out" and "$merge" refuse too, because a limit added to a writing pipeline would change
      // what gets stored.
      if (stage_holds(stage, {"$limit", "$out", "$merge"})) return false;
    }
    return true;
  }
  return false;
}

bool is_read_command(const MongoShellCommand& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The branch must be `if constexpr`, as the lambda is compiled for every alternative and
        // `pipeline` is a member this code can count on just for the aggregate. A raw command
        // answers false whatever it contains, so it is classified as a write.
        if constexpr (std::is_same_v<T, AggregateCommand>) {
          return !pipeline_writes(c.pipeline);
        } else {
          return std::is_same_v<T, FindCommand> || std::is_same_v<T, FindOneCommand> ||
                 std::is_same_v<T, CountCommand> || std::is_same_v<T, EstimatedCountCommand> ||
                 std::is_same_v<T, DistinctCommand> || std::is_same_v<T, ListIndexesCommand> ||
                 std::is_same_v<T, ListDatabasesCommand> ||
                 std::is_same_v<T, ListCollectionsCommand>;
        }
      },
      command);
}

StatementClassification classify_shell_statement(std::string_view text) {
  StatementClassification out;
  MongoShellCommand command;
  try {
    command = parse_shell_command(text);
  } catch (const AppError&) {
    // Only AppError is taken as unparsable text; any other exception reaches the caller.
    return out;
  }
  if (is_read_command(command)) {
    out.kind = StatementKind::Read;
    out.is_read_only = true;
    return out;
  }
  out.is_read_only = false;
  const bool ddl = std::holds_alternative<DropCommand>(command) ||
                   std::holds_alternative<CreateCommand>(command) ||
                   std::holds_alternative<DropDatabaseCommand>(command) ||
                   std::holds_alternative<CreateIndexesCommand>(command) ||
                   std::holds_alternative<DropIndexesCommand>(command);
  // Whatever is neither a read nor one of the five listed kinds lands on Write, including a raw
  // command and an aggregate that ends in "$out".
  out.kind = ddl ? StatementKind::Ddl : StatementKind::Write;
  return out;
}

bool shell_statement_has_row_limit(std::string_view text) {
  try {
    const MongoShellCommand command = parse_shell_command(text);
    const auto* find = std::get_if<FindCommand>(&command);
    return find != nullptr && find->limit.has_value() && *find->limit != 0;
  } catch (const AppError&) {
    return false;
  }
}

AutoLimitEligibility shell_auto_limit_eligibility(std::string_view text) {
  try {
    return accepts_auto_limit(parse_shell_command(text)) ? AutoLimitEligibility::Eligible
                                                         : AutoLimitEligibility::AlreadyLimited;
  } catch (const AppError&) {
    // Unparsable text gets the answer that leaves the statement as it is. Inserts and other
    // non-query commands get the same one, through accepts_auto_limit.
    return AutoLimitEligibility::AlreadyLimited;
  }
}

std::string update_cell_shell_statement(std::string_view collection, const Json& row_id,
                                        std::string_view field, const Json& value) {
  // For collection users, row 7, field age and value 30 the result is db.users.updateOne({_id: 7},
  // {$set: {"age": 30}}). A collection named my-data starts with db["my-data"] instead.
  std::string out = dotted_name(collection)
                        ? "db." + std::string(collection)
                        : "db[\"" + escape_quoted(collection) + "\"]";
  out += ".updateOne({_id: ";
  if (row_id.is_string()) {
    out += "\"" + escape_quoted(row_id.get_ref<const std::string&>()) + "\"";
  } else {
    // Non-string ids go in as compact JSON, so an object id keeps its object form. The replace
    // handler swaps invalid UTF-8 for a substitute character where dump would otherwise throw.
    out += row_id.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "}, {$set: {\"" + escape_quoted(field) + "\": " +
         value.dump(-1, ' ', false, Json::error_handler_t::replace) + "}})";
  return out;
}

void check_command_reply(const BsonDoc& reply) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, reply.get(), "ok")) {
    const std::optional<double> ok = numeric(iter);
    // Written as a negated equality so that NaN also fails. A reply with no "ok", or with one that
    // is not numeric, goes on to the write checks.
    if (ok && !(*ok == 1.0)) {
      throw make_app_error(ErrorCode::QUERY_001,
                           "MongoDB command error: " +
                               string_member(reply.get(), "errmsg").value_or("Unknown error"));
    }
  }
  // A write can fail in part while "ok" is 1, so both error fields are collected before throwing.
  // Two write errors "a" and "b" plus a concern error "c" read "a; b; write concern error: c".
  std::string messages;
  if (bson_iter_init_find(&iter, reply.get(), "writeErrors") && BSON_ITER_HOLDS_ARRAY(&iter)) {
    bson_iter_t item;
    if (bson_iter_recurse(&iter, &item)) {
      while (bson_iter_next(&item)) {
        // Kept when the entry is not a document, cannot be read or has no "errmsg", so a reported
        // error is never dropped.
        std::string message = "write error";
        if (BSON_ITER_HOLDS_DOCUMENT(&item)) {
          std::uint32_t length = 0;
          const std::uint8_t* data = nullptr;
          bson_iter_document(&item, &length, &data);
          if (auto error = BsonDoc::from_bytes(data, length)) {
            message = string_member(error->get(), "errmsg").value_or(message);
          }
        }
        messages += (messages.empty() ? "" : "; ") + message;
      }
    }
  }
  if (bson_iter_init_find(&iter, reply.get(), "writeConcernError") &&
      BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&iter, &length, &data);
    std::string message = "write concern error";
    if (auto error = BsonDoc::from_bytes(data, length)) {
      message = "write concern error: " + string_member(error->get(), "errmsg").value_or("unknown");
    }
    messages += (messages.empty() ? "" : "; ") + message;
  }
  if (!messages.empty()) {
    throw make_app_error(ErrorCode::QUERY_004, "MongoDB write failed: " + messages);
  }
}

std::int64_t reply_count(const BsonDoc& reply, std::string_view key) {
  bson_iter_t iter;
  if (!bson_iter_init_find_w_len(&iter, reply.get(), key.data(), len(key))) return 0;
  if (BSON_ITER_HOLDS_INT64(&iter)) return bson_iter_int64(&iter);
  if (BSON_ITER_HOLDS_INT32(&iter)) return bson_iter_int32(&iter);
  return 0;
}

std::int64_t affected_count(const MongoShellCommand& command, const BsonDoc& reply) {
  // The case numbers are positions in the MongoShellCommand variant. Inserting or reordering
  // alternatives there shifts them without a compile error, so both must change together.
  switch (command.index()) {
    case 6:  // Insert
    case 9:  // Delete
      return reply_count(reply, "n");
    case 7:  // Update
    case 8:  // Replace
      // Counts documents actually changed: one that matched but already held the new values is not
      // included.
      return reply_count(reply, "nModified");
    case 10: {  // FindAndModify
      bson_iter_t iter;
      // findAndModify reports its count one level down, inside "lastErrorObject", not at the top
      // of the reply.
      if (bson_iter_init_find(&iter, reply.get(), "lastErrorObject") &&
          BSON_ITER_HOLDS_DOCUMENT(&iter)) {
        std::uint32_t length = 0;
        const std::uint8_t* data = nullptr;
        bson_iter_document(&iter, &length, &data);
        if (auto last = BsonDoc::from_bytes(data, length)) return reply_count(*last, "n");
      }
      return 0;
    }
    case 11: case 12: case 13: case 14: case 16:  // DDL
      // These replies carry no document count, so a completed command counts as 1 without looking
      // at the reply.
      return 1;
    case 17: {  // RunCommand
      const std::int64_t n = reply_count(reply, "n");
      // A raw command may answer with any "n" or none; a missing or negative one becomes 0.
      return n > 0 ? n : 0;
    }
    default:
      throw make_app_error(ErrorCode::QUERY_001, "Unexpected command type for affected rows");
  }
}

}  // namespace qv::mongo
