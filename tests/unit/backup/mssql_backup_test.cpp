// SQL Server native backups and restores through the dispatcher, against the scripted TDS fake
// and a fake "docker" first on the search path that answers "ps" and records "cp" and "exec".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "domain/backup_restore/job_model.hpp"
#include "providers/backup_restore/clients/mssql/mssql_backup_client.hpp"
#include "support/errors/errors.hpp"
#include "support/ipc_harness.hpp"
#include "support/tds_fake.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace tds;

// A file that does not exist reads as empty, so docker_calls() returns an empty list when docker
// was never run.
std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MssqlBackupStatements, NamesAndPathsAreQuotedAndEncryptionNeedsItsEncryptor) {
  MssqlBackupOptions o;
  // Each quoting style doubles its own closing character: ] inside a bracketed name and ' inside a
  // string literal. So a]b becomes [a]]b] and it's becomes 'it''s'.
  EXPECT_EQ(mssql_backup_statement("a]b", "/tmp/it's.bak", o), "BACKUP DATABASE [a]]b] TO DISK = N'/tmp/it''s.bak'");
  o.encryption_key = "k";  // ignored without encryption
  EXPECT_EQ(mssql_backup_statement("d", "/x", o), "BACKUP DATABASE [d] TO DISK = N'/x'");
  o.encryption = true;
  o.encryption_algorithm = MssqlEncryptionAlgorithm::Aes192;
  o.encryption_certificate = "cert]1";
  // The certificate name is bracketed like a database name, so its ] is doubled as well. The key
  // set earlier is ignored because the encryptor type is still the default, a certificate.
  EXPECT_EQ(mssql_backup_statement("d", "/x", o),
            "BACKUP DATABASE [d] TO DISK = N'/x' WITH ENCRYPTION (ALGORITHM = AES_192, SERVER CERTIFICATE = [cert]]1])");
  // The type alone decides which name is used: the certificate is still set, but the statement now
  // names the key.
  o.encryptor_type = MssqlEncryptorType::Key;
  o.encryption_algorithm = MssqlEncryptionAlgorithm::Aes128;
  EXPECT_EQ(mssql_backup_statement("d", "/x", o),
            "BACKUP DATABASE [d] TO DISK = N'/x' WITH ENCRYPTION (ALGORITHM = AES_128, SERVER ASYMMETRIC KEY = [k])");
  // Only the certificate is left while the type asks for a key. The statement must be refused
  // instead of falling back to the certificate.
  o.encryption_key.reset();
  try {
    mssql_backup_statement("d", "/x", o);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "MSSQL backup encryption is enabled but no encryptor certificate/key name was provided");
  }
  // The space and both parentheses each become an underscore, so the two neighbours " (" give a
  // double one.
  EXPECT_EQ(mssql_file_stem("Sales DB (2024)"), "Sales_DB__2024_");
  // The two bytes of the accented letter become a single underscore, so replacement goes by
  // character and not by byte. The hyphen is kept.
  EXPECT_EQ(mssql_file_stem("caf\xC3\xA9-1"), "caf_-1");
  // An empty name still needs a usable file name, so a fixed word takes its place.
  EXPECT_EQ(mssql_file_stem(""), "restore");
  MssqlBackupClient client;
  // The format is told from the end of the path alone, with case significant. A folder named x.bak
  // does not count, and none of these files has to exist.
  EXPECT_EQ(client.detect_format("/x/a.bak"), "bak");
  EXPECT_FALSE(client.detect_format("/x/a.BAK"));
  EXPECT_FALSE(client.detect_format("/x.bak/a"));
}

class MssqlBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path = std::getenv("PATH");
    // The script is shared with the server's handler, so a test can add answers and failures while
    // the server is already running and later read back what was sent.
    script = std::make_shared<BatchScript>();
    fake = std::make_unique<Server>(script->handler());
    // Lists no containers, so by default the server counts as running directly on this machine. It
    // also hides a docker installed on the host.
    docker("");
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The fake docker: "ps" prints `ps_lines`; "cp" makes its destination when it is a host path;
  // every call is appended to the log.
  void docker(const std::string& ps_lines) {
    // Each call is logged as one line with a bar after every argument, such as
    // exec|-u|0|sql1|rm|-f|/tmp/x.bak|. The `ps` text is a printf format, so callers write \\t and
    // \\n for it to expand. For `cp`, a third argument with a colon is a path inside a container
    // and nothing is created; any other gets "bak\n", 4 bytes. Calling this again replaces the
    // script, and PATH is rebuilt from the saved value so it does not grow.
    write_tool(dir.path() / "bin", "docker",
               "printf '%s|' \"$@\" >> '" + log().string() + "'; echo >> '" + log().string() + "'\n"
               "case \"$1\" in\n"
               "  ps) printf '" + ps_lines + "' ;;\n"
               "  cp) case \"$3\" in *:*) ;; *) echo bak > \"$3\" ;; esac ;;\n"
               "esac\n");
    ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  }
  fs::path log() const { return dir.path() / "docker.log"; }
  // The `ps` lines are dropped, so tests see only the calls that act on a container, in the order
  // they were made.
  std::vector<std::string> docker_calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_all(log()));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ps|", 0) != 0) out.push_back(line);
    }
    return out;
  }
  std::string connection(const std::string& host = "127.0.0.1") {
    // The port is that of the server running now. A test that replaces `fake` needs a new
    // connection, as the earlier one still points at the old port.
    Json config = {{"type", "mssql"}, {"host", host}, {"port", fake->port()}, {"database", "shop"},
                   {"auth", {{"type", "password"}, {"username", "sa"}, {"password", "secret"}}},
                   {"ssl", {{"mode", "disable"}}}};
    const std::string name = "sql" + std::to_string(++made);
    return ipc.ok("connections_create", {{"data", {{"name", name}, {"type", "mssql"}, {"config", config}}}})["id"];
  }
  // Looks only in the current script: after a test installs a new one, batches sent to the
  // previous server are no longer seen.
  std::vector<std::string> sent(std::string_view prefix) const { return script->batches_starting(prefix); }

  IpcHarness ipc;
  TempDir dir;
  std::string old_path;
  // Replaced together with `fake` when a test needs a server with no earlier answers, failures or
  // recorded batches.
  std::shared_ptr<BatchScript> script;
  std::unique_ptr<Server> fake;
  int made = 0;
};

TEST_F(MssqlBackupTest, RemoteServersAreRefusedBeforeAnythingIsSent) {
  const std::string local = connection("localhost");
  EXPECT_TRUE(ipc.ok("backup_support", {{"connectionId", local}})["supported"]);
  for (const std::string host : {"db.example.com", "LOCALHOST", "127.0.0.2"}) {
    const std::string id = connection(host);
    const Json s = ipc.ok("backup_support", {{"connectionId", id}});
    EXPECT_FALSE(s["supported"]) << host;
    EXPECT_NE(s["reason"].get<std::string>().find("remote SQL Server"), std::string::npos);
    // backups_start refuses by itself, so a caller that never asked backup_support gets the same
    // answer.
    const Json e = ipc.err("backups_start", {{"config", {{"connectionId", id}, {"outputPath", (dir.path() / "r.bak").string()}}}});
    EXPECT_NE(e.dump().find("remote SQL Server"), std::string::npos) << e.dump();
  }
  EXPECT_TRUE(sent("BACKUP").empty());
}

TEST_F(MssqlBackupTest, LocalServerWritesTheFileItselfAndAStaleFileGivesTheWarning) {
  // Counts files whose names start with .it's, the hidden name used beside the output, so zero
  // means that nothing was left behind.
  const auto staged_left = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().filename().string().rfind(".it's", 0) == 0;
    return n;
  };
  const std::string id = connection();
  const std::string out = (dir.path() / "it's [shop].bak").string();
  // An older file already stands at the output path, and the scripted server writes nothing by
  // default. The run must not mistake this file for a new backup.
  std::ofstream(out) << "old";
  const auto old_time = fs::last_write_time(out);
  // The statement succeeds but no new file appears, so the reply carries a warning about where the
  // server writes and no `outputPath`.
  Json stale = ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"database", "shop]x"}, {"outputPath", out}}}});
  EXPECT_TRUE(stale["success"]);
  EXPECT_FALSE(stale.contains("outputPath"));
  EXPECT_NE(stale["warning"].get<std::string>().find("on the SQL Server's own filesystem"), std::string::npos);
  ASSERT_EQ(sent("BACKUP").size(), 1u);
  // The server writes beside the output under a fresh name, which takes the output's place only
  // when the server wrote it.
  const std::string prefix = "BACKUP DATABASE [shop]]x] TO DISK = N'" + std::string(dir.path()) + "/.it''s [shop].bak.";
  // Only the beginning is compared because the end of the file name differs on each run. The quote
  // in the path is doubled, and so is the ] in the database name.
  EXPECT_EQ(sent("BACKUP")[0].rfind(prefix, 0), 0u) << sent("BACKUP")[0];
  EXPECT_EQ(fs::last_write_time(out), old_time);
  EXPECT_EQ(staged_left(), 0);

  // A file the server writes during the run is found.
  script->act("BACKUP DATABASE [fresh]", [&](const std::string& statement) {
    // Skips the N' that opens the literal, leaving the position on the first character of the
    // path.
    const auto from = statement.find("N'") + 2;
    std::string path;
    // Undoes the quoting. A quote followed by another character ends the literal; a doubled one
    // adds a single quote and skips the second, so .it''s is read as .it's. Without this the file
    // would be written under a name the program does not look for.
    for (std::size_t i = from; i < statement.size() && !(statement[i] == '\'' && statement[i + 1] != '\''); ++i) {
      path += statement[i];
      if (statement[i] == '\'') ++i;
    }
    std::ofstream(path) << "fresh";
  });
  Json fresh = ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"database", "fresh"}, {"outputPath", out}}}});
  EXPECT_EQ(fresh["outputPath"], out);
  // "fresh" is 5 bytes.
  EXPECT_EQ(fresh["fileSize"], 5);
  std::ifstream written(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "fresh");
  // A failed statement leaves the earlier backup as it was.
  script->fail("BACKUP DATABASE [gone]", 911, "Database 'gone' does not exist.");
  Json failed = ipc.err("backups_start", {{"config", {{"connectionId", id}, {"database", "gone"}, {"outputPath", out}}}});
  EXPECT_NE(failed.dump().find("MSSQL statement failed: "), std::string::npos) << failed.dump();
  EXPECT_NE(failed.dump().find("does not exist"), std::string::npos);
  // The content from the previous run is still there, so a failed statement replaces nothing.
  std::ifstream kept(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "fresh");
  EXPECT_EQ(staged_left(), 0);
  fs::remove(out);

  Json bad_scope = ipc.err("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out}, {"scope", "schema_only"}}}});
  EXPECT_NE(bad_scope.dump().find("scope SchemaOnly is not supported"), std::string::npos) << bad_scope.dump();
  // The type asks for a key, but only a certificate name is given, so this meets the same refusal
  // as the statement builder.
  Json no_key = ipc.err("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out},
                                                      {"mssql", {{"encryption", true}, {"encryptorType", "key"},
                                                                 {"encryptionCertificate", "c"}}}}}});
  EXPECT_NE(no_key.dump().find("no encryptor certificate/key name"), std::string::npos);
  // The three are the runs for shop]x, fresh and gone.
  EXPECT_EQ(sent("BACKUP").size(), 3u);  // neither refusal reached the server
  EXPECT_TRUE(docker_calls().empty());

  const Json history = ipc.ok("backups_history_list", {{"connectionId", id}});
  ASSERT_EQ(history.size(), 5u);
  // A multiset compares how often each status occurs without depending on the order of the rows.
  // The two refused requests count as failed, next to the failed statement.
  std::multiset<std::string> statuses;
  for (const Json& row : history) statuses.insert(row["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::multiset<std::string>{"success", "success", "failed", "failed", "failed"}));
}

TEST_F(MssqlBackupTest, ContainerBackupCopiesOutAndRemovesTheServerFile) {
  // Both containers publish the inner port 1433, so only the host port tells them apart: sql1 has
  // the port of the connection and must be chosen, while "other" is listed first with port 1.
  docker("other\\t0.0.0.0:1->1433/tcp\\nsql1\\t0.0.0.0:" + std::to_string(fake->port()) + "->1433/tcp\\n");
  const std::string id = connection();
  const std::string out = (dir.path() / "shop.bak").string();
  Json r = ipc.ok("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out},
                                                 {"mssql", {{"encryption", true}, {"encryptionCertificate", "BackupCert"}}}}}});
  EXPECT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["outputPath"], out);
  // The 4 bytes of "bak\n" that the scripted `docker cp` writes.
  EXPECT_EQ(r["fileSize"], 4);
  ASSERT_EQ(sent("BACKUP").size(), 1u);
  std::smatch m;
  const std::string stmt = sent("BACKUP")[0];
  // No algorithm was requested, so AES_256 is the default. The server writes to a fresh path under
  // /tmp inside the container, which the pattern captures.
  ASSERT_TRUE(std::regex_match(stmt, m, std::regex("BACKUP DATABASE \\[shop\\] TO DISK = N'(/tmp/quorvanta-backup-[0-9a-f-]{36}\\.bak)' "
                                                   "WITH ENCRYPTION \\(ALGORITHM = AES_256, SERVER CERTIFICATE = \\[BackupCert\\]\\)")))
      << stmt;
  // Reused below to show that the copy and the removal concern the same file as the statement.
  const std::string inside = m[1];
  // Copied into a file beside the output, which then takes the output's place.
  const auto calls = docker_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rfind("cp|sql1:" + inside + "|" + (dir.path() / ".shop.bak.").string(), 0), 0u) << calls[0];
  // The removal runs as user 0, because the file in the container belongs to the account the
  // server runs under.
  EXPECT_EQ(calls[1], "exec|-u|0|sql1|rm|-f|" + inside + "|");
  EXPECT_TRUE(fs::exists(out));
  const auto events = ipc.host->events();
  std::vector<std::string> objects;
  for (const auto& e : events) {
    if (e.name == "backup://progress") objects.push_back(e.payload["currentObject"]);
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"Starting MSSQL backup...", "Backup completed"}));

  // A failed statement still removes the server's file and copies nothing.
  fs::remove(log());
  script->fail("BACKUP", 3201, "Cannot open backup device.");
  EXPECT_NE(ipc.err("backups_start", {{"config", {{"connectionId", id}, {"outputPath", out}}}}).dump().find("Cannot open backup device"),
            std::string::npos);
  // One call means there was no copy, and the next check shows that it is the removal.
  ASSERT_EQ(docker_calls().size(), 1u);
  EXPECT_EQ(docker_calls()[0].rfind("exec|-u|0|sql1|rm|-f|/tmp/quorvanta-backup-", 0), 0u);
}

TEST_F(MssqlBackupTest, RestoreUnderANewNameMovesEveryFileInOrder) {
  docker("sql1\\t0.0.0.0:" + std::to_string(fake->port()) + "->1433/tcp\\n");
  // The backup holds shop but is restored under another name, so each file needs a new place;
  // otherwise the restore would aim at the original database's files.
  answer_header_only(*script, "shop");
  // The server's answer for its data folder. It has no slash at the end, so one has to be added
  // before the file names.
  script->rows("SELECT CONVERT(nvarchar(4000), SERVERPROPERTY", {{"", ColType::NVarChar}}, {{Cell::text("/var/opt/mssql/data")}});
  // The rows cover the odd cases: a type with a trailing space still counts as data, a file
  // without a logical name gets no MOVE, and o'log needs its quote doubled.
  answer_file_list(*script, {{"shop", "/d/shop.mdf", "D"}, {"shop_2", "/d/s2.ndf", "D "}, {"", "/d/x", "D"},
                             {"shop_log", "/d/shop_log.ldf", "L"}, {"o'log", "/d/l2.ldf", "L"}});
  const std::string id = connection();
  const std::string in = (dir.path() / "shop.bak").string();
  std::ofstream(in) << "backup";
  Json r = ipc.ok("restores_start", {{"config", {{"connectionId", id}, {"database", "Sales DB (2024)"}, {"inputPath", in}}}});
  EXPECT_TRUE(r["success"]) << r.dump();
  // The size of the input on the host, the 6 bytes of "backup".
  EXPECT_EQ(r["fileSize"], 6);
  EXPECT_EQ(r["warning"], "Restore is not transactional: on failure the target database may be left partially modified. "
                          "MSSQL restore overwrites database 'Sales DB (2024)' in place with WITH REPLACE.");
  const auto calls = docker_calls();
  ASSERT_EQ(calls.size(), 3u);
  std::smatch m;
  // The backup goes into the container under a fresh name before anything is restored.
  ASSERT_TRUE(std::regex_match(calls[0], m, std::regex("cp\\|" + std::string(dir.path()) + "/shop\\.bak\\|sql1:(/tmp/quorvanta-restore-[0-9a-f-]{36}\\.bak)\\|")))
      << calls[0];
  const std::string inside = m[1];
  // Without read permission for others the server's own account could not open the copied file.
  EXPECT_EQ(calls[1], "exec|-u|0|sql1|chmod|644|" + inside + "|");
  EXPECT_EQ(calls[2], "exec|-u|0|sql1|rm|-f|" + inside + "|");
  EXPECT_EQ(sent("RESTORE HEADERONLY"), std::vector<std::string>{"RESTORE HEADERONLY FROM DISK = N'" + inside + "'"});
  // The check for the name lets the same batch work when the target does not exist yet. When it
  // does, open sessions are rolled back and closed so that they cannot block the restore.
  EXPECT_EQ(sent("IF DB_ID"), std::vector<std::string>{"IF DB_ID(N'Sales DB (2024)') IS NOT NULL ALTER DATABASE [Sales DB (2024)] "
                                                       "SET OFFLINE WITH ROLLBACK IMMEDIATE"});
  const std::string d = "/var/opt/mssql/data/";
  // The target name becomes the stem Sales_DB__2024_. The first data file gets stem.mdf, the
  // second stem_2.ndf, the first log stem_log.ldf and the second stem_log_2.ldf. The folders and
  // names from the backup itself are not used.
  EXPECT_EQ(sent("RESTORE DATABASE"),
            std::vector<std::string>{"RESTORE DATABASE [Sales DB (2024)] FROM DISK = N'" + inside + "' WITH REPLACE"
                                     ", MOVE N'shop' TO N'" + d + "Sales_DB__2024_.mdf', MOVE N'shop_2' TO N'" + d +
                                     "Sales_DB__2024__2.ndf', MOVE N'shop_log' TO N'" + d +
                                     "Sales_DB__2024__log.ldf', MOVE N'o''log' TO N'" + d + "Sales_DB__2024__log_2.ldf'"});
  // No separate ONLINE statement follows a successful restore. The offline batch starts with IF
  // DB_ID, so this prefix does not match it.
  EXPECT_TRUE(sent("ALTER DATABASE").empty());
}

TEST_F(MssqlBackupTest, RestoreInPlaceRefusalsAndFailures) {
  const std::string id = connection();
  const std::string in = (dir.path() / "a.bak").string();
  std::ofstream(in) << "x";
  // Uses call() and not ok() or err(), so the caller decides which outcome to expect.
  const auto restore = [&](const std::string& db) {
    return ipc.call("restores_start", {{"config", {{"connectionId", id}, {"database", db}, {"inputPath", in}}}});
  };
  // The header names the target in other letter case: no relocation, the server reads the host path.
  answer_header_only(*script, "SHOP");
  EXPECT_TRUE(restore("shop").ok);
  EXPECT_EQ(sent("RESTORE DATABASE"), std::vector<std::string>{"RESTORE DATABASE [shop] FROM DISK = N'" + in + "' WITH REPLACE"});
  // With no files to move, the list of files in the backup is never asked for.
  EXPECT_TRUE(sent("RESTORE FILELISTONLY").empty());
  EXPECT_TRUE(docker_calls().empty());

  // Under another name, a full-text file refuses before the database goes offline.
  script = std::make_shared<BatchScript>();
  // A new server with an empty script, so the answers above do not carry over. The old connection
  // cannot reach it, hence id2.
  fake = std::make_unique<Server>(script->handler());
  const std::string id2 = connection();
  answer_header_only(*script, "shop");
  answer_file_list(*script, {{"shop", "/d/a.mdf", "D"}, {"ft", "/d/ft", "F"}});
  Json ft = ipc.err("restores_start", {{"config", {{"connectionId", id2}, {"database", "copy"}, {"inputPath", in}}}});
  EXPECT_NE(ft.dump().find("full-text/FILESTREAM files (type 'F')"), std::string::npos) << ft.dump();
  // Nothing was taken offline, so an existing database named copy would have stayed in use after
  // the refusal.
  EXPECT_TRUE(sent("IF DB_ID").empty());

  // Offline fails: RESTORE is not sent. RESTORE fails: ONLINE is sent and RESTORE's error reported.
  script = std::make_shared<BatchScript>();
  fake = std::make_unique<Server>(script->handler());
  const std::string id3 = connection();
  answer_header_only(*script, "shop");
  // The offline batch is matched by its beginning, IF DB_ID, although the text of the error speaks
  // of ALTER DATABASE.
  script->fail("IF DB_ID", 5061, "ALTER DATABASE failed.");
  Json off = ipc.err("restores_start", {{"config", {{"connectionId", id3}, {"database", "shop"}, {"inputPath", in}}}});
  EXPECT_NE(off.dump().find("ALTER DATABASE failed."), std::string::npos);
  EXPECT_TRUE(sent("RESTORE DATABASE").empty());

  script = std::make_shared<BatchScript>();
  fake = std::make_unique<Server>(script->handler());
  const std::string id4 = connection();
  answer_header_only(*script, "shop");
  script->fail("RESTORE DATABASE", 3154, "The backup set holds a backup of a database other than the existing one.");
  // Bringing the database back fails too. The caller must still get the error of the restore, the
  // actual cause, and not this later one.
  script->fail("ALTER DATABASE", 1, "online failed too");
  Json bad = ipc.err("restores_start", {{"config", {{"connectionId", id4}, {"database", "shop"}, {"inputPath", in}}}});
  EXPECT_NE(bad.dump().find("MSSQL statement failed: "), std::string::npos);
  EXPECT_NE(bad.dump().find("other than the existing one"), std::string::npos) << bad.dump();
  // The attempt to bring the database back online is made exactly once.
  EXPECT_EQ(sent("ALTER DATABASE"), std::vector<std::string>{"ALTER DATABASE [shop] SET ONLINE"});
  const Json history = ipc.ok("backups_history_list", {{"connectionId", id4}});
  // The failure and its recovery attempt make one history row, marked as a restore.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "failed");
  EXPECT_EQ(history[0]["operation"], "restore");
}

TEST_F(MssqlBackupTest, ListingSkipsEmptyNamesAndFailsOnNull) {
  const std::string id = connection();
  // The empty name must be left out of the result without failing the listing.
  answer_databases(*script, {"a", "", "b"});
  EXPECT_EQ(ipc.ok("cli_databases_list", {{"connectionId", id}}), Json::array({"a", "b"}));
  // Databases with ids 1 to 4 are SQL Server's own system databases, so the condition leaves the
  // user databases.
  EXPECT_EQ(sent("SELECT name"), std::vector<std::string>{"SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name"});
  script = std::make_shared<BatchScript>();
  fake = std::make_unique<Server>(script->handler());
  const std::string id2 = connection();
  // The second row is NULL, and unlike an empty name it fails the whole listing: the valid "a"
  // before it is not returned either.
  answer_databases(*script, {"a", std::nullopt});
  EXPECT_NE(ipc.err("cli_databases_list", {{"connectionId", id2}}).dump().find("sys.databases returned a NULL database name"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::test
