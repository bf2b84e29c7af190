#include "providers/backup_restore/clients/mssql/mssql_backup_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "domain/connections/host_key_prompt.hpp"
#include "domain/events/events.hpp"
#include "providers/backup_restore/clients/static_clients.hpp"
#include "providers/backup_restore/tools/docker.hpp"
#include "providers/backup_restore/tools/progress_tracker.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "providers/database/mssql/ms_native_session.hpp"
#include "support/errors/errors.hpp"
#include "support/files/staged_file.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

using ms::NativeResultSet;
using ms::NativeSession;
using ms::NativeSessionError;

constexpr std::string_view kContainerFolder = "/tmp";
constexpr std::string_view kDefaultDataFolder = "/var/opt/mssql/data/";
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kAcquireLimit{30};

const char* const kRemoteReason =
    "Backup/restore isn't available for a remote SQL Server. Native SQL Server backups are written on the server "
    "host, and Quorvanta can't transfer files to/from a remote server. Run it on the server (e.g. SSMS), or use a "
    "local / Docker SQL Server.";

const char* const kServerSideWarning =
    "Backup succeeded, but the .bak is on the SQL Server's own filesystem, not on this machine. For a local Docker "
    "SQL Server, enable \"Copy .bak from local docker container to host\" in the backup options (and set the "
    "container name) to pull the file here. Otherwise the .bak stays on the SQL Server host - retrieve it there.";

std::string bracket(std::string_view name) { return quote_identifier(SqlDialect::SqlServer, name); }
// N'...' with every "'" doubled.
std::string unicode_literal(std::string_view text) { return "N" + sql_string_literal(text, StringEscaping::Standard); }

// The client's own session: one connection, a 10 s handshake, a 30 s wait.
class BackupPool {
 public:
  // On `database` when given, else on the database the connection is aimed at, else its own.
  BackupPool(const BackupConnection& connection, const std::optional<std::string>& database, ErrorCode code) {
    try {
      session_ = NativeSession::open(connection.config, database ? database : connection.database, kConnectLimit,
                                     kAcquireLimit);
    } catch (const NativeSessionError& e) {
      throw make_app_error(code, fmt::format("Failed to connect to MSSQL: {}", e.text()));
    }
  }

  // The rows of the first result set.
  NativeResultSet query(std::string_view sql, ErrorCode code) {
    std::vector<NativeResultSet> sets = run(sql, code, "MSSQL query failed: {}");
    if (sets.empty()) return {};
    return std::move(sets.front());
  }
  void statement(std::string_view sql, ErrorCode code) { run(sql, code, "MSSQL statement failed: {}"); }

 private:
  std::vector<NativeResultSet> run(std::string_view sql, ErrorCode code, fmt::format_string<std::string> failure) {
    try {
      return session_->run(sql);
    } catch (const NativeSessionError& e) {
      if (e.stage() == NativeSessionError::Stage::Acquire) {
        throw make_app_error(code, fmt::format("Failed to acquire MSSQL connection: {}", e.text()));
      }
      throw make_app_error(code, fmt::format(failure, std::string(e.text())));
    }
  }

  std::unique_ptr<NativeSession> session_;
};

struct TextRead {
  bool readable = false;  // a text column
  std::optional<std::string> value;
};

TextRead read_text(const NativeResultSet& set, std::size_t row, std::size_t column) {
  if (row >= set.rows.size() || column >= set.columns.size() || column >= set.rows[row].size()) return {};
  if (!set.columns[column].text) return {};
  return {true, set.rows[row][column]};
}

std::optional<std::size_t> column_named(const NativeResultSet& set, std::string_view name) {
  for (std::size_t i = 0; i < set.columns.size(); ++i) {
    if (set.columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::string resolve_target_database(const std::optional<std::string>& requested, const ConnectionConfig& connection) {
  const std::optional<std::string>& chosen = requested ? requested : connection.database;
  if (!chosen || chosen->empty()) {
    throw make_app_error(ErrorCode::BACKUP_001, "MSSQL backup requires a target database; none was selected");
  }
  return *chosen;
}

struct FileFacts {
  bool exists = false;
  bool regular = false;
  std::uint64_t size = 0;
  std::optional<timespec> modified;
};

FileFacts file_facts(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

std::string container_file(std::string_view kind) {
  return fmt::format("{}/quorvanta-{}-{}.bak", kContainerFolder, kind, new_uuid_v4());
}

std::string_view algorithm_word(MssqlEncryptionAlgorithm a) {
  switch (a) {
    case MssqlEncryptionAlgorithm::Aes128: return "AES_128";
    case MssqlEncryptionAlgorithm::Aes192: return "AES_192";
    case MssqlEncryptionAlgorithm::Aes256: return "AES_256";
  }
  return "AES_256";
}

// The MOVE list that relocates every file of the backup under the target's name.
std::string move_list(BackupPool& pool, const std::string& server_path, const std::string& target) {
  const NativeResultSet header =
      pool.query(fmt::format("RESTORE HEADERONLY FROM DISK = {}", unicode_literal(server_path)), ErrorCode::BACKUP_002);
  std::string source;
  if (auto col = column_named(header, "DatabaseName")) {
    const TextRead name = read_text(header, 0, *col);
    if (name.readable && name.value) source = *name.value;
  }
  if (ascii_iequals(source, target)) return {};

  const NativeResultSet data = pool.query("SELECT CONVERT(nvarchar(4000), SERVERPROPERTY('InstanceDefaultDataPath'))",
                                       ErrorCode::BACKUP_002);
  std::string folder(kDefaultDataFolder);
  if (const TextRead f = read_text(data, 0, 0); f.readable && f.value && !f.value->empty()) folder = *f.value;
  const char separator = folder.find('\\') != std::string::npos ? '\\' : '/';
  if (folder.back() != separator) folder.push_back(separator);

  const NativeResultSet files =
      pool.query(fmt::format("RESTORE FILELISTONLY FROM DISK = {}", unicode_literal(server_path)), ErrorCode::BACKUP_002);
  const std::string stem = mssql_file_stem(target);
  std::string moves;
  unsigned data_files = 0, log_files = 0;
  for (std::size_t i = 0; i < files.rows.size(); ++i) {
    const TextRead logical = read_text(files, i, 0);
    if (!logical.readable || !logical.value || logical.value->empty()) continue;
    const TextRead type = read_text(files, i, 2);
    const std::string_view trimmed = type.readable && type.value ? trim_white_space(*type.value) : std::string_view();
    if (trimmed.empty()) {
      throw make_app_error(ErrorCode::BACKUP_002,
                           fmt::format("Cannot determine the file type of '{}' from the backup; refusing to restore it "
                                       "under a different database name.",
                                       *logical.value));
    }
    std::string file;
    if (trimmed.front() == 'D') {
      file = ++data_files == 1 ? stem + ".mdf" : fmt::format("{}_{}.ndf", stem, data_files);
    } else if (trimmed.front() == 'L') {
      file = ++log_files == 1 ? stem + "_log.ldf" : fmt::format("{}_log_{}.ldf", stem, log_files);
    } else {
      throw make_app_error(ErrorCode::BACKUP_002,
                           fmt::format("Restoring this backup under a different database name isn't supported: it "
                                       "contains full-text/FILESTREAM files (type '{}') that require directory "
                                       "relocation. Restore it in-place (same database name) instead.",
                                       trimmed.substr(0, utf8_prefix_bytes(trimmed, 1))));
    }
    moves += fmt::format(", MOVE {} TO {}", unicode_literal(*logical.value), unicode_literal(folder + file));
  }
  return moves;
}

}  // namespace

std::string mssql_file_stem(std::string_view database) {
  if (database.empty()) return "restore";
  std::string out;
  for (std::size_t i = 0; i < database.size();) {
    const char c = database[i];
    std::size_t n = 1;
    utf8_code_point_at(database, i, n);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? c : '_');
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string mssql_backup_statement(std::string_view database, std::string_view server_path,
                                   const MssqlBackupOptions& o) {
  std::string sql = fmt::format("BACKUP DATABASE {} TO DISK = {}", bracket(database), unicode_literal(server_path));
  if (!o.encryption) return sql;
  const bool key = o.encryptor_type == MssqlEncryptorType::Key;
  const std::optional<std::string>& name = key ? o.encryption_key : o.encryption_certificate;
  if (!name || name->empty()) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  }
  sql += fmt::format(" WITH ENCRYPTION (ALGORITHM = {}, {} = {})", algorithm_word(o.encryption_algorithm),
                     key ? "SERVER ASYMMETRIC KEY" : "SERVER CERTIFICATE", bracket(*name));
  return sql;
}

std::optional<std::string> MssqlBackupClient::detect_format(const std::string& path) const {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  if (path.compare(dot + 1, std::string::npos, "bak") == 0) return "bak";
  return std::nullopt;
}

BackupCapabilities MssqlBackupClient::capabilities() const {
  return backup_client_traits(DatabaseType::Mssql).capabilities;
}

BackupSupport MssqlBackupClient::check_backup_support(const BackupConnection& connection) {
  const ms::NativeEndpoint parsed = ms::native_endpoint(connection.config);
  if (is_local_host(parsed.host)) return BackupSupport{true, std::nullopt};
  return BackupSupport{false, kRemoteReason};
}

std::vector<std::string> MssqlBackupClient::list_databases(const BackupConnection& connection) {
  BackupPool pool(connection, std::nullopt, ErrorCode::BACKUP_001);
  const NativeResultSet set =
      pool.query("SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name", ErrorCode::BACKUP_001);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < set.rows.size(); ++i) {
    const TextRead name = read_text(set, i, 0);
    if (!name.readable) {
      throw make_app_error(ErrorCode::BACKUP_001,
                           "Failed to decode database name from sys.databases: the column is not text");
    }
    if (!name.value) throw make_app_error(ErrorCode::BACKUP_001, "sys.databases returned a NULL database name");
    if (!name.value->empty()) names.push_back(*name.value);
  }
  return names;
}

BackupResult MssqlBackupClient::backup(const BackupConfig& config, const BackupConnection& connection,
                                       const std::shared_ptr<EventEmitter>& events,
                                       const CancelFlag&) {
  if (config.scope != BackupScope::FullDatabase) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         fmt::format("MSSQL backup supports the full-database scope only; scope {} is not supported "
                                     "(BACKUP DATABASE has no schema-only / data-only mode).",
                                     backup_scope_variant_name(config.scope)));
  }
  const auto start = std::chrono::steady_clock::now();
  const MssqlBackupOptions options = config.mssql.value_or(MssqlBackupOptions{});
  const std::string database = resolve_target_database(config.database, connection.config);
  send_progress(events, progress_event(0, "Starting MSSQL backup...", 0, BackupProgressStatus::Running));

  const ms::NativeEndpoint parsed = ms::native_endpoint(connection.config);
  const bool local = is_local_host(parsed.host);
  const std::optional<std::string> container = find_docker_container_by_port(
      options.docker_container_name, options.copy_to_host, local, parsed.host, parsed.port);
  const bool in_container = local && container;
  // The file comes beside the output under a fresh name and takes its place only once complete.
  // The server writes it itself (as its own user, so the name is only reserved here) or it is
  // copied out of the container into it; a failed run leaves the earlier file as it was.
  std::optional<StagedFile> staged;
  try {
    staged.emplace(StagedFile::beside(config.output_path));
    staged->hand_over();
  } catch (const StagedFileError& e) {
    throw make_app_error(ErrorCode::BACKUP_001, std::string("Failed to create the output: ") + e.what());
  }
  const std::string server_path = in_container ? container_file("backup") : staged->path();
  const std::string statement = mssql_backup_statement(database, server_path, options);

  std::optional<AppError> failure;
  try {
    BackupPool pool(connection, std::nullopt, ErrorCode::BACKUP_001);
    pool.statement(statement, ErrorCode::BACKUP_001);
  } catch (const AppError& e) {
    failure = e;
  }
  if (in_container) {
    if (!failure) {
      try {
        docker_copy_from_container(*container, server_path, staged->path(), ErrorCode::BACKUP_001);
      } catch (const AppError& e) {
        failure = e;
      }
    }
    docker_exec_as_root(*container, {"rm", "-f", server_path});
  }
  if (failure) throw *failure;

  BackupResult result;
  result.success = true;
  const FileFacts written = file_facts(staged->path());
  if (written.regular) {
    try {
      staged->commit(config.output_path);
    } catch (const StagedFileError& e) {
      throw make_app_error(ErrorCode::BACKUP_001, std::string("Failed to put the output in place: ") + e.what());
    }
    result.output_path = config.output_path;
    result.file_size = written.size;
  } else {
    result.warning = kServerSideWarning;
  }
  finish_run(result, start, events, "Backup completed");
  return result;
}

BackupResult MssqlBackupClient::restore(const RestoreConfig& config, const BackupConnection& connection,
                                        const std::shared_ptr<EventEmitter>& events, const CancelFlag&) {
  const auto start = std::chrono::steady_clock::now();
  const MssqlRestoreOptions options = config.mssql.value_or(MssqlRestoreOptions{});
  const std::string target = resolve_target_database(config.database, connection.config);
  send_progress(events, progress_event(0, "Starting MSSQL restore...", 0, BackupProgressStatus::Running));

  const ms::NativeEndpoint parsed = ms::native_endpoint(connection.config);
  const bool local = is_local_host(parsed.host);
  BackupPool pool(connection, std::string("master"), ErrorCode::BACKUP_002);
  const std::optional<std::string> container = find_docker_container_by_port(
      options.docker_container_name, options.copy_to_host, local, parsed.host, parsed.port);

  std::optional<std::string> copied;
  std::string server_path = config.input_path;
  if (local && container) {
    const std::string inside = container_file("restore");
    try {
      docker_copy_into_container(config.input_path, *container, inside, ErrorCode::BACKUP_002);
    } catch (const AppError&) {
      docker_exec_as_root(*container, {"rm", "-f", inside});
      throw;
    }
    // The server runs as its own user inside the container; the copy is removed below.
    docker_exec_as_root(*container, {"chmod", "644", inside});
    copied = inside;
    server_path = inside;
  }
  auto remove_copy = [&] {
    if (copied) docker_exec_as_root(*container, {"rm", "-f", *copied});
  };

  std::optional<AppError> failure;
  try {
    const std::string moves = move_list(pool, server_path, target);
    const std::string quoted = bracket(target);
    pool.statement(fmt::format("IF DB_ID({}) IS NOT NULL ALTER DATABASE {} SET OFFLINE WITH ROLLBACK IMMEDIATE",
                               unicode_literal(target), quoted),
                   ErrorCode::BACKUP_002);
    try {
      pool.statement(fmt::format("RESTORE DATABASE {} FROM DISK = {} WITH REPLACE{}", quoted,
                                 unicode_literal(server_path), moves),
                     ErrorCode::BACKUP_002);
    } catch (const AppError&) {
      try {
        pool.statement(fmt::format("ALTER DATABASE {} SET ONLINE", quoted), ErrorCode::BACKUP_002);
      } catch (const AppError&) {
      }
      throw;
    }
  } catch (const AppError& e) {
    failure = e;
  }
  remove_copy();
  if (failure) throw *failure;

  BackupResult result;
  result.success = true;
  result.output_path = config.input_path;
  if (const FileFacts f = file_facts(config.input_path); f.exists) result.file_size = f.size;
  result.warning = fmt::format(
      "{} MSSQL restore overwrites database '{}' in place with WITH REPLACE.",
      "Restore is not transactional: on failure the target database may be left partially modified.", target);
  finish_run(result, start, events, "Restore completed");
  return result;
}

}  // namespace qv
