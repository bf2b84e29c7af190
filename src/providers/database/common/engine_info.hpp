#pragma once
// The record of one engine row: what the back end needs to know of a database kind (names,
// dialects, ports, structure sections, key and paging rules, the connection-string form and
// target check, the TLS rules, the dump formats, the constructor, the engine's own options, how
// the assistant reaches it and which backup client serves it).
// Each engine's folder defines its rows (constants, safe to read from any thread); the registry
// in the factory lists them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/connection_config.hpp"
#include "domain/connections/database_type.hpp"
#include "domain/connections/validation.hpp"
#include "domain/database/provider_records.hpp"
#include "providers/database/common/driver_lookup.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"

namespace qv {

// The structure sections a kind fills and the ones the structure editor may change.
struct StructureCapabilities {
  bool has_structure = false;
  bool has_columns = false;
  bool has_indexes = false;
  bool has_foreign_keys = false;
  bool has_triggers = false;
  bool has_check_constraints = false;
  bool has_table_properties = false;
  bool has_inferred_fields = false;
  bool can_edit_columns = false;
  bool can_edit_indexes = false;
  bool can_edit_foreign_keys = false;
  bool can_edit_triggers = false;
  bool can_edit_checks = false;
  bool operator==(const StructureCapabilities&) const = default;
};

// How a page of table rows is cut.
enum class PageSyntax : std::uint8_t {
  LimitOffset,       // "LIMIT n OFFSET m"
  OffsetFetch,       // "OFFSET m ROWS FETCH NEXT n ROWS ONLY"
  // OFFSET ... FETCH NEXT behind an ORDER BY that is never left out, and "TOP (0)" for an empty
  // page (a FETCH NEXT 0 ROWS is refused).
  TopOrOffsetFetch,
};

// The TLS material the connect path hands to the provider from the connection's TLS settings;
// whatever is not handed over reaches the engine through its connection URL.
enum class ProviderTls : std::uint8_t {
  None,
  // The CA, the client certificate and key, and whether certificates are verified, when any of
  // the three files is set.
  Certificates,
  // The client certificate and key with the key's password, when the key has a password.
  KeyWithPassword,
};

// Where an SSH tunnel finds the server it forwards to.
enum class TunnelTarget : std::uint8_t {
  HostPort,    // the configuration's host and port
  MongodbUri,  // the host of a mongodb:// connection string when one is given, else host and port
};

// Connection options that only one engine reads (the choice of its native client library). The
// pool keeps them with a connection's stored entry and hands them to the factory unread.
struct EngineOptions {
  std::optional<std::string> client_dir;  // the folder chosen for the client library
  std::uint32_t client_major = 0;         // the client library's major version
  bool allow_legacy_auth = false;         // older authentication protocols are accepted
};

class DatabaseProvider;

// An unconnected provider of the kind with its flavour set.
using ProviderConstructor = std::unique_ptr<DatabaseProvider> (*)(const ProviderOptions& options);

// Engines with a native client library: built from the engine options and the application's
// base directory (the library is located before the provider exists).
using NativeProviderConstructor = std::unique_ptr<DatabaseProvider> (*)(const ProviderOptions& options,
                                                                        const EngineOptions& engine,
                                                                        const std::filesystem::path& base_dir);
// The engine options of a connection, read from its configuration.
using EngineOptionsReader = EngineOptions (*)(const ConnectionConfig& config);

// How an engine classifies a text the caller runs, with the bind values where the engine takes
// them as arguments of the command (they can change what it does).
using TextClassifier = StatementClassification (*)(std::string_view text, const std::vector<BindValue>& binds);

// A cell as the results show it written as the engine's own SQL literal of the column's type
// (the type text the result reports); none where the dialect's literal serves.
using CellLiteral = std::optional<std::string> (*)(const Json& cell, std::string_view column_type);

// The assistant's set of tools for a kind.
enum class ToolFamily : std::uint8_t { Sql = 0, Document = 1, KeyValue = 2, Unsupported = 3 };

// How the assistant names a kind and reaches it; the SQL guard uses the row's parser dialect.
struct AssistantProfile {
  std::string_view display_name = "connected";
  ToolFamily tool_family = ToolFamily::Unsupported;
  // Why data-reading tools cannot be trusted here; empty: nothing to say.
  std::string_view caveat;
  bool builds_redis_tls = false;
  bool builds_postgres_tls = false;
};

// The backup client serving a kind. The backup clients' own table is keyed by it, so this
// folder never names them.
enum class BackupClientKind : std::uint8_t {
  None,
  PostgresTools,
  CockroachJobs,
  MysqlTools,
  MariadbTools,
  SqliteFile,
  MssqlNative,
  OracleLogical,
  RedisKeys,
  MongodbTools,
};
inline constexpr std::size_t kBackupClientKindCount = 10;

struct EngineInfo;
// The connection URL of a configuration whose secrets are in clear. Throws AppError (VALID_007)
// when a needed field is missing.
using ConnectionUrlForm = std::string (*)(const EngineInfo& engine, const ConnectionConfig& config);
// The format name of a dump file of the kind ("custom", "plain", "sql", "bak", ...) from its
// extension (without the dot) and whether the path is a folder.
using DumpFormatOf = std::string_view (*)(std::string_view extension, bool is_directory);

// Which connection a command naming a database other than the session's needs.
enum class NamedDatabaseReach : std::uint8_t {
  // Every command names its database (a Redis index, an attached SQLite file): the session's
  // connection serves them all.
  EveryCommand,
  // Catalogue reads name the database; statements run as given work on the session's, so they
  // need a connection on the named one.
  CatalogueReads,
  // Everything works on the session's database (one database per PostgreSQL session; SQL
  // Server's catalogue views are the session database's).
  SessionOnly,
};

// One kind's row; a field left out has the answer of a kind without that feature.
struct EngineInfo {
  DatabaseType kind;
  // For diagnostics: "PostgreSQL", "CockroachDB", ..., "MSSQL".
  std::string_view display_name;
  // Quoting, placeholders and qualification of the statements the back end writes.
  SqlDialect sql_dialect = SqlDialect::Generic;
  // The grammar the engine's provider reports; None for engines that take no SQL.
  ParserDialect parser_dialect = ParserDialect::None;
  // Of the connection URL; 0 where the URL has no port (a file, or no URL form).
  std::uint16_t default_port = 0;
  std::uint16_t default_tls_port = 0;
  StructureCapabilities structure{};
  // Row edits address rows by primary-key or unique columns.
  bool relational_keys = false;
  PageSyntax paging = PageSyntax::LimitOffset;
  // The check of where the configuration points, made before a save or a test; null for the
  // kinds that have none.
  ConnectionValidator::Check target_check = nullptr;
  // Null: RES_003 "Connection string not implemented for {display name}".
  ConnectionUrlForm url_form = nullptr;
  TunnelTarget tunnel_target = TunnelTarget::HostPort;
  // The engine's driver skips the host-name check under verify-ca, so verify-ca works through an
  // SSH tunnel (which points the driver at 127.0.0.1).
  bool verify_ca_through_tunnel = false;
  ProviderTls provider_tls = ProviderTls::None;
  // The dump and restore tools serve the kind; its server version is read for them.
  bool cli_tools = false;
  // The server version is read for the kind although no tools serve it.
  bool reports_server_version = false;
  // Null: every dump file of the kind is "unknown".
  DumpFormatOf dump_format = nullptr;
  // Stored in the catalogue but served by no provider: refused before anything is looked up or
  // built, and no connection target is prepared.
  bool catalogue_only = false;
  // Null when no provider of the kind is built in (SCHEMA_011 "Database type '{}' is not yet
  // supported").
  ProviderConstructor construct = nullptr;
  // The engine options a connection gets when it brings none; null for engines that read none
  // (any given are dropped).
  const EngineOptions* default_engine_options = nullptr;
  // Used instead of `construct` when the engine options are known; null for the others.
  NativeProviderConstructor construct_native = nullptr;
  EngineOptionsReader read_engine_options = nullptr;
  // The native client library the kind needs: with no major the default client's, with a
  // major its DriverSpec when the kind has a client of that major, else none. Null: none needed.
  std::optional<DriverSpec> (*native_driver)(std::optional<std::uint32_t> major) = nullptr;
  // Null: the shared SQL classifier of the row's parser dialect.
  TextClassifier classify_text = nullptr;
  AssistantProfile assistant{};
  BackupClientKind backup_client = BackupClientKind::None;
  NamedDatabaseReach named_database = NamedDatabaseReach::CatalogueReads;
  // Null: exports write every cell in the dialect's literal.
  CellLiteral cell_literal = nullptr;
};

// Structure sections, in field order: has structure, columns, indexes, foreign keys, triggers,
// checks, table properties, inferred fields; can edit columns, indexes, foreign keys, triggers,
// checks. Every section, each editable: the SQL engines with a full catalogue.
inline constexpr StructureCapabilities kFullSqlStructure{true, true, true, true, true, true, true, false,
                                                         true, true, true, true, true};

// The row of a kind stored in the catalogue but served by no provider.
constexpr EngineInfo catalogue_only(DatabaseType kind, std::string_view display_name) {
  return EngineInfo{.kind = kind, .display_name = display_name, .catalogue_only = true};
}

}  // namespace qv
