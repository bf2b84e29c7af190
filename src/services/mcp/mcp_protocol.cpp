/*
 * Turns one POST body into one HTTP answer in three stages: the version header and JSON-RPC
 * framing are checked, the method is dispatched, and the outcome is wrapped with the caller's id.
 * Framing faults end early with status 400, and messages that expect no reply end with 202.
 * Whatever dispatch returns, result or error, goes out with status 200. Nothing is kept between
 * posts, so the protocol version is worked out again from each request's params; only tools/list
 * and tools/call reach the tool server.
 */
#include "services/mcp/mcp_protocol.hpp"

#include <algorithm>
#include <variant>

#include "services/mcp/tool_calls.hpp"
#include "support/json/json_input.hpp"
#include "support/text/unicode.hpp"

namespace qv {

// Versions are compared as plain strings, which orders them correctly only because each has the
// fixed YYYY-MM-DD shape. kMcpLatestVersion must be in this list, or requests that name it would
// be refused as unsupported.
const std::vector<std::string> kMcpKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    "2026-07-28"};
const std::string kMcpInstructions =
    "Quorvanta database tools. Call list_connections first, then pass a connection id or name as `connection` to "
    "every other tool. Reads run in the database's read-only mode. A write through execute_statement waits for the "
    "user to approve it in Quorvanta (pass `reason`); on APPROVAL_PENDING call get_approval with the id. DDL and "
    "admin statements are always REJECTED.";

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kUnsupportedVersion = -32022;

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

bool is_known(const std::string& v) {
  return std::find(kMcpKnownVersions.begin(), kMcpKnownVersions.end(), v) != kMcpKnownVersions.end();
}

Json supported_list() {
  Json out = Json::array();
  for (const auto& v : kMcpKnownVersions) out.push_back(v);
  return out;
}

// The failure half of what dispatch returns. It carries no id, because handle_mcp_post adds that
// when it builds the body.
struct RpcError {
  int code;
  std::string message;
  Json data;  // null when none
};

Json error_body(const Json& id, const RpcError& e) {
  Json error = {{"code", e.code}, {"message", e.message}};
  // The data member is left out altogether when there is none, not sent as null.
  if (!e.data.is_null()) error["data"] = e.data;
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

McpHttpAnswer json_answer(int status, const Json& body) {
  McpHttpAnswer a;
  a.status = status;
  // Bytes that are not valid UTF-8 become replacement characters here; the default handler would
  // throw while the answer is being written.
  a.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return a;
}

RpcError unsupported_version(const std::string& requested) {
  return {kUnsupportedVersion, "Unsupported protocol version", Json{{"requested", requested}, {"supported", supported_list()}}};
}

Json capabilities() { return Json{{"tools", Json::object()}}; }

Json server_info() { return Json{{"name", kMcpServerName}, {"version", kMcpServerVersion}}; }

// The per-request checks of every method but initialize; the request's version or none.
std::optional<RpcError> check_request_meta(const std::string& method, const Json& params,
                                           std::optional<std::string>& version) {
  const Json* meta = nullptr;
  if (params.is_object()) {
    auto it = params.find("_meta");
    if (it != params.end() && it->is_object()) meta = &*it;
  }
  const Json* v = nullptr;
  const Json* caps = nullptr;
  if (meta != nullptr) {
    auto vi = meta->find(kVersionKey);
    if (vi != meta->end()) v = &*vi;
    auto ci = meta->find(kCapabilitiesKey);
    if (ci != meta->end()) caps = &*ci;
  }
  // The version is stored before it is judged, so dispatch can still read it for ping. A version
  // that is not a string leaves it empty and is reported only under the strict check below.
  if (v != nullptr && v->is_string()) {
    version = v->get<std::string>();
    if (!is_known(*version)) return unsupported_version(*version);
  }
  // Strict requests must carry both _meta fields. A ping naming 2025-06-18 passes without
  // capabilities, while one naming 2026-07-28 without them gets invalid params listing the
  // capabilities key. server/discover is strict even when no version is named.
  const bool strict = method == "server/discover" || (version && *version >= std::string(kMcpLatestVersion));
  if (!strict) return std::nullopt;
  std::vector<std::string> bad;
  // Both fields are tested before answering, so one error names everything that is wrong.
  if (v == nullptr || !v->is_string()) bad.emplace_back(kVersionKey);
  if (caps == nullptr || !caps->is_object()) bad.emplace_back(kCapabilitiesKey);
  if (bad.empty()) return std::nullopt;
  std::string names;
  for (const auto& b : bad) names += (names.empty() ? "" : ", ") + b;
  return RpcError{kInvalidParams, "request _meta is missing or has malformed required fields: " + names, nullptr};
}

// Answers one request that already passed the framing checks. The order matters: initialize comes
// before the _meta check because it settles the version through its own protocolVersion param, and
// every other method, unknown ones included, must pass that check first.
std::variant<Json, RpcError> dispatch(McpToolServer& server, const std::string& method, const Json& params,
                                      const McpPost& post) {
  if (method == "initialize") {
    std::string requested;
    if (params.is_object()) {
      auto it = params.find("protocolVersion");
      if (it != params.end() && it->is_string()) requested = it->get<std::string>();
    }
    return Json{{"protocolVersion", negotiate_protocol_version(requested)},
                {"capabilities", capabilities()},
                {"serverInfo", server_info()},
                {"instructions", kMcpInstructions}};
  }
  std::optional<std::string> version;
  if (auto e = check_request_meta(method, params, version)) return *e;
  if (method == "server/discover") {
    return Json{{"supportedVersions", supported_list()},
                {"capabilities", capabilities()},
                {"instructions", kMcpInstructions},
                {"_meta", {{"io.modelcontextprotocol/serverInfo", server_info()}}}};
  }
  if (method == "ping") {
    // Ping exists only for clients on versions before the latest, or for those that name none; on
    // the latest it is answered like an unknown method.
    if (version && *version >= std::string(kMcpLatestVersion)) return RpcError{kMethodNotFound, "ping", nullptr};
    return Json::object();
  }
  if (method == "tools/list") return Json{{"tools", server.list_mcp_tools()}};
  if (method == "tools/call") {
    if (!params.is_object()) return RpcError{kInvalidParams, "tools/call needs params with a tool name", nullptr};
    auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      return RpcError{kInvalidParams, "tools/call needs params with a tool name", nullptr};
    }
    Json arguments = Json::object();
    // Missing and null arguments both mean an empty object; an array or a scalar is refused before
    // the tool runs.
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
      if (!a->is_object()) return RpcError{kInvalidParams, "tool arguments must be an object", nullptr};
      arguments = *a;
    }
    auto answer = server.handle_tool_call(name->get<std::string>(), arguments, client_label(post.user_agent));
    // An empty answer means that no tool has this name, and it becomes a protocol error. Any
    // answer present is passed on as the result, unchanged.
    if (!answer) return RpcError{kInvalidParams, "unknown tool '" + name->get<std::string>() + "'", nullptr};
    return std::move(*answer);
  }
  if (method == "completion/complete") return Json{{"completion", {{"values", Json::array()}}}};
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  if (method == "resources/list") return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  return RpcError{kMethodNotFound, method, nullptr};
}

}  // namespace

// A known version older than the latest is echoed; anything else gets the newest known one below
// the latest. So 2025-03-26 returns itself, while 2026-07-28, an unknown date or an empty string
// returns 2025-11-25. The latest is never agreed through initialize.
std::string negotiate_protocol_version(const std::string& requested) {
  const std::string latest(kMcpLatestVersion);
  if (requested < latest && is_known(requested)) return requested;
  // The server's own version is the latest; the highest known one before it is answered.
  std::string best;
  for (const auto& v : kMcpKnownVersions) {
    if (v < latest && v > best) best = v;
  }
  return best;
}

std::string client_label(const std::optional<std::string>& user_agent) {
  if (!user_agent || user_agent->empty()) return "unknown client";
  // One byte outside tab and printable ASCII discards the whole header, so a label is never a
  // partly cleaned name.
  for (char c : *user_agent) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u <= 0x7E))) return "unknown client";
  }
  std::string kept;
  for (char c : *user_agent) {
    const auto u = static_cast<unsigned char>(c);
    // Tabs passed the check above but are dropped here, so "a", tab, "b" becomes "ab".
    if (u < 0x20 || u == 0x7F) continue;  // visible ASCII only here: no other format character
    kept.push_back(c);
  }
  std::string_view t = trim_white_space(kept);
  // Trimming comes before the cut, so leading blanks do not use up the 64 characters. The view
  // points into kept, which must outlive it.
  std::string label(t.substr(0, utf8_prefix_bytes(t, 64)));
  return label.empty() ? "unknown client" : label;
}

McpHttpAnswer handle_mcp_post(McpToolServer& server, const McpPost& post) {
  // The header is judged before the body is parsed, so the id is not known yet and the error
  // carries a null one.
  if (post.protocol_version_header && !is_known(*post.protocol_version_header)) {
    return json_answer(400, error_body(nullptr, unsupported_version(*post.protocol_version_header)));
  }
  Json message = parse_json_bounded(post.body);
  if (message.is_discarded()) return json_answer(400, error_body(nullptr, {kParseError, "Parse error", nullptr}));
  if (message.is_array()) {
    return json_answer(400, error_body(nullptr, {kInvalidRequest, "Invalid Request: batches are not supported", nullptr}));
  }
  if (!message.is_object()) return json_answer(400, error_body(nullptr, {kInvalidRequest, "Invalid Request", nullptr}));
  auto method = message.find("method");
  auto id = message.find("id");
  auto version = message.find("jsonrpc");
  const bool has_id = id != message.end();
  // An object without a method is accepted when it has no id or looks like a response; with just
  // an id it is a broken request, and that id is echoed in the error.
  if (method == message.end()) {
    // A response or something else without a method: accepted, nothing to answer.
    if (!has_id || message.contains("result") || message.contains("error")) {
      McpHttpAnswer a;
      a.status = 202;
      return a;
    }
    return json_answer(400, error_body(*id, {kInvalidRequest, "Invalid Request", nullptr}));
  }
  // An id that is present must be a string or an integer. A null id or 1.5 is therefore an invalid
  // request, not a notification.
  if (version == message.end() || *version != "2.0" || !method->is_string() ||
      (has_id && !id->is_string() && !id->is_number_integer())) {
    return json_answer(400, error_body(has_id ? *id : Json(nullptr), {kInvalidRequest, "Invalid Request", nullptr}));
  }
  // Notifications stop here and never reach dispatch, so a tools/call sent without an id does not
  // run the tool.
  if (!has_id) {
    McpHttpAnswer a;  // a notification
    a.status = 202;
    return a;
  }
  // The contains test keeps operator[] from adding a null member to the message. Absent params
  // become an empty object, but other types pass through, so dispatch tests is_object itself.
  Json params = message.contains("params") ? message["params"] : Json::object();
  auto result = dispatch(server, method->get<std::string>(), params, post);
  if (auto* e = std::get_if<RpcError>(&result)) return json_answer(200, error_body(*id, *e));
  return json_answer(200, Json{{"jsonrpc", "2.0"}, {"id", *id}, {"result", std::move(std::get<Json>(result))}});
}

}  // namespace qv
