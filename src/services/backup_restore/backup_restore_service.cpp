/*
 * Carries a backup or restore of a stored connection from its id to one returned result or one
 * thrown error. The engine's client does the database work; the code around it guards the paths,
 * the single slot, the history row and the masking of messages. Both runs hold their outcome in a
 * pair of optionals, result and failure, and exactly one of the two is set once the client has
 * ended. A cancelled client arrives as an error and is turned into a result, so the row and the
 * caller see a cancel and not a failure. Slot and exit state share one mutex, and the replaceable
 * client factory has another.
 */
#include "services/backup_restore/backup_restore_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "domain/connections/connection.hpp"
#include "domain/connections/host_key_prompt.hpp"
#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/database/factory/connection_urls.hpp"
#include "runtime/task_failure.hpp"
#include "services/connections/connection_service.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/files/staged_file.hpp"
#include "support/text/redact.hpp"
#include "support/time.hpp"

namespace qv {

const char* const kPlaintextBackupWarning =
    "Backup written in plaintext (owner-only permissions where supported). Store it securely; encryption-at-rest "
    "is not yet applied.";

namespace {

namespace fs = std::filesystem;

// capabilities_list walks this array, so its order is the order of the JSON. A kind missing here
// is missing from that answer, even though make_client does not consult the array.
constexpr DatabaseType kCapabilityKinds[] = {
    DatabaseType::Postgresql, DatabaseType::Mysql, DatabaseType::Mariadb, DatabaseType::Mongodb,
    DatabaseType::Sqlite,     DatabaseType::Redis, DatabaseType::Mssql,   DatabaseType::Cockroachdb,
    DatabaseType::Oracle};

// Looks at the name itself and not at what a link points to, so a dangling link counts as
// existing. A look-up that fails counts as not existing; backup then goes on to
// create_directories, and the error from that call is the one reported.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Whole milliseconds are written by the clients; the service only records them.
BackupResult cancelled_result(const AppError& error) {
  BackupResult r;
  r.cancelled = true;
  r.error_message = redact_secrets(error.message());
  return r;
}

// The cancel is tested first, so success is irrelevant on a cancelled run. A result that came back
// without success is "partial"; "failed" is kept for a client that threw and is written by
// outcome_row.
std::string status_of(const BackupResult& r) {
  if (r.cancelled) return "cancelled";
  return r.success ? "success" : "partial";
}

// An unknown size stays unknown in the history instead of turning into 0.
std::optional<std::int64_t> signed_size(const std::optional<std::uint64_t>& size) {
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(*size);
}

std::optional<std::string> redacted(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return redact_secrets(*text);
}

// The history row of a run that reached its client: "failed" with the request's path after an
// error, else the result's status and the path it names.
BackupHistoryRow outcome_row(const Connection& connection, const std::string& connection_id, const char* operation,
                             const std::optional<AppError>& failure, const std::optional<BackupResult>& result,
                             const std::string& failed_path, std::string result_path) {
  // Without a failure the result must be set, because it is dereferenced unchecked. The id and the
  // time are left out here; record fills them in.
  BackupHistoryRow row;
  row.connection_id = connection_id;
  row.connection_name = connection.name;
  row.database_type = std::string(database_type_name(connection.type));
  row.operation = operation;
  if (failure) {
    row.status = "failed";
    row.file_path = failed_path;
    row.error_message = redact_secrets(failure->message());
  } else {
    row.status = status_of(*result);
    row.file_path = std::move(result_path);
    row.file_size = signed_size(result->file_size);
    row.duration_ms = static_cast<std::int64_t>(result->duration_ms);
    // The warning takes the error column when there is no error. A successful backup with no error
    // message therefore shows its plaintext warning there.
    row.error_message = redacted(result->error_message ? result->error_message : result->warning);
  }
  return row;
}

// Works on a copy, so the code and the rest of the error survive and just the message changes.
AppError redacted_error(const AppError& e) {
  AppError out = e;
  out.set_message(redact_secrets(e.message()));
  return out;
}

constexpr const char* kRestoreInputs = "restore-inputs";

// A link named as the user's input (tools tell formats by the name) to the checked descriptor,
// in a private folder of its own that goes with the object.
class InputStandIn {
 public:
  InputStandIn(const fs::path& parent, const std::string& input, const std::string& descriptor) {
    try {
      // This error code is not examined; if the folder cannot be made, create_unique_folder below
      // is the call that reports it.
      std::error_code ec;
      fs::create_directories(parent, ec);
      folder_ = create_unique_folder(parent.string(), "input-");
    } catch (const StagedFileError& e) {
      throw make_app_error(ErrorCode::BACKUP_002, std::string("Cannot read restore file: ") + e.what());
    }
    // "/b/dump.sql" gives "dump.sql". "/b/dump/" has an empty last part, so the parent is asked
    // and gives "dump". "/" and ".." yield no usable name either way and end as "input".
    std::string name = fs::path(input).lexically_normal().filename().string();
    if (name.empty() || name == "." || name == "..") name = fs::path(input).lexically_normal().parent_path().filename().string();
    if (name.empty() || name == "." || name == "..") name = "input";
    path_ = folder_ + "/" + name;
    if (::symlink(descriptor.c_str(), path_.c_str()) != 0) {
      // errno is copied at once, since the clean-up on the next line may overwrite it. That
      // clean-up is needed because the destructor does not run for an object whose constructor
      // throws.
      const int err = errno;
      remove_tree_quietly(folder_);
      throw make_app_error(ErrorCode::BACKUP_002, std::string("Cannot read restore file: ") + std::strerror(err));
    }
    input_ = input;
  }
  ~InputStandIn() { remove_tree_quietly(folder_); }
  InputStandIn(const InputStandIn&) = delete;
  InputStandIn& operator=(const InputStandIn&) = delete;

  const std::string& path() const { return path_; }
  // The text with the stand-in's path given back as the user's.
  std::string shown(std::string text) const {
    for (std::size_t at = 0; (at = text.find(path_, at)) != std::string::npos; at += input_.size()) {
      text.replace(at, path_.size(), input_);
    }
    return text;
  }

 private:
  // The destructor calls this, and an exception leaving a destructor would end the program, so a
  // StagedFileError is dropped. A folder left behind gets another try when the service is next
  // constructed.
  static void remove_tree_quietly(const std::string& folder) {
    try {
      remove_tree(folder);
    } catch (const StagedFileError&) {
    }
  }
  std::string folder_;
  std::string path_;
  std::string input_;
};

// An existing folder with anything in it (an unreadable one counts as full).
bool folder_holds_entries(const std::string& path) {
  std::error_code ec;
  // The status follows links, so a link to a folder is judged by that folder. A path that is
  // missing or is no folder holds nothing.
  if (!std::filesystem::is_directory(std::filesystem::status(path, ec))) return false;
  const std::filesystem::directory_iterator it(path, ec);
  return ec || it != std::filesystem::directory_iterator();
}

// An output the run may not write, refused before anything runs: none at all, a FIFO, a device
// or a folder where a file goes (or a file where a folder goes), a folder of other files, or the
// database file itself.
void refuse_backup_output(const BackupProvider& client, const BackupConfig& config, const ConnectionConfig& connection) {
  // A client that names no output kind has no target to check here, and all the checks below are
  // skipped.
  const std::optional<OutputKind> kind = client.backup_output_kind(config);
  if (!kind) return;
  try {
    refuse_output_target(config.output_path, *kind);
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, e.what());
  }
  // A folder output replaces only an empty folder or an earlier backup of its format, never a
  // folder of other files.
  if (*kind == OutputKind::Folder && folder_holds_entries(config.output_path) &&
      !client.accepts_existing_folder(config, config.output_path)) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "The output folder holds files that are not an earlier backup: " + config.output_path);
  }
  // The comparison uses the stored configuration, not the one the client has aimed for the run.
  // The companions go into it along with the main path.
  if (const auto source = client.source_file(connection);
      source && names_source_file(config.output_path, source->path, source->companions)) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "The output path is the connection's own database file: " + config.output_path);
  }
}

}  // namespace

// What load hands to an operation: the stored connection, which supplies name and type for the
// history, and the target that is passed to the client.
struct BackupRestoreService::Loaded {
  Connection connection;
  BackupConnection target;
};

BackupResult redact_backup_result(BackupResult result) {
  result.error_message = redacted(result.error_message);
  result.cli_output = redacted(result.cli_output);
  result.warning = redacted(result.warning);
  return result;
}

// history_ is built from parts_.db because the parameter has been moved from by then. This relies
// on parts_ being declared before history_ in the class.
BackupRestoreService::BackupRestoreService(BackupRestoreParts parts)
    : parts_(std::move(parts)), history_(parts_.db) {
  // Stand-ins a killed run left: nothing reads them any more.
  if (parts_.context) {
    try {
      remove_tree((parts_.context->data_dir / kRestoreInputs).string());
    } catch (const StagedFileError&) {
    }
  }
}

std::unique_ptr<BackupProvider> BackupRestoreService::make_client(DatabaseType kind) const {
  BackupProviderFactory factory;
  {
    // The factory is copied under the lock and called after it is released. A factory that itself
    // calls set_provider_factory would otherwise lock the same mutex twice.
    std::lock_guard lock(factory_mutex_);
    factory = factory_;
  }
  if (factory) return factory(kind);
  return create_backup_provider(kind, parts_.cli, parts_.context);
}

void BackupRestoreService::set_provider_factory(BackupProviderFactory factory) {
  // An empty function brings back the built-in clients. Clients already made are not affected.
  std::lock_guard lock(factory_mutex_);
  factory_ = std::move(factory);
}

BackupRestoreService::Loaded BackupRestoreService::load(const std::string& connection_id) const {
  std::optional<Connection> connection = parts_.connections->get_for_secret_use(connection_id);
  if (!connection) {
    AppError e = app_error_from_code(ErrorCode::CONN_002);
    e.add_context("connection_id", connection_id);
    throw e;
  }
  // A configuration the engine cannot write as its connection text fails here, before any client.
  build_connection_url(connection->type, connection->config);
  // The configuration is copied before the connection is moved into the answer below. The type is
  // then set from the connection, so it wins over whatever the configuration carried.
  BackupConnection target{connection->config, std::nullopt};
  target.config.type = connection->type;
  return Loaded{std::move(*connection), std::move(target)};
}

// The copy kept in the slot and the copy returned to the run must share one state, since cancel
// raises the first and the client watches the second. Reading exiting_ under the same mutex leaves
// no gap: a run either finds it set or is already in the slot when cancel_for_exit looks.
CancelFlag BackupRestoreService::take_slot() {
  CancelFlag flag;
  std::lock_guard lock(slot_mutex_);
  if (slot_) throw app_error_from_code(ErrorCode::BACKUP_011);
  if (exiting_) flag.raise();
  slot_ = flag;
  return flag;
}

void BackupRestoreService::cancel_for_exit() {
  std::lock_guard lock(slot_mutex_);
  // Nothing in the class resets this, so after the first call every later run starts with its flag
  // raised.
  exiting_ = true;
  if (slot_) slot_->raise();
}

void BackupRestoreService::free_slot() {
  std::lock_guard lock(slot_mutex_);
  slot_.reset();
}

void BackupRestoreService::cancel() {
  std::lock_guard lock(slot_mutex_);
  // This returns without waiting. The slot stays taken, and busy stays true, until the client has
  // come back and the run frees it.
  if (slot_) slot_->raise();
}

bool BackupRestoreService::busy() const {
  // The answer may be out of date as soon as the lock is gone; take_slot is the check that
  // decides.
  std::lock_guard lock(slot_mutex_);
  return slot_.has_value();
}

void BackupRestoreService::record(BackupHistoryRow row) const {
  // The row is stamped here, after the client has ended, so created_at tells when the run finished
  // and not when it began.
  row.id = new_uuid_v4();
  row.created_at = format_rfc3339_offset(utc_now());
  try {
    history_.record(row);
  } catch (...) {
    // A history row that cannot be written changes neither the answer nor the state.
  }
}

std::optional<std::uint32_t> BackupRestoreService::resolve_server_major(const std::string& connection_id) {
  try {
    std::optional<Connection> stored = parts_.connections->get_for_secret_use(connection_id);
    if (!stored) return std::nullopt;
    const DatabaseType kind = stored->type;
    // Drops the loaded connection with its secrets before the client is made and the version is
    // looked up; just the kind is needed from here on.
    stored.reset();
    if (!make_client(kind)->capabilities().requires_cli_tools || !parts_.server_version) return std::nullopt;
    std::optional<std::string> version = parts_.server_version(connection_id);
    if (!version) return std::nullopt;
    // Group 1 of the first "(\d+)(?:\.\d+)?".
    const std::string& v = *version;
    // "PostgreSQL 16.3" skips to the 1 and reads 16; "8.0.36" reads 8. A text without a digit
    // gives nothing.
    std::size_t i = 0;
    while (i < v.size() && (v[i] < '0' || v[i] > '9')) ++i;
    if (i == v.size()) return std::nullopt;
    std::uint64_t major = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      major = major * 10 + static_cast<std::uint64_t>(v[i] - '0');
      // Checking after each digit keeps the 64-bit sum from overflowing on a long run of digits.
      // 4294967295 still passes, while 4294967296 gives nothing.
      if (major > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(major);
  } catch (...) {
    return std::nullopt;
  }
}

BackupResult BackupRestoreService::start_backup(BackupConfig config, const std::shared_ptr<EventEmitter>& events) {
  // A major given by the caller is kept. The look-up happens before the slot is taken, so busy
  // does not count it.
  if (!config.server_major) config.server_major = resolve_server_major(config.connection_id);
  return backup(config, events);
}

BackupResult BackupRestoreService::start_restore(RestoreConfig config, const std::shared_ptr<EventEmitter>& events) {
  if (!config.server_major) config.server_major = resolve_server_major(config.connection_id);
  return restore(std::move(config), events);
}

BackupResult BackupRestoreService::backup(const BackupConfig& config, const std::shared_ptr<EventEmitter>& events) {
  Loaded loaded = load(config.connection_id);
  std::unique_ptr<BackupProvider> client = make_client(loaded.connection.type);
  const BackupConnection prepared = client->backup_connection(config, loaded.target);
  BackupSupport support = client->check_backup_support(prepared);
  if (!support.supported) {
    throw make_app_error(ErrorCode::BACKUP_001, support.reason.value_or("Backup is not supported for this connection"));
  }
  // Refusals come before the parent folder is created, so a refused output leaves no new folder
  // behind.
  refuse_backup_output(*client, config, loaded.connection.config);
  const fs::path output(config.output_path);
  // A bare file name has no parent and skips this step.
  if (output.has_parent_path() && !path_exists(output.parent_path())) {
    std::error_code ec;
    fs::create_directories(output.parent_path(), ec);
    if (ec) throw make_app_error(ErrorCode::BACKUP_001, ec.message());
  }
  const CancelFlag flag = take_slot();

  std::optional<BackupResult> result;
  std::optional<AppError> failure;
  // A client's error is held instead of leaving at once, because the slot must be freed and the
  // row written first. Other standard exceptions get this operation's general code.
  try {
    result = client->backup(config, prepared, events, flag);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = make_app_error(ErrorCode::BACKUP_001, e.what());
  }
  free_slot();
  // BACKUP_005 is the code of a cancel. Swapping the error for a result here keeps the pair
  // exclusive, which the dereferences further down rely on.
  if (failure && failure->is(ErrorCode::BACKUP_005)) {
    result = cancelled_result(*failure);
    failure.reset();
  }
  // Each client writes its output staged beside the target and removes only what it made itself
  // when the run ends without success: whatever is at the output path now stays as it is.
  if (result && result->success && !result->cancelled) {
    if (result->output_path) {
      std::error_code ec;
      const fs::path out(*result->output_path);
      // The output itself, never what a link put in its place names.
      const fs::file_status st = fs::symlink_status(out, ec);
      if (!ec && (fs::is_regular_file(st) || fs::is_directory(st))) {
        // A folder gets owner read, write and search (0700), a file owner read and write (0600).
        // An error is ignored, so a file system without such permissions does not turn a finished
        // backup into a failure.
        fs::permissions(out, fs::is_directory(st) ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace, ec);
      }
    }
    // A warning from the client itself is kept. The default is set before the row is built, so the
    // history carries it too.
    if (!result->warning) result->warning = kPlaintextBackupWarning;
  }

  // The path in the row is the local output if the result names one, else the remote location,
  // else empty text. Recording comes before the throw below, so failed runs are in the history as
  // well.
  record(outcome_row(loaded.connection, config.connection_id, "backup", failure, result, config.output_path,
                     result ? result->output_path.value_or(result->remote_location.value_or("")) : ""));
  if (failure) throw redacted_error(*failure);
  return redact_backup_result(std::move(*result));
}

BackupResult BackupRestoreService::restore(RestoreConfig config, const std::shared_ptr<EventEmitter>& events) {
  const std::string connection_id = config.connection_id;
  Loaded loaded = load(connection_id);
  std::unique_ptr<BackupProvider> client = make_client(loaded.connection.type);
  const std::string input_path = config.input_path;
  // The input is opened and looked at before anything else runs; the run reads that very file.
  std::optional<CheckedInput> input;
  std::optional<InputStandIn> stand_in;
  if (client->restore_needs_local_input()) {
    std::error_code ec;
    if (!fs::exists(fs::path(config.input_path), ec)) {
      throw make_app_error(ErrorCode::BACKUP_006, "Backup file not found: " + config.input_path);
    }
    // A FIFO, a device, a socket or a file of the system's own state (procfs ...) would make a
    // reader or a tool wait, read without end or read what is no backup; a folder is left to the
    // engines that restore one (their folder formats).
    try {
      input.emplace(config.input_path, true);
    } catch (const InputFileError& e) {
      // The file can vanish between the existence check and the opening; that gets the same answer
      // as one that was missing from the start.
      if (e.os_error() == ENOENT) throw make_app_error(ErrorCode::BACKUP_006, "Backup file not found: " + input_path);
      throw make_app_error(ErrorCode::BACKUP_002, std::string("Cannot read restore file: ") + e.what());
    }
    // The length comes from the opened input and not from a second look at the path. A folder has
    // no such length, so the field stays as it was given.
    if (!input->is_folder()) config.input_length = input->size();
    if (parts_.context && client->restore_reads_input_here()) {
      stand_in.emplace(parts_.context->data_dir / kRestoreInputs, input_path, input->descriptor_path());
      config.input_path = stand_in->path();
    }
  }
  // The lambda lets prepared be const while errors are still caught. The error is caught by
  // non-const reference, so the bare throw passes on the same object with its corrected message.
  const BackupConnection prepared = [&] {
    try {
      return client->restore_connection(config, loaded.target);
    } catch (AppError& e) {
      if (stand_in) e.set_message(stand_in->shown(e.message()));
      throw;
    }
  }();
  BackupSupport support = client->check_backup_support(prepared);
  if (!support.supported) {
    throw make_app_error(ErrorCode::BACKUP_001, support.reason.value_or("Restore is not supported for this connection"));
  }
  const CancelFlag flag = take_slot();

  std::optional<BackupResult> result;
  std::optional<AppError> failure;
  try {
    result = client->restore(config, prepared, events, flag);
  } catch (const AppError& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = make_app_error(ErrorCode::BACKUP_002, e.what());
  }
  // Runs after a failure or a cancel too, as a restore that stopped midway may already have
  // changed tables. It comes before free_slot, so no other run starts until the refresh has been
  // tried.
  if (parts_.invalidate_columns) {
    try {
      parts_.invalidate_columns(connection_id);
    } catch (...) {
      report_task_failure("restore column refresh", std::current_exception());
    }
  }
  free_slot();
  if (failure && failure->is(ErrorCode::BACKUP_005)) {
    result = cancelled_result(*failure);
    failure.reset();
  }

  // What the run says of its input names the user's path, never the stand-in.
  if (stand_in) {
    if (failure) failure->set_message(stand_in->shown(failure->message()));
    if (result) {
      // The loop goes over pointers so that the fields are changed in place. It must run before
      // record, or the history would keep a path that is gone once this function returns.
      for (std::optional<std::string>* text : {&result->output_path, &result->error_message, &result->cli_output, &result->warning}) {
        if (*text) **text = stand_in->shown(**text);
      }
    }
  }
  record(outcome_row(loaded.connection, connection_id, "restore", failure, result, input_path,
                     result ? result->output_path.value_or("") : ""));
  if (failure) throw redacted_error(*failure);
  return redact_backup_result(std::move(*result));
}

std::vector<BackupHistoryRow> BackupRestoreService::history(const std::optional<std::string>& connection_id,
                                                            std::uint32_t limit) const {
  std::vector<BackupHistoryRow> rows = history_.list(connection_id, limit);
  // Rows from outcome_row are masked before they are stored; masking again on reading covers rows
  // however they were written.
  for (BackupHistoryRow& r : rows) r.error_message = redacted(r.error_message);
  return rows;
}

BackupSupport BackupRestoreService::support(const std::string& connection_id) {
  Loaded loaded = load(connection_id);
  // The target is passed as loaded, without the aiming step of a run, because no backup
  // configuration exists at this point.
  return make_client(loaded.connection.type)->check_backup_support(loaded.target);
}

Json BackupRestoreService::capabilities_list() {
  Json list = Json::array();
  for (DatabaseType kind : kCapabilityKinds) {
    Json entry = Json::object();
    entry["databaseType"] = std::string(database_type_name(kind));
    // A fresh client per kind is asked, with no connection loaded, so this works before a single
    // connection is stored.
    entry["capabilities"] = to_json(make_client(kind)->capabilities());
    list.push_back(std::move(entry));
  }
  return list;
}

std::vector<std::string> BackupRestoreService::list_databases(const std::string& connection_id) {
  // Like create_database below, this takes no slot and writes no history row, so it can be used
  // while a backup or restore is running.
  Loaded loaded = load(connection_id);
  return make_client(loaded.connection.type)->list_databases(loaded.target);
}

void BackupRestoreService::create_database(const std::string& connection_id, const std::string& name) {
  Loaded loaded = load(connection_id);
  make_client(loaded.connection.type)->create_database(loaded.target, name);
}

}  // namespace qv
