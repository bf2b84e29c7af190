// The Oracle logical backup and restore through the dispatcher, with the scripted fake behind the
// Oracle client interface: the exact dump of a scripted dictionary (sequences, tables, rows,
// COMMITs, foreign keys, NOTE counters) and its replay in order, the plan rules, the refusals
// before any file exists, cancels, restore failures and the partial WARNING, and history rows.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "providers/backup_restore/clients/factory.hpp"
#include "providers/backup_restore/clients/oracle/oracle_dump_format.hpp"
#include "unit/oracle/oracle_fake_support.hpp"

namespace qv::ora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ForeignKey {
  std::string name, r_owner, r_table, ddl;
};
struct FakeTable {
  std::string owner, name;
  std::vector<std::pair<std::string, std::string>> columns;  // name, data type
  std::vector<Row> rows;
  std::string ddl;
  std::vector<ForeignKey> fks;
};

// A scripted data dictionary served by rules of the fake server.
struct Dictionary {
  std::string session_user = "APP";
  std::vector<std::string> users;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> sequences;  // owner: name, DDL
  std::vector<FakeTable> tables;
  std::set<std::string> unreadable;  // "OWNER.TABLE" whose DDL the user may not read
  // Observed while the rows of a table were read: the temporary files in the output folder.
  std::string watch_folder;
  std::vector<std::pair<std::string, mode_t>> temp_files;
  std::mutex mutex;
};

OracleType type_of(const std::string& t) {
  if (t == "NUMBER") return OracleType::Number;
  if (t == "DATE") return OracleType::Date;
  if (t == "CLOB") return OracleType::CLOB;
  return OracleType::Varchar2;
}

std::string bind_text(const std::vector<Bind>& binds, std::size_t i) {
  return i < binds.size() ? std::get<std::string>(binds[i]) : std::string();
}

ScriptedResult text_rows(std::vector<std::vector<std::optional<std::string>>> rows, std::size_t columns = 1) {
  ScriptedResult r;
  for (std::size_t i = 0; i < columns; ++i) r.columns.push_back(text_col("C"));
  for (auto& row : rows) {
    Row out;
    for (auto& cell : row) out.push_back(cell ? Value(*cell) : Value(std::monostate{}));
    r.rows.push_back(std::move(out));
  }
  return r;
}

void install(const std::shared_ptr<Dictionary>& d) {
  fake::server().add_rule([d](const std::string& sql, const std::vector<Bind>& b) -> std::optional<ScriptedResult> {
    auto find_table = [&](const std::string& owner, const std::string& name) -> const FakeTable* {
      for (const auto& t : d->tables) {
        if (t.owner == owner && t.name == name) return &t;
      }
      return nullptr;
    };
    if (sql.find("SESSION_USER") != std::string::npos) return text_rows({{d->session_user}});
    if (sql.find("FROM all_users") != std::string::npos) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      for (const auto& u : d->users) rows.push_back({u});
      return text_rows(rows);
    }
    if (sql.find("FROM ALL_TABLES") != std::string::npos) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      for (const auto& t : d->tables) {
        if (t.owner == bind_text(b, 0)) rows.push_back({t.name});
      }
      return text_rows(rows);
    }
    if (sql.find("data_type_owner FROM ALL_TAB_COLUMNS") != std::string::npos) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      for (const auto& t : d->tables) {
        if (t.owner != bind_text(b, 0)) continue;
        for (const auto& [c, type] : t.columns) rows.push_back({t.name, c, type, std::nullopt});
      }
      return text_rows(rows, 4);
    }
    if (sql.find("SELECT column_name FROM ALL_TAB_COLUMNS") != std::string::npos) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      if (const FakeTable* t = find_table(bind_text(b, 0), bind_text(b, 1))) {
        for (const auto& c : t->columns) rows.push_back({c.first});
      }
      return text_rows(rows);
    }
    if (sql.find("FROM ALL_SEQUENCES") != std::string::npos) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      for (const auto& s : d->sequences[bind_text(b, 0)]) rows.push_back({s.first});
      return text_rows(rows);
    }
    if (sql.find("GET_DDL('SEQUENCE'") != std::string::npos) {
      for (const auto& s : d->sequences[bind_text(b, 1)]) {
        if (s.first == bind_text(b, 0)) return text_rows({{s.second}});
      }
      return text_rows({});
    }
    if (sql.find("GET_DDL('TABLE'") != std::string::npos) {
      if (d->unreadable.contains(bind_text(b, 1) + "." + bind_text(b, 0))) {
        throw OracleClientError("OCI Error: ORA-31603: object not found in schema");
      }
      const FakeTable* t = find_table(bind_text(b, 1), bind_text(b, 0));
      return text_rows({{t ? std::optional<std::string>(t->ddl) : std::nullopt}});
    }
    if (sql.find("FROM ALL_CONSTRAINTS") != std::string::npos) {
      std::vector<std::vector<std::optional<std::string>>> rows;
      if (const FakeTable* t = find_table(bind_text(b, 0), bind_text(b, 1))) {
        for (const auto& fk : t->fks) rows.push_back({fk.name, fk.r_owner, fk.r_table});
      }
      return text_rows(rows, 3);
    }
    if (sql.find("GET_DDL('REF_CONSTRAINT'") != std::string::npos) {
      for (const auto& t : d->tables) {
        for (const auto& fk : t.fks) {
          if (fk.name == bind_text(b, 0) && t.owner == bind_text(b, 1)) return text_rows({{fk.ddl}});
        }
      }
      return text_rows({});
    }
    for (const auto& t : d->tables) {
      const std::string from = "FROM \"" + t.owner + "\".\"" + t.name + "\"";
      if (!sql.starts_with("SELECT \"") || sql.find(from) == std::string::npos) continue;
      ScriptedResult r;
      for (const auto& [c, type] : t.columns) {
        ColumnInfo info = text_col(c.c_str());
        info.type = type_of(type);
        r.columns.push_back(info);
      }
      if (sql.ends_with("WHERE 1 = 0")) return r;
      r.rows = t.rows;
      std::lock_guard lock(d->mutex);
      if (!d->watch_folder.empty()) {
        for (const auto& entry : fs::directory_iterator(d->watch_folder)) {
          struct stat st{};
          ::stat(entry.path().c_str(), &st);
          d->temp_files.emplace_back(entry.path().filename().string(), st.st_mode & 0777);
        }
      }
      return r;
    }
    return std::nullopt;
  });
}

std::string frames(const std::vector<std::string>& statements) {
  std::string out(kDumpHeader);
  for (const auto& s : statements) out += std::string(kFrameMarker) + std::to_string(s.size()) + "\n" + s + "\n";
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The statements the fake received, in order, leaving out the connection's own probes.
std::vector<std::string> received() {
  std::vector<std::string> out;
  for (const auto& s : fake::server().log()) {
    if (s.sql != "SELECT 1 FROM DUAL") out.push_back(s.sql);
  }
  return out;
}

class OracleBackupClientTest : public FakeOracleTest {
 protected:
  void SetUp() override {
    FakeOracleTest::SetUp();
    install(dict);
    Json form = {{"name", "ora"},
                 {"type", "oracle"},
                 {"config",
                  {{"type", "oracle"}, {"host", "db.example"}, {"port", 1521}, {"database", "ORCLPDB1"},
                   {"auth", {{"type", "password"}, {"username", "app"}, {"password", "tiger"}}},
                   {"options", {{"oracleInstantClientDir", client_dir}}}}}};
    id = ipc.ok("connections_create", {{"data", form}})["id"];
    out_dir = tmp.path() / "out";
    fs::create_directories(out_dir);
  }

  qv::test::IpcAnswer backup(Json extra = Json::object(), const std::string& file = "app.sql") {
    Json config = {{"connectionId", id}, {"outputPath", (out_dir / file).string()}};
    config.update(extra);
    return ipc.call("backups_start", {{"config", config}});
  }
  qv::test::IpcAnswer restore(const fs::path& input) {
    return ipc.call("restores_start", {{"config", {{"connectionId", id}, {"inputPath", input.string()}}}});
  }
  std::vector<std::string> out_files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_dir)) names.push_back(e.path().filename().string());
    return names;
  }
  Json history() { return ipc.ok("backups_history_list"); }

  // APP: a sequence (and an identity sequence), CUSTOMERS and ORDERS with a foreign key inside the
  // backup and one to a table outside it; LOCKED: a table whose DDL the user may not read.
  void two_schemas() {
    dict->users = {"APP", "LOCKED"};
    dict->sequences["APP"] = {{"ISEQ$$_7001", "CREATE SEQUENCE ISEQ"}, {"S_ORDERS", "  CREATE SEQUENCE \"APP\".\"S_ORDERS\";\n"}};
    dict->tables.push_back({"APP", "CUSTOMERS", {{"ID", "NUMBER"}, {"NAME", "VARCHAR2"}},
                            {Row{std::string("1"), std::string("O'Hara")}, Row{std::string("2"), std::monostate{}}},
                            "\n  CREATE TABLE \"APP\".\"CUSTOMERS\" (\"ID\" NUMBER, \"NAME\" VARCHAR2(40));;  ",
                            {}});
    dict->tables.push_back({"APP", "ORDERS", {{"ID", "NUMBER"}, {"CUSTOMER_ID", "NUMBER"}},
                            {Row{std::string("10"), std::string("1")}},
                            "CREATE TABLE \"APP\".\"ORDERS\" (\"ID\" NUMBER, \"CUSTOMER_ID\" NUMBER)",
                            {{"ORDERS_CUST_FK", "APP", "CUSTOMERS",
                              "ALTER TABLE \"APP\".\"ORDERS\" ADD CONSTRAINT \"ORDERS_CUST_FK\" FOREIGN KEY "
                              "(\"CUSTOMER_ID\") REFERENCES \"APP\".\"CUSTOMERS\" (\"ID\");"},
                             {"ORDERS_EXT_FK", "BILLING", "ACCOUNTS", "ALTER TABLE x"}}});
    dict->tables.push_back({"LOCKED", "SECRET", {{"ID", "NUMBER"}}, {Row{std::string("1")}}, "CREATE TABLE s", {}});
    dict->unreadable.insert("LOCKED.SECRET");
  }

  std::shared_ptr<Dictionary> dict = std::make_shared<Dictionary>();
  qv::test::IpcHarness ipc;
  std::string id;
  fs::path out_dir;
};

const std::vector<std::string> kTwoSchemaDump = {
    "CREATE SEQUENCE \"APP\".\"S_ORDERS\"",
    "CREATE TABLE \"APP\".\"CUSTOMERS\" (\"ID\" NUMBER, \"NAME\" VARCHAR2(40))",
    "CREATE TABLE \"APP\".\"ORDERS\" (\"ID\" NUMBER, \"CUSTOMER_ID\" NUMBER)",
    "INSERT INTO \"APP\".\"CUSTOMERS\" (\"ID\", \"NAME\") VALUES (1, 'O''Hara')",
    "INSERT INTO \"APP\".\"CUSTOMERS\" (\"ID\", \"NAME\") VALUES (2, NULL)",
    "COMMIT",
    "INSERT INTO \"APP\".\"ORDERS\" (\"ID\", \"CUSTOMER_ID\") VALUES (10, 1)",
    "COMMIT",
    "ALTER TABLE \"APP\".\"ORDERS\" ADD CONSTRAINT \"ORDERS_CUST_FK\" FOREIGN KEY (\"CUSTOMER_ID\") REFERENCES "
    "\"APP\".\"CUSTOMERS\" (\"ID\")",
};

TEST_F(OracleBackupClientTest, AWholeDatabaseDumpIsExactAndItsRestoreReplaysItInOrder) {
  two_schemas();
  dict->watch_folder = out_dir.string();
  auto answer = backup();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  const Json& r = answer.value;
  EXPECT_TRUE(r["success"]);
  EXPECT_EQ(r["objectsCount"], 6);  // 4 DDL frames and 2 tables of rows
  EXPECT_EQ(r["warning"],
            "Best-effort logical export: per-table SELECTs are not a consistent snapshot under concurrent writes. "
            "NOTE: 1 foreign key(s) referencing tables outside this backup were omitted (partial dump). NOTE: 1 "
            "object(s) were skipped because the current user cannot read them (grant SELECT / SELECT_CATALOG_ROLE "
            "to include them).");
  const fs::path dump = out_dir / "app.sql";
  EXPECT_EQ(slurp(dump), frames(kTwoSchemaDump));
  EXPECT_EQ(out_files(), std::vector<std::string>{"app.sql"});
  // While rows were written, the only file there was the owner-only temporary dump.
  ASSERT_FALSE(dict->temp_files.empty());
  for (const auto& [name, mode] : dict->temp_files) {
    EXPECT_TRUE(name.starts_with("app.sql.") && name.ends_with(".quorvanta.tmp")) << name;
    EXPECT_EQ(mode, 0600u) << name;
  }
  // The DDL transforms ran on the session before the first table DDL; no SELECT of SECRET's rows.
  const auto sent = received();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.find("SET_TRANSFORM_PARAM") != std::string::npos; }), 5);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& s) { return s.find("\"SECRET\"") != std::string::npos; }), 0);

  fake::server().clear_log();
  auto restored = restore(dump);
  ASSERT_TRUE(restored.ok) << restored.value.dump();
  EXPECT_EQ(restored.value["restoredCount"], kTwoSchemaDump.size());
  EXPECT_EQ(restored.value["warning"],
            "Restore is not transactional: on failure the target database may be left partially modified. Oracle "
            "DDL auto-commits, so a mid-restore failure leaves a partial schema.");
  EXPECT_EQ(received(), kTwoSchemaDump);

  const Json rows = history();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["operation"], "restore");
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[1]["operation"], "backup");
  EXPECT_EQ(rows[1]["status"], "success");
}

TEST_F(OracleBackupClientTest, PlanRules) {
  two_schemas();
  struct Case {
    const char* name;
    Json config;
    std::vector<std::string> dump;  // empty: nothing to back up
  };
  const std::string orders_rows = "INSERT INTO \"APP\".\"ORDERS\" (\"ID\", \"CUSTOMER_ID\") VALUES (10, 1)";
  const std::vector<Case> cases = {
      // Lower-case names match ignoring case, a repeat is written once, a subset has no
      // sequences, and the foreign key to a table left out is omitted.
      {"selected tables", {{"scope", "selected_tables"}, {"selectedItems", {"orders", "APP.ORDERS"}}},
       {kTwoSchemaDump[2], orders_rows, "COMMIT"}},
      {"data only", {{"scope", "data_only"}, {"oracle", {{"schema", "APP"}}}},
       {kTwoSchemaDump[3], kTwoSchemaDump[4], "COMMIT", orders_rows, "COMMIT"}},
      {"schema only without sequences",
       {{"oracle", {{"schema", " APP "}, {"schemaOnly", true}, {"includeSequences", false}}}},
       {kTwoSchemaDump[1], kTwoSchemaDump[2], kTwoSchemaDump[8]}},
      {"schema-only scope with the data-only option", {{"scope", "schema_only"}, {"oracle", {{"dataOnly", true}}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out_dir / "plan.sql");
    auto answer = backup(c.config, "plan.sql");
    if (c.dump.empty()) {
      ASSERT_FALSE(answer.ok);
      EXPECT_EQ(answer.value["code"], "BACKUP_001");
      EXPECT_EQ(answer.value["message"],
                "No objects to back up - the selected database/schema is empty or not readable with the current "
                "privileges.");
      EXPECT_FALSE(fs::exists(out_dir / "plan.sql"));
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(slurp(out_dir / "plan.sql"), frames(c.dump));
    EXPECT_EQ(out_files(), std::vector<std::string>{"plan.sql"});
  }
}

TEST_F(OracleBackupClientTest, RefusalsComeBeforeAnyFileAndLeaveTheEarlierOutput) {
  dict->users = {"APP"};
  dict->tables.push_back(
      {"APP", "DOCS", {{"ID", "NUMBER"}, {"BODY", "CLOB"}, {"ATTACHMENT", "BLOB"}}, {}, "CREATE TABLE d", {}});
  struct Case {
    const char* name;
    Json config;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unsupported columns", Json::object(), "RES_003",
       "Oracle backup cannot export the data of these column types yet: BLOB, CLOB. Affected: APP.DOCS (BODY, "
       "ATTACHMENT). Nothing was written. Leave these tables out, or back up schema only. Full support for these "
       "types is planned."},
      {"both flags", {{"oracle", {{"schemaOnly", true}, {"dataOnly", true}}}}, "BACKUP_001",
       "Oracle backup: schema_only and data_only cannot both be set"},
      {"missing selected table", {{"scope", "selected_tables"}, {"selectedItems", {"NOPE"}}}, "BACKUP_001",
       "Selected table 'NOPE' does not exist in Oracle schema APP"},
  };
  const fs::path previous = out_dir / "app.sql";
  std::ofstream(previous) << "earlier";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = backup(c.config);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], c.code);
    EXPECT_EQ(answer.value["message"], c.message);
    EXPECT_EQ(out_files(), std::vector<std::string>{"app.sql"});
    EXPECT_EQ(slurp(previous), "earlier");
  }
  // The unsupported table backs up schema only.
  ASSERT_TRUE(backup({{"scope", "schema_only"}}).ok);
  EXPECT_EQ(slurp(previous), frames({"CREATE TABLE d"}));
  EXPECT_EQ(history().size(), cases.size() + 1);
}

TEST_F(OracleBackupClientTest, CancelDuringATableExportBreaksItAndLeavesNoTemporaryFile) {
  dict->users = {"APP"};
  // Reading this table's rows blocks until the break arrives (ORA-01013), or for an hour.
  dict->tables.push_back({"APP", "SLOW(3600000)", {{"ID", "NUMBER"}}, {}, "CREATE TABLE slow", {}});
  const fs::path previous = out_dir / "app.sql";
  std::ofstream(previous) << "earlier";
  auto run = std::async(std::launch::async, [&] { return backup({{"oracle", {{"schema", "APP"}}}}); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (out_files().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(out_files().size(), 2u);  // the temporary dump is being written
  ipc.ok("backups_cancel");
  auto answer = run.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_EQ(answer.value["errorMessage"], "Backup cancelled");
  EXPECT_EQ(out_files(), std::vector<std::string>{"app.sql"});
  EXPECT_EQ(slurp(previous), "earlier");
  EXPECT_EQ(history()[0]["status"], "cancelled");
}

TEST_F(OracleBackupClientTest, RestoreFailures) {
  const std::string warning =
      " WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the restore is not "
      "atomic and was interrupted after it began.";
  fail("raise_me", "ORA-00955");
  const fs::path fifo = tmp.path() / "pipe.sql";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string content;  // written to a file unless the input is the FIFO
    std::string message;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases = {
      {"a plain script", "CREATE TABLE t (a NUMBER);\n",
       "Not a Quorvanta Oracle dump: the file contains no framed statements (expected a `.sql` produced by an Oracle "
       "backup)",
       {}},
      // Malformed after a good frame: nothing runs.
      {"malformed at the end", frames({"CREATE TABLE a (x NUMBER)"}) + "\n",
       "Malformed dump: dump: unexpected bytes between framed statements (not a Quorvanta Oracle dump, or it is "
       "corrupt)",
       {}},
      {"the first statement fails", frames({"CREATE raise_me", "COMMIT"}),
       "Restore failed at statement 1/2: ORA-00955: scripted", {"CREATE raise_me"}},
      {"the second statement fails", frames({"CREATE TABLE a (x NUMBER)", "INSERT raise_me", "COMMIT"}),
       "Restore failed at statement 2/3: ORA-00955: scripted" + warning,
       {"CREATE TABLE a (x NUMBER)", "INSERT raise_me"}},
      // Refused before the run starts: no history row.
      {"a FIFO", "", "Cannot read restore file: '" + fifo.string() + "' is a FIFO, not a regular file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::server().clear_log();
    fs::path input = fifo;
    if (!c.content.empty()) {
      input = tmp.path() / "in.sql";
      std::ofstream(input, std::ios::binary | std::ios::trunc) << c.content;
    }
    auto answer = restore(input);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value["code"], "BACKUP_002");
    EXPECT_EQ(answer.value["message"], c.message);
    EXPECT_EQ(received(), c.sent);
  }
  const Json rows = history();
  ASSERT_EQ(rows.size(), cases.size() - 1);
  for (const auto& row : rows) EXPECT_EQ(row["status"], "failed");
}

TEST_F(OracleBackupClientTest, CancelBetweenRestoreStatementsStopsWithTheWarning) {
  const fs::path input = tmp.path() / "in.sql";
  std::ofstream(input, std::ios::binary) << frames({"CREATE TABLE a (x NUMBER)", "BEGIN slow(20000); END;", "COMMIT"});
  auto run = std::async(std::launch::async, [&] { return restore(input); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (received().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ipc.ok("backups_cancel");
  auto answer = run.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value["cancelled"], true);
  EXPECT_EQ(answer.value["errorMessage"],
            "Backup cancelled WARNING: the target schema may be partially restored - Oracle DDL auto-commits, so the "
            "restore is not atomic and was interrupted after it began.");
  EXPECT_EQ(received(), (std::vector<std::string>{"CREATE TABLE a (x NUMBER)", "BEGIN slow(20000); END;"}));
}

TEST_F(OracleBackupClientTest, RestoreProgressOfAOneStatementDump) {
  const fs::path input = tmp.path() / "one.sql";
  std::ofstream(input, std::ios::binary) << frames({"CREATE TABLE a (x NUMBER)"});
  ASSERT_TRUE(restore(input).ok);
  std::vector<Json> progress;
  for (const auto& e : ipc.host->events()) {
    if (e.name != "backup://progress") continue;
    Json p = e.payload;
    p.erase("elapsedMs");
    progress.push_back(p);
  }
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0], (Json{{"percent", 0.0}, {"currentObject", "Reading backup file..."}, {"status", "running"}}));
  EXPECT_EQ(progress[1], (Json{{"percent", 0.0}, {"currentObject", "Restoring 0/1"}, {"objectsCompleted", 1},
                               {"objectsTotal", 1}, {"status", "running"}}));
  EXPECT_EQ(progress[2], (Json{{"percent", 100.0}, {"currentObject", "Restored 1 statements"}, {"objectsCompleted", 1},
                               {"objectsTotal", 1}, {"bytesProcessed", fs::file_size(input)}, {"status", "success"}}));
}

// The qv-ipc program in its fake mode: the fake's built-in FAKEDUMP schema is dumped, restored
// in order, and both runs are in the history.
TEST(OracleBackupIpcProgram, DumpsAndRestoresTheFakesSchema) {
  qv::test::TempDir tmp;
  const fs::path client = tmp.path() / "client";
  fake::write_fake_client(client.string(), 23);
  const fs::path data = tmp.path() / "data", dump = tmp.path() / "fake.sql";
  Json form = {{"name", "ora"},
               {"type", "oracle"},
               {"config",
                {{"type", "oracle"}, {"host", "db.example"}, {"port", 1521}, {"database", "ORCL"},
                 {"auth", {{"type", "password"}, {"username", "app"}, {"password", "tiger"}}},
                 {"options", {{"oracleInstantClientDir", client.string()}}}}}};
  const std::vector<std::string> flags = {"--no-reveal-fallback", "--fake-oracle-client"};
  auto created = qv::test::run_qv_ipc(flags, {{{"id", 1}, {"cmd", "connections_create"}, {"args", {{"data", form}}}}}, data);
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0]["ok"]["id"];
  auto answers = qv::test::run_qv_ipc(
      flags,
      {{{"id", 1},
        {"cmd", "backups_start"},
        {"args", {{"config", {{"connectionId", id}, {"outputPath", dump.string()}, {"oracle", {{"schema", "FAKEDUMP"}}}}}}}},
       {{"id", 2}, {"cmd", "restores_start"}, {"args", {{"config", {{"connectionId", id}, {"inputPath", dump.string()}}}}}},
       {{"id", 3}, {"cmd", "backups_history_list"}, {"args", Json::object()}}},
      data);
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0].dump();
  EXPECT_EQ(answers[0]["ok"]["objectsCount"], 6);
  const std::vector<std::string> statements = {
      "CREATE SEQUENCE \"FAKEDUMP\".\"ITEM_SEQ\" START WITH 1",
      "CREATE TABLE \"FAKEDUMP\".\"ITEMS\" (\"ID\" NUMBER, \"NAME\" VARCHAR2)",
      "CREATE TABLE \"FAKEDUMP\".\"TAGS\" (\"ITEM_ID\" NUMBER, \"TAG\" VARCHAR2)",
      "INSERT INTO \"FAKEDUMP\".\"ITEMS\" (\"ID\", \"NAME\") VALUES (1, 'O''Brien')",
      "INSERT INTO \"FAKEDUMP\".\"ITEMS\" (\"ID\", \"NAME\") VALUES (2, NULL)",
      "COMMIT",
      "INSERT INTO \"FAKEDUMP\".\"TAGS\" (\"ITEM_ID\", \"TAG\") VALUES (1, 'new')",
      "COMMIT",
      "ALTER TABLE \"FAKEDUMP\".\"TAGS\" ADD CONSTRAINT \"TAGS_ITEM_FK\" FOREIGN KEY (\"ITEM_ID\") REFERENCES "
      "\"FAKEDUMP\".\"ITEMS\" (\"ID\")"};
  EXPECT_EQ(slurp(dump), frames(statements));
  ASSERT_TRUE(answers[1].contains("ok")) << answers[1].dump();
  EXPECT_EQ(answers[1]["ok"]["restoredCount"], statements.size());
  const Json& rows = answers[2]["ok"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["operation"], "restore");
  EXPECT_EQ(rows[1]["operation"], "backup");
  for (const auto& row : rows) EXPECT_EQ(row["status"], "success");
}

TEST_F(OracleBackupClientTest, DatabaseListingAndCreation) {
  auto client = create_backup_provider(DatabaseType::Oracle, nullptr,
                                       std::make_shared<const BackupAppContext>(BackupAppContext{tmp.path(), {}}));
  BackupConnection connection;
  connection.config.type = DatabaseType::Oracle;
  connection.config.connection_string = "oracle://app:tiger@db.example:1521/ORCLPDB1";
  connection.config.options = Json{{"oracleInstantClientDir", client_dir}};
  fake::server().add_rule([](const std::string& sql, const std::vector<Bind>&) -> std::optional<ScriptedResult> {
    if (sql.find("CON_NAME") != std::string::npos) return text_rows({{std::string()}});
    if (sql.find("DB_NAME") != std::string::npos) return text_rows({{std::string("ORCL")}});
    return std::nullopt;
  });
  EXPECT_EQ(client->list_databases(connection), std::vector<std::string>{"ORCL"});
  try {
    client->create_database(connection, "ANY");
    ADD_FAILURE() << "created";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "RES_003");
  }
  EXPECT_EQ(client->detect_format("x.sql"), "sql");
  EXPECT_EQ(client->detect_format("x.SQL"), std::nullopt);
}

}  // namespace
}  // namespace qv::ora::test
