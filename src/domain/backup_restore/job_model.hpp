#pragma once
// The backup and restore requests (`BackupConfig`, `RestoreConfig`), their enumerations and the
// per-engine option blocks, read strictly from the IPC argument "config" (support/strict_json.hpp:
// unknown keys skipped, a repeated key, a wrong type, an out-of-range integer or an unknown
// enumeration text refused). An absent option block and an empty one differ: absent leaves the
// choice to the engine, empty is a block of defaults.
//
// Plain values: owned, copied where a task needs its own; nothing in them is shared.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/strict_json.hpp"

namespace qv {

enum class BackupScope : std::uint8_t {
  FullDatabase,
  SchemaOnly,
  DataOnly,
  SelectedTables,
  SelectedCollections,
  KeyPattern
};
enum class BackupCompression : std::uint8_t { None, Gzip, Lz4, Zstd };
enum class PgBackupFormat : std::uint8_t { Custom, Plain, Tar, Directory };
enum class MongodbBackupFormat : std::uint8_t { Archive, Directory };
enum class SqliteBackupFormat : std::uint8_t { BinaryCopy, SqlDump };
enum class RedisBackupMethod : std::uint8_t { RdbSnapshot, KeyLevel };
enum class MssqlEncryptionAlgorithm : std::uint8_t { Aes128, Aes192, Aes256 };
enum class MssqlEncryptorType : std::uint8_t { Cert, Key };
enum class RedisConflictStrategy : std::uint8_t { Replace, Skip, Error };

struct PgBackupOptions {
  PgBackupFormat format = PgBackupFormat::Custom;
  bool use_inserts = false;
  std::optional<std::uint8_t> parallel_jobs;
  bool no_owner = false;
  bool no_privileges = false;
};

struct MysqlBackupOptions {
  bool single_transaction = true;
  bool include_routines = false;
  bool include_triggers = false;
  bool include_events = false;
  bool add_drop_database = false;
};

struct MongodbBackupOptions {
  MongodbBackupFormat format = MongodbBackupFormat::Archive;
  bool include_oplog = false;
  std::optional<std::string> read_preference;
  std::optional<std::string> query_filter;
  std::optional<std::uint8_t> parallel_collections;
};

struct SqliteBackupOptions {
  SqliteBackupFormat format = SqliteBackupFormat::BinaryCopy;
};

struct RedisBackupOptions {
  RedisBackupMethod method = RedisBackupMethod::KeyLevel;
  std::optional<std::uint8_t> database_number;
  std::optional<std::string> key_pattern;
  std::optional<std::vector<std::string>> key_types;
  bool include_ttl = true;
};

struct MssqlBackupOptions {
  bool encryption = false;
  MssqlEncryptionAlgorithm encryption_algorithm = MssqlEncryptionAlgorithm::Aes256;
  MssqlEncryptorType encryptor_type = MssqlEncryptorType::Cert;
  std::optional<std::string> encryption_certificate;
  std::optional<std::string> encryption_key;
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
};

struct CockroachdbBackupOptions {
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
  std::optional<std::string> collection;
};

struct OracleBackupOptions {
  bool schema_only = false;
  bool data_only = false;
  bool include_sequences = true;
  std::optional<std::string> schema;
};

struct BackupConfig {
  std::string connection_id;
  std::optional<std::string> database;
  std::string output_path;
  BackupScope scope = BackupScope::FullDatabase;
  BackupCompression compression = BackupCompression::None;
  std::vector<std::string> selected_items;
  std::optional<PgBackupOptions> postgres;
  std::optional<MysqlBackupOptions> mysql;
  std::optional<MongodbBackupOptions> mongodb;
  std::optional<SqliteBackupOptions> sqlite;
  std::optional<RedisBackupOptions> redis;
  std::optional<MssqlBackupOptions> mssql;
  std::optional<CockroachdbBackupOptions> cockroachdb;
  std::optional<OracleBackupOptions> oracle;
  std::optional<std::uint32_t> server_major;
};

struct PgRestoreOptions {
  bool drop_existing = false;
  bool create_database = false;
  bool single_transaction = false;
  bool no_owner = false;
  bool no_privileges = false;
  std::optional<std::uint8_t> parallel_jobs;
};

struct MysqlRestoreOptions {
  bool force_continue = false;
  bool disable_fk_checks = true;
  bool disable_unique_checks = false;
};

struct MongoRestoreOptions {
  bool drop_collections = false;
  bool bypass_validation = false;
  std::optional<std::string> ns_from;
  std::optional<std::string> ns_to;
};

struct SqliteRestoreOptions {
  bool replace_database = true;
  bool verify_integrity = false;
};

struct RedisRestoreOptions {
  std::optional<std::uint8_t> target_database;
  RedisConflictStrategy conflict_strategy = RedisConflictStrategy::Replace;
  bool restore_ttl = true;
  bool flush_before_restore = false;
};

struct MssqlRestoreOptions {
  bool copy_to_host = false;
  std::optional<std::string> docker_container_name;
};

struct CockroachdbRestoreOptions {
  std::string collection;
  bool overwrite = false;
};

// No members: {} (any keys ignored) or [] gives the record.
struct OracleRestoreOptions {};

struct RestoreConfig {
  std::string connection_id;
  std::optional<std::string> database;
  std::string input_path;
  std::optional<PgRestoreOptions> postgres;
  std::optional<MysqlRestoreOptions> mysql;
  std::optional<MongoRestoreOptions> mongodb;
  std::optional<SqliteRestoreOptions> sqlite;
  std::optional<RedisRestoreOptions> redis;
  std::optional<MssqlRestoreOptions> mssql;
  std::optional<CockroachdbRestoreOptions> cockroachdb;
  std::optional<OracleRestoreOptions> oracle;
  std::optional<std::uint32_t> server_major;
  // The input's length when it was checked (set by the service, never read from a request): a
  // tool fed the file is given these bytes only.
  std::optional<std::uint64_t> input_length;
};

// Readers (throw JsonReadError with the strict layer's messages).
BackupConfig backup_config_from_value(const Json& value);
RestoreConfig restore_config_from_value(const Json& value);

namespace strict {

template <>
struct EnumTexts<BackupScope> {
  static constexpr std::array<std::string_view, 6> texts{"full_database",  "schema_only",          "data_only",
                                                         "selected_tables", "selected_collections", "key_pattern"};
};
template <>
struct EnumTexts<BackupCompression> {
  static constexpr std::array<std::string_view, 4> texts{"none", "gzip", "lz4", "zstd"};
};
template <>
struct EnumTexts<PgBackupFormat> {
  static constexpr std::array<std::string_view, 4> texts{"custom", "plain", "tar", "directory"};
};
template <>
struct EnumTexts<MongodbBackupFormat> {
  static constexpr std::array<std::string_view, 2> texts{"archive", "directory"};
};
template <>
struct EnumTexts<SqliteBackupFormat> {
  static constexpr std::array<std::string_view, 2> texts{"binary_copy", "sql_dump"};
};
template <>
struct EnumTexts<RedisBackupMethod> {
  static constexpr std::array<std::string_view, 2> texts{"rdb_snapshot", "key_level"};
};
template <>
struct EnumTexts<MssqlEncryptionAlgorithm> {
  static constexpr std::array<std::string_view, 3> texts{"aes128", "aes192", "aes256"};
};
template <>
struct EnumTexts<MssqlEncryptorType> {
  static constexpr std::array<std::string_view, 2> texts{"cert", "key"};
};
template <>
struct EnumTexts<RedisConflictStrategy> {
  static constexpr std::array<std::string_view, 3> texts{"replace", "skip", "error"};
};

#define QV_RECORD_SPEC(Type, N)                              \
  template <>                                                \
  struct RecordSpec<Type> {                                  \
    static constexpr std::string_view name = #Type;          \
    static const std::array<Field<Type>, N>& fields();       \
  }

QV_RECORD_SPEC(PgBackupOptions, 5);
QV_RECORD_SPEC(MysqlBackupOptions, 5);
QV_RECORD_SPEC(MongodbBackupOptions, 5);
QV_RECORD_SPEC(SqliteBackupOptions, 1);
QV_RECORD_SPEC(RedisBackupOptions, 5);
QV_RECORD_SPEC(MssqlBackupOptions, 7);
QV_RECORD_SPEC(CockroachdbBackupOptions, 3);
QV_RECORD_SPEC(OracleBackupOptions, 4);
QV_RECORD_SPEC(BackupConfig, 15);
QV_RECORD_SPEC(PgRestoreOptions, 6);
QV_RECORD_SPEC(MysqlRestoreOptions, 3);
QV_RECORD_SPEC(MongoRestoreOptions, 4);
QV_RECORD_SPEC(SqliteRestoreOptions, 2);
QV_RECORD_SPEC(RedisRestoreOptions, 4);
QV_RECORD_SPEC(MssqlRestoreOptions, 2);
QV_RECORD_SPEC(CockroachdbRestoreOptions, 2);
QV_RECORD_SPEC(OracleRestoreOptions, 0);
QV_RECORD_SPEC(RestoreConfig, 12);
#undef QV_RECORD_SPEC

}  // namespace strict

}  // namespace qv
