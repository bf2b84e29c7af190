// IPC commands of the query family: execute, stream, batches in one transaction, plans,
// classification, cancel and the list of running queries.
#include <iterator>

#include <fmt/format.h>

#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "domain/events/host.hpp"
#include "services/app_services.hpp"
#include "services/queries/query_json.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "support/text/redact.hpp"
#include "services/settings/settings_service.hpp"

namespace qv {

namespace {

QueryService& queries(CallContext& c) { return *c.services()->queries; }

// The stream events written as messages of the interface's ordered channel, each one written
// straight into its JSON text.
class ChannelStreamSink final : public StreamSink {
 public:
  explicit ChannelStreamSink(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  void send_meta(const std::vector<ColumnDescriptor>& columns, std::int32_t page, std::int32_t page_size,
                 std::optional<std::int64_t> estimated_count,
                 std::optional<std::uint64_t> auto_limit_applied) override {
    send(meta_event_text(columns, page, page_size, estimated_count, auto_limit_applied));
  }
  void send_rows(std::vector<ResultRow>&& rows, std::vector<std::string>&& row_keys) override {
    std::string text = rows_event_text(rows, row_keys);
    // The batch is written: free it before the channel may wait for the window.
    std::vector<ResultRow>().swap(rows);
    std::vector<std::string>().swap(row_keys);
    send(std::move(text));
  }
  void send_row_text(RowText&& rows, std::vector<std::string>&& row_keys) override {
    std::string text = rows_event_text(rows, row_keys);
    rows = RowText();
    std::vector<std::string>().swap(row_keys);
    send(std::move(text));
  }
  void send_done(std::uint64_t total_streamed, std::uint64_t elapsed_ms) override {
    send(done_event_text(total_streamed, elapsed_ms));
  }
  void send_error(const std::string& code, const std::string& message) override {
    try {
      send(error_event_text(code, redact_secrets(message)));
    } catch (...) {
      // The stream's reader is gone: nobody is left to tell.
    }
  }

 private:
  void send(std::string text) {
    if (!channel_->send_text(std::move(text))) {
      throw make_app_error(ErrorCode::SYS_009, "stream channel send: the receiving side is closed");
    }
  }
  std::shared_ptr<Channel> channel_;
};

// The caller's row limits keep to as many rows as fit under the ceiling of one answer ("[]" each
// at least); 0 keeps its meaning.
ExecuteOptions options_arg(CallContext& c) {
  ExecuteOptions options = c.opt_arg<ExecuteOptions>("options").value_or(ExecuteOptions{});
  if (options.limit || options.auto_limit.value != 0) {
    const std::uint64_t ceiling = result_ceiling_setting(*c.services()->db);
    if (options.limit) options.limit = count_under_ceiling(*options.limit, ceiling, 2);
    options.auto_limit.value = count_under_ceiling(options.auto_limit.value, ceiling, 2);
  }
  return options;
}

}  // namespace

void register_query_commands(CommandTable& t) {
  t.add("db_queries_execute", RunMode::Task, [](CallContext& c) -> Reply {
    auto connection_id = c.connection_id();
    auto query = c.arg<std::string>("query");
    auto options = options_arg(c);
    // A large result is written straight into the answer's text, its rows read as text where the
    // engine can.
    options.whole_rows_as_text = true;
    std::vector<std::string> parts =
        query_result_text_parts(queries(c).execute_tracked_query(connection_id, query, std::move(options)));
    JsonText text{std::move(parts.front()), {}};
    text.more.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    return text;
  });
  t.add("db_queries_execute_stream", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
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
  t.add("db_queries_execute_in_transaction", RunMode::Task, [](CallContext& c) -> Reply {
    auto connection_id = c.connection_id();
    auto list = c.arg<Json>("queries");
    std::vector<std::string> texts;
    try {
      texts = read_string_list(list);
    } catch (const JsonReadError& e) {
      c.fail_arg("queries", e.what());
    }
    auto database = c.target().database;
    auto save = c.opt_arg<bool>("saveToHistory").value_or(false);
    auto tab_id = c.opt_arg<std::string>("tabId");
    // Each result read whole as text, under the ceiling of one answer, and written straight in.
    std::vector<std::string> parts = transaction_batch_text_parts(
        queries(c).execute_in_transaction(connection_id, texts, database, save, tab_id, true));
    JsonText text{std::move(parts.front()), {}};
    text.more.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
    return text;
  });
  t.add("db_queries_explain", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto query = c.arg<std::string>("query");
    auto database = c.target().database;
    c.opt_arg<std::string>("tabId");
    return to_json(queries(c).explain_query(connection_id, query, database));
  });
  t.add("db_queries_explain_analyze", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto query = c.arg<std::string>("query");
    auto database = c.target().database;
    c.opt_arg<std::string>("tabId");
    return to_json(queries(c).explain_analyze_query(connection_id, query, database));
  });
  t.add("db_queries_classify", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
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
