// MongoDB backups and restores through the dispatcher with fake mongodump, mongorestore and
// mongosh first on the search path: each records its arguments, its standard input and its
// configuration file (with the file's mode); archive probes read BSON made with libbson.
#include <bson/bson.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>

#include "providers/backup_restore/clients/mongodb/mongo_tool_args.hpp"
#include "services/app_services.hpp"
#include "services/backup_restore/backup_restore_service.hpp"
#include "support/ipc_harness.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps NUL and high bytes as they are, which the earlier-archive test compares. A
// file that cannot be opened reads as an empty string, so a missing file looks the same as an
// empty one here.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty parts in the middle are kept, so an empty argument such as the value after
// --readPreference stays visible in a recorded run. The separator at the very end adds no part:
// "a\nb\n" gives {"a", "b"}.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// Records one run into <log>/<tool>.<n>: the arguments (one a line), then "--stdin--" and the
// standard input, then "--config--", the configuration file's mode and content.
std::string recorder(const fs::path& log, const std::string& tool) {
  // The path is pasted between single quotes in the script, so the log folder's name must hold no
  // single quote.
  const std::string l = log.string();
  // The run number is the count of files already named <tool>.*, so the first run writes
  // mongodump.0 and the next mongodump.1; runs of one tool must therefore follow each other. `cat`
  // reads until end of input, so the caller has to close the tool's standard input or the script
  // hangs. The configuration file is copied while the tool runs because it is expected to be gone
  // afterwards, and last-config keeps its path for config_file_gone().
  return "n=$(ls '" + l + "' | grep -c '^" + tool + "\\.')\n"
         "f='" + l + "/" + tool + ".'$n\n"
         "printf '%s\\n' \"$@\" > \"$f\"\n"
         "echo --stdin-- >> \"$f\"; cat >> \"$f\"\n"
         "cfg=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --config ] && cfg=$a; prev=$a; done\n"
         "if [ -n \"$cfg\" ]; then echo --config-- >> \"$f\"; stat -c %a \"$cfg\" >> \"$f\"; cat \"$cfg\" >> \"$f\"; "
         "echo \"$cfg\" > '" + l + "/last-config'; fi\n";
}

class MongoBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the change below, so that TearDown() can restore it and the child processes of
    // later tests do not find these tools.
    old_path = std::getenv("PATH");
    // The recorder lists this folder and redirects into it, so it has to exist before any tool
    // runs.
    fs::create_directories(log);
    const fs::path bin = dir.path() / "bin";
    // After recording, the script picks the target from --archive= or --out and the collection
    // from --collection. With FAIL set it exits with code 3 before writing any dump data.
    // Otherwise it handles the named collection, or a and b when none is named, printing one "done
    // dumping" line for each. An archive ends up as "archive\n" (8 bytes), and a folder gets
    // "data\n" (5 bytes) per collection; the tests check these sizes.
    write_tool(bin, "mongodump", recorder(log, "mongodump") +
               "out=''; coll=''; prev=''\n"
               "for a in \"$@\"; do case \"$a\" in --archive=*) out=${a#--archive=} ;; esac;"
               " [ \"$prev\" = --out ] && out=$a; [ \"$prev\" = --collection ] && coll=$a; prev=$a; done\n"
               "[ -n \"$FAIL\" ] && { echo 'Failed: auth error' >&2; exit 3; }\n"
               "for c in ${coll:-a b}; do echo \"2026-01-01T00:00:00.000+0000\tdone dumping shop.$c (3 documents)\" >&2;"
               " case \"$*\" in *--out*) mkdir -p \"$out/shop\"; echo data > \"$out/shop/$c.bson\" ;; *) echo archive > \"$out\" ;; esac; done\n");
    // Two "finished restoring" lines and a closing total are printed whatever the input is, so the
    // restore test checks the arguments and the progress, not restored data.
    write_tool(bin, "mongorestore", recorder(log, "mongorestore") +
               "echo 'finished restoring shop.a (3 documents, 0 failures)' >&2\n"
               "echo 'finished restoring shop.b (1 document, 0 failures)' >&2\n"
               "echo '4 document(s) restored successfully.' >&2\n");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    // The quote in the password makes escaping visible: it has to come out differently in a URI,
    // in the configuration file and on standard input. This goes through the app and needs `ipc`,
    // which is ready since members are built before SetUp().
    id = connection("p'w");
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // Until this is called the test's bin folder has no mongosh, which is how tests cover the case
  // without a shell. The text becomes a printf format inside single quotes: callers write \\t and
  // \\n for printf to expand, and must avoid % and single quotes.
  void with_shell(const std::string& stdout_text) {
    write_tool(dir.path() / "bin", "mongosh", recorder(log, "mongosh") + "printf '" + stdout_text + "'\n");
  }
  // Creates a connection through the dispatcher and returns its id. The counter gives each one its
  // own name (m1, m2, ...).
  std::string connection(const std::string& password, const std::string& uri = "") {
    Json config = {{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", 1}, {"database", "shop"},
                   {"auth", {{"type", "password"}, {"username", "u"}, {"password", password}}}};
    // The key is added only when a URI is given, so by default the connection is described by
    // host, port and database alone.
    if (!uri.empty()) config["connectionString"] = uri;
    return ipc.ok("connections_create", {{"data", {{"name", "m" + std::to_string(++made)}, {"type", "mongodb"}, {"config", config}}}})["id"];
  }
  // The recorded runs of a tool: arguments, standard input, config mode, config content.
  struct Run {
    // `mode` and `config` stay empty for a run that had no --config argument, as with the mongosh
    // runs.
    std::vector<std::string> args;
    std::string stdin_text, mode, config;
  };
  // Reads the files in the order the runs happened, starting at .0 and stopping at the first
  // missing number. A tool that never ran gives an empty list.
  std::vector<Run> runs(const std::string& tool) const {
    std::vector<Run> out;
    for (int i = 0; fs::exists(log / (tool + "." + std::to_string(i))); ++i) {
      const std::string text = read_all(log / (tool + "." + std::to_string(i)));
      Run r;
      // The file is cut at its two markers: the arguments end where "--stdin--\n" begins, and 10
      // and 11 are the lengths of the markers with their newlines.
      const auto in_at = text.find("--stdin--\n");
      r.args = split(text.substr(0, in_at), '\n');
      std::string rest = text.substr(in_at + 10);
      const auto cfg_at = rest.find("--config--\n");
      // Without a config marker `cfg_at` is npos, so substr takes all the remaining text as
      // standard input.
      r.stdin_text = rest.substr(0, cfg_at);
      if (cfg_at != std::string::npos) {
        rest = rest.substr(cfg_at + 11);
        // The first line after the marker is the octal mode printed by stat, and everything after
        // its newline is the file's content, unchanged.
        r.mode = rest.substr(0, rest.find('\n'));
        r.config = rest.substr(rest.find('\n') + 1);
      }
      out.push_back(r);
    }
    return out;
  }
  // Sends backups_start with defaults for the fixture's current connection. Keys in `extra`
  // replace whole top-level values and are not merged into them. With `ok` false the call is
  // expected to fail and the error is returned for the caller to inspect.
  Json backup(const Json& extra, bool ok = true) {
    Json config = {{"connectionId", id}, {"outputPath", (dir.path() / "out.archive").string()}, {"serverMajor", 7}};
    for (auto& [k, v] : extra.items()) config[k] = v;
    return ok ? ipc.ok("backups_start", {{"config", config}}) : ipc.err("backups_start", {{"config", config}});
  }
  // Checks that the last tool run did receive a configuration file, that it was in the temporary
  // folder under the expected name prefix, and that it no longer exists.
  void config_file_gone() const {
    ASSERT_TRUE(fs::exists(log / "last-config"));
    std::string path = read_all(log / "last-config");
    // `echo` ended the path with a newline, which has to go or the existence check below would
    // look for a different name and pass for the wrong reason.
    path.pop_back();
    EXPECT_EQ(path.rfind(fs::temp_directory_path().string() + "/quorvanta-mongo-", 0), 0u) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
    // Removing the note makes the next call depend on a newer run; otherwise a second check in the
    // same test could pass on the old path.
    fs::remove(log / "last-config");
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : ipc.host->events()) {
      if (e.name == "backup://progress") out.push_back(e.payload);
    }
    return out;
  }

  IpcHarness ipc;
  TempDir dir;
  // Initialised from `dir`, so it has to stay declared after it.
  fs::path log = dir.path() / "log";
  std::string old_path;
  // The connection that backup() uses. Tests assign another id here to dump through a different
  // connection.
  std::string id;
  int made = 0;
};

TEST_F(MongoBackupTest, ArchiveDumpKeepsSecretsInAPrivateFileAndWeighsProgressBySize) {
  // Only the first two lines have the form name, tab, number. The line with "x" as its size and
  // the line with three fields must be ignored, which leaves two objects of 400 bytes together.
  with_shell("a\\t100\\nb\\t300\\nbad\\tx\\nthree\\t1\\t2\\n");
  Json r = backup({{"compression", "gzip"}, {"mongodb", {{"readPreference", ""}, {"queryFilter", ""}, {"parallelCollections", 2}}}});
  EXPECT_TRUE(r["success"]) << r.dump();
  // The size of "archive\n", the content the mongodump script writes.
  EXPECT_EQ(r["fileSize"], 8);
  config_file_gone();
  const auto dumps = runs("mongodump");
  ASSERT_EQ(dumps.size(), 1u);
  const auto& a = dumps[0].args;
  ASSERT_GE(a.size(), 4u);
  EXPECT_EQ(a[0], "--config");
  EXPECT_EQ(a[2], "--uri");
  // The password may appear in the URI argument neither as typed nor percent-encoded, since a
  // process's arguments can be read by other users of the machine.
  EXPECT_EQ(a[3].find("p'w"), std::string::npos) << a[3];
  EXPECT_EQ(a[3].find("p%27w"), std::string::npos) << a[3];
  // The tool writes into the file the program made beside the output and holds (its descriptor),
  // which the archive replaces once complete.
  EXPECT_EQ(a[4].rfind("--archive=/dev/fd/", 0), 0u) << a[4];
  // Comparing the whole tail also shows what is left out: the empty read preference is passed on
  // as an empty argument, while the empty query filter adds no --query.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()),
            (std::vector<std::string>{"--readPreference", "", "--numParallelCollections=2", "--gzip"}));
  EXPECT_EQ(read_all(dir.path() / "out.archive"), "archive\n");
  EXPECT_EQ(dumps[0].mode, "600");
  // Inside a single-quoted YAML string a quote is written twice, so p'w becomes 'p''w'.
  EXPECT_EQ(dumps[0].config, "password: 'p''w'\n");
  EXPECT_EQ(dumps[0].stdin_text, "");
  // The shell got the password on standard input only.
  const auto shells = runs("mongosh");
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(shells[0].stdin_text, "p'w\n");
  EXPECT_EQ(shells[0].args[1], "--password");
  // The fragment before --quiet is the connection and a bare --password, with no value after it,
  // so the shell reads the password from its standard input.
  EXPECT_EQ(std::vector<std::string>(shells[0].args.begin() + 2, shells[0].args.end()),
            (std::vector<std::string>{"--quiet", "--eval",
                                      "db.getCollectionNames().forEach(function(c) { var s = db.getCollection(c).stats(); "
                                      "print(c + '\\t' + (s.size || 0)); })"}));
  const auto events = progress();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["currentObject"], "Starting mongodump...");
  EXPECT_EQ(events[0]["objectsTotal"], 2);
  // Progress runs from 5 to 99 by finished bytes: after a it is 5 + 94 * 100 / 400 = 28.5, and
  // after b, with all 400 bytes done, 99. Counting objects would have given 52 after the first.
  EXPECT_FLOAT_EQ(events[1]["percent"].get<float>(), 5 + 94 * 100.0f / 400);
  EXPECT_FLOAT_EQ(events[2]["percent"].get<float>(), 99);
  EXPECT_EQ(events[3]["currentObject"], "Backup completed");
  EXPECT_EQ(events[3]["status"], "success");

  // A failing dump deletes the file too and reports the tool's output.
  ::setenv("FAIL", "1", 1);
  // The script sees FAIL because the child inherits this process's environment, so the variable is
  // removed again right after the call, before any check can end the test.
  Json failed = backup({}, false);
  ::unsetenv("FAIL");
  EXPECT_NE(failed.dump().find("mongodump failed (exit code 3): Failed: auth error"), std::string::npos) << failed.dump();
  config_file_gone();
  // Both runs are in the history: the successful one and the failed one.
  EXPECT_EQ(ipc.ok("backups_history_list", {{"connectionId", id}}).size(), 2u);
}

TEST_F(MongoBackupTest, SeveralCollectionsAreEachDumpedIntoTheFolderOrRefusedForAnArchive) {
  const fs::path folder = dir.path() / "dumpdir";
  // The name b"c shows that a collection name reaches the tool as one plain argument, without
  // added quoting or escaping.
  Json r = backup({{"outputPath", folder.string()}, {"scope", "selected_collections"}, {"selectedItems", {"a", "b\"c", "d"}},
                   {"mongodb", {{"format", "directory"}, {"includeOplog", true}, {"queryFilter", "{\"x\":1}"}}}});
  EXPECT_TRUE(r["success"]) << r.dump();
  const auto dumps = runs("mongodump");
  ASSERT_EQ(dumps.size(), 3u);
  const std::vector<std::string> names{"a", "b\"c", "d"};
  // One mongodump run is expected per selected collection, in the order of selection, because the
  // tool accepts a single --collection.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& a = dumps[i].args;
    // Every run fills the one folder the program made beside the output and holds (reached through
    // its descriptor), which takes the output's place at the end.
    EXPECT_EQ(a[5].rfind("/dev/fd/", 0), 0u) << a[5];
    EXPECT_EQ(a[5], dumps[0].args[5]);
    // The first four arguments are the --config and --uri pairs. The other options repeat in every
    // run, and only the collection name at the end changes.
    EXPECT_EQ(std::vector<std::string>(a.begin() + 4, a.end()),
              (std::vector<std::string>{"--out", a[5], "--oplog", "--query", "{\"x\":1}", "--collection", names[i]}));
    EXPECT_TRUE(fs::exists(folder / "shop" / (names[i] + ".bson"))) << names[i];
  }
  // The folder filled during the dump has a hidden name starting with .dumpdir., and none may be
  // left once it has taken the output's place.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".dumpdir.")) << e.path();
  }
  // Three files of "data\n", 5 bytes each, so the size of a folder is the sum of the files below
  // it.
  EXPECT_EQ(r["fileSize"], 15);
  // No shell: the dump still runs and its progress counts objects.
  EXPECT_TRUE(runs("mongosh").empty());
  // With no shell to list the collections the total is unknown, and the key is absent instead of
  // being zero.
  EXPECT_FALSE(progress()[0].contains("objectsTotal"));

  // No format is given here, so these calls use the archive format, which has room for one
  // collection.
  Json refused = backup({{"scope", "selected_collections"}, {"selectedItems", {"a", "b"}}}, false);
  EXPECT_NE(refused.dump().find("A MongoDB archive backup holds one collection, but 2 were selected"), std::string::npos)
      << refused.dump();
  // Still the three runs from above: the refusal came before the tool was started.
  EXPECT_EQ(runs("mongodump").size(), 3u);
  Json one = backup({{"scope", "selected_collections"}, {"selectedItems", {"a"}}});
  EXPECT_TRUE(one["success"]);
  const std::vector<std::string> last = runs("mongodump").back().args;
  EXPECT_EQ(std::vector<std::string>(last.end() - 2, last.end()), (std::vector<std::string>{"--collection", "a"}));
  EXPECT_NE(backup({{"scope", "selected_collections"}}, false).dump().find("No tables/collections selected"), std::string::npos);
}

TEST_F(MongoBackupTest, RestoreMapsTheArchiveDatabaseAndFindsGzip) {
  // An archive of database "shop": magic, the header document, then a namespace document.
  bson_t header = BSON_INITIALIZER, ns = BSON_INITIALIZER;
  BSON_APPEND_UTF8(&header, "version", "0.1");
  BSON_APPEND_UTF8(&ns, "db", "shop");
  BSON_APPEND_UTF8(&ns, "collection", "a");
  // The explicit length takes the four bytes as they are, and the two BSON documents follow
  // directly since each carries its own length.
  std::string archive("\x6d\xe2\x99\x81", 4);
  archive.append(reinterpret_cast<const char*>(bson_get_data(&header)), header.len);
  archive.append(reinterpret_cast<const char*>(bson_get_data(&ns)), ns.len);
  bson_destroy(&header);
  bson_destroy(&ns);
  const fs::path plain = dir.path() / "plain.archive";
  // The temporary stream is closed at the end of the statement, so the content is on disk before a
  // restore reads it.
  std::ofstream(plain, std::ios::binary) << archive;
  const fs::path packed = dir.path() / "packed.gz";
  gzFile gz = gzopen(packed.c_str(), "wb");
  gzwrite(gz, archive.data(), static_cast<unsigned>(archive.size()));
  gzclose(gz);

  // A connection naming no database: the source comes from the archive.
  Json config = {{"type", "mongodb"}, {"host", "127.0.0.1"}, {"port", 1},
                 {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw"}}}};
  const std::string bare = ipc.ok("connections_create", {{"data", {{"name", "bare"}, {"type", "mongodb"}, {"config", config}}}})["id"];
  // The target shop2 differs from the archive's shop, so a mapping is needed, and the input is the
  // compressed copy, so the database name has to be read through gzip.
  Json r = ipc.ok("restores_start", {{"config", {{"connectionId", bare}, {"database", "shop2"}, {"inputPath", packed.string()},
                                                  {"serverMajor", 7}, {"mongodb", {{"dropCollections", true}}}}}});
  EXPECT_TRUE(r["success"]) << r.dump();
  EXPECT_EQ(r["warning"], "Restore is not transactional: on failure the target database may be left partially modified.");
  config_file_gone();
  auto restores = runs("mongorestore");
  ASSERT_EQ(restores.size(), 1u);
  // The tool reads the checked file through a stand-in named as it, in the program's folder.
  const std::regex stand_in(ipc.data_dir().string() + "/restore-inputs/input-[A-Za-z0-9]{6}/");
  // Drops the first four arguments (--config and --uri with their values) and puts the test folder
  // back where the randomly named input folder stands, so the rest can be compared exactly.
  const auto tail_args = [&](const auto& run) {
    std::vector<std::string> out;
    for (auto it = run.args.begin() + 4; it != run.args.end(); ++it) {
      out.push_back(std::regex_replace(*it, stand_in, dir.path().string() + "/"));
    }
    return out;
  };
  EXPECT_EQ(tail_args(restores[0]),
            (std::vector<std::string>{"--archive=" + packed.string(), "--gzip", "--drop", "--nsFrom", "shop.*", "--nsTo", "shop2.*"}));
  const auto events = progress();
  ASSERT_GE(events.size(), 4u);
  // The third event follows the second "finished restoring" line, after the start and the first
  // collection.
  EXPECT_EQ(events[2]["objectsCompleted"], 2);
  EXPECT_EQ(events.back()["currentObject"], "Restore completed");

  // Same database: no mapping; an uncompressed archive gets no --gzip; a folder holding a .gz does.
  ipc.ok("restores_start", {{"config", {{"connectionId", bare}, {"database", "shop"}, {"inputPath", plain.string()}, {"serverMajor", 7}}}});
  restores = runs("mongorestore");
  EXPECT_EQ(tail_args(restores[1]), (std::vector<std::string>{"--archive=" + plain.string()}));
  fs::create_directories(dir.path() / "d" / "shop");
  std::ofstream(dir.path() / "d" / "shop" / "a.bson.gz") << "x";
  // Only `nsFrom` is set here. The arguments checked below hold no --nsFrom, so half a mapping is
  // not passed on.
  ipc.ok("restores_start", {{"config", {{"connectionId", bare}, {"inputPath", (dir.path() / "d").string()}, {"serverMajor", 7},
                                         {"mongodb", {{"nsFrom", "x.*"}}}}}});
  restores = runs("mongorestore");
  EXPECT_EQ(tail_args(restores[2]), (std::vector<std::string>{"--dir", (dir.path() / "d").string(), "--gzip"}));
}

TEST_F(MongoBackupTest, ListingAndTheTlsKeyPassphrase) {
  // Has to run before with_shell(), while no mongosh has been written.
  EXPECT_NE(ipc.err("cli_databases_list", {{"connectionId", id}}).dump().find("mongosh or mongo shell not found"), std::string::npos);
  // The blank line must be skipped and the padding around shop trimmed, leaving two names.
  with_shell("admin\\n\\n  shop  \\n");
  EXPECT_EQ(ipc.ok("cli_databases_list", {{"connectionId", id}}), Json::array({"admin", "shop"}));
  EXPECT_EQ(runs("mongosh").back().args.back(), "db.adminCommand('listDatabases').databases.forEach(d => print(d.name))");
  EXPECT_EQ(runs("mongosh").back().stdin_text, "p'w\n");

  // With a client-key passphrase the listing refuses, and a dump skips the sizes but carries
  // the passphrase in its file only.
  const std::string keyed = connection("pw", "mongodb://u:pw@127.0.0.1:1/shop?tlsCertificateKeyFilePassword=k%27ey&w=1");
  EXPECT_NE(ipc.err("cli_databases_list", {{"connectionId", keyed}}).dump().find("Cannot list databases: mongosh cannot supply"),
            std::string::npos);
  // Counted first so that the dump below can be shown to start no further shell.
  const std::size_t shells = runs("mongosh").size();
  id = keyed;
  EXPECT_TRUE(backup({})["success"]);
  EXPECT_EQ(runs("mongosh").size(), shells);
  const auto dump = runs("mongodump").back();
  // The passphrase is percent-decoded from the URI first (k%27ey is k'ey) and then quoted for
  // YAML, which gives 'k''ey'.
  EXPECT_EQ(dump.config, "password: 'pw'\nsslPEMKeyPassword: 'k''ey'\n");
  // The password and the passphrase option are cut out of the URI, while the user name and the
  // unrelated option w=1 stay.
  EXPECT_EQ(dump.args[3], "mongodb://u@127.0.0.1:1/shop?w=1");
  config_file_gone();
}

TEST_F(MongoBackupTest, AnEarlierArchiveSurvivesAFailedDump) {
  const fs::path out = dir.path() / "out.archive";
  // The length is given because the text holds a NUL: 15 characters, the NUL and one byte 0xff
  // make 17. Without it the string would end at the NUL.
  const std::string earlier("earlier archive\0\xff", 17);
  std::ofstream(out, std::ios::binary) << earlier;
  ::setenv("FAIL", "1", 1);
  const Json failed = backup({}, false);
  ::unsetenv("FAIL");
  EXPECT_EQ(read_all(out), earlier);
  // The tool must have run, or the earlier archive would have survived merely because the dump was
  // refused beforehand.
  ASSERT_FALSE(runs("mongodump").empty()) << failed.dump();
  // The dump went to a file beside it, which is gone.
  std::string target;
  const auto dumps = runs("mongodump");
  for (const std::string& a : dumps.back().args) {
    if (a.rfind("--archive=", 0) == 0) target = a;
  }
  EXPECT_EQ(target.rfind("--archive=/dev/fd/", 0), 0u) << target;
  std::size_t beside = 0;
  // Each match adds one. The output itself has no leading dot, so it is not counted.
  for (const auto& e : fs::directory_iterator(dir.path())) beside += e.path().filename().string().rfind(".out.archive", 0) == 0;
  EXPECT_EQ(beside, 0u);
}

TEST_F(MongoBackupTest, VerifiedTlsDropsTheUrlsOwnTlsOptionsInAnyCaseAndTheKeyPassphraseGoesToTheFile) {
  // The URL's own TLS options are spelled in mixed case and include ones that weaken checking,
  // while the connection asks for verify-full. The connection's setting has to win.
  Json config = {{"type", "mongodb"},
                 {"connectionString", "mongodb://u:pw@127.0.0.1:1/shop?ssl=true&TLSInsecure=true&w=1&"
                                      "TlsAllowInvalidCertificates=true&SSLAllowInvalidHostnames=true"},
                 {"auth", {{"type", "password"}, {"username", "u"}, {"password", "pw"}}},
                 {"ssl", {{"mode", "verify-full"}, {"clientKeyPassword", "k;e'y"}}}};
  id = ipc.ok("connections_create", {{"data", {{"name", "tls"}, {"type", "mongodb"}, {"config", config}}}})["id"];
  EXPECT_TRUE(backup({})["success"]);
  const auto dump = runs("mongodump").back();
  // All four TLS options are gone, w=1 is kept, and a single tls=true is added at the end.
  EXPECT_EQ(dump.args[3], "mongodb://u@127.0.0.1:1/shop?w=1&tls=true");
  EXPECT_EQ(dump.config, "password: 'pw'\nsslPEMKeyPassword: 'k;e''y'\n");
  config_file_gone();
}

TEST_F(MongoBackupTest, ACancelledDumpLeavesNoConfigurationFile) {
  // Replaces the tool with one that records its run and then stays alive, so there is a running
  // process to cancel.
  write_tool(dir.path() / "bin", "mongodump", recorder(log, "mongodump") + "sleep 30\n");
  // The backup call returns only when the job ends, so it runs on another thread while this one
  // cancels it.
  auto running = std::async(std::launch::async, [&] { return backup({}); });
  // last-config is the last thing recorded, so once it exists the tool has started and its
  // configuration file was there. The wait gives up after 200 * 50 ms = 10 seconds.
  for (int i = 0; i < 200 && !fs::exists(log / "last-config"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ipc.app().services()->backup_restore->cancel();
  // The 20 seconds are shorter than the tool's sleep of 30, so a dump that simply ran to its end
  // would not pass as cancelled.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A cancelled backup is a normal reply with `cancelled` set, not an error.
  EXPECT_TRUE(running.get()["cancelled"]);
  config_file_gone();
  const Json history = ipc.ok("backups_history_list", {{"connectionId", id}});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["status"], "cancelled");
}

TEST(MongoToolArgs, ScriptsAndFileNames) {
  // The quote in b"c is escaped as in JSON, and the name made of the single byte 0xff, which is
  // not valid UTF-8, is left out of the list.
  EXPECT_EQ(backup::mongo_collection_sizes_script({"a", "b\"c", std::string("\xff", 1)}),
            "[\"a\",\"b\\\"c\"].forEach(function(c) { var s = db.getCollection(c).stats(); print(c + '\\t' + (s.size || 0)); })");
  // With neither a password nor a passphrase there is nothing to keep, so no file is made.
  EXPECT_FALSE(backup::MongoCredentialsFile::write(std::nullopt, std::nullopt));
  fs::path kept;
  {
    // `f` owns the file: it exists while `f` is in scope and is gone after the closing brace,
    // which is why the path is copied to `kept`.
    auto f = backup::MongoCredentialsFile::write(std::nullopt, std::string("k"));
    ASSERT_TRUE(f);
    kept = f->path();
    EXPECT_EQ(read_all(kept), "sslPEMKeyPassword: 'k'\n");
    EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(kept.filename().string().size(), std::string("quorvanta-mongo-").size() + 12 + 5);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace qv::test
