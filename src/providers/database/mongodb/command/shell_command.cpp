/*
 * Turns the text of one shell statement into the MongoShellCommand that describes it. The text is
 * trimmed, checked and parsed into a tree; the method calls found there are collected left to
 * right with their arguments, and the first one that names an operation decides which command is
 * built. Documents of insertMany take a shortcut: a sink turns them into BSON during parsing, and
 * the calls later collect them from it by count, so parsing and walking must use the same sink and
 * the same order. When the taken documents do not fit the call, the statement is read a second
 * time without the sink.
 */
#include "providers/database/mongodb/command/shell_command.hpp"

#include <bson/bson.h>

#include <array>
#include <memory>

#include "providers/database/mongodb/command/shell_grammar.hpp"
#include "providers/database/mongodb/command/shell_values.hpp"
#include "support/text/unicode.hpp"

namespace qv::mongo {

namespace {

// One link of the chain after "db", with its arguments already evaluated. It holds its own copy of
// the name, so it does not depend on the parse tree.
struct MethodCall {
  std::string name;
  std::vector<ShellValue> args;
  // insertMany's documents when each was written straight into BSON (args then holds an empty
  // array in their place); the command built from the call takes them.
  std::shared_ptr<std::vector<BsonDoc>> documents;
};

// insertMany's documents written straight into BSON while the statement is read, so that the
// parse tree never holds more than one of them. It refuses a document that needs the Extended
// JSON reader: the statement is then read again whole and takes the reader's way.
class InsertManySink final : public ArrayItemSink {
 public:
  // Only the method name is known at this point, not how many arguments follow, so
  // direct_documents has to deal later with a call that turns out to have more than one.
  bool wants(std::string_view method) const override { return method == "insertMany"; }
  bool take(NodeRef item) override {
    std::optional<BsonDoc> doc = writer_.write(item);
    if (!doc) {
      return false;
    }
    documents_.push_back(std::move(*doc));
    return true;
  }
  // The list and the position are reset together, since next() relies on next_ never passing the
  // end of documents_.
  void clear() override {
    documents_.clear();
    next_ = 0;
  }
  // The next `count` documents taken, in input order.
  std::vector<BsonDoc> next(std::size_t count) {
    // Written as a subtraction because next_ never exceeds the size, so it cannot wrap, whereas
    // next_ + count could. With 5 documents taken and 3 handed out, a request for 3 exceeds the
    // remaining 2 and throws.
    if (count > documents_.size() - next_) {
      throw invalid_query_error("Malformed insertMany documents");
    }
    // With a single insertMany the whole list is handed over at once, without moving the documents
    // one by one.
    if (next_ == 0 && count == documents_.size()) {
      std::vector<BsonDoc> all = std::move(documents_);
      // A moved-from vector has no guaranteed content; clearing it makes the size 0, so a later
      // request for documents fails the check above.
      documents_.clear();
      return all;
    }
    // With several arrays in one statement, each call gets its own slice: after 3 documents taken,
    // next(2) returns the first two and next(1) the third. The moved-out elements stay in the
    // list, so positions do not shift.
    const auto first = documents_.begin() + static_cast<std::ptrdiff_t>(next_);
    std::vector<BsonDoc> out(std::make_move_iterator(first),
                             std::make_move_iterator(first + static_cast<std::ptrdiff_t>(count)));
    next_ += count;
    return out;
  }

 private:
  DirectDocumentWriter writer_;
  std::vector<BsonDoc> documents_;
  // Index of the first document not yet handed out.
  std::size_t next_ = 0;
};

// A method call whose taken documents the builders cannot use as they stand (insertMany with
// more than one argument): the statement is read again without the sink.
struct ReadAgainWhole {};

// Whether an item of an array is the marker of a document the sink took.
bool taken_marker(NodeRef item) { return !item.first_child(); }

// The documents of insertMany's one array argument, each written straight into BSON; none when
// one of them needs the Extended JSON reader.
std::optional<std::vector<BsonDoc>> direct_documents(NodeRef args, InsertManySink* sink) {
  // An argument is a value node wrapping the node of its actual kind, hence the two steps down to
  // the array.
  const std::optional<NodeRef> first = args.first_child();
  const std::optional<NodeRef> array = first ? first->first_child() : std::nullopt;
  if (!array || array->rule() != ShellRule::array) {
    return std::nullopt;
  }
  // The first item is enough to tell, because the sink takes an array whole or not at all. An
  // empty array has no first item and counts as not taken, so it goes through the loop below and
  // yields an empty list.
  const std::optional<NodeRef> first_item = array->first_child();
  const bool taken = first_item && taken_marker(*first_item);
  if (args.child_count() != 1) {
    if (taken) {
      // The markers no longer carry the documents, so parse_shell_value could not rebuild this
      // argument; only a new read can.
      throw ReadAgainWhole{};
    }
    return std::nullopt;
  }
  if (taken) {
    // Every item of an array the sink took is a marker.
    if (sink == nullptr) {
      throw invalid_query_error("Malformed insertMany documents");
    }
    // Markers hold nothing that identifies their document, so matching rests on count and order
    // alone: arrays must be asked for in the order they were read.
    return sink->next(array->child_count());
  }
  std::vector<BsonDoc> out;
  out.reserve(array->child_count());
  bool ok = true;
  array->for_each_child([&](const NodeRef item) {
    // The iteration is not stopped early, so after the first refusal the remaining items are
    // passed over. One refused document sends the whole array the slower way.
    if (!ok) return;
    std::optional<BsonDoc> doc = direct_document(item);
    if (doc) {
      out.push_back(std::move(*doc));
    } else {
      ok = false;
    }
  });
  return ok ? std::optional(std::move(out)) : std::nullopt;
}

using Calls = std::vector<MethodCall>;

// The first child is the method name and the second, if there is one, the argument list. A call
// without that list ends up with no arguments.
MethodCall parse_method_call(NodeRef node, InsertManySink* sink) {
  const auto parts = node.children();
  if (parts.empty()) {
    throw invalid_query_error("Malformed method call");
  }
  MethodCall call;
  call.name = std::string(parts[0].text());
  if (call.name == "insertMany" && parts.size() > 1) {
    if (std::optional<std::vector<BsonDoc>> documents = direct_documents(parts[1], sink)) {
      call.documents = std::make_shared<std::vector<BsonDoc>>(std::move(*documents));
      // The empty array stands in for the real argument, so that the check for exactly one array
      // argument in parse_collection_method still holds.
      call.args.emplace_back().kind = ShellValue::Kind::Array;
      return call;
    }
  }
  if (parts.size() > 1) {
    for (const NodeRef value : parts[1].children()) {
      call.args.push_back(parse_shell_value(value));
    }
  }
  return call;
}

// A missing argument gives an empty document, which as a filter matches every document.
BsonDoc filter_or_empty(const std::vector<ShellValue>& args, std::size_t index) {
  return index < args.size() ? expect_document(args[index]) : BsonDoc();
}

std::pair<BsonDoc, std::optional<BsonDoc>> filter_projection_arguments(const MethodCall& call) {
  if (call.args.size() > 2) {
    throw invalid_query_error(call.name + "() accepts at most 2 arguments (filter, projection)");
  }
  BsonDoc filter = filter_or_empty(call.args, 0);
  std::optional<BsonDoc> projection;
  if (call.args.size() == 2) {
    projection = expect_document(call.args[1]);
  }
  return {std::move(filter), std::move(projection)};
}

// Leaving the argument out is allowed, so count() counts everything and deleteMany() becomes a
// delete with an empty filter. A second argument, such as options, is refused rather than ignored.
BsonDoc optional_document_argument(const MethodCall& call) {
  if (call.args.size() > 1) {
    throw invalid_query_error(call.name + "() accepts at most 1 argument");
  }
  return filter_or_empty(call.args, 0);
}

BsonDoc single_document_argument(const MethodCall& call) {
  if (call.args.size() != 1) {
    throw invalid_query_error(call.name + "() expects a single document");
  }
  return expect_document(call.args[0]);
}

// No argument means "not set" rather than zero, so limit() leaves the limit open. Only a number
// parsed as Unsigned is accepted; arguments after the first are not looked at.
std::optional<std::uint64_t> non_negative_integer_argument(const MethodCall& call) {
  if (call.args.empty()) {
    return std::nullopt;
  }
  const ShellValue& arg = call.args[0];
  if (arg.kind != ShellValue::Kind::Number) {
    throw invalid_query_error(call.name + "() argument must be a number");
  }
  if (arg.number.kind != ShellNumber::Kind::Unsigned) {
    throw invalid_query_error(call.name + "() argument must be a non-negative integer");
  }
  return arg.number.u;
}

// The first entry named `key` of an options object; options of any other shape count as none.
const ShellValue* option_value(const std::vector<ShellValue>& args, std::size_t index,
                               std::string_view key) {
  if (index >= args.size() || !args[index].is_object()) {
    return nullptr;
  }
  for (const ShellEntry& entry : args[index].entries) {
    if (entry.key == key) {
      return &entry.value;
    }
  }
  return nullptr;
}

// Only a real boolean counts: {upsert: 1} and {upsert: "true"} both read as false.
bool option_is_true(const std::vector<ShellValue>& args, std::size_t index, std::string_view key) {
  const ShellValue* value = option_value(args, index, key);
  return value != nullptr && value->kind == ShellValue::Kind::Boolean && value->boolean;
}

// An absent option gives none, but one that is present must pass expect_document; it is not
// quietly dropped like a non-boolean flag.
std::optional<BsonDoc> option_document(const std::vector<ShellValue>& args, std::size_t index,
                                       std::string_view key) {
  const ShellValue* value = option_value(args, index, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  return expect_document(*value);
}

// The options object is the optional third argument, and upsert is the one field read from it.
// When it is missing, index 2 lies past the end and upsert stays false.
UpdateCommand update_arguments(const std::string& collection, const MethodCall& call, bool multi) {
  if (call.args.size() < 2) {
    throw invalid_query_error("update() expects (filter, update)");
  }
  UpdateCommand out;
  out.collection = collection;
  out.filter = expect_document(call.args[0]);
  out.update = expect_document(call.args[1]);
  out.multi = multi;
  out.upsert = option_is_true(call.args, 2, "upsert");
  return out;
}

// Update and Replace are handled alike in find_and_modify_arguments; only Delete changes the
// arguments expected and sets the remove flag.
enum class ModifyMode : std::uint8_t { Update, Replace, Delete };

FindAndModifyCommand find_and_modify_arguments(const std::string& collection,
                                               const MethodCall& call, ModifyMode mode) {
  FindAndModifyCommand out;
  out.collection = collection;
  // Position of the options object: 1 after a lone filter for a delete, 2 after filter and update
  // for the other modes.
  std::size_t options = 0;
  if (mode == ModifyMode::Delete) {
    if (call.args.empty()) {
      throw invalid_query_error("findOneAndDelete() expects (filter)");
    }
    out.query = expect_document(call.args[0]);
    options = 1;
  } else {
    if (call.args.size() < 2) {
      throw invalid_query_error("findOneAndUpdate() / findOneAndReplace() expects (filter, update)");
    }
    out.query = expect_document(call.args[0]);
    out.update = expect_document(call.args[1]);
    options = 2;
  }
  // Either spelling can ask for the new document, and a false returnNewDocument does not overrule
  // the other: {returnNewDocument: false, returnDocument: "after"} still gives true.
  if (option_is_true(call.args, options, "returnNewDocument")) {
    out.return_new = true;
  } else {
    const ShellValue* after = option_value(call.args, options, "returnDocument");
    out.return_new = after != nullptr && after->is_string() && after->text == "after";
  }
  out.upsert = option_is_true(call.args, options, "upsert");
  out.fields = option_document(call.args, options, "projection");
  out.sort = option_document(call.args, options, "sort");
  out.remove = mode == ModifyMode::Delete;
  return out;
}

AggregateCommand aggregate_arguments(const std::string& collection, const MethodCall& call) {
  if (call.args.empty() || call.args.size() > 2) {
    throw invalid_query_error("aggregate() expects (pipeline) or (pipeline, options)");
  }
  AggregateCommand out;
  out.collection = collection;
  const BsonValue pipeline = shell_value_to_bson(call.args[0]);
  // A lone stage is not wrapped for the caller: aggregate({$match: {}}) is refused and must be
  // written with brackets.
  if (pipeline.type() != BSON_TYPE_ARRAY) {
    throw invalid_query_error("Aggregation pipeline must be an array");
  }
  // BSON stores an array as a document with the keys "0", "1" and so on, so iterating over it
  // yields the stages in pipeline order. An empty array leaves the pipeline empty.
  const std::optional<BsonDoc> stages = pipeline.as_document();
  bson_iter_t iter;
  if (stages && bson_iter_init(&iter, stages->get())) {
    while (bson_iter_next(&iter)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&iter)) {
        throw invalid_query_error("Pipeline stage must be a document, got " +
                                  std::string(bson_type_name(
                                      static_cast<std::uint8_t>(bson_iter_type(&iter)))));
      }
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      // The pointer leads into the buffer of `stages`, which must therefore stay alive and
      // unchanged during the loop.
      bson_iter_document(&iter, &length, &data);
      std::optional<BsonDoc> stage = BsonDoc::from_bytes(data, length);
      if (!stage) {
        throw invalid_query_error("Invalid BSON/EJSON document: unreadable pipeline stage");
      }
      out.pipeline.push_back(std::move(*stage));
    }
  }
  out.options = call.args.size() == 2 ? expect_document(call.args[1]) : BsonDoc();
  return out;
}

// Builds the command for find and the calls chained to it; `rest` is the index of the first call
// after find.
MongoShellCommand find_chain(const std::string& collection, const MethodCall& call,
                             const Calls& calls, std::size_t rest) {
  auto [filter, projection] = filter_projection_arguments(call);
  // A count anywhere in the chain turns the read into a count, so it is looked for before the
  // other links. Only the filter survives: find({a: 1}).limit(5).count() counts every match of {a:
  // 1}.
  for (std::size_t i = rest; i < calls.size(); ++i) {
    if (calls[i].name == "count") {
      return CountCommand{collection, std::move(filter)};
    }
  }
  FindCommand out;
  out.collection = collection;
  out.filter = std::move(filter);
  out.projection = std::move(projection);
  // Links may come in any order and the last of a kind wins: limit(5).limit(10) gives 10. Names
  // not handled here, such as pretty or toArray, are passed over without an error.
  for (std::size_t i = rest; i < calls.size(); ++i) {
    const MethodCall& link = calls[i];
    if (link.name == "limit") {
      out.limit = non_negative_integer_argument(link);
    } else if (link.name == "skip") {
      out.skip = non_negative_integer_argument(link);
    } else if (link.name == "maxTimeMS") {
      out.max_time_ms = non_negative_integer_argument(link);
    } else if (link.name == "sort") {
      // The earlier sort is dropped first, so a later sort() without an argument removes it.
      out.sort.reset();
      if (!link.args.empty()) {
        out.sort = expect_document(link.args[0]);
      }
    }
  }
  // Reads of "system." collections are capped at 1000 documents when no limit was given. An
  // explicit limit stands, even a larger one or limit(0).
  if (!out.limit && collection.size() >= 7 && collection.starts_with("system.")) {
    out.limit = 1000;
  }
  return out;
}

// `first` is the index of the call that names the operation: 0 for db.users.find(), 1 for
// db.getCollection("users").find(). Only find looks at the calls after it; for the other methods,
// whatever is chained behind has no effect.
MongoShellCommand parse_collection_method(const std::string& collection, const Calls& calls,
                                          std::size_t first) {
  const MethodCall& call = calls[first];
  const std::string& m = call.name;
  const auto& args = call.args;
  if (m == "find") {
    return find_chain(collection, call, calls, first + 1);
  }
  if (m == "findOne") {
    auto [filter, projection] = filter_projection_arguments(call);
    // FindOneCommand is built from a collection and a filter alone, so a projection is carried by
    // an ordinary find limited to one document.
    if (!projection) {
      return FindOneCommand{collection, std::move(filter)};
    }
    FindCommand out;
    out.collection = collection;
    out.filter = std::move(filter);
    out.projection = std::move(projection);
    out.limit = 1;
    return out;
  }
  if (m == "count" || m == "countDocuments") {
    return CountCommand{collection, optional_document_argument(call)};
  }
  if (m == "estimatedDocumentCount") {
    return EstimatedCountCommand{collection};
  }
  if (m == "distinct") {
    if (args.size() != 1 || !args[0].is_string()) {
      throw invalid_query_error("distinct() expects a single field name string");
    }
    return DistinctCommand{collection, args[0].text};
  }
  if (m == "aggregate") {
    return aggregate_arguments(collection, call);
  }
  if (m == "insertOne") {
    InsertCommand out{collection, {}};
    out.documents.push_back(single_document_argument(call));
    return out;
  }
  if (m == "insertMany") {
    if (args.size() != 1 || args[0].kind != ShellValue::Kind::Array) {
      throw invalid_query_error(m + "() expects an array of documents");
    }
    InsertCommand out{collection, {}};
    if (call.documents) {
      // The shared pointer lets the list be moved out although the call is const. This empties the
      // call's list, so a command can be built from it only once.
      out.documents = std::move(*call.documents);
      return out;
    }
    out.documents.reserve(args[0].items.size());
    // Reached when at least one document could not be written directly; then all of them are
    // converted here from their parsed values.
    for (const ShellValue& item : args[0].items) {
      out.documents.push_back(expect_document(item));
    }
    return out;
  }
  if (m == "updateOne") {
    return update_arguments(collection, call, false);
  }
  if (m == "updateMany") {
    return update_arguments(collection, call, true);
  }
  if (m == "replaceOne") {
    if (args.size() < 2) {
      throw invalid_query_error("replaceOne() expects (filter, replacement)");
    }
    ReplaceCommand out;
    out.collection = collection;
    out.filter = expect_document(args[0]);
    out.replacement = expect_document(args[1]);
    out.upsert = option_is_true(args, 2, "upsert");
    return out;
  }
  if (m == "deleteOne" || m == "deleteMany") {
    return DeleteCommand{collection, optional_document_argument(call), m == "deleteMany"};
  }
  if (m == "findOneAndUpdate") {
    return find_and_modify_arguments(collection, call, ModifyMode::Update);
  }
  if (m == "findOneAndReplace") {
    return find_and_modify_arguments(collection, call, ModifyMode::Replace);
  }
  if (m == "findOneAndDelete") {
    return find_and_modify_arguments(collection, call, ModifyMode::Delete);
  }
  if (m == "createIndex") {
    if (args.empty() || args.size() > 2) {
      throw invalid_query_error("createIndex() expects (keys) or (keys, options)");
    }
    CreateIndexesCommand out;
    out.collection = collection;
    out.keys = expect_document(args[0]);
    out.options = args.size() == 2 ? expect_document(args[1]) : BsonDoc();
    return out;
  }
  if (m == "dropIndex") {
    if (args.size() != 1) {
      throw invalid_query_error("dropIndex() expects an index name or key spec");
    }
    // A string is taken as the index name, and any other argument has to be a document with the
    // index keys.
    if (args[0].is_string()) {
      return DropIndexesCommand{collection, args[0].text};
    }
    return DropIndexesCommand{collection, expect_document(args[0])};
  }
  if (m == "getIndexes") {
    return ListIndexesCommand{collection};
  }
  if (m == "drop") {
    return DropCommand{collection};
  }
  throw invalid_query_error("unsupported method: db." + collection + "." + m + "()");
}

// `collection` is set when the statement names one directly, as in db.users or db["users"].
// Otherwise the first call is either getCollection, which supplies the name, or an operation on
// the database itself.
MongoShellCommand build_db_command(const std::optional<std::string>& collection,
                                   const Calls& calls) {
  if (calls.empty()) {
    throw invalid_query_error("Missing operation");
  }
  if (collection) {
    return parse_collection_method(*collection, calls, 0);
  }
  const MethodCall& call = calls[0];
  const std::string& name = call.name;
  if (name == "getCollection") {
    if (call.args.size() != 1 || !call.args[0].is_string()) {
      throw invalid_query_error("getCollection() expects a collection name string");
    }
    // The operation is the second call here, so this check also keeps calls[1] in range.
    if (calls.size() < 2) {
      throw invalid_query_error("getCollection() needs a following operation");
    }
    return parse_collection_method(call.args[0].text, calls, 1);
  }
  if (name == "runCommand") {
    if (call.args.size() != 1) {
      throw invalid_query_error("runCommand() expects a single command document");
    }
    return RunCommandCommand{expect_document(call.args[0])};
  }
  if (name == "dropDatabase") {
    return DropDatabaseCommand{};
  }
  if (name == "createCollection") {
    if (call.args.size() != 1 || !call.args[0].is_string()) {
      throw invalid_query_error("createCollection() expects a collection name string");
    }
    return CreateCommand{call.args[0].text};
  }
  if (name == "getCollectionNames") {
    return ListCollectionsCommand{};
  }
  throw invalid_query_error("unsupported method: db." + name + "()");
}

// Reduces both ways of writing the access to the same pair, an optional collection name and a list
// of calls. The calls must be parsed left to right, because the sink hands out its documents in
// that order.
MongoShellCommand walk_db_command(NodeRef db_cmd, InsertManySink* sink) {
  const auto access = db_cmd.children();
  if (access.empty()) {
    throw invalid_query_error("Malformed db command");
  }
  std::optional<std::string> collection;
  Calls calls;
  const NodeRef form = access[0];
  // The dotted form may lack a collection, as in db.runCommand(...); `collection` then stays
  // empty.
  if (form.rule() == ShellRule::dotted) {
    for (const NodeRef child : form.children()) {
      if (child.rule() == ShellRule::collection) {
        collection = std::string(child.text());
      } else if (child.rule() == ShellRule::method_call) {
        calls.push_back(parse_method_call(child, sink));
      }
    }
  } else if (form.rule() == ShellRule::bracket_coll) {
    const auto parts = form.children();
    if (parts.empty()) {
      throw invalid_query_error("Malformed bracket access");
    }
    // A bracketed name is a quoted string whose escapes must be resolved, while a dotted name is
    // used as written.
    collection = unescape_string(parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      calls.push_back(parse_method_call(parts[i], sink));
    }
  } else {
    throw invalid_query_error("Unexpected access rule: " +
                              std::string(shell_rule_name(form.rule())));
  }
  return build_db_command(collection, calls);
}

// shell_command_name looks names up by variant index, so the entries must follow the order of the
// alternatives in MongoShellCommand. Too many entries do not compile, but a wrong order or a
// missing name does, and yields wrong or empty names.
constexpr std::array<std::string_view, std::variant_size_v<MongoShellCommand>> kCommandNames = {
    "Find",   "FindOne", "Count",         "EstimatedCount", "Distinct",     "Aggregate",
    "Insert", "Update",  "Replace",       "Delete",         "FindAndModify", "Drop",
    "Create", "DropDatabase", "CreateIndexes", "ListIndexes", "DropIndexes", "RunCommand",
    "ListDatabases", "ListCollections",
};

// The statement read once; with a sink, insertMany's documents go to it as they are read.
MongoShellCommand read_statement(std::string_view trimmed, InsertManySink* sink) {
  std::vector<ParseNode> nodes;
  ShellSyntaxError error;
  if (!parse_query_text(trimmed, nodes, error, sink)) {
    throw invalid_query_error("Invalid MongoDB query: " + syntax_error_text(error));
  }
  // Checked before the nodes are moved into the tree, since the vector must not be relied on
  // afterwards.
  if (nodes.empty()) {
    throw invalid_query_error("Empty query");
  }
  const ParseTree tree(trimmed, std::move(nodes));
  const auto top = tree.root().children();
  if (top.empty()) {
    throw invalid_query_error("Empty query");
  }
  const NodeRef command = top[0];
  if (command.rule() == ShellRule::show_cmd) {
    const auto target = command.children();
    if (target.empty()) {
      throw invalid_query_error("Malformed show command");
    }
    const std::string_view word = target[0].text();
    if (word == "dbs" || word == "databases") {
      return ListDatabasesCommand{};
    }
    if (word == "collections") {
      // The same command as db.getCollectionNames() gives, so both spellings behave alike from
      // here on.
      return ListCollectionsCommand{};
    }
    throw invalid_query_error("Unknown show target: " + std::string(word));
  }
  if (command.rule() == ShellRule::db_cmd) {
    return walk_db_command(command, sink);
  }
  throw invalid_query_error("Unexpected rule: " + std::string(shell_rule_name(command.rule())));
}

}  // namespace

std::string_view shell_command_name(const MongoShellCommand& command) {
  return kCommandNames[command.index()];
}

MongoShellCommand parse_shell_command(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Checked once for the whole statement, before parsing, so that bad bytes are reported as a
  // query error.
  if (!is_valid_utf8(trimmed)) {
    throw invalid_query_error("Invalid MongoDB query: the statement is not valid UTF-8");
  }
  // Declared outside read_statement because the documents are stored while parsing and collected
  // while the calls are built.
  InsertManySink sink;
  try {
    return read_statement(trimmed, &sink);
  } catch (const ReadAgainWhole&) {
    // Without a sink there are no markers, so this read cannot ask for another. Take
    // insertMany([{a: 1}], {ordered: false}): the first read takes {a: 1}, then finds two
    // arguments and throws; the second keeps both arguments in the tree, and
    // parse_collection_method refuses the call with its usual message.
    return read_statement(trimmed, nullptr);
  }
}

}  // namespace qv::mongo
