#include "app/application.hpp"
#include "app/maker_web.hpp"
#include "services/drivers/driver_service.hpp"
#include "services/backup_restore/tool_downloads.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "api/app/app_commands.hpp"
#include "api/commands.hpp"
#include "repositories/store/credential_migration.hpp"
#include "repositories/store/stored_secrets.hpp"
#include "support/crypto/credential_cipher.hpp"
#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/text/redact.hpp"
#include "domain/events/events.hpp"
#include "services/app_services.hpp"
#include "repositories/store/app_database.hpp"
#include "runtime/exit_signal.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer_service.hpp"
#include "runtime/worker_pool.hpp"
#include "repositories/connections/connections_repository.hpp"
#include "repositories/connections/group_repository.hpp"
#include "providers/database/pool/column_registry.hpp"
#include "providers/database/pool/connection_pool.hpp"
#include "providers/database/pool/pool_maintenance.hpp"
#include "services/connections/connection_service.hpp"
#include "services/connection_runtime/connection_runtime_service.hpp"
#include "services/database/auto_limit_settings.hpp"
#include "services/database/database_service.hpp"
#include "services/database/execution_log.hpp"
#include "services/connections/tag_service.hpp"
#include "services/settings/settings_service.hpp"
#include "services/queries/query_service.hpp"
#include "services/queries/query_tracker.hpp"
#include "services/schema/schema_service.hpp"
#include "services/assistant/chat_service.hpp"
#include "services/assistant/chat_tools.hpp"
#include "services/saved_queries/saved_query_service.hpp"
#include "services/exports/export_service.hpp"
#include "services/history/history_service.hpp"
#include "services/imports/import_service.hpp"
#include "services/mcp/mcp_lifecycle.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/delivery/artifact_install.hpp"
#include "services/sessions/background_sweeps.hpp"
#include "services/sessions/session_service.hpp"
#include "services/database/transaction_watch.hpp"

namespace qv {

std::filesystem::path resolve_app_data_dir() {
  constexpr const char* kIdentifier = "com.quorvanta.desktop";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    throw std::runtime_error("Failed to resolve app data directory: no home directory found");
  }
  return home / ".local" / "share" / kIdentifier;
}

namespace {

std::shared_ptr<CredentialCipher> build_cipher(const std::filesystem::path& data_dir,
                                               const MasterKeyCreationCheck& may_create) {
  try {
    KeyBytes master = load_or_create_master_key(data_dir, may_create);
    KeyBytes derived = derive_credential_key(master);
    auto cipher = std::make_shared<CredentialCipher>(derived);
    std::fill(derived.begin(), derived.end(), 0);
    return cipher;
  } catch (const std::exception& e) {
    // The program runs on without a cipher (secrets are then refused), but never silently.
    std::cerr << "quorvanta: credential encryption is unavailable: " << redact_secrets(e.what()) << "\n";
    return nullptr;
  }
}

// How long the exit waits for cancelled commands before closing their connections.
constexpr std::chrono::seconds kCommandGrace{5};

void cancel_running_queries(AppServices& services) {
  std::vector<std::function<void()>> cancels;
  for (const std::string& id : services.query_tracker->active_ids()) {
    cancels.emplace_back([tracker = services.query_tracker, id] { tracker->cancel_query(id); });
  }
  run_all(*services.workers, std::move(cancels), "exit");
}

// Asks every connection's server to stop what it runs now, through the cancel handles (which
// need no provider lock): untracked statements too.
void cancel_every_statement(AppServices& services) {
  std::vector<std::function<void()>> cancels;
  for (const std::string& id : services.pool->provider_ids()) {
    auto handle = services.pool->cancel_handle(id);
    if (!handle) continue;
    cancels.emplace_back([handle] { handle->cancel_all(); });
  }
  run_all(*services.workers, std::move(cancels), "exit");
}

}  // namespace

Application::Application(std::shared_ptr<Host> host, SetupOptions options) : host_(std::move(host)) {
  data_dir_ = options.data_dir ? *options.data_dir : resolve_app_data_dir();
  std::filesystem::create_directories(data_dir_);

  exit_ = renew_exit_signal();
  workers_ = std::make_shared<WorkerPool>(WorkerPool::Options{"command pool", 512, std::chrono::seconds(30)});
  timers_ = std::make_unique<TimerService>(*workers_);

  // A missing key file is made anew only for a store that holds no secret sealed under the old
  // one; otherwise the program runs without a cipher until the file is restored.
  const std::filesystem::path store_path = data_dir_ / "quorvanta.db";
  bool key_created = false;
  auto cipher = build_cipher(data_dir_, [&] {
    key_created = !store_file_holds_encrypted_secrets(store_path);
    return key_created;
  });
  auto db = open_app_database(store_path, options.migration_log != nullptr ? *options.migration_log : std::cout);

  if (cipher) {
    migrate_credentials(*db, *cipher);
    std::optional<std::string> token;
    try {
      token = db->with_connection([](SqliteConnection& c) -> std::optional<std::string> {
        auto st = c.prepare("SELECT value FROM encryption_meta WHERE key = 'verification_token'");
        if (!st.step()) return std::nullopt;
        return st.column_text(0);
      });
    } catch (const AppError&) {
    }
    if (token && !cipher->verify_key(*token)) {
      if (key_created) {
        // The old key sealed nothing but its token: the new key becomes the store's.
        try {
          replace_verification_token(*db, *cipher);
        } catch (const AppError&) {
        }
      } else {
        std::cerr << "quorvanta: the master key does not match the stored secrets; they will need re-entry\n";
      }
    }
  }

  auto events = std::make_shared<EventEmitter>(host_);

  auto services = std::make_shared<AppServices>();
  services->data_dir = data_dir_;
  services->db = db;
  services->credential_cipher = cipher;
  services->secret_cipher = cipher;
  services->events = events;
  services->workers = workers_;
  services->timers = timers_.get();
  services->settings = std::make_shared<SettingsService>(db);
  services->connections = std::make_shared<ConnectionService>(
      std::make_shared<ConnectionsRepository>(db, cipher), std::make_shared<GroupRepository>(db));
  services->tags = std::make_shared<TagService>(std::make_shared<TagRepository>(db));
  services->feedback = std::make_shared<FeedbackHttpClient>(maker_feedback_settings(options));
  services->promo = std::make_shared<PromoClient>(maker_promo_settings(options));
  services->copilot_sign_in = std::make_shared<const ai::CopilotSignIn>(copilot_sign_in_settings(options));
  services->drivers = std::make_shared<DriverService>(driver_manager(options, data_dir_));
  services->pool =
      std::make_shared<ConnectionPool>(data_dir_, redacting_provider_factory(create_provider), PoolTimings{}, workers_);
  services->pool->set_status_listener([events](const RuntimeChange& change) {
    events->emit_app_event(to_status_event(change, utc_now()));
  });
  services->column_registry = std::make_shared<ColumnRegistry>();
  services->pool->set_provider_hook([registry = std::weak_ptr<ColumnRegistry>(services->column_registry)](
                                        const std::string& id) {
    if (auto r = registry.lock()) r->forget_connection(id);
  });
  services->pool->set_missing_provider_reason(stored_connection_not_open_reason(db));
  services->auto_limit_cache = std::make_shared<AutoLimitSettingsCache>();
  services->database = std::make_shared<DatabaseService>(db, services->pool, services->column_registry,
                                                         services->auto_limit_cache,
                                                         make_window_event_sink(events));
  services->database->pubsub().set_event_sink([events](std::vector<RedisPubSubEvent> batch) {
    events->emit_app_event(AppEvent{std::move(batch)});
  });
  services->pool_maintenance = std::make_shared<PoolMaintenance>(services->pool, *timers_);
  services->schemas = std::make_shared<SchemaService>(std::make_shared<PoolProviderSource>(services->pool));
  services->saved_queries = std::make_shared<SavedQueryService>(db);
  services->history = std::make_shared<HistoryService>(db);
  services->connection_runtime = std::make_shared<ConnectionRuntimeService>(
      db, services->connections, services->pool, services->database, cipher,
      [events]() -> std::shared_ptr<const EventEmitter> { return events; });
  services->connections->set_runtime_hooks(services->connection_runtime->catalogue_hooks());
  services->query_tracker = std::make_shared<QueryTracker>();
  services->query_tracker->attach_pool(services->pool);
  services->exports = std::make_shared<ExportService>(services->database, services->query_tracker);
  services->agent_reads = std::make_shared<AgentReadConnections>();
  services->queries = std::make_shared<QueryService>(services->database, services->query_tracker, workers_,
                                                     services->auto_limit_cache);
  services->sessions = std::make_shared<SessionService>(services->queries, services->agent_reads);
  start_background_sweeps(*timers_, services->sessions, services->query_tracker);
  services->imports = std::make_shared<ImportService>(ImportServiceParts{
      services->pool, services->query_tracker, services->queries, services->column_registry, workers_,
      services->sessions, [db]() -> std::uint64_t { return import_record_bound_setting(*db); }});
  services->cli_manager = std::make_shared<CliManager>(data_dir_);
  // What installs and downloads cut short by a crash of an earlier run left behind.
  delivery::settle_install_leftovers(services->cli_manager->tools_dir());
  delivery::settle_download_folders();
  // Staged outputs beside their targets that a killed run left; those of this run are recorded.
  set_program_folder(data_dir_.string());
  settle_staged_outputs((data_dir_ / "staged-outputs").string());
  set_staged_output_records((data_dir_ / "staged-outputs").string());
  services->tool_downloads =
      std::make_shared<ToolDownloadService>(tool_download_settings(options), services->cli_manager);
  services->app_context = std::make_shared<const BackupAppContext>(BackupAppContext{
      data_dir_, [pool = std::weak_ptr<ConnectionPool>(services->pool)](const std::string& file) {
        if (auto p = pool.lock()) p->evict_connections_on_file(file);
      }});
  services->backup_restore = std::make_shared<BackupRestoreService>(BackupRestoreParts{
      services->connections, db, services->cli_manager, services->app_context,
      [runtime = std::weak_ptr<ConnectionRuntimeService>(services->connection_runtime)](
          const std::string& id) -> std::optional<std::string> {
        auto r = runtime.lock();
        return r ? r->server_version(id) : std::nullopt;
      },
      [registry = std::weak_ptr<ColumnRegistry>(services->column_registry)](const std::string& id) {
        if (auto r = registry.lock()) r->invalidate_connection_columns(id);
      }});

  services->assistant = std::make_shared<assistant::AssistantService>(
      assistant::ProviderConfigService{db, cipher, ai_endpoints(options)}, events,
      assistant::make_chat_tool_source(std::weak_ptr<const AppServices>(services)));

  McpLifecycleTimings mcp_timings;
  if (options.mcp_supervisor_interval) mcp_timings.supervisor_interval = *options.mcp_supervisor_interval;
  if (options.mcp_call_budget) mcp_timings.call_budget = *options.mcp_call_budget;
  if (options.mcp_answer_wait) mcp_timings.answer_wait = *options.mcp_answer_wait;
  if (options.mcp_request_ttl) mcp_timings.request_ttl = *options.mcp_request_ttl;
  auto lifecycle = std::make_shared<McpLifecycle>(services, mcp_timings);

  state_ = std::make_shared<ManagedState>();
  state_->set_lifecycle(lifecycle);
  state_->set_services(services);

  dispatcher_ = std::make_unique<Dispatcher>(build_command_table(), state_, host_, workers_);

  if (options.reveal_fallback) {
    std::weak_ptr<Host> weak_host = host_;
    timers_->after(std::chrono::seconds(3), [weak_host] {
      if (auto h = weak_host.lock()) {
        if (auto window = h->find_window("main")) reveal_main_window(*window, std::nullopt);
      }
    });
  }
}

Application::~Application() {
  if (!exited_) on_exit_requested();
  // Join before destroy: every command has ended, no timer posts any more, the pool has run what
  // was queued and its threads are joined; only then do the dispatcher, the state and the
  // services go (the members, in reverse order).
  dispatcher_->stop_accepting();
  dispatcher_->wait_for_commands();
  if (auto lifecycle = state_->lifecycle()) lifecycle->shut_down();
  timers_->stop();
  workers_->drain();
}

std::shared_ptr<AppServices> Application::services() const { return state_->services(); }

void Application::on_ready() {
  // Pool maintenance starts 100 ms after the loop reports ready.
  std::weak_ptr<AppServices> weak = services();
  maintenance_start_ = timers_->after(std::chrono::milliseconds(100), [weak] {
    if (auto s = weak.lock(); s && s->pool_maintenance) s->pool_maintenance->start();
  });
  // The MCP server starts at once when it is enabled.
  if (auto lifecycle = state_->lifecycle()) {
    workers_->post([lifecycle] { lifecycle->autostart(); });
  }
}

void Application::on_exit_requested() {
  if (exited_) return;
  exited_ = true;
  auto services = state_ ? state_->services() : nullptr;
  auto lifecycle = state_ ? state_->lifecycle() : nullptr;
  // The doors close first: no MCP tool call, command or download starts from now on.
  bool busy = lifecycle && lifecycle->close_tool_calls();
  dispatcher_->stop_accepting();
  // Connects that wait on a server stop at once.
  exit_->fire();
  if (services && services->tool_downloads) services->tool_downloads->cancel_all();
  if (services && services->drivers) services->drivers->cancel_all();
  // Approved agent writes still running end abandoned, each with its history row.
  if (lifecycle) lifecycle->settle_approvals_on_exit();
  // The running queries are cancelled (which also frees the connections a maintenance pass may
  // wait for); the commands get a while to answer before their connections are closed under them.
  busy = !dispatcher_->wait_for_commands(std::chrono::steady_clock::now()) || busy;
  maintenance_start_.cancel();
  // No cancel waits to learn how the statement ended: the program is going.
  if (services && services->query_tracker) services->query_tracker->set_confirm_wait(std::chrono::milliseconds(0));
  // Exports, imports and chats stop before their next step; then the statements on the servers:
  // the tracked ones, and the untracked too (an agent's, a tool's, one sent without an id).
  if (services && services->exports) services->exports->cancel(std::nullopt);
  if (services && services->imports) services->imports->cancel_import();
  if (services && services->assistant) services->assistant->streams().cancel_all();
  if (services && services->query_tracker) cancel_running_queries(*services);
  if (services && services->pool) {
    cancel_every_statement(*services);
    // A cancel that reaches a backend between two messages of a statement is dropped by the
    // server: once more, after the statements had a moment to start and to stop, when any work
    // was running.
    if (busy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      cancel_every_statement(*services);
    }
  }
  if (services && services->pool_maintenance) services->pool_maintenance->stop();
  // A backup or restore would hold the exit until its tool ends (it is cancelled on its server
  // and recorded as such).
  if (services && services->backup_restore) services->backup_restore->cancel_for_exit();
  dispatcher_->wait_for_commands(std::chrono::steady_clock::now() + kCommandGrace);
  if (services && services->database) services->database->pubsub().unsubscribe_all();
  if (services && services->connection_runtime) services->connection_runtime->disconnect_all();
  // What connects after this exit (another application in the same process) is not stopped.
  renew_exit_signal();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void install_terminate_handler() {
  static std::terminate_handler previous = nullptr;
  previous = std::set_terminate([] {
    // Report where the process failed, then let the previous handler do the rest.
    if (auto ep = std::current_exception()) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::cerr << "quorvanta: terminated by an uncaught exception: " << redact_secrets(e.what()) << "\n";
      } catch (...) {
        std::cerr << "quorvanta: terminated by an uncaught exception at <unknown location>\n";
      }
    }
    if (previous) previous();
    std::abort();
  });
}

}  // namespace qv
