// IPC commands of the query family: execute, stream, batches in one transaction, plans,
// classification, cancel and the list of running queries.
#include <fmt/format.h>

#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "domain/events/host.hpp"
#include "services/app_services.hpp"
#include "services/queries/query_json.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/text/redact.hpp"

namespace qv {

namespace {

QueryService& queries(CallContext& c) { return *c.services()->queries; }

// The stream events written as messages of the interface's ordered channel.
class ChannelStreamSink final : public StreamSink {
 public:
  explicit ChannelStreamSink(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  void send_meta(const std::vector<ColumnDescriptor>& columns, std::int32_t page, std::int32_t page_size,
                 std::optional<std::int64_t> estimated_count,
                 std::optional<std::uint64_t> auto_limit_applied) override {
    Json data = Json::object();
    data["columns"] = columns_to_json(columns);
    data["page"] = page;
    data["pageSize"] = page_size;
    data["estimatedCount"] = estimated_count ? Json(*estimated_count) : Json(nullptr);
    data["autoLimitApplied"] = auto_limit_applied ? Json(*auto_limit_applied) : Json(nullptr);
    send("meta", std::move(data));
  }
  void send_rows(std::vector<ResultRow>&& rows, std::vector<std::string>&& row_keys) override {
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(rows.size());
    for (auto& row : rows) {
      Json r = Json::array();
      r.get_ref<Json::array_t&>() = std::move(row);
      items.push_back(std::move(r));
    }
    Json keys = Json::array();
    auto& key_items = keys.get_ref<Json::array_t&>();
    key_items.reserve(row_keys.size());
    for (auto& key : row_keys) key_items.emplace_back(std::move(key));
    Json data = Json::object();
    data["rows"] = std::move(list);
    data["rowKeys"] = std::move(keys);
    send("rows", std::move(data));
  }
  void send_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms) override {
    Json data = Json::object();
    data["totalStreamed"] = total_streamed;
    data["elapsedMs"] = elapsed_ms;
    send("done", std::move(data));
  }
  void send_error(const std::string& code, const std::string& message) override {
    Json data = Json::object();
    data["code"] = code;
    data["message"] = redact_secrets(message);
    try {
      send("error", std::move(data));
    } catch (...) {
    }
  }

 private:
  void send(const char* type, Json data) {
    Json event = Json::object();
    event["type"] = type;
    event["data"] = std::move(data);
    if (!channel_->send(event)) {
      throw make_app_error(ErrorCode::SYS_009, "stream channel send: the receiving side is closed");
    }
  }
  std::shared_ptr<Channel> channel_;
};

ExecuteOptions options_arg(CallContext& c) {
  return c.opt_arg<ExecuteOptions>("options").value_or(ExecuteOptions{});
}

}  // namespace

void register_query_commands(CommandTable& t) {
  t.add("db_queries_execute", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.arg<std::string>("connectionId");
    auto query = c.arg<std::string>("query");
    auto options = options_arg(c);
    return to_json(queries(c).execute_tracked_query(connection_id, query, std::move(options)));
  });
  t.add("db_queries_execute_stream", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.arg<std::string>("connectionId");
    auto query = c.arg<std::string>("query");
    auto options = options_arg(c);
    auto channel = c.channel("onEvent");
    if (!options.query_id) {
      throw make_app_error(ErrorCode::VALID_001, "streaming execute requires options.queryId");
    }
    ChannelStreamSink sink(std::move(channel));
    queries(c).execute_stream_command(connection_id, query, options, sink);
    return nullptr;
  });
  t.add("db_queries_execute_in_transaction", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.arg<std::string>("connectionId");
    auto list = c.arg<Json>("queries");
    std::vector<std::string> texts;
    try {
      texts = read_string_list(list);
    } catch (const JsonReadError& e) {
      c.fail_arg("queries", e.what());
    }
    auto database = c.opt_arg<std::string>("database");
    auto save = c.opt_arg<bool>("saveToHistory").value_or(false);
    auto tab_id = c.opt_arg<std::string>("tabId");
    return to_json(queries(c).execute_in_transaction(connection_id, texts, database, save, tab_id));
  });
  t.add("db_queries_explain", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.arg<std::string>("connectionId");
    auto query = c.arg<std::string>("query");
    c.opt_arg<std::string>("database");
    c.opt_arg<std::string>("tabId");
    return to_json(queries(c).explain_query(connection_id, query));
  });
  t.add("db_queries_explain_analyze", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.arg<std::string>("connectionId");
    auto query = c.arg<std::string>("query");
    c.opt_arg<std::string>("database");
    c.opt_arg<std::string>("tabId");
    return to_json(queries(c).explain_analyze_query(connection_id, query));
  });
  t.add("db_queries_classify", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.arg<std::string>("connectionId");
    auto query = c.arg<std::string>("query");
    return statement_classification_to_json(queries(c).classify(connection_id, query));
  });
  t.add("db_queries_cancel", RunMode::Task, [](CallContext& c) -> Json {
    auto query_id = c.arg<std::string>("queryId");
    return cancel_result_to_json(queries(c).tracker()->cancel_query(query_id));
  });
  t.add("db_queries_list_active", RunMode::Task, [](CallContext& c) -> Json {
    Json ids = Json::array();
    for (auto& id : queries(c).tracker()->active_ids()) ids.push_back(std::move(id));
    return ids;
  });
}

}  // namespace qv
