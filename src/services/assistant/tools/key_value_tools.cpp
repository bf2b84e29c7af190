// list_keys and get_key: a Redis connection through the context's Redis port.
#include <string>
#include <vector>

#include "services/assistant/tools/tool_args.hpp"
#include "support/debug_quote.hpp"
#include "support/text/unicode.hpp"

namespace qv::assistant {

std::optional<std::string> check_key_text(std::string_view field, const std::string& text) {
  if (text.empty()) return std::string(field) + " must not be empty";
  bool bad = false;
  for (std::size_t i = 0; i < text.size() && !bad;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      bad = true;
    } else if (white_space_at(text, i) > 0) {
      bad = true;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      bad = true;  // U+0080..U+009F
    }
    ++i;
  }
  if (bad) {
    return std::string(field) + " must not contain whitespace or control characters (got " + debug_quoted(text) + ")";
  }
  return std::nullopt;
}

namespace {

std::string missing_port(std::string_view tool) {
  return std::string(tool) + " is not available — Redis tool port missing from context.";
}

class ListKeys final : public AssistantTool {
 public:
  std::string_view name() const override { return "list_keys"; }
  bool reads_data() const override { return false; }
  bool can_write() const override { return false; }
  ToolDefinition definition() const override {
    Json pattern = Json::object();
    pattern["type"] = "string";
    pattern["description"] = "Glob pattern (* matches anything). Default `*` (all keys).";
    Json cursor = Json::object();
    cursor["type"] = "string";
    cursor["description"] =
        "Continuation cursor from a previous `list_keys` call's `next_cursor`. Omit (or pass empty) to start a "
        "fresh scan.";
    Json limit = Json::object();
    limit["type"] = "integer";
    limit["minimum"] = 1;
    limit["maximum"] = 500;
    limit["description"] = "Per-page `COUNT` hint (Redis treats it as approximate). Default 50.";
    Json props = Json::object();
    props["pattern"] = std::move(pattern);
    props["cursor"] = std::move(cursor);
    props["limit"] = std::move(limit);
    props["database"] = database_property();
    return {std::string(name()),
            "Lists keys matching a glob-style pattern (`*` for all, `user:*` for a prefix). One SCAN page per "
            "call, returned with a `next_cursor` value that you pass back as `cursor` for the next page; it is "
            "left out once the keyspace has been fully scanned. Each entry includes TYPE and TTL so that you "
            "can decide which keys are worth fetching. Backed by SCAN, safe for production. Default limit 50; "
            "max 500. Use it before get_key when you do not already know the key name.",
            input_schema(std::move(props), {})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    if (context.redis == nullptr) return tool_error(missing_port(name()));
    std::string pattern = string_arg(args, "pattern").value_or("*");
    if (auto bad = check_key_text("pattern", pattern)) return tool_error(*bad);
    const std::uint32_t count = clamped_count(args, "limit", 1, 500, 50);
    std::optional<std::string> cursor = string_arg(args, "cursor");
    if (cursor && cursor->empty()) cursor.reset();
    return run_port(name(), [&] {
      KeyScanPage page = context.redis->scan_keys(context.connection_id, database_arg(args, context), pattern, cursor, count);
      Json keys = Json::array();
      for (const ScannedKey& k : page.keys) {
        Json o = Json::object();
        o["name"] = k.name;
        o["key_type"] = k.key_type;
        if (k.ttl_seconds) o["ttl_seconds"] = *k.ttl_seconds;
        keys.push_back(std::move(o));
      }
      Json out = Json::object();
      out["pattern"] = pattern;
      out["limit"] = count;
      out["returned"] = page.keys.size();
      out["keys"] = std::move(keys);
      out["nextCursor"] = page.next_cursor ? Json(*page.next_cursor) : Json(nullptr);
      return tool_json(std::move(out));
    });
  }
};

class GetKey final : public AssistantTool {
 public:
  std::string_view name() const override { return "get_key"; }
  bool reads_data() const override { return true; }
  bool can_write() const override { return false; }
  ToolDefinition definition() const override {
    Json key = Json::object();
    key["type"] = "string";
    key["description"] = "Exact key name to fetch.";
    Json props = Json::object();
    props["key"] = std::move(key);
    props["database"] = database_property();
    return {std::string(name()),
            "VALIDATION-ONLY: probes a single key so that you can verify its existence and TYPE before handing "
            "commands to the user. Never use it to deliver values for analysis: for data-safety reasons the "
            "user runs commands in the workspace editor. Use it only when validation is unavoidable, and "
            "return the actual command(s) in a text code block (for example GET user:42 or HGETALL "
            "user:42:profile). The value is read by type: GET (string), LRANGE (list), SMEMBERS (set), "
            "HGETALL (hash), ZRANGE WITHSCORES (zset). Returns `{key, key_type, value}`; value is null when "
            "the key does not exist or has an unsupported type.",
            input_schema(std::move(props), {"key"})};
  }
  ToolOutput run(const Json& args, const ToolContext& context) const override {
    if (context.redis == nullptr) return tool_error(missing_port(name()));
    std::optional<std::string> key = string_arg(args, "key");
    if (!key) return tool_error("get_key requires `key` (string).");
    if (auto bad = check_key_text("key", *key)) return tool_error(*bad);
    return run_port(name(), [&] {
      KeyReading r =
          context.redis->read_key(context.connection_id, database_arg(args, context), *key, context.max_answer_bytes);
      Json out = Json::object();
      out["key"] = *key;
      out["key_type"] = std::move(r.key_type);
      out["value"] = std::move(r.value);
      if (r.truncated) out["truncated"] = true;
      return tool_json(std::move(out));
    });
  }
};

}  // namespace

std::shared_ptr<const AssistantTool> make_list_keys() { return std::make_shared<ListKeys>(); }
std::shared_ptr<const AssistantTool> make_get_key() { return std::make_shared<GetKey>(); }

}  // namespace qv::assistant
