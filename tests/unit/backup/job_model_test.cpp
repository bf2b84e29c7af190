// Reading the backup and restore requests: defaults, absent versus empty blocks, and refusals.
#include <gtest/gtest.h>

#include "domain/backup_restore/job_model.hpp"

namespace qv {
namespace {

Json parse(const char* text) { return Json::parse(text); }

TEST(JobModelTest, AMinimalBackupRequestTakesEveryDefault) {
  BackupConfig c = backup_config_from_value(parse(R"({"connectionId":"c","outputPath":"/o","other":1})"));
  EXPECT_EQ(c.connection_id, "c");
  EXPECT_EQ(c.output_path, "/o");
  EXPECT_FALSE(c.database);
  EXPECT_EQ(c.scope, BackupScope::FullDatabase);
  EXPECT_EQ(c.compression, BackupCompression::None);
  EXPECT_TRUE(c.selected_items.empty());
  EXPECT_FALSE(c.postgres || c.mysql || c.mongodb || c.sqlite || c.redis || c.mssql || c.cockroachdb || c.oracle);
  EXPECT_FALSE(c.server_major);
}

TEST(JobModelTest, EmptyBlocksHoldTheirDefaults) {
  BackupConfig c = backup_config_from_value(parse(
      R"({"connectionId":"c","outputPath":"/o","database":null,"mysql":{},"redis":{},"oracle":{},
          "mssql":{"encryption":true},"postgres":{"parallelJobs":0,"x":1},"serverMajor":16})"));
  EXPECT_FALSE(c.database);
  ASSERT_TRUE(c.mysql);
  EXPECT_TRUE(c.mysql->single_transaction);
  EXPECT_FALSE(c.mysql->include_routines || c.mysql->include_triggers || c.mysql->include_events);
  EXPECT_EQ(c.redis->method, RedisBackupMethod::KeyLevel);
  EXPECT_TRUE(c.redis->include_ttl);
  EXPECT_TRUE(c.oracle->include_sequences);
  EXPECT_EQ(c.mssql->encryption_algorithm, MssqlEncryptionAlgorithm::Aes256);
  EXPECT_EQ(c.mssql->encryptor_type, MssqlEncryptorType::Cert);
  EXPECT_EQ(c.postgres->parallel_jobs, 0);
  EXPECT_EQ(c.server_major, 16u);
}

TEST(JobModelTest, RefusedBackupRequests) {
  struct Case {
    const char* json;
    const char* message_start;
  } cases[] = {
      {R"({"connectionId":"c"})", "missing field `outputPath`"},
      {R"({})", "missing field `connectionId`"},
      {R"({"connectionId":"c","outputPath":"/o","scope":"Full_Database"})", "unknown variant `Full_Database`"},
      {R"({"connectionId":"c","outputPath":"/o","compression":"bzip2"})",
       "unknown variant `bzip2`, expected one of `none`, `gzip`, `lz4`, `zstd`"},
      {R"({"connectionId":"c","outputPath":"/o","scope":null})", "invalid type: null"},
      {R"({"connectionId":"c","outputPath":"/o","redis":{"includeTtl":"yes"}})", "invalid type"},
      {R"({"connectionId":"c","outputPath":"/o","postgres":{"parallelJobs":256}})", "invalid value"},
      {R"({"connectionId":"c","outputPath":"/o","serverMajor":16.0})", "invalid type"},
      {R"({"connectionId":"c","outputPath":"/o","serverMajor":-1})", "invalid value"},
      {R"({"connectionId":"c","outputPath":"/o","serverMajor":4294967296})", "invalid value"},
  };
  for (const Case& c : cases) {
    try {
      backup_config_from_value(parse(c.json));
      ADD_FAILURE() << "read: " << c.json;
    } catch (const JsonReadError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << c.json << " -> " << e.what();
    }
  }
}

TEST(JobModelTest, RestoreRequestsAndTheirDefaults) {
  RestoreConfig r = restore_config_from_value(
      parse(R"({"connectionId":"c","inputPath":"/i","mysql":{},"sqlite":{},"redis":{},"oracle":{"k":1},
                "cockroachdb":{},"serverMajor":0})"));
  EXPECT_FALSE(r.mysql->force_continue);
  EXPECT_TRUE(r.mysql->disable_fk_checks);
  EXPECT_FALSE(r.mysql->disable_unique_checks);
  EXPECT_TRUE(r.sqlite->replace_database);
  EXPECT_EQ(r.redis->conflict_strategy, RedisConflictStrategy::Replace);
  EXPECT_TRUE(r.redis->restore_ttl);
  EXPECT_TRUE(r.oracle.has_value());
  EXPECT_EQ(r.cockroachdb->collection, "");
  EXPECT_EQ(r.server_major, 0u);
  EXPECT_FALSE(restore_config_from_value(parse(R"({"connectionId":"c","inputPath":"/i"})")).mysql);
  EXPECT_EQ(restore_config_from_value(parse(R"({"connectionId":"c","inputPath":"/i","redis":{"conflictStrategy":{"skip":null}}})"))
                .redis->conflict_strategy,
            RedisConflictStrategy::Skip);
  EXPECT_THROW(restore_config_from_value(parse(R"({"connectionId":"c"})")), JsonReadError);
  EXPECT_THROW(restore_config_from_value(parse(R"({"connectionId":"c","inputPath":"/i","postgres":{"parallelJobs":300}})")),
               JsonReadError);
  EXPECT_THROW(restore_config_from_value(parse(R"({"connectionId":"c","inputPath":"/i","redis":{"conflictStrategy":"merge"}})")),
               JsonReadError);
  EXPECT_THROW(restore_config_from_value(parse(R"({"connectionId":"c","inputPath":"/i","cockroachdb":{"collection":null}})")),
               JsonReadError);
}

}  // namespace
}  // namespace qv
