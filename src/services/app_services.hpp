#pragma once
// The services aggregate every command reaches through the managed state "services", and the
// MCP lifecycle object ("lifecycle"). Built once at start-up; members are never replaced.
#include <filesystem>
#include <memory>

namespace qv::ai {
class CopilotSignIn;
}
namespace qv::assistant {
class AssistantService;
}

namespace qv {

class AppDatabase;
class CredentialCipher;
class SecretCipher;
class EventEmitter;
class SettingsService;
class WorkerPool;
class TimerService;
class ConnectionService;
class TagService;
class QueryTracker;
class QueryService;
class SessionService;
class AgentReadConnections;
class ConnectionPool;
class DatabaseService;
class ConnectionRuntimeService;
class ColumnRegistry;
class AutoLimitSettingsCache;
class PoolMaintenance;
class SchemaService;
class SavedQueryService;
class HistoryService;
class FeedbackClient;
class PromoClient;
class ExportService;
class ImportService;
class BackupRestoreService;
class CliManager;
struct BackupAppContext;
class DriverService;
class ToolDownloadService;

struct AppServices {
  std::filesystem::path data_dir;
  std::shared_ptr<AppDatabase> db;
  std::shared_ptr<const CredentialCipher> credential_cipher;  // null without a usable key
  std::shared_ptr<const SecretCipher> secret_cipher;          // the same object, or null
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<WorkerPool> workers;
  TimerService* timers = nullptr;

  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<ConnectionService> connections;
  std::shared_ptr<TagService> tags;
  std::shared_ptr<QueryTracker> query_tracker;
  std::shared_ptr<QueryService> queries;
  std::shared_ptr<SessionService> sessions;
  std::shared_ptr<AgentReadConnections> agent_reads;  // coding agents' running reads
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<DatabaseService> database;
  std::shared_ptr<ConnectionRuntimeService> connection_runtime;
  std::shared_ptr<ColumnRegistry> column_registry;       // the pool's provider hook forgets closed connections
  std::shared_ptr<AutoLimitSettingsCache> auto_limit_cache;  // settings writes call bump()
  std::shared_ptr<PoolMaintenance> pool_maintenance;     // started on ready
  std::shared_ptr<SchemaService> schemas;                // the schema cache
  std::shared_ptr<SavedQueryService> saved_queries;
  std::shared_ptr<HistoryService> history;
  std::shared_ptr<const FeedbackClient> feedback;        // the maker's feedback service
  std::shared_ptr<PromoClient> promo;                    // the maker's announcement banner
  std::shared_ptr<ExportService> exports;
  std::shared_ptr<ImportService> imports;                // one import at a time
  std::shared_ptr<const ai::CopilotSignIn> copilot_sign_in;  // GitHub's device sign-in
  std::shared_ptr<CliManager> cli_manager;               // where the engines' command-line tools are
  std::shared_ptr<const BackupAppContext> app_context;   // the data directory, for the Oracle backup client
  std::shared_ptr<BackupRestoreService> backup_restore;  // one backup or restore at a time
  std::shared_ptr<DriverService> drivers;                // native client libraries
  std::shared_ptr<ToolDownloadService> tool_downloads;   // the engines' command-line tools
  std::shared_ptr<assistant::AssistantService> assistant;    // chats, conversations, AI configurations
};

// The MCP server's life (services/mcp/mcp_lifecycle.hpp).
struct McpLifecycle;

}  // namespace qv
