// IPC commands of the assistant: the chat and its cancel, conversations, the schema context and
// the AI provider configurations.
#include <optional>
#include <string>
#include <vector>

#include "api/commands.hpp"
#include "services/app_services.hpp"
#include "services/assistant/assistant_messages.hpp"
#include "services/assistant/chat_service.hpp"
#include "services/assistant/conversations.hpp"
#include "services/assistant/provider_type_json.hpp"
#include "support/errors/errors.hpp"

namespace qv {

namespace {

// Commands that need the assistant object come through here and fail with SYS_001 when there is
// none. The conversation and schema context commands go straight to the database or schema
// services instead, so they do not depend on it. The services keep ownership of the returned
// object.
assistant::AssistantService& assistant_of(CallContext& c) {
  auto services = c.services();
  if (!services->assistant) throw make_app_error(ErrorCode::SYS_001, "The assistant is not available");
  return *services->assistant;
}

// Fetches the argument as plain JSON first and reads the form in a second step, so that a reading
// error can be reported against the argument "data" with the reader's own message. The catch block
// relies on fail_arg not returning, as the function has no form to give back at that point.
assistant::AiProviderConfigFormData form_arg(CallContext& c) {
  Json data = c.arg<Json>("data");
  try {
    return assistant::read_form_data(data);
  } catch (const JsonReadError& e) {
    c.fail_arg("data", e.what());
  }
}

}  // namespace

void register_assistant_commands(CommandTable& t) {
  t.add("assistant_chat_send", RunMode::Task, [](CallContext& c) -> Reply {
    Json raw = c.arg<Json>("request");
    assistant::ChatRequest request;
    try {
      request = assistant::read_chat_request(raw);
    } catch (const JsonReadError& e) {
      c.fail_arg("request", e.what());
    }
    // The call's target decides the connection and database. These assignments must follow the
    // read, as they replace whatever ids the request body brought along.
    request.connection_id = c.target().connection_id;
    request.database = c.target().database;
    // The answer is already JSON text, so it is wrapped as JsonText and not parsed into a Json
    // value again.
    return JsonText{assistant::chat_response_text(assistant_of(c).chat_stream(request))};
  });
  t.add("assistant_streams_cancel", RunMode::Task, [](CallContext& c) -> Json {
    auto stream_id = c.arg<std::string>("streamId");
    return assistant_of(c).cancel_stream(stream_id);
  });

  t.add("assistant_conversations_list", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.target().connection_id;
    auto database = c.target().database;
    Json out = Json::array();
    // The list is narrowed to the target's connection and database; with no conversation there,
    // the answer is an empty array and not null.
    for (const auto& conv : assistant::list_conversations(*c.services()->db, connection_id, database)) {
      out.push_back(assistant::conversation_json(conv));
    }
    return out;
  });
  t.add("assistant_conversations_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("conversationId");
    assistant::delete_conversation(*c.services()->db, id);
    return nullptr;
  });
  t.add("assistant_conversations_messages_list", RunMode::Task, [](CallContext& c) -> Reply {
    auto id = c.arg<std::string>("conversationId");
    const std::vector<assistant::ChatMessage> messages = assistant::load_messages(*c.services()->db, id);
    // Written straight as text: a long conversation is the largest answer of the assistant.
    std::string out = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // The comma goes before each message but the first, so none gives "[]" and three give
      // "[m0,m1,m2]". append_message_json therefore has to append exactly one complete JSON value,
      // without a separator of its own.
      if (i) out += ',';
      assistant::append_message_json(out, messages[i]);
    }
    out += ']';
    return JsonText{std::move(out)};
  });

  t.add("assistant_schema_context_get", RunMode::Task, [](CallContext& c) -> Json {
    auto connection_id = c.connection_id();
    auto database = c.database();
    Json names = c.arg<Json>("tableNames");
    std::vector<std::string> tables;
    try {
      // Read in two steps like the provider form: a value that is not a list of strings is refused
      // as a fault of "tableNames", before any schema is fetched.
      tables = strict::read_value<std::vector<std::string>>(names);
    } catch (const JsonReadError& e) {
      c.fail_arg("tableNames", e.what());
    }
    return assistant::schema_context_json(
        assistant::get_schema_context(*c.services()->schemas, connection_id, database, tables));
  });

  t.add("assistant_provider_configs_list", RunMode::Task, [](CallContext& c) -> Json {
    Json out = Json::array();
    for (const auto& v : assistant_of(c).configs().list_provider_configs()) {
      out.push_back(assistant::provider_config_json(v));
    }
    return out;
  });
  t.add("assistant_provider_configs_create", RunMode::Task, [](CallContext& c) -> Json {
    auto form = form_arg(c);
    // The saved view, not the submitted form, is what goes back to the caller.
    auto saved = assistant_of(c).configs().upsert_provider_config(form);
    Json out = Json::object();
    out["config"] = assistant::provider_config_json(saved.view);
    // The key is present in every answer: null stands for a save without a test result, so a
    // caller can tell that apart from a result that reports a failure.
    out["test_result"] = saved.test_result ? assistant::provider_test_result_json(*saved.test_result) : Json(nullptr);
    return out;
  });
  t.add("assistant_provider_configs_delete", RunMode::Task, [](CallContext& c) -> Json {
    auto id = c.arg<std::string>("configId");
    assistant_of(c).configs().delete_provider_config(id);
    return nullptr;
  });
  t.add("assistant_provider_test_connection", RunMode::Task, [](CallContext& c) -> Json {
    // Takes the same form as the create command through the same reader, so a malformed form is
    // refused alike by both. The answer is the bare test result, without the "config" wrapper of
    // create.
    auto form = form_arg(c);
    return assistant::provider_test_result_json(assistant_of(c).configs().test_provider_connection(form));
  });
  t.add("assistant_provider_models_list", RunMode::Task, [](CallContext& c) -> Json {
    auto type = c.arg<ai::AiProviderType>("providerType");
    // The provider type is required while the configuration id may be absent; the empty optional
    // is passed on for list_provider_models to deal with.
    auto config_id = c.opt_arg<std::string>("providerConfigId");
    Json out = Json::array();
    for (const auto& m : assistant_of(c).configs().list_provider_models(type, config_id)) out.push_back(m);
    return out;
  });
}

}  // namespace qv
