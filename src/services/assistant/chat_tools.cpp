/*
 * Opens tool mode for a chat: the connection's live provider names its engine, the name becomes a
 * database type, and the type's profile picks the tool family. The registry of that family and a
 * context bound to the connection then go into one tool set, which keeps both, so later
 * definitions and runs work on what was chosen at opening. A provider name that does not parse, or
 * services already gone, end the opening with an error.
 */
#include "services/assistant/chat_tools.hpp"

#include "domain/connections/database_type.hpp"
#include "domain/database/database_provider.hpp"
#include "domain/database/provider_handle.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "services/app_services.hpp"
#include "services/assistant/tools/assistant_tool.hpp"
#include "services/assistant/tools/output_trim.hpp"
#include "support/errors/errors.hpp"

namespace qv::assistant {

namespace {

class RegistryToolSet final : public ChatToolSet {
 public:
  RegistryToolSet(ToolRegistry registry, ToolContext context)
      : registry_(std::move(registry)), context_(std::move(context)) {}
  std::vector<ai::ToolDefinition> definitions() const override { return list_tool_definitions(registry_); }
  std::optional<ToolCallOutput> run(const std::string& name, const Json& input) const override {
    auto tool = find_tool(registry_, name);
    // An unknown name is nullopt rather than an error output, so the caller can tell it from a
    // tool that ran and failed.
    if (!tool) return std::nullopt;
    ToolOutput out = tool->run(input, context_);
    return ToolCallOutput{std::move(out.content), out.is_error};
  }

 private:
  ToolRegistry registry_;
  ToolContext context_;
};

// There is no default label, so an unsupported family leaves through the break and yields None.
ToolFamilyHint hint(ToolFamily f) {
  switch (f) {
    case ToolFamily::Sql:
      return ToolFamilyHint::Sql;
    case ToolFamily::Document:
      return ToolFamilyHint::Document;
    case ToolFamily::KeyValue:
      return ToolFamilyHint::KeyValue;
    case ToolFamily::Unsupported:
      break;
  }
  return ToolFamilyHint::None;
}

class ServicesToolSource final : public ChatToolSource {
 public:
  explicit ServicesToolSource(std::weak_ptr<const AppServices> services) : services_(std::move(services)) {}
  ChatToolMode open(const std::string& connection_id, const std::optional<std::string>& database) override {
    auto services = services_.lock();
    if (!services) throw make_app_error(ErrorCode::SYS_001, "The application is shutting down");
    std::string engine;
    {
      // The inner block drops the provider lock once the name is copied out; the default database
      // and the context are worked out without it.
      ProviderHandle handle = services->pool->get_provider(connection_id);
      ProviderGuard guard = handle->lock();
      engine = guard->display_name();
    }
    std::optional<DatabaseType> type = parse_database_type(engine);
    if (!type) throw make_app_error(ErrorCode::SYS_003, "Unknown database type '" + engine + "' for connection");
    const EngineProfile profile = engine_profile(*type);
    std::optional<std::string> db = database;
    if (!db) {
      try {
        // A failed lookup is not fatal: on an AppError the context is built with no database.
        // Other exception types still end the opening.
        db = connection_default_database(*services, connection_id);
      } catch (const AppError&) {
        db.reset();
      }
    }
    ToolContext context = build_tool_context(services, connection_id, *type, db);
    // What a tool answers goes to the model whole: each reads no more than one result carries.
    context.max_answer_bytes = kToolOutputCap;
    return ChatToolMode{std::string(profile.display_name), hint(profile.tool_family),
                        std::make_shared<RegistryToolSet>(build_tool_registry(profile.tool_family), std::move(context))};
  }

 private:
  std::weak_ptr<const AppServices> services_;
};

}  // namespace

std::shared_ptr<ChatToolSource> make_chat_tool_source(std::weak_ptr<const AppServices> services) {
  return std::make_shared<ServicesToolSource>(std::move(services));
}

}  // namespace qv::assistant
