// The command-line tool downloads through the dispatcher against a loopback download host:
// status answers, a download with its events in order and the tool found afterwards, the
// highest major without one, tampering and hostile bundles keeping the previous install, one
// download per family and major, a download cancelled by the exit, and the MongoDB source.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/bundle_server.hpp"
#include "support/ipc_harness.hpp"
#include "support/ipc_process.hpp"
#include "providers/delivery/artifact_install.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Kind = BundleEntry::Kind;

// A file that cannot be opened reads as an empty string, so comparing contents also shows that the
// file exists, and polling a file not yet created is harmless.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The printed line has the form the version check parses, and the version in it tells one
// installed bundle from another.
std::string script(const std::string& version) {
  return "#!/bin/sh\necho 'pg_dump (PostgreSQL) " + version + "'\n";
}

// Downloads make their folders under TMPDIR: a private one, so a test can see it emptied.
class PrivateTmpdir {
 public:
  // Keeps the old TMPDIR as an optional, because a variable that was not set must be unset again
  // later and not set to something.
  PrivateTmpdir() {
    const char* old = ::getenv("TMPDIR");
    if (old) old_ = old;
    // mkdtemp writes the final name into this buffer, so it has to be a modifiable string and not
    // a literal.
    std::string pattern = (fs::temp_directory_path() / "qv-tmpdir-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    ::setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // No download folder is left in it.
  bool clean() const {
    // Looks at the top level only and ignores entries with other names, so other temporary files
    // there do not count.
    for (const auto& e : fs::directory_iterator(path_)) {
      if (e.path().filename().string().rfind("qv-tools-", 0) == 0) return false;
    }
    return true;
  }

 private:
  fs::path path_;
  std::optional<std::string> old_;
};

// The MongoDB vendor's bundle: mongodump nested two folders down, mongorestore beside it.
const std::string kMongoBundle =
    make_tgz({{"mongodb-database-tools-100.9.5/", Kind::Folder},
              {"mongodb-database-tools-100.9.5/bin/", Kind::Folder},
              {"mongodb-database-tools-100.9.5/bin/mongodump", Kind::File, "#!/bin/sh\n", 0600},
              {"mongodb-database-tools-100.9.5/bin/mongorestore", Kind::File, "#!/bin/sh\n"}});
// The part after /mongo is what the program appends to the configured MongoDB base address, so the
// test server must answer at exactly this path.
constexpr const char* kMongoPath =
    "/mongo/tools/db/mongodb-database-tools-ubuntu2204-x86_64-100.9.5.tgz";

// Runs the download commands against a local server that serves a signed manifest and the bundles
// it names. A test publishes a bundle, sends a command, then checks the answer, the recorded
// progress events, the tools folder and the private TMPDIR. The signing key belongs to the fixture
// and its public half is handed to the program through the options, so a manifest published here
// verifies. Member order matters, since the options read the server and the key.
class CliToolDownloads : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration: TMPDIR, server and key are ready when the
  // harness starts. The bundle member comes after the harness and must not be used in options().
  CliToolDownloads() : ipc(options(sha256_hex(kMongoBundle))) {}
  // The MongoDB digest is a parameter because it is fixed when the program starts; a test that
  // serves another MongoDB bundle has to restart the harness with new options.
  SetupOptions options(const std::string& mongo_sha) {
    SetupOptions o;
    // The trailing slash is deliberate input: the manifest must still be found under /cli-tools.
    // The process tests below pass the address without it.
    o.cli_tools_url = server.url() + "/";
    o.cli_tools_key_hex = key.public_hex();
    o.mongodb_tools_url = server.url() + "/mongo";
    o.mongodb_tools_sha256 = mongo_sha;
    return o;
  }
  // A signed manifest of the given families: name -> major key -> platform -> release.
  void publish_manifest(const Json& tools) {
    // Body and signature are stored together. A later put of only one of them leaves the other
    // from here, which is how the tests get a signature that does not match.
    server.put_manifest("/cli-tools", Json({{"schemaVersion", 1}, {"tools", tools}}).dump(),
                        key);
  }
  // The size is more than a display value: it also sets how many bytes a download may receive, so
  // a test with a big body has to choose it with care.
  static Json release(const std::string& url, const std::string& sha, double size_mb = 12.5,
                      const std::vector<std::string>& binaries = {"pg_dump", "pg_restore"},
                      const std::string& format = "tgz") {
    return {{"url", url}, {"sha256", sha}, {"sizeMb", size_mb}, {"format", format},
            {"binaries", binaries}};
  }
  // Serves `bundle` as postgresql `major` for linux-x86_64.
  void publish(const std::string& bundle, const std::string& sha, std::uint32_t major = 15,
               BundleServer::File file = {}) {
    // The file is taken by value, so the caller's pacing settings stay while the body is filled in
    // here.
    file.body = bundle;
    const std::string path = "/bundles/pg" + std::to_string(major) + ".tgz";
    server.put(path, file);
    // This replaces the whole manifest, so after the call it offers this one major and nothing
    // published before.
    publish_manifest({{"postgresql",
                       {{std::to_string(major), {{"linux-x86_64", release(server.url() + path, sha)}}}}}});
  }
  // Events pile up over all calls of a test. Look at the end of the list, or remember its size
  // before a call and slice from there.
  std::vector<RecordedEvent> progress() {
    std::vector<RecordedEvent> out;
    for (auto& e : ipc.host->events()) {
      if (e.name == "backup://download-progress") out.push_back(e);
    }
    return out;
  }
  fs::path tools() const { return ipc.data_dir() / "tools"; }
  // Without a major the argument is left out altogether. Note the names: the check and status
  // commands take serverMajor, the download takes major.
  Json installed(std::optional<std::uint32_t> major) {
    Json args = {{"databaseType", "postgresql"}};
    if (major) args["serverMajor"] = *major;
    return ipc.ok("cli_tools_check_installed", args);
  }

  PrivateTmpdir tmpdir;
  BundleServer server;
  SigningKey key;
  IpcHarness ipc;
  // The single top folder is dropped on install, so pg_dump ends up directly in postgresql-15. Its
  // mode 0600 shows that the install itself makes it executable, and the 300000 incompressible
  // bytes keep the archive large enough to arrive in many pieces.
  const std::string bundle =
      make_tgz({{"pgsql-15.8/", Kind::Folder},
                {"pgsql-15.8/pg_dump", Kind::File, script("15.8"), 0600},
                {"pgsql-15.8/pg_restore", Kind::File, script("15.8")},
                {"pgsql-15.8/share/", Kind::Folder},
                {"pgsql-15.8/share/notes.bin", Kind::File, incompressible(300000)}});
};

TEST_F(CliToolDownloads, StatusAnswersFromTheManifestOrTheFallback) {
  const std::string pg_lines =
      "Ubuntu/Debian:\n  sudo apt install postgresql-client\nFedora/RHEL:\n  sudo dnf install "
      "postgresql";
  // The fallback carries no size and no major, and its version is an empty text instead of a
  // missing key.
  const Json pg_fallback = {{"downloadable", false},
                            {"databaseType", "postgresql"},
                            {"toolName", "pg_dump"},
                            {"version", ""},
                            {"installInstructions", pg_lines}};
  // No manifest to be had: the fallback, no error.
  EXPECT_EQ(ipc.ok("cli_tools_download_status", {{"databaseType", "postgresql"}}), pg_fallback);
  // The status command fetches no bundle, so an address that serves nothing and a digest that
  // matches nothing do no harm here.
  const Json r = release(server.url() + "/b.tgz", "00", 45.5);
  publish_manifest({{"postgresql",
                     {{"16", {{"linux-x86_64", r}}},
                      {"17", {{"darwin-arm64", r}}},
                      {"99x", {{"linux-x86_64", r}}},
                      {"0015", {{"linux-x86_64", r}}}}}});
  const Json found16 = {{"downloadable", true}, {"databaseType", "postgresql"},
                        {"toolName", "pg_dump"}, {"version", "16"},
                        {"downloadSizeMb", 45.5}, {"serverMajor", 16}};
  // A null major equals a missing one, both giving 16. Major 13 is not in the manifest and gets
  // the fallback instead of the nearest release. MongoDB is answered from the configured source
  // and not from this manifest, so its version is that of the vendor bundle.
  const std::pair<Json, Json> cases[] = {
      {{{"databaseType", "postgresql"}, {"serverMajor", 16}}, found16},
      {{{"databaseType", "postgresql"}}, found16},  // 17 is for another platform, 99x no number
      {{{"databaseType", "postgresql"}, {"serverMajor", nullptr}}, found16},
      {{{"databaseType", "postgresql"}, {"serverMajor", 13}}, pg_fallback},
      {{{"databaseType", "mongodb"}},
       {{"downloadable", true}, {"databaseType", "mongodb"}, {"toolName", "mongodump"},
        {"version", "100.9.5"}, {"downloadSizeMb", 70.0}}},
      {{{"databaseType", "oracle"}},
       {{"downloadable", false}, {"databaseType", "oracle"}, {"toolName", "native"},
        {"version", ""}}},
      {{{"databaseType", "mysql"}},
       {{"downloadable", false}, {"databaseType", "mysql"}, {"toolName", "mysqldump"},
        {"version", ""},
        {"installInstructions",
         "Ubuntu/Debian:\n  sudo apt install mysql-client\nFedora/RHEL (MariaDB-compatible):\n  "
         "sudo dnf install mariadb"}}},
  };
  for (const auto& [args, expected] : cases) {
    const Json got = ipc.ok("cli_tools_download_status", args);
    EXPECT_EQ(got, expected) << args.dump();
    EXPECT_EQ(keys_of(got), keys_of(expected)) << args.dump();
  }
  // A manifest changed after signing counts as none.
  server.put("/cli-tools/manifest.json",
             Json({{"schemaVersion", 1}, {"tools", {{"postgresql", {{"16", {{"linux-x86_64", r}}}}}}}})
                 .dump());
  // The signature still belongs to the earlier manifest, so although the new body offers 16 as
  // well, the answer is the fallback and not an error.
  EXPECT_EQ(ipc.ok("cli_tools_download_status", {{"databaseType", "postgresql"}, {"serverMajor", 16}}),
            pg_fallback);
}

TEST_F(CliToolDownloads, ADownloadInstallsTheBundleWithItsEventsAndTheLookupFindsIt) {
  // Found somewhere else first (Debian's own pg_dump 15), and cached.
  const Json before = installed(15);
  ASSERT_EQ(before["status"], "found");
  // The path must lie outside the tools folder. Otherwise finding the downloaded tool later would
  // not show that the cached lookup was dropped.
  ASSERT_EQ(before["path"].get<std::string>().find(tools().string()), std::string::npos);

  BundleServer::File pieces;
  // Small pieces make the server deliver the body in steps, so there are several progress events
  // to check between the first and the last.
  pieces.piece = 16384;
  publish(bundle, sha256_hex(bundle), 15, pieces);
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}}).is_null());
  const fs::path dir = tools() / "postgresql-15";
  EXPECT_EQ(read_file(dir / "pg_dump"), script("15.8"));
  // The archive gave this file mode 0600; a program named in the release is made executable on
  // install.
  EXPECT_EQ(fs::status(dir / "pg_dump").permissions(), static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::exists(dir / "share" / "notes.bin"));
  EXPECT_TRUE(tmpdir.clean());

  const auto events = progress();
  // One start event, at least two with received bytes, then extracting, installing and done: 1 + 2
  // + 3.
  ASSERT_GE(events.size(), 6u);
  const std::uint64_t n = bundle.size();
  EXPECT_EQ(events.front().payload, Json({{"phase", "downloading"},
                                          {"percent", 0.0},
                                          {"bytesDownloaded", 0},
                                          {"message", "Starting download..."}}));
  std::uint64_t last = 0;
  // Walks the events between the start and the last three. Adding 3 on the left avoids subtracting
  // from an unsigned size; with 6 events it visits 1 and 2. The byte count must grow strictly, so
  // no step is reported twice.
  for (std::size_t i = 1; i + 3 < events.size(); ++i) {
    const Json& p = events[i].payload;
    EXPECT_EQ(p["phase"], "downloading");
    EXPECT_GT(p["bytesDownloaded"].get<std::uint64_t>(), last);
    last = p["bytesDownloaded"].get<std::uint64_t>();
    EXPECT_EQ(p["bytesTotal"], n);
  }
  // The last downloading event has to carry the full size, or the display would jump to extracting
  // from an unfinished count.
  EXPECT_EQ(last, n);
  EXPECT_EQ(events[events.size() - 3].payload, Json({{"phase", "extracting"},
                                                     {"percent", 75.0},
                                                     {"bytesDownloaded", n},
                                                     {"bytesTotal", n},
                                                     {"message", "Extracting archive..."}}));
  EXPECT_EQ(events[events.size() - 2].payload["message"], "Installing tools...");
  EXPECT_EQ(events[events.size() - 2].payload["percent"], 90.0);
  EXPECT_EQ(events.back().payload["phase"], "done");
  EXPECT_EQ(events.back().payload["percent"], 100.0);
  EXPECT_EQ(events.back().payload["message"], "Installed 2 tool(s) successfully");
  for (const auto& e : events) EXPECT_EQ(e.target, "main");

  // The lookup cache was emptied: the downloaded tool is found, and checked against a server.
  EXPECT_EQ(installed(15)["path"], (dir / "pg_dump").string());
  // The two numbers do different jobs: serverMajor 15 picks the installed tool, while 16.1 is what
  // its version is compared with, so 15.8 is too old.
  EXPECT_EQ(ipc.ok("cli_tools_check_version",
                   {{"databaseType", "postgresql"}, {"serverVersion", "16.1"}, {"serverMajor", 15}}),
            Json({{"compatible", false},
                  {"clientVersion", "15.8"},
                  {"serverVersion", "16.1"},
                  {"message",
                   "pg_dump 15.8 is older than the server (major 16). Install pg_dump 16 or newer "
                   "to back up this server."}}));

  // Without a major the highest one of the platform is taken.
  const std::string b16 = make_tgz({{"pg_dump", Kind::File, script("16.4")},
                                    {"pg_restore", Kind::File, script("16.4")}});
  // This bundle has its programs at the root with no folder around them, so both layouts are
  // covered.
  server.put("/bundles/pg16.tgz", b16);
  // 18 is the highest number but exists for Windows only, so 16 has to be chosen on this platform.
  publish_manifest(
      {{"postgresql",
        {{"15", {{"linux-x86_64", release(server.url() + "/bundles/pg15.tgz", sha256_hex(bundle))}}},
         {"16", {{"linux-x86_64", release(server.url() + "/bundles/pg16.tgz", sha256_hex(b16))}}},
         {"18", {{"windows-x86_64", release(server.url() + "/none", "00")}}}}}});
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "postgresql"}}).is_null());
  EXPECT_EQ(read_file(tools() / "postgresql-16" / "pg_dump"), script("16.4"));
  // Majors 15 and 16 are both installed by now, and a lookup without a major answers with 16.
  EXPECT_EQ(installed(std::nullopt)["path"], (tools() / "postgresql-16" / "pg_dump").string());
}

TEST_F(CliToolDownloads, RefusalsTamperingAndHostileBundlesKeepThePreviousInstall) {
  const fs::path dir = tools() / "postgresql-15";
  fs::create_directories(dir);
  // The marker text differs from any bundle's contents, so a replaced file shows at once.
  std::ofstream(dir / "pg_dump") << "previous";
  fs::permissions(dir / "pg_dump", static_cast<fs::perms>(0755));
  // The planted tool is found and cached before the first refusal; the end of the test compares
  // with this path.
  const std::string cached = installed(15)["path"];
  ASSERT_EQ(cached, (dir / "pg_dump").string());

  // Checks a refusal from all sides: code, start of the message, the old program untouched, no
  // entry with a leading dot in the tools folder, and no download folder in TMPDIR. The dot names
  // are the work folders of an install.
  auto expect_refused = [&](const Json& args, const char* code, const std::string& message_start,
                            const std::string& what) {
    const Json e = ipc.err("cli_tools_download", args);
    EXPECT_EQ(e["code"], code) << what << ": " << e.dump();
    EXPECT_EQ(e["message"].get<std::string>().rfind(message_start, 0), 0u) << what << ": " << e.dump();
    EXPECT_EQ(read_file(dir / "pg_dump"), "previous") << what;
    for (const auto& entry : fs::directory_iterator(tools()))
      EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << what;
    EXPECT_TRUE(tmpdir.clean()) << what;
  };
  const Json pg15 = {{"databaseType", "postgresql"}, {"major", 15}};
  // Nothing has been published yet. With a major named, the failed fetch itself is reported;
  // without one there is no release to choose, so the answer is that no download is available.
  expect_refused(pg15, "BACKUP_010", "Manifest fetch failed with status: 404 Not Found", "no manifest");
  expect_refused({{"databaseType", "postgresql"}}, "BACKUP_001",
                 "Automatic download is not available for postgresql", "no manifest, no major");

  // The manifest is properly signed but names the digest of one byte more than is served, so the
  // refusal comes after the whole body has arrived.
  publish(bundle, sha256_hex(bundle + "x"));
  expect_refused(pg15, "BACKUP_010", "Downloaded postgresql 15 archive failed sha256 verification",
                 "digest");
  EXPECT_EQ(progress().back().payload["phase"], "downloading");  // nothing after the digest

  publish(bundle, sha256_hex(bundle));
  // Replaces the body alone. The signature from the publish just before stays and no longer fits,
  // so the address in this manifest must never be used.
  server.put("/cli-tools/manifest.json",
             Json({{"schemaVersion", 1},
                   {"tools",
                    {{"postgresql",
                      {{"15", {{"linux-x86_64", release(server.url() + "/evil", "00")}}}}}}}})
                 .dump());
  expect_refused(pg15, "BACKUP_010", "Manifest signature verification failed", "manifest");
  publish(bundle, sha256_hex(bundle));
  // Now the other way round: the manifest is intact and its signature is replaced by 64 filler
  // bytes.
  server.put("/cli-tools/manifest.json.sig", std::string(64, 'x'));
  expect_refused(pg15, "BACKUP_010", "Manifest signature verification failed", "signature");

  publish(bundle, sha256_hex(bundle));
  // The manifest is valid again but holds major 15 only, and a request for 16 does not fall back
  // to it.
  expect_refused({{"databaseType", "postgresql"}, {"major", 16}}, "BACKUP_010",
                 "No downloadable postgresql 16 toolset for this platform (linux x86_64)", "major");
  // The download takes the MongoDB type only in the spelling mongodb; other spellings are refused,
  // and the message repeats them as written.
  for (const char* type : {"MongoDB", "mongo"}) {
    expect_refused({{"databaseType", type}}, "BACKUP_001",
                   std::string("Automatic download is not available for ") + type, type);
  }

  // Correctly signed, correctly hashed, hostile inside.
  const std::pair<const char*, std::vector<BundleEntry>> hostile[] = {
      {"climbing path", {{"../pg_dump", Kind::File, "x"}, {"pg_restore", Kind::File, "x"}}},
      {"absolute path", {{"/tmp/pg_dump", Kind::File, "x"}}},
      {"link leaving", {{"pg_dump", Kind::Symlink, "/etc/passwd"}, {"pg_restore", Kind::File, "x"}}},
      {"symlinked root", {{"root", Kind::Symlink, "."}}},
      {"fifo", {{"pg_dump", Kind::Fifo}, {"pg_restore", Kind::File, "x"}}},
      {"device", {{"pg_dump", Kind::Device}, {"pg_restore", Kind::File, "x"}}},
      {"missing binary", {{"bin/pg_dump", Kind::File, "x"}, {"pg_restore", Kind::File, "x"}}},
  };
  // The cases fail at different stages with different codes, so this loop checks only what they
  // share: the old program is kept and TMPDIR is emptied. Two of them are checked for their exact
  // errors below, by index, so keep the first and the last entry in their places.
  for (const auto& [what, entries] : hostile) {
    const std::string evil = make_tgz(entries);
    publish(evil, sha256_hex(evil));
    const Json e = ipc.err("cli_tools_download", pg15);
    EXPECT_EQ(read_file(dir / "pg_dump"), "previous") << what << ": " << e.dump();
    EXPECT_TRUE(tmpdir.clean()) << what;
  }
  // Unpacking failures carry BACKUP_001, install failures BACKUP_010.
  const std::string climbing = make_tgz(hostile[0].second);
  publish(climbing, sha256_hex(climbing));
  expect_refused(pg15, "BACKUP_001", "Failed to extract tgz archive", "climbing path");
  // Entry 6 holds bin/pg_dump beside pg_restore. With two entries at the root there is no single
  // folder to drop, and pg_dump is not at the top level, where the install looks for it.
  const std::string missing = make_tgz(hostile[6].second);
  publish(missing, sha256_hex(missing));
  expect_refused(pg15, "BACKUP_010",
                 "Binary 'pg_dump' missing from the top level of the downloaded bundle", "missing");
  // The lookup cache kept its entry through every failure.
  EXPECT_EQ(installed(15)["path"], cached);
}

TEST_F(CliToolDownloads, OneDownloadPerFamilyAndMajorAndTheExitCancelsIt) {
  // At 4096 bytes every 20 ms, the 300000 incompressible bytes take about 1.5 seconds, which
  // leaves time for a second request and for the exit.
  BundleServer::File slow;
  slow.piece = 4096;
  slow.wait = std::chrono::milliseconds(20);
  publish(bundle, sha256_hex(bundle), 15, slow);
  // The call returns only when the download ends, so it runs on its own thread while this one
  // interferes.
  auto first = std::async(std::launch::async, [&] {
    return ipc.call("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}});
  });
  // Waits up to 5 seconds. Three events show that the first download is under way and holds its
  // place, so the second request cannot come too early.
  for (int i = 0; i < 500 && progress().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(progress().size(), 3u);
  const Json second = ipc.err("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}});
  EXPECT_EQ(second["code"], "BACKUP_010");
  EXPECT_EQ(second["message"], "A postgresql 15 tool download is already in progress");
  // The exit must end the running call with the cancelled error; if it did not cancel, get() below
  // would wait for the full download.
  ipc.app().on_exit_requested();
  const IpcAnswer a = first.get();
  ASSERT_FALSE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["code"], "BACKUP_005");
  EXPECT_EQ(a.value["message"], "The postgresql 15 tool download was cancelled");
  // A cancelled first install leaves no folder behind, not even an empty one.
  EXPECT_FALSE(fs::exists(tools() / "postgresql-15"));
  EXPECT_TRUE(tmpdir.clean());
}

TEST_F(CliToolDownloads, TheMongoDbSourceCopiesItsTwoPrograms) {
  fs::create_directories(tools());
  // MongoDB programs go straight into the tools folder, without a folder for type and major. The
  // old file shows that an existing program is replaced.
  std::ofstream(tools() / "mongodump") << "old";
  BundleServer::File chunked;
  chunked.body = kMongoBundle;
  // A chunked body declares no length, so the progress events cannot name a total.
  chunked.chunked = true;
  chunked.piece = 100;
  server.put(kMongoPath, chunked);
  // The manifest is not read for this source, and the major is ignored.
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "mongodb"}, {"major", 7}}).is_null());
  for (const char* program : {"mongodump", "mongorestore"}) {
    EXPECT_EQ(read_file(tools() / program), "#!/bin/sh\n");
    // mongodump had mode 0600 in the archive and mongorestore did not, yet both must come out the
    // same.
    EXPECT_EQ(fs::status(tools() / program).permissions(), static_cast<fs::perms>(0755));
  }
  const auto events = progress();
  ASSERT_GE(events.size(), 5u);
  const std::uint64_t n = kMongoBundle.size();
  EXPECT_EQ(events.front().payload["message"], "Starting download...");
  EXPECT_FALSE(events[1].payload.contains("bytesTotal"));  // no declared length
  // The total is still missing here, although all bytes have arrived by now: it is taken from the
  // declared length, not from the count.
  EXPECT_EQ(events[events.size() - 3].payload,
            Json({{"phase", "extracting"}, {"percent", 75.0}, {"bytesDownloaded", n},
                  {"message", "Extracting archive..."}}));
  EXPECT_EQ(events.back().payload["message"], "Installed 2 tool(s) successfully");
  const Json status = ipc.ok("cli_tools_check_installed", {{"databaseType", "mongodb"}});
  EXPECT_EQ(status["path"], (tools() / "mongodump").string());

  // With a declared length it is carried to the end.
  server.put(kMongoPath, kMongoBundle);
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "mongodb"}}).is_null());
  // The same bundle served plainly has a length, and even the last event still names it.
  EXPECT_EQ(progress().back().payload["bytesTotal"], n);
}

TEST_F(CliToolDownloads, MongoDbBundlesWithOneProgramOrNoneOrTheWrongDigest) {
  // The program lies two folders down and must be found there, while mongodump.txt, which only
  // starts with the name, must not be counted.
  const std::string only_dump =
      make_tgz({{"a/", Kind::Folder}, {"a/b/", Kind::Folder}, {"a/b/mongodump", Kind::File, "d"},
                {"a/mongodump.txt", Kind::File, "no"}});
  // A folder called mongorestore is not a program, so this bundle holds none.
  const std::string neither = make_tgz({{"mongorestore/", Kind::Folder}, {"mongorestore/x", Kind::File, "x"}});
  // The expected digest is fixed at start, so serving another bundle needs a restart. The data
  // folder stays the same, as the last check of mongodump shows.
  ipc.restart(options(sha256_hex(only_dump)));
  server.put(kMongoPath, only_dump);
  // One of the two programs is enough for success; the message then counts 1.
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "mongodb"}}).is_null());
  EXPECT_EQ(progress().back().payload["message"], "Installed 1 tool(s) successfully");
  EXPECT_EQ(read_file(tools() / "mongodump"), "d");
  EXPECT_FALSE(fs::exists(tools() / "mongorestore"));

  ipc.restart(options(sha256_hex(neither)));
  server.put(kMongoPath, neither);
  const Json none = ipc.err("cli_tools_download", {{"databaseType", "mongodb"}});
  EXPECT_EQ(none["code"], "BACKUP_001");
  EXPECT_EQ(none["message"], "No MongoDB tools binaries found in the downloaded archive");

  // The harness still expects the digest of the previous bundle, so a perfectly good archive is
  // refused. This source reports a digest mismatch as BACKUP_001, the manifest source as
  // BACKUP_010.
  server.put(kMongoPath, kMongoBundle);
  const Json digest = ipc.err("cli_tools_download", {{"databaseType", "mongodb"}});
  EXPECT_EQ(digest["code"], "BACKUP_001");
  EXPECT_EQ(digest["message"].get<std::string>().rfind("MongoDB tools failed sha256 verification", 0),
            0u);
  // Neither failure touched the program that the first download installed.
  EXPECT_EQ(read_file(tools() / "mongodump"), "d");
  EXPECT_TRUE(tmpdir.clean());
}

// The full bytes of a sparse entry: zeros with its regions written in.
std::string sparse_bytes(const BundleEntry& e) {
  // Regions must lie inside sparse_size: one running past the end would lengthen the string, and
  // one starting beyond it would throw.
  std::string out(e.sparse_size, '\0');
  for (const auto& [offset, bytes] : e.regions) out.replace(offset, bytes.size(), bytes);
  return out;
}

// The largest bytesDownloaded any progress record carried.
std::uint64_t most_received(const std::vector<RecordedEvent>& events) {
  // Events without a byte count are skipped, and an empty list gives 0.
  std::uint64_t most = 0;
  for (const auto& e : events) {
    if (e.payload.contains("bytesDownloaded"))
      most = std::max(most, e.payload["bytesDownloaded"].get<std::uint64_t>());
  }
  return most;
}

TEST_F(CliToolDownloads, InstalledBytesEqualTheArchiveAndOversizedBundlesAreRefused) {
  const fs::path dir = tools() / "postgresql-15";
  // A program whose end is a hole, and one with a hole in the middle.
  BundleEntry dump{"pg_dump", Kind::File, "", 0755};
  // 1 MiB in all. The first region is 10 + 4086 = 4096 bytes and the second ends at 504096, so
  // everything after that is a hole, and the file gets its right size only if the trailing hole is
  // kept.
  dump.sparse_size = 1048576;
  dump.regions = {{0, "#!/bin/sh\n" + std::string(4086, 'd')}, {500000, std::string(4096, 'e')}};
  BundleEntry restore{"pg_restore", Kind::File, "", 0755};
  // 3 MiB with data in the first 8192 and the last 4096 bytes, and a hole between them.
  restore.sparse_size = 3 << 20;
  restore.regions = {{0, std::string(8192, 'r')}, {(3 << 20) - 4096, std::string(4096, 's')}};
  const std::string sparse = make_tgz({dump, restore});
  // Confirms that the archive really stores the holes as holes: 4 MiB of files in less than 64
  // KiB.
  ASSERT_LT(sparse.size(), 64u * 1024);
  publish(sparse, sha256_hex(sparse));
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}}).is_null());
  for (const auto& entry : {dump, restore}) {
    const fs::path file = dir / entry.path;
    EXPECT_EQ(fs::file_size(file), entry.sparse_size) << entry.path;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_file(file) == sparse_bytes(entry)) << entry.path;
    // The holes stayed holes through the unpacking and the install copy.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. For pg_dump the limit is 1048576 / 4 = 262144 bytes,
    // while its two regions fill only a few blocks; a copy that wrote the zeros out would take the
    // full size.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, entry.sparse_size / 4) << entry.path;
  }
  EXPECT_EQ(progress().back().payload["message"], "Installed 2 tool(s) successfully");

  // Refused with the install as it was, the download folder gone, and no more on disk than the
  // release allows.
  const std::string previous = read_file(dir / "pg_dump");
  BundleEntry huge{"pg_dump", Kind::File, "", 0755};
  // 12 GiB of file with 10 bytes of data. It is above the 8 GiB that a bundle may unpack to, while
  // the archive itself stays tiny and passes the download limit.
  huge.sparse_size = 12ull << 30;
  huge.regions = {{0, "#!/bin/sh\n"}};
  const std::string bomb = make_tgz({huge, {"pg_restore", Kind::File, "x"}});
  ASSERT_LT(bomb.size(), 64u * 1024);
  // 1.1 x 1048576 is 1153433.6, cut to 1153433; with the extra 1048576 the limit is 2202009 bytes.
  const std::uint64_t bound = 1153433 + 1048576;  // sizeMb 1.0: 1.1 MiB and 1 MiB more
  struct Case {
    const char* what;
    BundleServer::File file;
    std::string sha;
    const char* code;
    std::string message;
  };
  BundleServer::File endless;
  // 64 MiB, far above the limit. With a declared length the size is known before the body; in the
  // chunked copy below it shows only by counting what arrives.
  endless.endless = 64ull << 20;
  BundleServer::File endless_chunked = endless;
  endless_chunked.chunked = true;
  // The first case passes the size and digest checks and fails in unpacking, hence BACKUP_001. The
  // other two fail during the download with BACKUP_010, before a digest is looked at.
  const Case cases[] = {
      {"12 GiB hole", {bomb}, sha256_hex(bomb), "BACKUP_001",
       "Failed to extract tgz archive: the bundle unpacks to more than 8589934592 bytes"},
      {"declared past the size", endless, sha256_hex(std::string(64ull << 20, '\0')), "BACKUP_010",
       "Download stream error: the body is larger than " + std::to_string(bound) + " bytes"},
      {"streamed past the size", endless_chunked, sha256_hex(std::string(64ull << 20, '\0')),
       "BACKUP_010",
       "Download stream error: the body is larger than " + std::to_string(bound) + " bytes"},
  };
  for (const auto& c : cases) {
    BundleServer::File file = c.file;
    server.put("/bundles/big.tgz", file);
    publish_manifest({{"postgresql",
                       {{"15", {{"linux-x86_64",
                                 release(server.url() + "/bundles/big.tgz", c.sha, 1.0)}}}}}});
    // Remembers where this case's events begin, because the list still holds those of the
    // successful install and of earlier cases.
    const std::size_t before = progress().size();
    const Json e = ipc.err("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}});
    EXPECT_EQ(e["code"], c.code) << c.what;
    EXPECT_EQ(e["message"], c.message) << c.what;
    EXPECT_TRUE(read_file(dir / "pg_dump") == previous) << c.what;
    EXPECT_TRUE(tmpdir.clean()) << c.what;
    const auto events = progress();
    // Receiving has to stop at the limit, so no event may report more than that, however much the
    // server goes on sending.
    EXPECT_LE(most_received({events.begin() + static_cast<std::ptrdiff_t>(before), events.end()}),
              bound)
        << c.what;
  }
}

TEST_F(CliToolDownloads, ChainedLinksLeavingTheBundleAreRefusedAndNothingOutsideIsCopied) {
  // l leads back to t; through it the second link climbs out of the bundle.
  auto chained = [](const std::string& program) {
    // Link l sits in t/a/b/c, and three steps up from there is t. Read as plain text, the second
    // link goes five names down from the root and five up again, and seems to stay inside.
    // Followed for real, a/b/c/l is t, so the first step up reaches the bundle's root and the
    // other four go above it. Only resolving the links finds this.
    return std::vector<BundleEntry>{
        {"t/", Kind::Folder},
        {"t/a/b/c/", Kind::Folder},
        {"t/a/b/c/l", Kind::Symlink, "../../.."},
        {"t/" + program, Kind::Symlink, "a/b/c/l/../../../../../outside/secret.txt"},
        {"t/pg_restore", Kind::File, "x"}};
  };
  // A later link changing where an earlier one leads.
  const std::vector<BundleEntry> rebound = {{"t/", Kind::Folder},
                                            {"t/pg_dump", Kind::Symlink, "m/../secret.txt"},
                                            {"t/m", Kind::Symlink, ".."},
                                            {"t/pg_restore", Kind::File, "x"}};
  const fs::path dir = tools() / "postgresql-15";
  for (const char* format : {"tgz", "zip"}) {
    // In the rebound bundle m does not exist when pg_dump is unpacked, and its target reads like
    // t/secret.txt. Once m leads to the folder above t, m/.. lies above the bundle's root.
    // Checking each link only as it arrives would let this through.
    for (const auto& [what, entries] :
         {std::pair{"chained", chained("pg_dump")}, std::pair{"rebound", rebound}}) {
      SCOPED_TRACE(std::string(what) + " " + format);
      const std::string bundle_bytes =
          std::string(format) == "zip" ? make_zip(entries) : make_tgz(entries);
      // Both formats are served from the same address without an extension, so the format named in
      // the manifest decides how the bundle is unpacked.
      server.put("/bundles/chain", bundle_bytes);
      publish_manifest(
          {{"postgresql",
            {{"15", {{"linux-x86_64", release(server.url() + "/bundles/chain",
                                              sha256_hex(bundle_bytes), 1.0,
                                              {"pg_dump", "pg_restore"}, format)}}}}}});
      const Json e = ipc.err("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}});
      EXPECT_EQ(e["code"], "BACKUP_001");
      EXPECT_NE(e["message"].get<std::string>().find("leaves the bundle"), std::string::npos)
          << e.dump();
      // There was no install before, so a refusal must not leave even the target folder.
      EXPECT_FALSE(fs::exists(dir));
      EXPECT_TRUE(tmpdir.clean());
    }
  }
  // The MongoDB source copies found programs: the link never gets that far.
  const std::string mongo = make_tgz(chained("mongodump"));
  // The program name is changed to mongodump, since this source looks for its own programs; the
  // digest has to match so that the unpacking is reached.
  ipc.restart(options(sha256_hex(mongo)));
  server.put(kMongoPath, mongo);
  const Json e = ipc.err("cli_tools_download", {{"databaseType", "mongodb"}});
  EXPECT_EQ(e["code"], "BACKUP_001");
  EXPECT_NE(e["message"].get<std::string>().find("leaves the bundle"), std::string::npos) << e.dump();
  EXPECT_FALSE(fs::exists(tools() / "mongodump"));
}

TEST_F(CliToolDownloads, RedirectsAreFollowedAndInstalledModesLoseWriteAndSetIdBits) {
  // The modes cover a set-user-id bit, write permission for group and others, and a private file.
  // Each is compared with its installed form below.
  const std::string bundle_bytes =
      make_tgz({{"pg_dump", Kind::File, script("15.9"), 04777},
                {"pg_restore", Kind::File, script("15.9"), 0777},
                {"share/", Kind::Folder},
                {"share/open", Kind::File, "o", 0777},
                {"share/setuid", Kind::File, "s", 04755},
                {"share/shared", Kind::File, "w", 0666},
                {"share/private", Kind::File, "p", 0600}});
  server.put("/bundles/moved.tgz", bundle_bytes);
  // The address in the manifest answers with a 302 and an empty body. The digest in the manifest
  // is that of the bundle behind the redirect, so the check must run on what is finally received.
  BundleServer::File moved{"", 302};
  moved.location = server.url() + "/bundles/moved.tgz";
  server.put("/bundles/pg15.tgz", moved);
  publish_manifest({{"postgresql",
                     {{"15", {{"linux-x86_64", release(server.url() + "/bundles/pg15.tgz",
                                                       sha256_hex(bundle_bytes))}}}}}});
  EXPECT_TRUE(ipc.ok("cli_tools_download", {{"databaseType", "postgresql"}, {"major", 15}}).is_null());
  // The target is fetched exactly once, with no separate request to probe it first.
  EXPECT_EQ(server.hits("/bundles/moved.tgz"), 1u);
  const fs::path dir = tools() / "postgresql-15";
  EXPECT_EQ(read_file(dir / "pg_dump"), script("15.9"));
  // The set-id bits and the write bits of group and others are removed and the rest is kept: 04777
  // becomes 0755, 0666 becomes 0644, and 0600 stays as it is, so no permission is added to a plain
  // file.
  const std::pair<const char*, unsigned> modes[] = {
      {"pg_dump", 0755},     {"pg_restore", 0755},    {"share/open", 0755},
      {"share/setuid", 0755}, {"share/shared", 0644}, {"share/private", 0600}};
  for (const auto& [file, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << file;
    // The mask 07777 keeps the set-id bits in the comparison; with 0777 a surviving one would go
    // unnoticed.
    EXPECT_EQ(st.st_mode & 07777, mode) << file;
  }
}

TEST_F(CliToolDownloads, WithoutTheMongoDbDigestNothingIsOfferedOrFetched) {
  ipc.restart(options(""));
  // The bundle is really there to be had, so the zero hits below mean that it was not asked for.
  server.put(kMongoPath, kMongoBundle);
  const Json expected = {{"downloadable", false},
                         {"databaseType", "mongodb"},
                         {"toolName", "mongodump"},
                         {"version", ""},
                         {"installInstructions",
                          "Ubuntu/Debian:\n  sudo apt install mongodb-database-tools\nFedora/RHEL:\n"
                          "  sudo dnf install mongodb-database-tools"}};
  EXPECT_EQ(ipc.ok("cli_tools_download_status", {{"databaseType", "mongodb"}}), expected);
  const Json e = ipc.err("cli_tools_download", {{"databaseType", "mongodb"}});
  EXPECT_EQ(e["code"], "BACKUP_001");
  EXPECT_EQ(e["message"], "Automatic download is not available for mongodb");
  EXPECT_EQ(server.hits(kMongoPath), 0u);
  // The refusal comes before any event, even the starting one.
  EXPECT_TRUE(progress().empty());
}

// qv-ipc killed at each point of a download and install, then started again on the same data
// folder: the old install or the new one, whole, and nothing of the interrupted run left.
TEST_F(CliToolDownloads, AnInstallKilledAtAnyPointLeavesTheOldOrTheNewInstall) {
  // Two large files besides the programs, so an install that was copied only in part would lack
  // b.bin.
  const std::string bundle_bytes = make_tgz({{"pgsql/", Kind::Folder},
                                             {"pgsql/pg_dump", Kind::File, script("15.10")},
                                             {"pgsql/pg_restore", Kind::File, script("15.10")},
                                             {"pgsql/share/", Kind::Folder},
                                             {"pgsql/share/a.bin", Kind::File, incompressible(200000)},
                                             {"pgsql/share/b.bin", Kind::File, incompressible(200000)}});
  BundleServer::File pieces;
  pieces.piece = 16384;
  publish(bundle_bytes, sha256_hex(bundle_bytes), 15, pieces);
  struct Case {
    const char* point;
    bool new_install;  // what the folder holds after the restart
  };
  // Up to and including swapping the restart must bring back the old install. Once the new folder
  // is in its place, the restart must keep it.
  const Case cases[] = {{"downloading", false}, {"extracting", false}, {"copying", false},
                        {"swapping", false},    {"installed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    // A fresh data folder for each point, so no case starts with what another one left.
    TempDir data;
    const fs::path dir = data.path() / "tools" / "postgresql-15";
    fs::create_directories(dir);
    std::ofstream(dir / "pg_dump") << "previous";
    const std::vector<std::string> flags = {"--cli-tools-url", server.url(), "--cli-tools-key",
                                            key.public_hex()};
    const fs::path errors = data.path() / "errors.txt";
    {
      // The inner block ends the first process object before the second process is started on the
      // same data folder.
      std::vector<std::string> paused = flags;
      paused.insert(paused.end(), {"--pause-install-at", c.point});
      IpcProcess child(data.path(), errors, std::nullopt, paused);
      child.send({{"id", 1},
                  {"cmd", "cli_tools_download"},
                  {"args", {{"databaseType", "postgresql"}, {"major", 15}}}});
      const std::string mark = std::string("paused at ") + c.point;
      bool paused_there = false;
      // Waits up to 60 seconds for the mark in the error file. Killing before the mark is there
      // would hit some other point of the install.
      for (int i = 0; i < 6000 && !paused_there; ++i) {
        paused_there = read_file(errors).find(mark) != std::string::npos;
        if (!paused_there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(paused_there) << read_file(errors);
      // SIGKILL cannot be caught, so none of the child's own cleanup runs, as in a crash.
      ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      // Waits until the child is really gone, so that it cannot touch the folder while the
      // restarted one settles it.
      ASSERT_EQ(::waitpid(child.pid(), nullptr, 0), child.pid());
    }
    // The kill did leave something to settle.
    EXPECT_FALSE(tmpdir.clean());
    // At this point the old folder has been moved aside and the new one is not yet in place, so no
    // install exists under its name. The restart has to put the old one back.
    if (std::string(c.point) == "swapping") {
      EXPECT_FALSE(fs::exists(dir));
    }

    IpcProcess again(data.path(), data.path() / "errors-again.txt", std::nullopt, flags);
    const Json status = again.ok("cli_tools_download_status",
                                 {{"databaseType", "postgresql"}, {"serverMajor", 15}});
    EXPECT_EQ(status["downloadable"], true);
    // Checked only after the second process has ended normally, so nothing is still being tidied
    // when the folders are read.
    EXPECT_EQ(again.finish(), 0);
    EXPECT_EQ(read_file(dir / "pg_dump"), c.new_install ? script("15.10") : "previous");
    // The last file of the bundle is present exactly when the new program is: together the two
    // checks rule out a mixture of old and new.
    EXPECT_EQ(fs::exists(dir / "share" / "b.bin"), c.new_install);
    for (const auto& entry : fs::directory_iterator(dir.parent_path()))
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    EXPECT_TRUE(tmpdir.clean());
  }
}

// Leftovers of this process's own time are not another run's: they stay, and so do those in use.
TEST_F(CliToolDownloads, ASettleTakesOnlyWhatAnEarlierRunLeft) {
  // A set-aside install whose proper folder is missing: settling must move its contents back to
  // postgresql-16 and not just delete it.
  const fs::path old_time = tools() / ".bak-Old123";
  // One hour back is earlier than the start of this process, which is what marks a folder as left
  // by another run.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::create_directories(old_time / "postgresql-16");
  std::ofstream(old_time / "postgresql-16" / "pg_dump") << "kept";
  // Set last, because creating an entry inside the folder would bring its time back to now.
  fs::last_write_time(old_time, past);
  fs::create_directories(tools() / ".staging-New123");  // made now: this process's
  fs::create_directories(tools() / ".staging-Old456");
  fs::last_write_time(tools() / ".staging-Old456", past);
  // Called directly instead of through a restart, since the folder made a moment ago must count as
  // belonging to the running process.
  delivery::settle_install_leftovers(tools());
  EXPECT_EQ(read_file(tools() / "postgresql-16" / "pg_dump"), "kept");
  EXPECT_FALSE(fs::exists(old_time));
  EXPECT_FALSE(fs::exists(tools() / ".staging-Old456"));
  EXPECT_TRUE(fs::exists(tools() / ".staging-New123"));
}

// The program's IPC driver takes the download hosts, the key and the MongoDB digest as flags.
TEST_F(CliToolDownloads, QvIpcTakesTheHostsAndKeyAsFlags) {
  publish(bundle, sha256_hex(bundle));
  server.put(kMongoPath, kMongoBundle);
  // Builds one request record; the id lets the answer be matched to its request.
  auto call = [](int id, const std::string& cmd, Json args) {
    return Json({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  };
  const Json pg15 = {{"databaseType", "postgresql"}, {"major", 15}};
  // The requests share one process and data folder, so the third finds what the second installed.
  const auto answers = run_qv_ipc(
      {"--cli-tools-url", server.url(), "--cli-tools-key", key.public_hex(), "--mongodb-tools-url",
       server.url() + "/mongo", "--mongodb-tools-sha256", sha256_hex(kMongoBundle)},
      {call(1, "cli_tools_download_status", {{"databaseType", "postgresql"}, {"serverMajor", 15}}),
       call(2, "cli_tools_download", pg15),
       call(3, "cli_tools_check_installed", {{"databaseType", "postgresql"}, {"serverMajor", 15}}),
       call(4, "cli_tools_download", {{"databaseType", "mongodb"}})});
  // Stops the test if an answer is missing, before the list is indexed below.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["ok"]["downloadable"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["downloadSizeMb"], 12.5);
  EXPECT_TRUE(answers[1].contains("ok") && answers[1]["ok"].is_null()) << answers[1].dump();
  const std::string path = answers[2]["ok"]["path"];
  // The data folder is chosen by the helper, so only the end of the path can be compared.
  EXPECT_NE(path.find("/tools/postgresql-15/pg_dump"), std::string::npos) << path;
  EXPECT_TRUE(answers[3].contains("ok")) << answers[3].dump();
}

}  // namespace
}  // namespace qv::test
