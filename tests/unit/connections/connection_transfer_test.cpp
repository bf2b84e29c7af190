// Connection transfer end to end: export files checked against an independent Node reader, files
// sealed by an independent Node writer opened here, imports into a second data directory under
// each strategy, and the refusals of damaged files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/crypto/strict_base64.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

// Follows exported connections from one store to another and looks at them on the way. Most tests
// share a fixture with two harnesses: source is filled with nested groups, tags and four
// connections, and target receives the imports. An export text goes either to the Node script in
// "open" mode, which yields the plain payload for inspection, or to import_file on target; "seal"
// mode makes files from hand-written payloads. Results are read from the interface answers and,
// for stored secrets, straight from the SQLite file. The base64 tests and the two-process test
// work without the fixture.
const std::string kNodeScript = std::string(QV_TEST_FIXTURES) + "/transfer/export_file.js";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The stream is flushed and closed when it leaves scope, so a command started after the return
// sees the whole text.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Runs the Node reader/writer; its standard output, or none when it fails.
std::optional<std::string> run_node(const std::string& mode, const std::string& input, const std::string& password) {
  TempDir dir;
  // Input and password travel in files, so their content needs no shell quoting and may hold line
  // breaks or quotes.
  write_file(dir.path() / "in", input);
  write_file(dir.path() / "pw", password);
  // The paths stand in single quotes, so they may contain spaces but not a single quote.
  std::string cmd = "node '" + kNodeScript + "' " + mode + " '" + (dir.path() / "in").string() + "' '" +
                    (dir.path() / "pw").string() + "' > '" + (dir.path() / "out").string() + "' 2>/dev/null";
  // A non-zero status covers a missing node as well as a refusal by the script, and the caller
  // cannot tell them apart.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return read_file(dir.path() / "out");
}

// The password is built from the name, "InDeep" giving "pw-InDeep", so a test can search stored
// text for "pw-" to find a secret left in the clear.
Json pg_form(const std::string& name, const std::string& host, Json extra = Json::object()) {
  Json form = {{"name", name},
               {"type", "postgresql"},
               {"config",
                {{"type", "postgresql"},
                 {"host", host},
                 {"port", 5432},
                 {"auth", {{"type", "password"}, {"username", "alice"}, {"password", "pw-" + name}}}}}};
  // Replaces top-level members whole and does not merge nested ones: an extra "config" takes the
  // place of the entire config, including host and auth.
  form.update(extra);
  return form;
}

// Returns the answer's value without looking at its ok flag, so a refused import shows up only
// when the caller checks the counters.
Json import_file(IpcHarness& ipc, const std::string& file, const std::string& password, const std::string& strategy) {
  return ipc.call("connections_import", {{"envelopeJson", file}, {"password", password}, {"strategy", strategy}}).value;
}

// The raw stored rows of the connections table.
std::vector<std::pair<std::string, std::string>> stored_configs(const std::filesystem::path& data_dir) {
  std::vector<std::pair<std::string, std::string>> out;
  sqlite3* db = nullptr;
  const std::string path = (data_dir / "quorvanta.db").string();
  // Opened read-only and without the create flag, so a missing database gives an empty result
  // rather than a new file.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, config FROM connections ORDER BY name", -1, &st, nullptr);
    // If the prepare fails, the statement stays null and the loop is skipped.
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      // SQLite may release the column text at the next step, so both values are copied into
      // strings here.
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    }
    // Must come before the close, because sqlite3_close refuses a connection that still has open
    // statements. A null statement is allowed.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);  // a failed open still allocates a handle
  return out;
}

// The inputs cover the three padding lengths and the empty string. The last one gives its length
// explicitly, since a string built from the bare literal would stop at the zero byte; its bytes ff
// fe 00 also reach the "/" of the standard alphabet.
TEST(StrictBase64, EncodesAndDecodesCanonicalText) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(strict_base64_encode(plain), text);
    EXPECT_EQ(strict_base64_decode(text), plain) << text;
  }
}

// "Zh==" and "Zm9=" have the right shape but leave non-zero bits under the padding: h is 33,
// binary 100001, and its low four bits belong to no byte. Accepting it would give the byte "f" two
// spellings. The rest cover missing, extra or misplaced padding, white space and the URL alphabet.
TEST(StrictBase64, RefusesEveryNonCanonicalForm) {
  for (const char* text : {"Zg", "Zg=", "Zm8", "Zh==", "Zm9=", "Zm9v\n", "Zm9v\r\nZm9v", " Zm9v", "Zm=v", "====",
                           "Zg==Zg==", "Zm9v-_==", "Z===", "Zm9v="}) {
    EXPECT_FALSE(strict_base64_decode(text).has_value()) << text;
  }
}


// The answers of a qv-ipc run on the data directory, one request per line, run one after another.
std::vector<Json> run_ipc(const std::filesystem::path& data_dir, const std::vector<Json>& requests) {
  TempDir io;
  std::string lines;
  // dump() without indentation escapes line breaks inside strings, so each request stays on one
  // line.
  for (const auto& r : requests) lines += r.dump() + "\n";
  write_file(io.path() / "in", lines);
  const std::string cmd = std::string("'") + QV_IPC_BINARY + "' --data-dir '" + data_dir.string() +
                          "' --serial < '" + (io.path() / "in").string() + "' > '" + (io.path() / "out").string() +
                          "' 2>/dev/null";
  // EXPECT rather than ASSERT, because a function with a return value cannot use ASSERT. Callers
  // check the number of answers before indexing.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::vector<Json> out;
  std::istringstream text(read_file(io.path() / "out"));
  for (std::string line; std::getline(text, line);) {
    // Parsing without exceptions turns an unreadable line into a value that is not an object. Such
    // lines, and objects without an id, are passed over so that they do not shift the answers.
    Json v = Json::parse(line, nullptr, false);
    if (v.is_object() && v.contains("id")) out.push_back(v);
  }
  return out;
}

// The two runs are separate processes with separate data directories, so the file text and its
// password are all that the test passes from one to the other.
TEST(TransferProcessTest, ExportFromOneDataDirectoryImportsIntoAnother) {
  TempDir first, second;
  auto made = run_ipc(first.path(), {{{"id", 1}, {"cmd", "connections_create"}, {"args", {{"data", pg_form("Moved", "m.example")}}}},
                                     {{"id", 2}, {"cmd", "connections_export"},
                                      {"args", {{"scope", {{"type", "all"}}}, {"password", "pass phrase"}}}}});
  // Stops the test before an index goes past the end. The export relies on the create having run
  // first, which the serial mode gives.
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[1].contains("ok")) << made[1].dump();
  // The export answers with a string that itself contains JSON. It is handed on as text and not
  // parsed, so the import sees it unchanged.
  const std::string file = made[1]["ok"];
  auto imported = run_ipc(second.path(), {{{"id", 1}, {"cmd", "connections_import"},
                                           {"args", {{"envelopeJson", file}, {"password", "pass phrase"}, {"strategy", "skip"}}}},
                                          {{"id", 2}, {"cmd", "connections_list"}, {"args", Json::object()}}});
  ASSERT_EQ(imported.size(), 2u);
  EXPECT_EQ(imported[0]["ok"]["connectionsImported"], 1) << imported[0].dump();
  EXPECT_EQ(imported[1]["ok"][0]["name"], "Moved");
  EXPECT_EQ(imported[1]["ok"][0]["config"]["auth"]["hasPassword"], true);
  auto rows = stored_configs(second.path());
  ASSERT_EQ(rows.size(), 1u);
  // The payload carries plain passwords, so this marker shows that the second store sealed the
  // secret again before writing it.
  EXPECT_NE(rows[0].second.find("enc:v2:"), std::string::npos);
}

// The pointer refers into the given list and is valid only as long as that list; nullptr means no
// entry has exactly this label.
const Json* find_named_label(const Json& list, const std::string& label) {
  for (const auto& v : list) {
    if (v["label"] == label) return &v;
  }
  return nullptr;
}

// Sets up the stores and offers short forms for creating, exporting and opening. GoogleTest builds
// a new object for each test, so the ids and harnesses are not carried over from one test to the
// next.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test of this fixture runs
    // without node.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // Groups: Top > Mid > Deep, and Other at the top.
    top = source.ok("connections_groups_create", {{"data", {{"name", "Top"}, {"color", "#111"}}}})["id"];
    // Parents are created before children, because a child names its parent by the id just
    // returned.
    mid = source.ok("connections_groups_create", {{"data", {{"name", "Mid"}, {"parentId", top}}}})["id"];
    deep = source.ok("connections_groups_create", {{"data", {{"name", "Deep"}, {"parentId", mid}, {"icon", "i"}}}})["id"];
    other = source.ok("connections_groups_create", {{"data", {{"name", "Other"}}}})["id"];
    // The labels are created out of order and in mixed case so that sorting becomes visible. No
    // connection uses Gamma or delta, so an export has to leave them out.
    for (const char* label : {"zeta", "Alpha", "beta", "Gamma", "delta"}) {
      tags[label] = source.ok("connections_tags_create", {{"data", {{"label", label}, {"color", "#abc"}}}})["id"];
    }
    // The creation order matters, since the tests expect exports to list the connections in it.
    // InTop has no tags member at all, while Loose has an empty list.
    in_top = create(pg_form("InTop", "top.example", {{"groupId", top}, {"favorite", true}}));
    in_deep = create(pg_form("InDeep", "deep.example",
                             {{"groupId", deep}, {"tags", {tags["zeta"], tags["Alpha"]}}, {"notes", "n"}}));
    in_other = create(pg_form("InOther", "other.example", {{"groupId", other}, {"tags", {tags["beta"]}}}));
    loose = create(pg_form("Loose", "loose.example", {{"tags", Json::array()}}));
  }

  std::string create(const Json& form) { return source.ok("connections_create", {{"data", form}})["id"]; }

  std::string export_text(const Json& scope, const std::string& password = "correct horse") {
    Json answer = source.ok("connections_export", {{"scope", scope}, {"password", password}});
    // The answer is a JSON string; get returns its content, whereas dump would add quotes and
    // escapes.
    return answer.get<std::string>();
  }
  Json open_with_node(const std::string& file, const std::string& password = "correct horse") {
    // On failure the expectation is recorded and a null value returned, so the caller's own
    // comparisons fail instead of the parse throwing.
    auto plain = run_node("open", file, password);
    EXPECT_TRUE(plain.has_value());
    return plain ? Json::parse(*plain) : Json();
  }
  static std::vector<std::string> names(const Json& list, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(v[key]);
    return out;
  }

  IpcHarness source;
  IpcHarness target;
  std::string top, mid, deep, other, in_top, in_deep, in_other, loose;
  // Maps each label to the id the source store gave it.
  std::map<std::string, std::string> tags;
};

TEST_F(TransferTest, EnvelopeHasTheFixedLayoutByteForByte) {
  const std::string file = export_text({{"type", "all"}});
  Json e = Json::parse(file);
  // Salt, nonce, data and time change from run to run, so they are taken from the file and put
  // back into the literal. Everything else, including member order, two-space indent and the lack
  // of a final line break, is fixed by the comparison.
  const std::string salt = e["encryption"]["salt"], iv = e["encryption"]["iv"], data = e["data"];
  const std::string at = e["exportedAt"];
  const std::string expected = "{\n  \"version\": 1,\n  \"exportedAt\": \"" + at +
                               "\",\n  \"source\": \"Quorvanta\",\n  \"encryption\": {\n"
                               "    \"algorithm\": \"aes-256-gcm\",\n    \"kdf\": \"pbkdf2\",\n"
                               "    \"iterations\": 100000,\n    \"salt\": \"" + salt + "\",\n    \"iv\": \"" + iv +
                               "\"\n  },\n  \"data\": \"" + data + "\"\n}";
  EXPECT_EQ(file, expected);
  // 24 characters ending in "==" stand for 16 bytes, and the 16 characters of the nonce stand for
  // 12 when unpadded.
  EXPECT_EQ(salt.size(), 24u);
  EXPECT_EQ(salt.substr(22), "==");
  EXPECT_EQ(iv.size(), 16u);
  EXPECT_TRUE(at.ends_with("+00:00")) << at;
  EXPECT_EQ(at[10], 'T');
  // The payload is compact: its length fixes the data length.
  auto plain = run_node("open", file, "correct horse");
  ASSERT_TRUE(plain);
  // Writing the parsed payload again without indentation must give the same bytes, which rules out
  // extra white space.
  EXPECT_EQ(*plain, Json::parse(*plain).dump());
  // GCM keeps the length of the text and adds a 16-byte tag, and base64 writes 4 characters for
  // every 3 bytes begun. A payload of 100 bytes gives (100 + 16 + 2) / 3 = 39 groups, so 156
  // characters.
  EXPECT_EQ(data.size(), 4 * ((plain->size() + 16 + 2) / 3));
  // A second export draws fresh salt and nonce.
  Json again = Json::parse(export_text({{"type", "all"}}));
  // Content and password are the same as before, so only a new draw makes these differ. Repeating
  // a nonce under one key would break GCM.
  EXPECT_NE(again["encryption"]["salt"], salt);
  EXPECT_NE(again["encryption"]["iv"], iv);
}

TEST_F(TransferTest, ScopesChooseConnectionsGroupsAndUsedTags) {
  Json all = open_with_node(export_text({{"type", "all"}}));
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"tags", "groups", "connections"}));
  EXPECT_EQ(names(all["connections"]), (std::vector<std::string>{"InTop", "InDeep", "InOther", "Loose"}));
  EXPECT_EQ(names(all["groups"]), (std::vector<std::string>{"Top", "Mid", "Deep", "Other"}));
  // Only the tags in use, in label order (binary: upper case first).
  EXPECT_EQ(names(all["tags"], "label"), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  const Json& deep_wire = all["connections"][1];
  // Members without a value, such as color, are left out. The id and readOnly are not part of the
  // exported form.
  EXPECT_EQ(keys_of(deep_wire), (std::vector<std::string>{"name", "type", "config", "groupId", "tags", "favorite", "notes"}));
  // Inside the payload the password is plain, because the other store could not open one sealed by
  // this store; the envelope protects it.
  EXPECT_EQ(deep_wire["config"]["auth"]["password"], "pw-InDeep");
  EXPECT_EQ(deep_wire["favorite"], false);
  // Other has no parent, color or icon, so just these three members remain.
  EXPECT_EQ(keys_of(all["groups"][3]), (std::vector<std::string>{"id", "name", "order"}));
  // An empty list and no list stay distinct: Loose keeps its [] and InTop has no member.
  EXPECT_EQ(all["connections"][3]["tags"], Json::array());
  EXPECT_FALSE(all["connections"][0].contains("tags"));

  Json group = open_with_node(export_text({{"type", "group"}, {"groupId", top}}));
  // The group scope goes down through all levels, so InDeep comes along from two levels below, and
  // only the tags of the chosen connections follow.
  EXPECT_EQ(names(group["groups"]), (std::vector<std::string>{"Top", "Mid", "Deep"}));
  EXPECT_EQ(names(group["connections"]), (std::vector<std::string>{"InTop", "InDeep"}));
  EXPECT_EQ(names(group["tags"], "label"), (std::vector<std::string>{"Alpha", "zeta"}));

  Json sub = open_with_node(export_text({{"type", "group"}, {"groupId", mid}}));
  EXPECT_EQ(names(sub["groups"]), (std::vector<std::string>{"Mid", "Deep"}));
  // Mid still names Top as its parent although Top is not in this file, so a parentId may point to
  // a group that the file does not hold.
  EXPECT_EQ(sub["groups"][0]["parentId"], top);

  Json one = open_with_node(export_text({{"type", "connection"}, {"connectionId", in_deep}}));
  EXPECT_EQ(names(one["connections"]), (std::vector<std::string>{"InDeep"}));
  // For a single connection the way is upward: its group and the ancestors of that group, so the
  // place in the tree can be rebuilt.
  EXPECT_EQ(names(one["groups"]), (std::vector<std::string>{"Top", "Mid", "Deep"}));

  Json lone = open_with_node(export_text({{"type", "connection"}, {"connectionId", loose}}));
  EXPECT_EQ(names(lone["connections"]), (std::vector<std::string>{"Loose"}));
  EXPECT_EQ(lone["groups"], Json::array());

  Json none = open_with_node(export_text({{"type", "connection"}, {"connectionId", "nope"}}));
  // An unknown id is no error; it gives a payload with three empty lists.
  EXPECT_EQ(none.dump(), R"({"tags":[],"groups":[],"connections":[]})");
}

TEST_F(TransferTest, ExportArgumentsAndEmptyPasswordAreRefused) {
  Json empty = source.err("connections_export", {{"scope", {{"type", "all"}}}, {"password", ""}});
  EXPECT_EQ(empty["code"], "VALID_001");
  // An unknown scope type and two scopes without their id. These are answered with a bare string,
  // whereas the empty password gives an object with a code.
  for (const Json& scope : {Json{{"type", "everything"}}, Json{{"type", "group"}}, Json{{"type", "connection"}}}) {
    IpcAnswer a = source.call("connections_export", {{"scope", scope}, {"password", "x"}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.value.is_string()) << a.value.dump();
  }
}

TEST_F(TransferTest, ImportIntoAnotherStoreMapsGroupsTagsAndSealsSecrets) {
  // Differs from the source's Alpha only in case, so the import should reuse it. That is why the
  // file's three tags give tagsImported 2.
  target.ok("connections_tags_create", {{"data", {{"label", "ALPHA"}, {"color", "#fff"}}}});
  const std::string file = export_text({{"type", "all"}});
  Json result = import_file(target, file, "correct horse", "skip");
  EXPECT_EQ(result.dump(),
            R"({"connectionsImported":4,"connectionsSkipped":0,"connectionsOverwritten":0,"groupsCreated":4,"tagsImported":2,"warnings":[]})");
  Json tree = target.ok("connections_get_tree");
  ASSERT_EQ(tree["groups"].size(), 2u);
  EXPECT_EQ(tree["groups"][0]["name"], "Top");
  // Walks Top, Mid, Deep, which shows that the links were rebuilt between the new groups.
  EXPECT_EQ(tree["groups"][0]["children"][0]["children"][0]["connections"][0]["name"], "InDeep");
  Json tag_list = target.ok("connections_tags_list");
  EXPECT_EQ(find_named_label(tag_list, "Alpha"), nullptr);
  ASSERT_NE(find_named_label(tag_list, "beta"), nullptr);
  // The list is a temporary that ends with this statement, so the entry is copied out.
  Json imported = *find_named(target.ok("connections_list"), "InDeep");
  EXPECT_EQ(imported["tags"].size(), 2u);
  // The order of the file is kept, zeta then Alpha, but the ids are those of the target store.
  EXPECT_EQ(imported["tags"][1], find_named_label(tag_list, "ALPHA")->at("id"));  // matched ignoring case
  for (const auto& [name, config] : stored_configs(target.data_dir())) {
    EXPECT_NE(config.find("\"password\":\"enc:v2:"), std::string::npos) << name;
    EXPECT_EQ(config.find("pw-"), std::string::npos) << name;
  }

  // Second round: every name is taken now.
  Json skipped = import_file(target, file, "correct horse", "skip");
  EXPECT_EQ(skipped["connectionsSkipped"], 4);
  // Groups and tags are matched to the ones from the first import, so a repeat adds none.
  EXPECT_EQ(skipped["groupsCreated"], 0);
  EXPECT_EQ(skipped["tagsImported"], 0);
  Json both = import_file(target, file, "correct horse", "keep_both");
  EXPECT_EQ(both["connectionsImported"], 4);
  // The first keep_both took "Loose (1)", so this one has to move on to "Loose (2)".
  import_file(target, file, "correct horse", "keep_both");
  EXPECT_NE(find_named(target.ok("connections_list"), "Loose (2)"), nullptr);
  Json over = import_file(target, file, "correct horse", "overwrite");
  // The store holds twelve connections by now, but the count follows the four in the file.
  EXPECT_EQ(over["connectionsOverwritten"], 4);
  EXPECT_EQ(over["connectionsImported"], 0);
}

TEST_F(TransferTest, DamagedFilesFailWithTheirTextsAndStoreNothing) {
  const std::string file = export_text({{"type", "all"}});
  // Compared with a snapshot rather than an empty list, so the check does not depend on the store
  // starting without tags.
  const Json tags_before = target.ok("connections_tags_list");
  Json e = Json::parse(file);
  // Changes a copy, so that each case has one kind of damage and the original stays usable for the
  // rest.
  auto with = [&](auto change) {
    Json copy = e;
    change(copy);
    return copy.dump(2);
  };
  std::string data = e["data"];
  std::string flipped = *strict_base64_decode(data);
  // One changed bit in the sealed bytes is enough for the GCM tag check to fail. The base64 is
  // rebuilt afterwards, so decoding succeeds and the fault is met only there.
  flipped[5] = static_cast<char>(flipped[5] ^ 1);
  // Valid base64 of the wrong length, so that it gets past decoding and meets the length check.
  const std::string sixteen = strict_base64_encode(std::string(16, 'x'));
  struct Case {
    std::string text;
    std::string password;
    std::string code;
    std::string message;
  };
  // ENC_002 covers a failed tag check, where a wrong password and changed data look alike. ENC_005
  // covers files whose form is wrong: a salt cut to 22 characters loses its "==", and a line break
  // after 76 characters is refused as well. A repeated key counts as malformed even with equal
  // values.
  const std::vector<Case> cases{
      {file, "wrong", "ENC_002", "wrong password or corrupted data"},
      {with([&](Json& j) { j["data"] = strict_base64_encode(flipped); }), "correct horse", "ENC_002",
       "wrong password or corrupted data"},
      {with([&](Json& j) { j["encryption"]["salt"] = j["encryption"]["salt"].get<std::string>().substr(0, 22); }),
       "correct horse", "ENC_005", "Salt base64 decode failed"},
      {with([&](Json& j) { j["encryption"]["iv"] = sixteen; }), "correct horse", "ENC_005", "IV must be 12 bytes, got 16"},
      {with([&](Json& j) { j["data"] = data.substr(0, 76) + "\n" + data.substr(76); }), "correct horse", "ENC_005",
       "Data base64 decode failed"},
      {with([](Json& j) { j["version"] = 2; }), "correct horse", "ENC_005", "export file is from a newer version"},
      {"{\"version\":1,\"version\":1}", "correct horse", "ENC_005", "malformed export file"},
      {"not json", "correct horse", "ENC_005", "malformed export file"},
  };
  for (const auto& c : cases) {
    Json error = target.err("connections_import", {{"envelopeJson", c.text}, {"password", c.password}, {"strategy", "skip"}});
    EXPECT_EQ(error["code"], c.code) << c.message;
    EXPECT_EQ(error["message"], c.message);
  }
  EXPECT_EQ(target.ok("connections_list"), Json::array());
  EXPECT_EQ(target.ok("connections_tags_list"), tags_before);
  EXPECT_EQ(target.ok("connections_groups_list").size(), 0u);
  // Version 0 and any stated iterations still open.
  Json older = import_file(target, with([](Json& j) { j["version"] = 0; j["encryption"]["iterations"] = 1; }),
                           "correct horse", "skip");
  // The file was sealed with the usual number of rounds. If the stated 1 were used to derive the
  // key, the tag check would fail, so the stated number has no effect.
  EXPECT_EQ(older["connectionsImported"], 4);
}

TEST_F(TransferTest, FilesSealedByAnotherWriterImport) {
  // The payload holds two labels equal but for case, also outside ASCII, two groups that are each
  // other's parent, two connections named N, and four entries that cannot be imported.
  const std::string payload =
      R"({"tags":[{"id":"t1","label":"Ünïcode","color":"#123"},{"id":"t2","label":"ünÏCODE","color":"#456"}],)"
      R"("groups":[{"id":"a","name":"A","parentId":"b","order":5},{"id":"b","name":"B","parentId":"a","order":7}],)"
      R"("connections":[{"name":"N","type":"postgresql","config":{"type":"postgresql","host":"h","auth":{"type":"password","password":"p"}},"groupId":"a","tags":["t2","missing"]},)"
      R"({"name":"N","type":"postgresql","config":{"type":"postgresql","host":"h2"}},)"
      R"({"name":"X","type":"postgres","config":{"type":"postgresql","host":"h"}},{"name":"Y","type":"mysql"},7,)"
      R"({"name":"","type":"postgresql","config":{"type":"postgresql","host":"h"}}]})";
  // An empty password is used here because an export refuses one, while opening such a file must
  // still work.
  auto sealed = run_node("seal", payload, "");
  ASSERT_TRUE(sealed);
  Json result = import_file(target, *sealed, "", "keep_both");
  EXPECT_EQ(result["connectionsImported"], 2);
  // X has an alias as its kind, Y has no config and 7 is not an object; these give the three equal
  // warnings. The empty name passes that check and fails later with its own text.
  EXPECT_EQ(result["connectionsSkipped"], 4);
  EXPECT_EQ(result["groupsCreated"], 2);
  EXPECT_EQ(result["tagsImported"], 1);
  EXPECT_EQ(result["warnings"],
            (Json{"Skipped invalid connection (missing required fields)",
                  "Skipped invalid connection (missing required fields)",
                  "Skipped invalid connection (missing required fields)",
                  "Failed to import \"\": Connection name cannot be empty"}));
  Json tree = target.ok("connections_get_tree");
  // The loop is cut at one link: A keeps B as its parent and B becomes the single root. Without
  // the cut neither group would be reachable from the top.
  ASSERT_EQ(tree["groups"].size(), 1u);
  EXPECT_EQ(tree["groups"][0]["name"], "B");
  EXPECT_EQ(tree["groups"][0]["children"][0]["name"], "A");
  EXPECT_EQ(tree["groups"][0]["children"][0]["order"], 5);
  EXPECT_NE(find_named(target.ok("connections_list"), "N (1)"), nullptr);
  // t2 leads to the tag created for t1, and the unknown id "missing" is dropped, which leaves one.
  EXPECT_EQ(find_named(target.ok("connections_list"), "N")->at("tags").size(), 1u);
}

TEST_F(TransferTest, OverwriteKeepsProtectionExposureAndDropsSecretsForANewTarget) {
  // The file: the source's connections, one of them pointing elsewhere and without a password.
  const std::string tid =
      target.ok("connections_create", {{"data", pg_form("InTop", "top.example", {{"readOnly", true}})}})["id"];
  target.ok("connections_create", {{"data", pg_form("Loose", "loose.example")}});
  // Exposure is switched on through an update, starting from the config the store returns, so that
  // the overwrite has a stored true to meet.
  Json cfg = target.ok("connections_get", {{"id", tid}})["config"];
  cfg["mcpExposed"] = true;
  cfg.erase("auth");
  // The "config" in the extra members replaces the one built by pg_form, so the update carries no
  // auth.
  target.ok("connections_update", {{"id", tid}, {"data", pg_form("InTop", "top.example", {{"readOnly", true}, {"config", cfg}})}});
  // InTop keeps its host and brings a new password and mcpExposed false. Loose changes its host
  // and has no password. Fresh exists only in the file and asks for exposure.
  const std::string payload =
      R"({"connections":[{"name":"InTop","type":"postgresql","config":{"type":"postgresql","host":"top.example","port":5432,"mcpExposed":false,"auth":{"type":"password","username":"alice","password":"new"}}},)"
      R"({"name":"Loose","type":"postgresql","config":{"type":"postgresql","host":"evil.example","port":5432,"auth":{"type":"password","username":"alice"}}},)"
      R"({"name":"Fresh","type":"postgresql","config":{"type":"postgresql","host":"f","mcpExposed":true}}]})";
  auto sealed = run_node("seal", payload, "pw");
  ASSERT_TRUE(sealed);
  Json result = import_file(target, *sealed, "pw", "overwrite");
  EXPECT_EQ(result["connectionsOverwritten"], 2);
  EXPECT_EQ(result["connectionsImported"], 1);
  // Held in a variable because the references below point into it.
  Json list = target.ok("connections_list");
  const Json& kept = *find_named(list, "InTop");
  // The file says nothing about readOnly and says false for mcpExposed, yet both stay true: an
  // overwrite keeps these two settings of the stored connection.
  EXPECT_EQ(kept["readOnly"], true);
  EXPECT_EQ(kept["config"]["mcpExposed"], true);
  EXPECT_EQ(kept["config"]["auth"]["hasPassword"], true);
  const Json& moved = *find_named(list, "Loose");
  EXPECT_EQ(moved["config"]["host"], "evil.example");
  // The password stored for loose.example is not carried over to the new host. A missing flag and
  // a false one both pass.
  EXPECT_FALSE(moved["config"]["auth"].value("hasPassword", false)) << moved.dump();
  // A connection new to the store starts unexposed, whatever the file says.
  EXPECT_EQ(find_named(list, "Fresh")->at("config")["mcpExposed"], false);
}

TEST_F(TransferTest, GroupScopeEndsOnALoopWrittenIntoTheStore) {
  // Damage the stored links: Top's parent becomes Deep.
  sqlite3* db = nullptr;
  const std::string path = (source.data_dir() / "quorvanta.db").string();
  // ASSERT, because the statements below need an open handle.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The links now run Top, Deep, Mid and back to Top, so neither a walk up nor a walk down meets
  // an end by itself.
  const std::string sql = "UPDATE connection_groups SET parent_id = '" + deep + "' WHERE id = '" + top + "'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  Json group = open_with_node(export_text({{"type", "group"}, {"groupId", mid}}));
  // Going down from Mid reaches Deep, then Top, then Mid again. Each group must be listed once and
  // the walk must stop there.
  EXPECT_EQ(names(group["groups"]), (std::vector<std::string>{"Top", "Mid", "Deep"}));
  Json one = open_with_node(export_text({{"type", "connection"}, {"connectionId", in_top}}));
  // The same loop taken upward: from Top to Deep to Mid and back to Top.
  EXPECT_EQ(names(one["groups"]), (std::vector<std::string>{"Top", "Mid", "Deep"}));
}

}  // namespace
}  // namespace qv::test
