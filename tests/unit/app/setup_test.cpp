/*
 * Starts the whole application on temporary data directories and checks what a start leaves
 * behind: migrations, the key file, the encrypted secrets and the lines printed. Tests prepare a
 * directory, start the application through one helper that captures its output, then look at the
 * SQLite file directly or send commands to the dispatcher. Several tests start more than once on
 * the same store, because the outcome depends on what the previous start recorded in
 * encryption_meta. An application is destroyed before its database file is edited or copied. The
 * last test needs no application and only checks how the data directory is chosen.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "app/application.hpp"
#include "support/errors/errors.hpp"
#include "services/app_services.hpp"
#include "services/connections/connection_service.hpp"
#include "support/crypto/credential_cipher.hpp"
#include "support/ipc_harness.hpp"

namespace qv {
namespace {

// Holds a running application with the output of its construction only; what it prints later is
// not in out or err.
struct Started {
  std::unique_ptr<Application> app;
  std::string out;
  std::string err;
};

// Builds the application on dir with both output streams captured. An exception from the
// constructor reaches the caller, but then the captured text is dropped.
Started start(const std::filesystem::path& dir) {
  Started s;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    s.app = std::make_unique<Application>(std::make_shared<test::RecordingHost>(),
                                          SetupOptions{.data_dir = dir, .reveal_fallback = false});
  } catch (...) {
    // GoogleTest allows one capturer per stream at a time and aborts on a second. Ending both here
    // lets a test that expects a throw be followed by others that call start.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    throw;
  }
  s.out = testing::internal::GetCapturedStdout();
  s.err = testing::internal::GetCapturedStderr();
  return s;
}

// Returns the first column of the first row, read over a connection of its own. A failed
// statement, no row, NULL and an empty text all give "", so tests that look for an absent row
// select count(*) and expect "0".
std::string query_text(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const auto* t = sqlite3_column_text(st, 0);
    // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
    // out first.
    out = t ? reinterpret_cast<const char*>(t) : "";
  }
  // Finalizing a null statement does nothing, so this also holds when the prepare failed. The
  // statement has to go before the connection, or sqlite3_close refuses with SQLITE_BUSY.
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// Permission bits only; the mask drops the file type. lstat reports on a symlink itself, not on
// its target.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SetupTest, FirstAndSecondStart) {
  test::TempDir dir;
  auto first = start(dir.path());
  EXPECT_NE(first.out.find("Applying migration: user_settings (v17)\n\u2713 Migration applied successfully: user_settings\n"),
            std::string::npos);
  EXPECT_EQ(first.out.find("up to date"), std::string::npos);
  EXPECT_EQ(first.err, "");
  auto db = dir.path() / "quorvanta.db";
  EXPECT_EQ(mode_of(db), 0600);
  EXPECT_EQ(mode_of(dir.path() / "credential.key"), 0600);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "credential.key"), 32u);
  // The count and the highest version differ: 26 rows are recorded while the newest version is 30.
  EXPECT_EQ(query_text(db, "SELECT count(*) || ':' || max(version) FROM schema_migrations"), "26:30");
  EXPECT_EQ(query_text(db, "SELECT value FROM encryption_meta WHERE key = 'credentials_migrated'"), "true");
  std::string token = query_text(db, "SELECT value FROM encryption_meta WHERE key = 'verification_token'");
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(token.rfind("enc:v2:", 0), 0u);
  // The first application must be gone before the second opens the same directory.
  first.app.reset();

  auto second = start(dir.path());
  // The whole output is compared, so a migration applied again on the second start would fail
  // here.
  EXPECT_EQ(second.out, "Database schema is up to date (version 30)\n");
  // Encrypting the token again would change the stored text; equality shows that the second start
  // kept the row as it was.
  EXPECT_EQ(query_text(db, "SELECT value FROM encryption_meta WHERE key = 'verification_token'"), token);
  EXPECT_TRUE(second.app->services()->credential_cipher);
}

// A key file that cannot be used does not stop the start: the application runs without a cipher
// and names the reason on stderr.
TEST(SetupTest, BadKeyFilesLeaveTheProgramWithoutACipher) {
  // One way to spoil the key file, with a part of the message it must produce.
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* message;
  };
  const Row rows[] = {
      {"short", [](const std::filesystem::path& d) { std::ofstream(d / "credential.key") << std::string(31, 'k'); },
       "Master key has wrong length: 31 bytes (expected 32)"},
      {"symlink",
       [](const std::filesystem::path& d) {
         // The link's target has the right length of 32 bytes, so only the link itself can be the
         // reason for the refusal.
         std::ofstream(d / "real.key") << std::string(32, 'k');
         std::filesystem::create_symlink(d / "real.key", d / "credential.key");
       },
       "Master key path is a symlink; refusing to follow it"},
      {"directory", [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "credential.key"); },
       "Master key path is not a regular file; refusing to use it"},
  };
  for (const auto& r : rows) {
    test::TempDir dir;
    r.prepare(dir.path());
    auto s = start(dir.path());
    EXPECT_FALSE(s.app->services()->credential_cipher) << r.name;
    EXPECT_NE(s.err.find(r.message), std::string::npos) << r.name << ": " << s.err;
    // The mark must stay absent while there is no cipher, or a later start with a good key would
    // take the secrets for encrypted already.
    EXPECT_EQ(query_text(dir.path() / "quorvanta.db",
                         "SELECT count(*) FROM encryption_meta WHERE key = 'credentials_migrated'"),
              "0")
        << r.name;
  }
}

// Two starts with an edit between them: the first makes the schema without a cipher, the row is
// then inserted with a readable password, and the second start has a key and must encrypt it.
TEST(SetupTest, PlainSecretsAreEncryptedOnceACipherExists) {
  test::TempDir dir;
  // The 31-byte key is refused, so this start leaves credentials_migrated unset. With a good key
  // the mark would be set before the row exists.
  std::ofstream(dir.path() / "credential.key") << std::string(31, 'k');
  start(dir.path()).app.reset();
  auto db = dir.path() / "quorvanta.db";
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h,
               "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES ('c1', 'one', "
               "'postgresql', '{\"type\":\"postgresql\",\"host\":\"h\",\"auth\":{\"type\":\"password\",\"username\":\"u\",\"password\":\"hunter2\"}}', "
               "datetime('now'), datetime('now'))",
               nullptr, nullptr, nullptr);
  sqlite3_close(h);
  // With the bad file gone and no secrets sealed in the store, the next start makes a key of its
  // own.
  std::filesystem::remove(dir.path() / "credential.key");
  start(dir.path()).app.reset();
  std::string config = query_text(db, "SELECT config FROM connections WHERE id = 'c1'");
  EXPECT_EQ(config.find("hunter2"), std::string::npos) << config;
  EXPECT_NE(config.find("enc:v2:"), std::string::npos);
}

// Uses the same route as the previous test, but the stored config is not JSON. The start must fail
// rather than skip the row.
TEST(SetupTest, UnreadableStoredConfigStopsTheStart) {
  test::TempDir dir;
  std::ofstream(dir.path() / "credential.key") << std::string(31, 'k');
  start(dir.path()).app.reset();
  auto db = dir.path() / "quorvanta.db";
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h,
               "INSERT INTO connections (id, name, database_type, config, created_at, updated_at) VALUES ('bad1', 'b', "
               "'postgresql', '{not json', datetime('now'), datetime('now'))",
               nullptr, nullptr, nullptr);
  sqlite3_close(h);
  std::filesystem::remove(dir.path() / "credential.key");
  try {
    start(dir.path());
    FAIL() << "start should stop";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "ENC_006");
    // Only the prefix is compared, since the parser's own words follow it. The connection id has
    // to be in it, so the row can be found.
    EXPECT_EQ(e.message().rfind("Failed to parse config for connection bad1: ", 0), 0u) << e.message();
  }
  // The failed start changes neither the row nor the mark, so the next start meets the same state.
  EXPECT_EQ(query_text(db, "SELECT config FROM connections WHERE id = 'bad1'"), "{not json");
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM encryption_meta WHERE key = 'credentials_migrated'"), "0");
}

// Runs a command to its end on the dispatcher and packs the pair into one object, so tests read
// "ok" and "value" by name. On failure "value" holds the error.
Json call(Started& s, const std::string& command, const Json& args) {
  auto [ok, value] = s.app->dispatcher().call_sync(command, args);
  return Json{{"ok", ok}, {"value", value}};
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A form with a password, so that creating it needs a cipher. The tests rely on that to tell
// stores with sealed secrets from stores without.
Json pg_form(const std::string& name) {
  return {{"name", name},
          {"type", "postgresql"},
          {"config",
           {{"type", "postgresql"},
            {"host", "db.example.com"},
            {"auth", {{"type", "password"}, {"username", "alice"}, {"password", "s3cret"}}}}}};
}

// The store is carried to a directory of its own without its key file: the process-wide key
// cache knows only the first directory, as a fresh process would know none.
TEST(SetupTest, MissingKeyFileIsNotReplacedWhileSecretsAreSealedUnderIt) {
  test::TempDir first, moved;
  std::string id;
  {
    // The block ends the application before its database file is copied.
    auto s = start(first.path());
    id = call(s, "connections_create", {{"data", pg_form("sealed")}})["value"]["id"];
  }
  std::filesystem::copy_file(first.path() / "quorvanta.db", moved.path() / "quorvanta.db");

  // The second round starts on what the first left: a refusal must not make a key or change the
  // store in a way that lets the next start through.
  for (int round = 0; round < 2; ++round) {
    auto s = start(moved.path());
    EXPECT_FALSE(s.app->services()->credential_cipher) << round;
    EXPECT_FALSE(std::filesystem::exists(moved.path() / "credential.key")) << round;
    // One line break means one line: the missing key is reported once, not once for each secret.
    EXPECT_EQ(count_of(s.err, "\n"), 1u) << s.err;
    EXPECT_NE(s.err.find("Master key file is missing but the store holds secrets encrypted under it; refusing to "
                         "create a new key"),
              std::string::npos)
        << s.err;
    // New secrets are refused; stored ones are named as what fails, not as something persisted.
    Json created = call(s, "connections_create", {{"data", pg_form("new")}});
    // Saving a new secret gives ENC_003, while using a stored one gives ENC_002 below.
    EXPECT_EQ(created["value"]["code"], "ENC_003");
    for (const char* command : {"connections_connect", "connections_url", "connections_duplicate"}) {
      Json opened = call(s, command, {{"id", id}});
      EXPECT_FALSE(opened["ok"]) << command;
      EXPECT_EQ(opened["value"]["code"], "ENC_002") << command;
      EXPECT_EQ(opened["value"]["message"],
                "credential encryption unavailable; the connection's stored secrets cannot be decrypted without the "
                "master key (credential.key)")
          << command;
    }
    // A test of the edited form would send the stored password still encrypted: refused the same way.
    Json edit = pg_form("sealed");
    edit["config"]["auth"].erase("password");
    Json tested = call(s, "connections_test_config", {{"data", edit}, {"connectionId", id}});
    EXPECT_EQ(tested["value"]["code"], "ENC_002") << tested;
    Json listed = call(s, "connections_list", Json::object())["value"];
    // One row, not two: the refused "new" connection was not stored. Listing itself works without
    // a cipher and marks the row for re-entry.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["config"]["credentialsNeedReentry"], true);
  }

  // The original key file brings everything back.
  std::filesystem::copy_file(first.path() / "credential.key", moved.path() / "credential.key");
  auto s = start(moved.path());
  ASSERT_TRUE(s.app->services()->credential_cipher);
  EXPECT_EQ(s.err, "");
  auto opened = s.app->services()->connections->get_for_secret_use(id);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->config.auth->password, "s3cret");
}

// The counterpart of the test above: the key file is missing here too, but no connection holds a
// secret, so a new key loses nothing and is made.
TEST(SetupTest, MissingKeyFileIsMadeAnewForAStoreWithoutSealedSecrets) {
  test::TempDir first, moved;
  {
    auto s = start(first.path());
    // An SQLite connection has only a file path here, so nothing in its config needs sealing.
    Json form = {{"name", "plain"}, {"type", "sqlite"}, {"config", {{"type", "sqlite"}, {"filePath", "/tmp/p.db"}}}};
    EXPECT_EQ(call(s, "connections_create", {{"data", form}})["ok"], true);
  }
  const std::string old_token =
      query_text(first.path() / "quorvanta.db", "SELECT value FROM encryption_meta WHERE key = 'verification_token'");
  std::filesystem::copy_file(first.path() / "quorvanta.db", moved.path() / "quorvanta.db");
  auto s = start(moved.path());
  EXPECT_TRUE(s.app->services()->credential_cipher);
  EXPECT_EQ(std::filesystem::file_size(moved.path() / "credential.key"), 32u);
  // The old key sealed only its check token: the token follows the new key, with no false alarm.
  EXPECT_EQ(s.err, "");
  const std::string token =
      query_text(moved.path() / "quorvanta.db", "SELECT value FROM encryption_meta WHERE key = 'verification_token'");
  EXPECT_NE(token, old_token);
  // A changed token alone could be any text; verifying it shows that it was sealed under the new
  // key.
  EXPECT_TRUE(s.app->services()->credential_cipher->verify_key(token));
  // Saving a password works again, so the new cipher is in use and not merely present.
  EXPECT_EQ(call(s, "connections_create", {{"data", pg_form("after")}})["ok"], true);
}

// The key file is well formed but is not the one the secrets were sealed under. The cipher
// therefore exists, and only the verification token can show the mismatch.
TEST(SetupTest, AnotherKeyIsCheckedAgainstTheTokenAndKeepsTheStoredSecretsSealed) {
  test::TempDir first, other;
  std::string id;
  {
    auto s = start(first.path());
    id = call(s, "connections_create", {{"data", pg_form("sealed")}})["value"]["id"];
  }
  const std::filesystem::path db = other.path() / "quorvanta.db";
  std::filesystem::copy_file(first.path() / "quorvanta.db", db);
  // Exactly 32 bytes, so the length check passes and the start gets as far as the token.
  std::ofstream(other.path() / "credential.key", std::ios::binary) << std::string(32, 'w');
  ::chmod((other.path() / "credential.key").c_str(), 0600);
  // Token and config are read before any start on this directory, so the rounds below compare
  // against the copied state.
  const std::string token = query_text(db, "SELECT value FROM encryption_meta WHERE key = 'verification_token'");
  const std::string config = query_text(db, "SELECT config FROM connections WHERE id = '" + id + "'");

  for (int round = 0; round < 2; ++round) {
    auto s = start(other.path());
    // The key is derived by the time it is checked: the mismatch is named once, and nothing is
    // re-sealed or replaced under the other key.
    ASSERT_TRUE(s.app->services()->credential_cipher) << round;
    EXPECT_FALSE(s.app->services()->credential_cipher->verify_key(token)) << round;
    EXPECT_EQ(s.err, "quorvanta: the master key does not match the stored secrets; they will need re-entry\n")
        << round;
    EXPECT_EQ(query_text(db, "SELECT value FROM encryption_meta WHERE key = 'verification_token'"), token) << round;
    EXPECT_EQ(query_text(db, "SELECT config FROM connections WHERE id = '" + id + "'"), config) << round;
    // The cipher is present, yet the secret cannot be opened with it: the call throws instead of
    // handing out a sealed password.
    EXPECT_THROW(s.app->services()->connections->get_for_secret_use(id), AppError) << round;
  }
}

TEST(SetupTest, StoreThatCannotOpenStopsTheStart) {
  test::TempDir dir;
  // SQLite cannot open a directory as a database, which makes the failure independent of file
  // permissions.
  std::filesystem::create_directory(dir.path() / "quorvanta.db");
  EXPECT_THROW(start(dir.path()), AppError);
}

// Changes the environment of the whole process, so both variables are put back at the end for the
// tests that follow.
TEST(SetupTest, DataDirectoryResolution) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // setenv may invalidate what getenv returned, so the values are copied now. Afterwards the old
  // pointers only tell whether a variable was set.
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(resolve_app_data_dir(), std::filesystem::path("/x/data/com.quorvanta.desktop"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  ::setenv("HOME", "/home/u", 1);
  // A relative XDG_DATA_HOME is ignored, and the path is built from HOME instead.
  EXPECT_EQ(resolve_app_data_dir(), std::filesystem::path("/home/u/.local/share/com.quorvanta.desktop"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_TRUE(resolve_app_data_dir().is_absolute());  // from the user database
  // A variable that was unset is unset again, not set to an empty string.
  old_xdg ? ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace qv
