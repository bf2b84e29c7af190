#include "domain/backup_restore/job_model.hpp"

namespace qv {

namespace strict {

const std::array<Field<PgBackupOptions>, 5>& RecordSpec<PgBackupOptions>::fields() {
  using R = PgBackupOptions;
  static const std::array<Field<R>, 5> k{
      defaulted_field<&R::format>("format"), defaulted_field<&R::use_inserts>("useInserts"),
      optional_field<&R::parallel_jobs>("parallelJobs"), defaulted_field<&R::no_owner>("noOwner"),
      defaulted_field<&R::no_privileges>("noPrivileges")};
  return k;
}

const std::array<Field<MysqlBackupOptions>, 5>& RecordSpec<MysqlBackupOptions>::fields() {
  using R = MysqlBackupOptions;
  static const std::array<Field<R>, 5> k{
      defaulted_field<&R::single_transaction>("singleTransaction"),
      defaulted_field<&R::include_routines>("includeRoutines"),
      defaulted_field<&R::include_triggers>("includeTriggers"), defaulted_field<&R::include_events>("includeEvents"),
      defaulted_field<&R::add_drop_database>("addDropDatabase")};
  return k;
}

const std::array<Field<MongodbBackupOptions>, 5>& RecordSpec<MongodbBackupOptions>::fields() {
  using R = MongodbBackupOptions;
  static const std::array<Field<R>, 5> k{
      defaulted_field<&R::format>("format"), defaulted_field<&R::include_oplog>("includeOplog"),
      optional_field<&R::read_preference>("readPreference"), optional_field<&R::query_filter>("queryFilter"),
      optional_field<&R::parallel_collections>("parallelCollections")};
  return k;
}

const std::array<Field<SqliteBackupOptions>, 1>& RecordSpec<SqliteBackupOptions>::fields() {
  using R = SqliteBackupOptions;
  static const std::array<Field<R>, 1> k{defaulted_field<&R::format>("format")};
  return k;
}

const std::array<Field<RedisBackupOptions>, 5>& RecordSpec<RedisBackupOptions>::fields() {
  using R = RedisBackupOptions;
  static const std::array<Field<R>, 5> k{
      defaulted_field<&R::method>("method"), optional_field<&R::database_number>("databaseNumber"),
      optional_field<&R::key_pattern>("keyPattern"), optional_field<&R::key_types>("keyTypes"),
      defaulted_field<&R::include_ttl>("includeTtl")};
  return k;
}

const std::array<Field<MssqlBackupOptions>, 7>& RecordSpec<MssqlBackupOptions>::fields() {
  using R = MssqlBackupOptions;
  static const std::array<Field<R>, 7> k{
      defaulted_field<&R::encryption>("encryption"),
      defaulted_field<&R::encryption_algorithm>("encryptionAlgorithm"),
      defaulted_field<&R::encryptor_type>("encryptorType"),
      optional_field<&R::encryption_certificate>("encryptionCertificate"),
      optional_field<&R::encryption_key>("encryptionKey"), defaulted_field<&R::copy_to_host>("copyToHost"),
      optional_field<&R::docker_container_name>("dockerContainerName")};
  return k;
}

const std::array<Field<CockroachdbBackupOptions>, 3>& RecordSpec<CockroachdbBackupOptions>::fields() {
  using R = CockroachdbBackupOptions;
  static const std::array<Field<R>, 3> k{defaulted_field<&R::copy_to_host>("copyToHost"),
                                         optional_field<&R::docker_container_name>("dockerContainerName"),
                                         optional_field<&R::collection>("collection")};
  return k;
}

const std::array<Field<OracleBackupOptions>, 4>& RecordSpec<OracleBackupOptions>::fields() {
  using R = OracleBackupOptions;
  static const std::array<Field<R>, 4> k{
      defaulted_field<&R::schema_only>("schemaOnly"), defaulted_field<&R::data_only>("dataOnly"),
      defaulted_field<&R::include_sequences>("includeSequences"), optional_field<&R::schema>("schema")};
  return k;
}

const std::array<Field<BackupConfig>, 15>& RecordSpec<BackupConfig>::fields() {
  using R = BackupConfig;
  static const std::array<Field<R>, 15> k{
      required_field<&R::connection_id>("connectionId"),
      optional_field<&R::database>("database"),
      required_field<&R::output_path>("outputPath"),
      defaulted_field<&R::scope>("scope"),
      defaulted_field<&R::compression>("compression"),
      defaulted_field<&R::selected_items>("selectedItems"),
      optional_field<&R::postgres>("postgres"),
      optional_field<&R::mysql>("mysql"),
      optional_field<&R::mongodb>("mongodb"),
      optional_field<&R::sqlite>("sqlite"),
      optional_field<&R::redis>("redis"),
      optional_field<&R::mssql>("mssql"),
      optional_field<&R::cockroachdb>("cockroachdb"),
      optional_field<&R::oracle>("oracle"),
      optional_field<&R::server_major>("serverMajor")};
  return k;
}

const std::array<Field<PgRestoreOptions>, 6>& RecordSpec<PgRestoreOptions>::fields() {
  using R = PgRestoreOptions;
  static const std::array<Field<R>, 6> k{
      defaulted_field<&R::drop_existing>("dropExisting"), defaulted_field<&R::create_database>("createDatabase"),
      defaulted_field<&R::single_transaction>("singleTransaction"), defaulted_field<&R::no_owner>("noOwner"),
      defaulted_field<&R::no_privileges>("noPrivileges"), optional_field<&R::parallel_jobs>("parallelJobs")};
  return k;
}

const std::array<Field<MysqlRestoreOptions>, 3>& RecordSpec<MysqlRestoreOptions>::fields() {
  using R = MysqlRestoreOptions;
  static const std::array<Field<R>, 3> k{defaulted_field<&R::force_continue>("forceContinue"),
                                         defaulted_field<&R::disable_fk_checks>("disableFkChecks"),
                                         defaulted_field<&R::disable_unique_checks>("disableUniqueChecks")};
  return k;
}

const std::array<Field<MongoRestoreOptions>, 4>& RecordSpec<MongoRestoreOptions>::fields() {
  using R = MongoRestoreOptions;
  static const std::array<Field<R>, 4> k{
      defaulted_field<&R::drop_collections>("dropCollections"),
      defaulted_field<&R::bypass_validation>("bypassValidation"), optional_field<&R::ns_from>("nsFrom"),
      optional_field<&R::ns_to>("nsTo")};
  return k;
}

const std::array<Field<SqliteRestoreOptions>, 2>& RecordSpec<SqliteRestoreOptions>::fields() {
  using R = SqliteRestoreOptions;
  static const std::array<Field<R>, 2> k{defaulted_field<&R::replace_database>("replaceDatabase"),
                                         defaulted_field<&R::verify_integrity>("verifyIntegrity")};
  return k;
}

const std::array<Field<RedisRestoreOptions>, 4>& RecordSpec<RedisRestoreOptions>::fields() {
  using R = RedisRestoreOptions;
  static const std::array<Field<R>, 4> k{
      optional_field<&R::target_database>("targetDatabase"),
      defaulted_field<&R::conflict_strategy>("conflictStrategy"), defaulted_field<&R::restore_ttl>("restoreTtl"),
      defaulted_field<&R::flush_before_restore>("flushBeforeRestore")};
  return k;
}

const std::array<Field<MssqlRestoreOptions>, 2>& RecordSpec<MssqlRestoreOptions>::fields() {
  using R = MssqlRestoreOptions;
  static const std::array<Field<R>, 2> k{defaulted_field<&R::copy_to_host>("copyToHost"),
                                         optional_field<&R::docker_container_name>("dockerContainerName")};
  return k;
}

const std::array<Field<CockroachdbRestoreOptions>, 2>& RecordSpec<CockroachdbRestoreOptions>::fields() {
  using R = CockroachdbRestoreOptions;
  static const std::array<Field<R>, 2> k{defaulted_field<&R::collection>("collection"),
                                         defaulted_field<&R::overwrite>("overwrite")};
  return k;
}

const std::array<Field<OracleRestoreOptions>, 0>& RecordSpec<OracleRestoreOptions>::fields() {
  static const std::array<Field<OracleRestoreOptions>, 0> k{};
  return k;
}

const std::array<Field<RestoreConfig>, 12>& RecordSpec<RestoreConfig>::fields() {
  using R = RestoreConfig;
  static const std::array<Field<R>, 12> k{
      required_field<&R::connection_id>("connectionId"), optional_field<&R::database>("database"),
      required_field<&R::input_path>("inputPath"),       optional_field<&R::postgres>("postgres"),
      optional_field<&R::mysql>("mysql"),                optional_field<&R::mongodb>("mongodb"),
      optional_field<&R::sqlite>("sqlite"),              optional_field<&R::redis>("redis"),
      optional_field<&R::mssql>("mssql"),                optional_field<&R::cockroachdb>("cockroachdb"),
      optional_field<&R::oracle>("oracle"),              optional_field<&R::server_major>("serverMajor")};
  return k;
}

}  // namespace strict

BackupConfig backup_config_from_value(const Json& value) { return strict::read_value<BackupConfig>(value); }
RestoreConfig restore_config_from_value(const Json& value) { return strict::read_value<RestoreConfig>(value); }

}  // namespace qv
