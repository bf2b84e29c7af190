// Key-level Redis backups against the Redis 7 test servers, plain and TLS, compared with what
// redis-cli reads back.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/redis/redis_key_backup.hpp"
#include "providers/database/redis/redis_client.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/test_servers.hpp"

namespace qv::backup {
namespace {

using namespace std::chrono_literals;
// Both databases sit on the same server. Restoring into a second one means a key found there can
// only have come through the backup file, not from the source data still lying around.
constexpr unsigned kSourceDb = 11;
constexpr unsigned kTargetDb = 12;

// Reads raw bytes without newline translation. A file that can't be opened gives an empty string,
// not an error, so the comparison in the calling test is what fails.
std::string read_all(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The parameter selects the transport: true runs the test over TLS with full certificate
// verification, false over plain TCP.
class RedisKeyBackupTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string host, port, tls_port, password;
    QV_REQUIRE_SERVER(host, "QV_TEST_REDIS_HOST");
    QV_REQUIRE_SERVER(port, "QV_TEST_REDIS_PORT");
    QV_REQUIRE_SERVER(tls_port, "QV_TEST_REDIS_TLS_PORT");
    QV_REQUIRE_SERVER(password, "QV_TEST_REDIS_PASSWORD");
    QV_REQUIRE_SERVER(ca, "QV_TEST_REDIS_CA");
    const bool tls = GetParam();
    // The user part before the colon is left empty, so this URL carries a password only. The
    // database number is missing on purpose; connect() appends it.
    url = std::string(tls ? "rediss" : "redis") + "://:" + password + "@" + host + ":" + (tls ? tls_port : port);
    // Set only for TLS. connect() takes its presence as the sign that a CA must be loaded.
    if (tls) files.ca_cert = ca;
    connection.config.type = DatabaseType::Redis;
    connection.config.host = host;
    connection.config.port = static_cast<std::uint16_t>(std::stoi(tls ? tls_port : port));
    connection.config.auth = AuthConfig{};
    connection.config.auth->password = password;
    if (tls) connection.config.ssl = SslConfig{SslMode::VerifyFull, ca, std::nullopt, std::nullopt, std::nullopt, false};
    // The process id keeps concurrent runs apart, and the closing colon matters to the KEYS
    // patterns: without it, the pattern of process 12 would also match, and clean() would delete,
    // keys of process 123.
    prefix = "e44:" + std::to_string(::getpid()) + ":";
    src = connect(kSourceDb);
    dst = connect(kTargetDb);
    clean();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp ended early. src is still null then, and clean()
    // would dereference it.
    if (src) clean();
  }
  std::unique_ptr<redis::RedisConnection> connect(unsigned db) {
    redis::RedisSettings s = redis::parse_redis_url(url + "/" + std::to_string(db));
    // The backup requests carry the path of the CA file, while the settings of a direct connection
    // want its PEM text, so the file is read here.
    if (files.ca_cert) {
      std::ifstream in(*files.ca_cert);
      s.ca_pem = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return redis::RedisConnection::open(s);
  }
  redis::RespValue run(redis::RedisConnection& c, std::vector<std::string> args) {
    // The deadline is an absolute time, computed anew for each command, so a long loop of commands
    // does not use up one shared allowance.
    return c.command(args, std::chrono::steady_clock::now() + 10s);
  }
  void clean() {
    for (auto* c : {src.get(), dst.get()}) {
      redis::RespValue keys = run(*c, {"KEYS", prefix + "*"});
      for (auto& k : keys.items) run(*c, {"DEL", k.text});
    }
  }
  // KEYS returns names in no defined order; a set lets two databases be compared directly.
  std::set<std::string> keys_in(redis::RedisConnection& c) {
    std::set<std::string> out;
    for (auto& k : run(c, {"KEYS", prefix + "*"}).items) out.insert(k.text);
    return out;
  }
  RedisKeyBackupRequest backup_request() {
    RedisKeyBackupRequest r;
    r.connection = connection;
    r.tls = files;
    r.database = kSourceDb;
    // The same path as in restore_request(), so a restore reads whatever the latest backup of this
    // test wrote.
    r.output_path = (dir.path() / "keys.json").string();
    r.key_pattern = prefix + "*";
    return r;
  }
  RedisKeyRestoreRequest restore_request(RedisConflictStrategy strategy) {
    RedisKeyRestoreRequest r;
    r.connection = connection;
    r.tls = files;
    r.database = kTargetDb;
    r.input_path = (dir.path() / "keys.json").string();
    r.strategy = strategy;
    return r;
  }

  std::string url, ca, prefix;
  BackupConnection connection;
  RedisTlsFiles files;
  std::unique_ptr<redis::RedisConnection> src, dst;
  test::TempDir dir;
};

TEST_P(RedisKeyBackupTest, RoundTripKeepsValuesTtlsAndTypesAndWritesEachKeyOnce) {
  for (int i = 0; i < 350; ++i) run(*src, {"SET", prefix + "s" + std::to_string(i), "v" + std::to_string(i)});
  run(*src, {"HSET", prefix + "h", "f", "1"});
  run(*src, {"RPUSH", prefix + "l", "a", "b"});
  run(*src, {"SET", prefix + "ttl", "x", "PX", "600000"});
  // A key and a value that are not UTF-8: the key travels as Base64 beside a readable one.
  const std::string bin_key = prefix + "bin\xff\xfe";
  // The length is given because the second byte is NUL: built from the bare literal, the string
  // would stop after \xff and hold one byte instead of four.
  const std::string bin_value("\xff\x00v\xc3", 4);
  run(*src, {"SET", bin_key, bin_value});
  std::vector<RedisProgress> events;
  RedisKeyBackupOutcome out = redis_key_backup(backup_request(), [&](const RedisProgress& p) { events.push_back(p); }, {});
  // 350 numbered strings plus the hash, the list, the key with an expiry and the binary key make
  // 354.
  EXPECT_EQ(out.written, 354u);
  EXPECT_EQ(out.failed, 0u);
  EXPECT_EQ(events.front().current_object, "Connecting to Redis...");
  EXPECT_EQ(events.back().current_object, "Backup completed");
  EXPECT_FALSE(events.back().failed);
  const std::string text = read_all(backup_request().output_path);
  std::vector<KeyBackupEntry> entries = read_key_backup_json(text);
  std::set<std::string> names;
  for (auto& e : entries) EXPECT_TRUE(names.insert(e.key).second) << "written twice: " << e.key;
  // Parsing the file and writing the entries again must give identical bytes, so a field the
  // reader drops or a change of layout shows up here.
  EXPECT_EQ(text, write_key_backup_json(entries)) << "the file has the backup layout";

  std::size_t with_base64 = 0;
  for (auto& e : entries) with_base64 += e.key_base64.has_value();
  EXPECT_EQ(with_base64, 1u) << "only the key that is not UTF-8; the others are written as before";

  RedisKeyRestoreOutcome restored = redis_key_restore(restore_request(RedisConflictStrategy::Replace), {}, {});
  EXPECT_EQ(restored.restored, 354u);
  EXPECT_EQ(restored.failed, 0u);
  EXPECT_EQ(keys_in(*dst), keys_in(*src));
  EXPECT_EQ(run(*dst, {"GET", bin_key}).text, bin_value);
  EXPECT_EQ(run(*dst, {"HGET", prefix + "h", "f"}).text, "1");
  EXPECT_EQ(run(*dst, {"LRANGE", prefix + "l", "0", "-1"}).items.size(), 2u);
  const std::int64_t ttl = run(*dst, {"PTTL", prefix + "ttl"}).integer;
  // The key started with 600000 ms, which leaves the backup and restore 100 seconds. A lost expiry
  // would read as -1 and fail as well.
  EXPECT_GT(ttl, 500000);
  // PTTL answers -1 for a key without expiry and -2 for a missing key, so this also proves that
  // the key exists.
  EXPECT_EQ(run(*dst, {"PTTL", prefix + "s1"}).integer, -1);
}

TEST_P(RedisKeyBackupTest, TypeFilterAndTheThreeConflictStrategies) {
  run(*src, {"SET", prefix + "a", "new"});
  run(*src, {"HSET", prefix + "h", "f", "1"});
  RedisKeyBackupRequest r = backup_request();
  r.key_types = {"string"};
  r.include_ttl = false;
  EXPECT_EQ(redis_key_backup(r, {}, {}).written, 1u);
  std::vector<KeyBackupEntry> entries = read_key_backup_json(read_all(r.output_path));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ttl, -1);

  run(*dst, {"SET", prefix + "a", "old"});
  RedisKeyRestoreOutcome skip = redis_key_restore(restore_request(RedisConflictStrategy::Skip), {}, {});
  // Under Skip an existing key is counted as failed and the run goes on to return an outcome;
  // under Error, below, the same conflict throws.
  EXPECT_EQ(skip.failed, 1u);
  EXPECT_EQ(run(*dst, {"GET", prefix + "a"}).text, "old");
  try {
    redis_key_restore(restore_request(RedisConflictStrategy::Error), {}, {});
    ADD_FAILURE() << "the error strategy stops at an existing key";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    // rfind with position 0 is a prefix test. BUSYKEY is the server's own reply to a RESTORE onto
    // an existing key, and the rest of its wording is left open.
    EXPECT_EQ(e.message().rfind("Failed to RESTORE key '" + prefix + "a': BUSYKEY", 0), 0u) << e.message();
  }
  RedisKeyRestoreOutcome replace = redis_key_restore(restore_request(RedisConflictStrategy::Replace), {}, {});
  EXPECT_EQ(replace.restored, 1u);
  EXPECT_EQ(run(*dst, {"GET", prefix + "a"}).text, "new");
  // The warning is expected even though no key failed, because replacing changes the target in
  // place.
  EXPECT_NE(replace.warning.find("modified in place; 0 of 1 keys failed to restore."), std::string::npos);
}

TEST_P(RedisKeyBackupTest, CancelLeavesNoFileAndARestoreCancelAfterChangesSaysSo) {
  for (int i = 0; i < 500; ++i) run(*src, {"SET", prefix + std::to_string(i), "v"});
  RedisKeyBackupRequest r = backup_request();
  { std::ofstream(r.output_path) << "earlier"; }
  int checks = 0;
  try {
    // The first check answers false and the second true, so the cancel arrives once the backup is
    // under way, not before it starts.
    redis_key_backup(r, {}, [&] { return ++checks > 1; });
    ADD_FAILURE() << "cancelled";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_005");
  }
  EXPECT_EQ(read_all(r.output_path), "earlier");
  std::size_t files = 0;
  for (auto& it : std::filesystem::directory_iterator(dir.path())) files += it.is_regular_file();
  // Only the earlier file may remain; a partly written temporary file would make the count 2.
  EXPECT_EQ(files, 1u);

  redis_key_backup(r, {}, {});
  checks = 0;
  try {
    // Two checks pass and the third cancels. That has to fall after the first key was written,
    // since the expected message speaks of a target already changed.
    redis_key_restore(restore_request(RedisConflictStrategy::Replace), {}, [&] { return ++checks > 2; });
    ADD_FAILURE() << "cancelled";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Backup cancelled WARNING: the target database may be partially modified - Redis restore is "
                           "not atomic and was interrupted after mutation began.");
  }
}

TEST_P(RedisKeyBackupTest, HostileFilesChangeNothing) {
  const std::string path = restore_request(RedisConflictStrategy::Replace).input_path;
  // In order: a repeated member name, invalid Base64, nesting 100000 levels deep, text after the
  // end of the array, and a fractional ttl. Each is paired with the start of the error it must
  // give.
  const std::pair<std::string, std::string> cases[] = {
      {"[{\"key\":\"k\",\"key\":\"k\",\"data\":\"\",\"ttl\":1}]", "Failed to parse backup file: "},
      {"[{\"key\":\"" + prefix + "z\",\"data\":\"@@@@\",\"ttl\":1}]", "Base64 decode failed: "},
      {std::string(100000, '['), "Failed to parse backup file: "},
      {"[] x", "Failed to parse backup file: "},
      {"[{\"key\":\"k\",\"data\":\"\",\"ttl\":1.5}]", "Failed to parse backup file: "}};
  for (const auto& [text, message] : cases) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }
    try {
      redis_key_restore(restore_request(RedisConflictStrategy::Replace), {}, {});
      ADD_FAILURE() << text.substr(0, 40);
    } catch (const AppError& e) {
      EXPECT_EQ(e.message().rfind(message, 0), 0u) << e.message();
    }
  }
  // mkfifo fails if the path exists, so the last case's file has to go first.
  std::filesystem::remove(path);
  ::mkfifo(path.c_str(), 0600);
  try {
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A restore that stopped refusing it could therefore hang instead of failing.
    redis_key_restore(restore_request(RedisConflictStrategy::Replace), {}, {});
    ADD_FAILURE() << "a FIFO is not read";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message().rfind("Failed to read backup file: ", 0), 0u) << e.message();
  }
  EXPECT_TRUE(keys_in(*dst).empty());
}

TEST_P(RedisKeyBackupTest, AnAclUserLogsInAsItself) {
  // ACL users belong to the whole server, not to one database, so the name needs the process id
  // too.
  const std::string user = "qv-backup-" + std::to_string(::getpid());
  // Enables the user with this password and all commands, but only on keys under this test's
  // prefix.
  run(*src, {"ACL", "SETUSER", user, "on", ">acl-pw", "~" + prefix + "*", "+@all"});
  // The user goes whatever the run does.
  const std::shared_ptr<void> drop(nullptr, [this, user](void*) { run(*src, {"ACL", "DELUSER", user}); });
  run(*src, {"SET", prefix + "a", "1"});
  RedisKeyBackupRequest r = backup_request();
  r.connection.config.auth->username = user;
  r.connection.config.auth->password = "acl-pw";
  // As the default user the password would be refused.
  const RedisKeyBackupOutcome out = redis_key_backup(r, {}, {});
  EXPECT_EQ(out.written, 1u);
  EXPECT_EQ(read_key_backup_json(read_all(r.output_path)).at(0).key, prefix + "a");
}

// Bool() yields false and true, so every TEST_P above runs once as Plain and once as Tls.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, RedisKeyBackupTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(RedisKeyBackupJson, EmptyAndOneEntry) {
  EXPECT_EQ(write_key_backup_json({}), "[]");
  // Pins the exact layout: two-space steps, no newline at the end, and no Base64 name when the
  // entry has none.
  EXPECT_EQ(write_key_backup_json({{"k", "AA==", -1}}), "[\n  {\n    \"key\": \"k\",\n    \"data\": \"AA==\",\n    \"ttl\": -1\n  }\n]");
}

}  // namespace
}  // namespace qv::backup
