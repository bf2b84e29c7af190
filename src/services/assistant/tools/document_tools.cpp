// list_collections, sample_documents, find_documents: a MongoDB connection through the context's
// MongoDB port.
#include <array>
#include <string>
#include <vector>

#include "services/assistant/tools/tool_args.hpp"
#include "support/debug_quote.hpp"
#include "support/text/ascii.hpp"

namespace qv::assistant {

std::optional<std::string> check_collection_name(const std::string& name) {
  if (name.empty()) return "collection must not be empty";
  if (name.rfind("system.", 0) == 0) return "collection must not target a system.* namespace";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok) return "collection must match ^[A-Za-z0-9_.\\-]+$ (got " + debug_quoted(name) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> find_javascript_operator(std::string_view argument, const Json& value) {
  static constexpr std::array<std::string_view, 6> refused = {"$where", "$function", "$accumulator",
                                                             "$code",  "mapreduce", "$mapreduce"};
  if (value.is_array()) {
    for (const Json& e : value) {
      if (auto found = find_javascript_operator(argument, e)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string lowered = ascii_lower(it.key());
    for (std::string_view r : refused) {
      if (lowered == r) {
        return std::string(argument) + " must not run server-side JavaScript ('" + it.key() + "' is refused)";
      }
    }
    if (auto found = find_javascript_operator(argument, it.value())) return found;
  }
  return std::nullopt;
}

namespace {

Json collection_property() {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = "Collection name (no database prefix).";
  return p;
}

std::string missing_port(std::string_view tool) {
  return std::string(tool) + " is not available — MongoDB tool port missing from context.";
}

class ListCollections final : public AssistantTool {
 public:
  std::string_view name() const override { return "list_collections"; }
  bool reads_data() const override { return false; }
  bool can_write() const override { return false; }
  ToolDefinition definition() const override {
    return {std::string(name()),
            "List user collections in the current MongoDB database. System collections (system.*) are "
            "excluded. Use it before sample_documents or find_documents when you do not already know the "
            "collection name.",
            input_schema(Json{{"database", database_property()}}, {})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    if (context.mongo == nullptr) return tool_error(missing_port(name()));
    return run_port(name(), [&] {
      std::vector<std::string> names =
          context.mongo->collection_names(context.connection_id, database_arg(args, context));
      Json out = Json::object();
      out["collections"] = names;
      out["count"] = names.size();
      return tool_json(std::move(out));
    });
  }
};

class SampleDocuments final : public AssistantTool {
 public:
  std::string_view name() const override { return "sample_documents"; }
  bool reads_data() const override { return true; }
  bool can_write() const override { return false; }
  ToolDefinition definition() const override {
    Json size = Json::object();
    size["type"] = "integer";
    size["minimum"] = 1;
    size["maximum"] = 20;
    size["description"] = "Number of documents to sample. Default 5.";
    Json props = Json::object();
    props["collection"] = collection_property();
    props["sample_size"] = std::move(size);
    props["database"] = database_property();
    return {std::string(name()),
            "Samples N documents at random from a collection so that you can infer the document shape (field "
            "names, types, nested structure). MongoDB is schemaless: there is no fixed column list to read. "
            "Use it before writing find_documents queries against an unfamiliar collection. Default sample "
            "size is 5; max is 20.",
            input_schema(std::move(props), {"collection"})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    if (context.mongo == nullptr) return tool_error(missing_port(name()));
    std::optional<std::string> collection = string_arg(args, "collection");
    if (!collection) return tool_error("sample_documents requires `collection` (string).");
    if (auto bad = check_collection_name(*collection)) return tool_error(*bad);
    const std::uint32_t size = clamped_count(args, "sample_size", 1, 20, 5);
    return run_port(name(), [&] {
      std::vector<Json> docs =
          context.mongo->sample_collection(context.connection_id, database_arg(args, context), *collection, size);
      Json out = Json::object();
      out["collection"] = *collection;
      out["sample_size"] = size;
      out["returned"] = docs.size();
      out["documents"] = std::move(docs);
      return tool_json(std::move(out));
    });
  }
};

class FindDocuments final : public AssistantTool {
 public:
  std::string_view name() const override { return "find_documents"; }
  bool reads_data() const override { return true; }
  bool can_write() const override { return false; }
  ToolDefinition definition() const override {
    Json filter = Json::object();
    filter["type"] = "object";
    filter["description"] = "MongoDB filter document. Empty object {} matches all.";
    Json projection = Json::object();
    projection["type"] = "object";
    projection["description"] = "Optional projection. e.g. {name: 1, _id: 0} returns only `name`.";
    Json limit = Json::object();
    limit["type"] = "integer";
    limit["minimum"] = 1;
    limit["maximum"] = 100;
    limit["description"] = "Max documents to return. Default 20.";
    Json props = Json::object();
    props["collection"] = collection_property();
    props["filter"] = std::move(filter);
    props["projection"] = std::move(projection);
    props["limit"] = std::move(limit);
    props["database"] = database_property();
    return {std::string(name()),
            "VALIDATION-ONLY: runs a small read-only MongoDB find so that you can verify your filter shape "
            "before handing the query to the user. Never use it to deliver result documents: for data-safety "
            "reasons the user runs queries in the workspace editor. Use it only when validation is "
            "unavoidable and keep the limit tiny (1). Return the actual query as a shell command in a js "
            "code block, for example db.users.find({status: \"active\"}). Documents come back in canonical "
            "Extended JSON. Limit defaults to 20, capped at 100.",
            input_schema(std::move(props), {"collection", "filter"})};
  }
  std::optional<std::string> validate_arguments(const Json& args) const override {
    if (!args.is_object()) return std::nullopt;
    if (const Json* f = arg(args, "filter")) {
      if (auto found = find_javascript_operator("filter", *f)) return found;
    }
    if (const Json* p = arg(args, "projection")) {
      if (auto found = find_javascript_operator("projection", *p)) return found;
    }
    return std::nullopt;
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    if (auto refused = validate_arguments(args)) return tool_error(*refused);
    if (context.mongo == nullptr) return tool_error(missing_port(name()));
    std::optional<std::string> collection = string_arg(args, "collection");
    if (!collection) return tool_error("find_documents requires `collection` (string).");
    if (auto bad = check_collection_name(*collection)) return tool_error(*bad);
    const Json* filter = arg(args, "filter");
    if (filter == nullptr) return tool_error("find_documents requires `filter` (object). Use {} for no filter.");
    if (!filter->is_object()) return tool_error("find_documents `filter` must be an object.");
    std::optional<Json> projection;
    if (const Json* p = arg(args, "projection")) {
      if (!p->is_object()) return tool_error("find_documents `projection` must be an object.");
      projection = *p;
    }
    const std::uint32_t limit = clamped_count(args, "limit", 1, 100, 20);
    return run_port(name(), [&] {
      std::vector<Json> docs = context.mongo->find_in_collection(context.connection_id, database_arg(args, context),
                                                                 *collection, *filter, projection, limit);
      Json out = Json::object();
      out["collection"] = *collection;
      out["limit"] = limit;
      out["returned"] = docs.size();
      out["documents"] = std::move(docs);
      return tool_json(std::move(out));
    });
  }
};

}  // namespace

std::shared_ptr<const AssistantTool> make_list_collections() { return std::make_shared<ListCollections>(); }
std::shared_ptr<const AssistantTool> make_sample_documents() { return std::make_shared<SampleDocuments>(); }
std::shared_ptr<const AssistantTool> make_find_documents() { return std::make_shared<FindDocuments>(); }

}  // namespace qv::assistant
