// The MySQL provider against the MariaDB 10.11 test server, as kind mariadb and as kind mysql:
// TLS modes, the socket, both protocols, decoding, transactions, streaming, cancellation,
// the read-only mode and the catalogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "providers/database/mysql/my_bind.hpp"
#include "providers/database/mysql/mysql_provider.hpp"
#include "support/test_servers.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

struct Server {
  std::string host, port, user, password, database, ca;
  std::string url(const std::string& query = "", const std::string& db = "") const {
    return "mysql://" + user + ":" + password + "@" + host + ":" + port + "/" + (db.empty() ? database : db) +
           (query.empty() ? "" : "?" + query);
  }
};

class MySqlProviderTest : public ::testing::TestWithParam<MySqlFlavour> {
 protected:
  void SetUp() override {
    QV_REQUIRE_SERVER(s_.host, "QV_TEST_MYSQL_HOST");
    QV_REQUIRE_SERVER(s_.port, "QV_TEST_MYSQL_PORT");
    QV_REQUIRE_SERVER(s_.user, "QV_TEST_MYSQL_USER");
    QV_REQUIRE_SERVER(s_.password, "QV_TEST_MYSQL_PASSWORD");
    QV_REQUIRE_SERVER(s_.database, "QV_TEST_MYSQL_DATABASE");
    s_.ca = test::server_var("QV_TEST_MYSQL_CA").value_or("");
    table_ = "qv_my_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
    p_ = make();
    p_->connect(s_.url("ssl-mode=verify_identity&ssl-ca=" + s_.ca));
  }
  void TearDown() override {
    if (p_ && p_->is_connected()) {
      try {
        p_->execute_write("DROP TABLE IF EXISTS " + table_, {});
      } catch (const AppError&) {
      }
      p_->disconnect();
    }
  }
  std::unique_ptr<DatabaseProvider> make() const {
    return GetParam() == MySqlFlavour::MariaDb ? new_mariadb_provider(default_provider_options())
                                               : new_mysql_provider(default_provider_options());
  }
  std::uint64_t w(const std::string& sql, const std::vector<BindValue>& params = {}) { return p_->execute_write(sql, params); }
  QueryResult r(const std::string& sql, const std::vector<BindValue>& params = {}) { return p_->execute_read(sql, params); }

  Server s_;
  std::string table_;
  std::unique_ptr<DatabaseProvider> p_;
  static inline int counter_ = 0;
};

TEST_P(MySqlProviderTest, ConnectsInEveryTlsModeAndOverTheSocket) {
  struct Case {
    std::string query;
    bool ok;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"ssl-mode=disabled", true, false},
      {"ssl-mode=preferred", true, true},
      {"", true, true},
      {"sslmode=required", true, true},
      {"ssl-mode=VERIFY_CA&ssl-ca=" + s_.ca, true, true},
      {"ssl-mode=verify_identity&ssl-ca=" + s_.ca, true, true},
      // The system CAs do not know the test CA.
      {"ssl-mode=verify_identity&ssl-ca=/etc/ssl/certs/ca-certificates.crt", false, false},
      {"ssl-mode=verify_ca&ssl-ca=/etc/ssl/certs/ca-certificates.crt", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = make();
    if (!c.ok) {
      std::string e = error_of([&] { p->connect(s_.url(c.query)); });
      EXPECT_EQ(e.rfind("CONN_001 Failed to create connection pool: ", 0), 0u) << e;
      EXPECT_NE(e.find("TLS could not be established"), std::string::npos) << e;
      continue;
    }
    p->connect(s_.url(c.query));
    auto cipher = p->execute_read("SHOW SESSION STATUS LIKE 'Ssl_cipher'", {});
    ASSERT_EQ(cipher.rows.size(), 1u);
    EXPECT_EQ(cipher.rows[0][1].get<std::string>().empty(), !c.tls);
    p->disconnect();
  }
  auto p = make();
  p->connect("mysql://" + s_.user + ":" + s_.password + "@localhost/" + s_.database +
             "?socket=/tmp/qv-test-servers/maria/sock");
  EXPECT_TRUE(p->ping());
}

TEST_P(MySqlProviderTest, ConnectionFailuresAreWordedAndMasked) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"mysql://u:wrong-secret-pw@127.0.0.1:notaport/x", "CONN_001 Invalid connection string: "},
      {s_.url("sslmode=verify-full"), "CONN_001 Invalid connection string: "},
      {"mysql://" + s_.user + ":wrong-secret-pw@" + s_.host + ":" + s_.port + "/" + s_.database,
       "CONN_012 Failed to create connection pool: "},
  };
  for (const auto& c : cases) {
    auto p = make();
    std::string e = error_of([&] { p->connect(c.url); });
    EXPECT_EQ(e.rfind(c.prefix, 0), 0u) << e;
    EXPECT_EQ(e.find("wrong-secret-pw"), std::string::npos) << e;
    EXPECT_FALSE(p->is_connected());
    EXPECT_FALSE(p->ping());
  }
}

TEST_P(MySqlProviderTest, ReadsAndWritesWithParametersOnBothProtocols) {
  w("CREATE TABLE " + table_ + " (id int PRIMARY KEY, name varchar(20), d date)");
  EXPECT_EQ(w("INSERT INTO " + table_ + " VALUES (?, ?, ?), (?, ?, NULL)",
              {1, "a", BindValue(std::string("2024-01-02")), 2, "b;c"}),
            2u);
  EXPECT_EQ(w("UPDATE " + table_ + " SET name = ? WHERE id >= ?", {"x", 1}), 2u);
  // Found rows, not changed rows: an update that writes the same value still counts.
  EXPECT_EQ(w("UPDATE " + table_ + " SET name = 'x' WHERE id = 1"), 1u);
  QueryResult q = r("SELECT id, name, d FROM " + table_ + " WHERE id = ?", {1});
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(q.rows[0][0], 1);
  EXPECT_EQ(q.rows[0][2], "2024-01-02");
  EXPECT_FALSE(q.columns[0].primary_key);
  EXPECT_EQ(r("UPDATE " + table_ + " SET name = 'y' WHERE id = 1").columns.size(), 0u);
  QueryResult page = p_->execute_read_with_pagination("SELECT id FROM " + table_ + " ORDER BY id;", {}, 1, 1);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0][0], 2);
  EXPECT_EQ(error_of([&] { r("SELECT 1; SELECT 2"); }).rfind("QUERY_001 Query execution failed: ", 0), 0u);

  p_->begin_transaction();
  EXPECT_EQ(r("SELECT name FROM " + table_ + " WHERE name = 'b;c' OR id = 2").rows.size(), 1u);
  EXPECT_EQ(error_of([&] { r("SELECT 1; SELECT 2"); }),
            "QUERY_001 Multi-statement queries are not allowed on the text protocol inside a transaction");
  EXPECT_EQ(r("SELECT id FROM " + table_ + " WHERE id = ?", {2}).rows.size(), 1u);
  w("DELETE FROM " + table_);
  p_->rollback_transaction();
  EXPECT_EQ(r("SELECT id FROM " + table_).rows.size(), 2u);
}

TEST_P(MySqlProviderTest, DecodesValuesByType) {
  struct Case {
    std::string expr;
    Json want;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"CAST(9007199254740993 AS SIGNED)", "9007199254740993", "BIGINT"},
      {"CAST(9007199254740991 AS SIGNED)", 9007199254740991LL, "BIGINT"},
      {"CAST(-9007199254740993 AS SIGNED)", "-9007199254740993", "BIGINT"},
      {"CAST(18446744073709551615 AS UNSIGNED)", "18446744073709551615", "BIGINT UNSIGNED"},
      {"CAST(12.5 AS DECIMAL(10,2))", "12.50", "DECIMAL"},
      {"CAST('2024-01-02 03:04:05.123456' AS DATETIME(6))", "2024-01-02 03:04:05.123456", "DATETIME"},
      {"CAST('25:00:00' AS TIME)", "25:00:00", "TIME"},
      {"CAST('-01:00:00.5' AS TIME(1))", "-01:00:00.5", "TIME"},
      {"CAST('10:20:30' AS TIME)", "10:20:30", "TIME"},
      {"JSON_OBJECT('a', 1)", "{\"a\":1}", ""},
      {"X'0102FF'", "AQL/", "VARBINARY"},
      {"1.5e0", 1.5, "DOUBLE"},
      {"NULL", nullptr, "NULL"},
      {"'héllo'", "héllo", "VARCHAR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    for (const std::vector<BindValue>& params : {std::vector<BindValue>{}, std::vector<BindValue>{1}}) {
      std::string sql = "SELECT " + c.expr + (params.empty() ? "" : " FROM DUAL WHERE 1 = ?");
      QueryResult q = r(sql, params);
      ASSERT_EQ(q.rows.size(), 1u);
      EXPECT_EQ(q.rows[0][0], c.want);
      if (!c.type.empty()) {
        EXPECT_EQ(q.columns[0].type, c.type);
      }
    }
  }
  w("CREATE TABLE " + table_ + " (b tinyint(1), t tinyint(4), j json, z date, u char(36))");
  w("INSERT INTO " + table_ + " VALUES (1, 1, '{\"k\": [1, 2]}', '2024-03-01', 'abc')");
  QueryResult q = r("SELECT * FROM " + table_ + " WHERE 1 = ?", {1});
  ASSERT_EQ(q.rows.size(), 1u);
  EXPECT_EQ(q.rows[0][0], true);
  EXPECT_EQ(q.rows[0][1], 1);
  EXPECT_EQ(q.rows[0][2], "{\"k\":[1,2]}");
  EXPECT_EQ(q.columns[2].type, "JSON");
}

TEST_P(MySqlProviderTest, TypedBindingParsesGridText) {
  w("CREATE TABLE " + table_ + " (id int PRIMARY KEY, d date, dt datetime(6), tm time, b binary(16))");
  auto cols = p_->load_column_descriptors(s_.database, table_);
  ASSERT_EQ(cols.form, MetadataForm::List);
  ASSERT_EQ(cols.items.size(), 5u);
  ParamTypeHints hints{cols.items[0], cols.items[1], cols.items[2], cols.items[3], cols.items[4]};
  p_->execute_write_typed("INSERT INTO " + table_ + " VALUES (?, ?, ?, ?, ?)",
                          {1, "2024-02-29", "2024-01-02T03:04", "10:20", BindUuid{"00112233-4455-6677-8899-aabbccddeeff"}},
                          hints);
  QueryResult q = r("SELECT d, dt, tm, HEX(b) FROM " + table_);
  EXPECT_EQ(q.rows[0][0], "2024-02-29");
  EXPECT_EQ(q.rows[0][1], "2024-01-02 03:04:00.000000");
  EXPECT_EQ(q.rows[0][2], "10:20:00");
  EXPECT_EQ(q.rows[0][3], "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(error_of([&] {
              p_->execute_write_typed("UPDATE " + table_ + " SET d = ?", {"2024-02-30"}, {cols.items[1]});
            }).rfind("VALID_001 Invalid date value (byte length: 10): ", 0),
            0u);
  auto pk = p_->primary_key_columns(s_.database, table_);
  ASSERT_EQ(pk.form, MetadataForm::List);
  EXPECT_EQ(pk.items, std::vector<std::string>{"id"});
  EXPECT_EQ(error_of([&] { p_->primary_key_columns(s_.database, "no_such_table"); }).rfind("RES_001", 0), 0u);
}

TEST_P(MySqlProviderTest, PooledConnectionLeftOutsideAutocommitIsNotReused) {
  // Whatever a statement leaves behind, a connection with autocommit off never serves another.
  for (int i = 0; i < 3; ++i) w("SET autocommit = 0");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r("SELECT @@autocommit").rows[0][0], 1);
}

TEST_P(MySqlProviderTest, TransactionsPinOneConnection) {
  w("CREATE TABLE " + table_ + " (id int PRIMARY KEY)");
  EXPECT_EQ(error_of([&] { p_->commit_transaction(); }), "TX_005 No active transaction");
  p_->begin_transaction();
  EXPECT_EQ(error_of([&] { p_->begin_transaction(); }), "TX_002 A transaction is already active");
  w("INSERT INTO " + table_ + " VALUES (1)");
  auto fork = p_->fork_shared();
  ASSERT_TRUE(fork);
  EXPECT_FALSE(fork->in_transaction());
  EXPECT_EQ(fork->execute_read("SELECT COUNT(*) FROM " + table_, {}).rows[0][0], 0);
  fork->disconnect();
  // The fork's disconnect leaves the shared pool open.
  EXPECT_TRUE(p_->ping());
  p_->commit_transaction();
  EXPECT_FALSE(p_->in_transaction());
  EXPECT_EQ(r("SELECT COUNT(*) FROM " + table_).rows[0][0], 1);
  p_->begin_transaction();
  w("INSERT INTO " + table_ + " VALUES (2)");
  p_->disconnect();
  EXPECT_FALSE(p_->in_transaction());
  p_->connect(s_.url());
  EXPECT_EQ(r("SELECT COUNT(*) FROM " + table_).rows[0][0], 1);
  auto never = make();
  EXPECT_EQ(error_of([&] { never->begin_transaction(); }), "CONN_008 Not connected to database");
  EXPECT_FALSE(never->fork_shared());
}

TEST_P(MySqlProviderTest, BrokenPinnedConnectionEndsTheTransaction) {
  p_->begin_transaction();
  auto id = r("SELECT CONNECTION_ID()").rows[0][0];
  auto other = make();
  other->connect(s_.url());
  other->execute_write("KILL " + id.dump(), {});
  std::string first = error_of([&] { r("SELECT 1"); });
  EXPECT_NE(first, "no error");
  // The statement after the broken one is told that the transaction is over.
  std::string second = error_of([&] { r("SELECT 1"); });
  EXPECT_EQ(second.rfind("TX_005 The transaction ended", 0), 0u) << first << " / " << second;
  EXPECT_FALSE(p_->in_transaction());
  EXPECT_EQ(r("SELECT 1").rows[0][0], 1);
}

TEST_P(MySqlProviderTest, CancelNeverReachesTheNextStatement) {
  p_->begin_transaction();
  auto handle = p_->cancel_handle();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->cancel("unknown").outcome, CancelOutcome::NotTracked);
  auto running = std::async(std::launch::async, [&] { return error_of([&] { p_->execute_read_tracked("q", "SELECT SLEEP(20)", {}); }); });
  std::this_thread::sleep_for(500ms);
  auto cancelling = std::async(std::launch::async, [&] { return handle->cancel("q"); });
  EXPECT_EQ(running.get(), "QUERY_002 Query was cancelled");
  // The transaction's next statement runs to its end while the cancel is still around.
  QueryResult next = r("SELECT SLEEP(1)");
  EXPECT_EQ(next.rows[0][0], 0);
  EXPECT_EQ(cancelling.get().outcome, CancelOutcome::Requested);
  EXPECT_TRUE(p_->in_transaction());
  p_->rollback_transaction();
}

TEST_P(MySqlProviderTest, CancelBeforeAndDuringTrackedStatements) {
  auto handle = p_->cancel_handle();
  auto running = std::async(std::launch::async, [&] { return error_of([&] { p_->execute_read_tracked("s", "SELECT SLEEP(20)", {}); }); });
  std::this_thread::sleep_for(500ms);
  CancelResult c = handle->cancel("s");
  EXPECT_EQ(c.outcome, CancelOutcome::Requested);
  EXPECT_TRUE(c.partial_execution_possible);
  // Uncancelled, the sleep would end with a row instead of this error.
  EXPECT_EQ(running.get(), "QUERY_002 Query was cancelled");
  EXPECT_EQ(handle->cancel("s").outcome, CancelOutcome::NotTracked);
  // A streamed read is stopped the same way.
  auto stream = std::async(std::launch::async, [&] {
    return error_of([&] {
      p_->execute_read_streaming("SELECT SLEEP(20)", {}, 100, [](QueryResult) {}, std::string_view("st"));
    });
  });
  std::this_thread::sleep_for(500ms);
  handle->cancel("st");
  EXPECT_EQ(stream.get(), "QUERY_002 Query was cancelled");
  EXPECT_EQ(r("SELECT 1").rows[0][0], 1);
}

TEST_P(MySqlProviderTest, StreamsInGrowingBatches) {
  struct Case {
    int rows;
    std::size_t chunk;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {1234, 1000, {25, 100, 1000, 109}}, {125, 1000, {25, 100, 0}}, {0, 1000, {0}}, {30, 10, {10, 10, 10, 0}}};
  for (const auto& c : cases) {
    std::vector<std::size_t> sizes;
    std::int64_t next = 1;
    p_->execute_read_streaming(
        "SELECT seq FROM seq_1_to_5000 WHERE seq <= ?", {c.rows}, c.chunk,
        [&](QueryResult batch) {
          sizes.push_back(batch.rows.size());
          for (const auto& row : batch.rows) EXPECT_EQ(row[0], next++);
        },
        std::string_view("b"));
    EXPECT_EQ(sizes, c.sizes) << c.rows;
  }
  // A sink that refuses its second batch ends the read with its error; the pool is fine after.
  int calls = 0;
  EXPECT_EQ(error_of([&] {
              p_->execute_read_streaming("SELECT seq FROM seq_1_to_100000", {}, 1000, [&](QueryResult) {
                if (++calls == 2) throw make_app_error(ErrorCode::QUERY_005, "sink full");
              }, std::nullopt);
            }),
            "QUERY_005 sink full");
  EXPECT_EQ(r("SELECT 1").rows[0][0], 1);
}

TEST_P(MySqlProviderTest, ReadOnlyRunsRefuseWritesAndTimeOut) {
  w("CREATE TABLE " + table_ + " (id int)");
  w("INSERT INTO " + table_ + " SELECT seq FROM seq_1_to_100");
  QueryResult limited = p_->execute_read_only("SELECT * FROM " + table_, 10, 30s);
  EXPECT_EQ(limited.rows.size(), 10u);
  EXPECT_EQ(error_of([&] { p_->execute_read_only("INSERT INTO " + table_ + " VALUES (1)", 10, 30s); })
                .rfind("QUERY_001 Query execution failed: ", 0),
            0u);
  EXPECT_EQ(r("SELECT COUNT(*) FROM " + table_).rows[0][0], 100);
  // MariaDB stops the statement at its limit; as kind mysql the hint is not read, and the
  // client-side deadline kills it.
  // A sleep that ran out would answer its row: the error shows the deadline stopped it.
  EXPECT_EQ(error_of([&] { p_->execute_read_only("SELECT SLEEP(5) FROM DUAL WHERE 1 = (SELECT 1 FROM " + table_ + " LIMIT 1)", 10, 1s); }),
            "QUERY_006 Query execution timed out");
  // A run that ends early leaves no deadline behind: the pooled connection's next statement
  // outlives the first one's limit untouched.
  EXPECT_EQ(error_of([&] { p_->execute_read_only("SELECT * FROM qv_no_such_table", 10, 1s); }).rfind("QUERY_001", 0), 0u);
  EXPECT_EQ(r("SELECT SLEEP(2.5)").rows[0][0], 0);
  auto* mysql = dynamic_cast<MySqlProvider*>(p_.get());
  ExplainResult plan = mysql->explain_read_only("SELECT * FROM " + table_, 30s);
  EXPECT_TRUE(plan.tree);
  EXPECT_EQ(r("SELECT COUNT(*) FROM " + table_).rows[0][0], 100);
  if (GetParam() == MySqlFlavour::MariaDb) {
    // MariaDB's own form, with the figures of the run.
    ExplainResult analyzed = p_->explain_analyze("explain SELECT * FROM " + table_ + " WHERE id > 50");
    EXPECT_EQ(analyzed.format, "json");
    EXPECT_NE(analyzed.raw.find("\"r_rows\": 100"), std::string::npos) << analyzed.raw;
    ASSERT_TRUE(analyzed.tree);
    ASSERT_EQ(analyzed.tree->children.size(), 1u);
    EXPECT_EQ(analyzed.tree->children[0].label, "ALL scan");
    EXPECT_EQ(analyzed.tree->children[0].detail, table_);
  }
}

TEST_P(MySqlProviderTest, CatalogueAndDatabases) {
  w("CREATE TABLE " + table_ + " (id int PRIMARY KEY AUTO_INCREMENT, email varchar(50) UNIQUE, n int DEFAULT 3, "
    "CHECK (n > 0))");
  w("CREATE TABLE " + table_ + "_c (id int, pid int, FOREIGN KEY (pid) REFERENCES " + table_ + " (id))");
  struct Drop {
    DatabaseProvider* p;
    std::string t;
    ~Drop() {
      try {
        p->execute_write("DROP TABLE IF EXISTS " + t, {});
      } catch (...) {
      }
    }
  } drop{p_.get(), table_ + "_c"};
  auto dbs = p_->list_databases();
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), s_.database), dbs.end());
  auto tables = p_->list_tables(s_.database, false);
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [&](const TableInfo& t) { return t.name == table_ && t.type == "TABLE"; }));
  auto cols = p_->table_columns(s_.database, "", table_);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_TRUE(cols[0].is_primary_key);
  EXPECT_TRUE(cols[1].is_unique);
  EXPECT_EQ(cols[0].type, "INT(11)");
  auto detailed = p_->list_tables_detailed(s_.database);
  auto child = std::find_if(detailed.begin(), detailed.end(), [&](const Json& t) { return t["name"] == table_ + "_c"; });
  ASSERT_NE(child, detailed.end());
  ASSERT_EQ((*child)["foreignKeys"].size(), 1u);
  EXPECT_EQ((*child)["foreignKeys"][0]["referencedTable"], table_);
  EXPECT_EQ((*child)["columns"][1]["isForeignKey"], true);
  Json structure = to_json(p_->table_structure(s_.database, table_));
  EXPECT_EQ(structure["type"], "Relational");
  ASSERT_EQ(structure["data"]["columns"].size(), 3u);
  EXPECT_EQ(structure["data"]["columns"][0]["autoIncrement"], true);
  EXPECT_EQ(structure["data"]["checkConstraints"].size(), 1u);
  EXPECT_NE(p_->table_ddl(s_.database, table_).find("CREATE TABLE"), std::string::npos);
  EXPECT_TRUE(p_->table_properties(s_.database, table_)->engine);
  EXPECT_TRUE(p_->estimated_row_count(s_.database, table_));
  EXPECT_EQ(p_->current_database(), s_.database);

  const std::string a = "qv_db_" + std::to_string(::getpid()) + "_a", b = "qv_db_" + std::to_string(::getpid()) + "_b";
  p_->drop_database(a);
  p_->drop_database(b);
  // A charset alone takes the charset's own default collation.
  p_->create_database(a, {{"charset", "latin1"}});
  EXPECT_EQ(r("SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {a}).rows[0][0],
            "latin1");
  EXPECT_EQ(error_of([&] { p_->create_database(b, {{"charset", "utf8mb4; DROP"}}); }),
            "VALID_001 Invalid charset/collation value: 'utf8mb4; DROP'");
  w("CREATE TABLE `" + a + "`.t1 (id int)");
  w("INSERT INTO `" + a + "`.t1 VALUES (7)");
  p_->rename_database(a, b);
  EXPECT_EQ(r("SELECT id FROM `" + b + "`.t1").rows[0][0], 7);
  EXPECT_EQ(r("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {a}).rows[0][0], 0);
  w("CREATE VIEW `" + b + "`.v AS SELECT 1 AS x");
  EXPECT_EQ(error_of([&] { p_->rename_database(b, a); }).rfind("QUERY_001 Cannot rename database '" + b + "': contains 1 view(s)", 0), 0u);
  p_->switch_database(b);
  EXPECT_EQ(p_->current_database(), b);
  p_->switch_database(s_.database);
  p_->drop_database(b);
  EXPECT_EQ(r("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {b}).rows[0][0], 0);
}

TEST_P(MySqlProviderTest, StructureDdlAndColumnDetails) {
  const std::string parent = table_ + "_p", odd = table_ + "_o`dd", fn = table_ + "_fn", proc = table_ + "_pr";
  struct Drop {
    DatabaseProvider* p;
    std::vector<std::string> sql;
    ~Drop() {
      for (const auto& s : sql) {
        try {
          p->execute_write(s, {});
        } catch (...) {
        }
      }
    }
  } drop{p_.get(), {"DROP TABLE IF EXISTS " + table_, "DROP TABLE IF EXISTS `" + parent + "`",
                "DROP TABLE IF EXISTS `" + table_ + "_o``dd`", "DROP FUNCTION IF EXISTS `" + fn + "`",
                "DROP PROCEDURE IF EXISTS `" + proc + "`"}};
  w("CREATE TABLE `" + parent + "` (a int, b int, PRIMARY KEY (a, b))");
  w("CREATE TABLE " + table_ + " (id int AUTO_INCREMENT COMMENT 'the key', x int, y int, u1 int, u2 int, "
    "ts timestamp NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP, note varchar(10) DEFAULT 'n', "
    "PRIMARY KEY (id), UNIQUE KEY uq (u1, u2), "
    "CONSTRAINT `" + table_ + "_fk` FOREIGN KEY (x, y) REFERENCES `" + parent + "` (a, b)) COMMENT ''");
  w("CREATE TABLE `" + table_ + "_o``dd` (i int)");
  w("CREATE FUNCTION `" + fn + "`() RETURNS int DETERMINISTIC RETURN 1");
  w("CREATE PROCEDURE `" + proc + "`() SELECT 1");

  Json s = to_json(p_->table_structure(s_.database, table_))["data"];
  ASSERT_EQ(s["columns"].size(), 7u);
  struct ColumnCase {
    std::string name;
    bool pk, unique, fk, auto_increment;
  };
  const std::vector<ColumnCase> cases = {{"id", true, false, false, true},  {"x", false, false, true, false},
                                         {"y", false, false, true, false},  {"u1", false, true, false, false},
                                         {"u2", false, true, false, false}, {"ts", false, false, false, false}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Json& c = s["columns"][i];
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(c["name"], cases[i].name);
    EXPECT_EQ(c["isPrimaryKey"], cases[i].pk);
    EXPECT_EQ(c["isUnique"], cases[i].unique);
    EXPECT_EQ(c["isForeignKey"], cases[i].fk);
    EXPECT_EQ(c["autoIncrement"], cases[i].auto_increment);
    EXPECT_EQ(c["ordinalPosition"], i + 1);
    // MariaDB does not tell expression defaults from literal ones.
    EXPECT_TRUE(c.value("defaultKind", Json()).is_null());
  }
  EXPECT_EQ(s["columns"][0]["comment"], "the key");
  EXPECT_TRUE(s["columns"][1]["comment"].is_null());
  ASSERT_EQ(s["foreignKeys"].size(), 1u);
  EXPECT_EQ(s["foreignKeys"][0]["columns"], Json::array({"x", "y"}));
  EXPECT_EQ(s["foreignKeys"][0]["referencedColumns"], Json::array({"a", "b"}));
  EXPECT_EQ(s["foreignKeys"][0]["onDelete"], "RESTRICT");
  EXPECT_TRUE(s["tableProperties"]["comment"].is_null());
  EXPECT_EQ(s["tableProperties"]["engine"], "InnoDB");
  Json ps = to_json(p_->table_structure(s_.database, parent))["data"];
  ASSERT_EQ(ps["indexes"].size(), 1u);
  EXPECT_EQ(ps["indexes"][0]["columns"], Json::array({"a", "b"}));
  EXPECT_EQ(ps["indexes"][0]["isPrimary"], true);
  EXPECT_EQ(ps["indexes"][0]["isUnique"], true);
  Json missing = to_json(p_->table_structure(s_.database, table_ + "_none"))["data"];
  EXPECT_TRUE(missing["columns"].empty());
  EXPECT_TRUE(missing["tableProperties"].is_null());

  auto cols = p_->table_columns(s_.database, "", table_);
  ASSERT_EQ(cols.size(), 7u);
  EXPECT_EQ(cols[0].comment, "the key");
  EXPECT_EQ(cols[0].position, 1);
  EXPECT_EQ(cols[6].position, 7);
  EXPECT_FALSE(cols[1].comment);
  EXPECT_TRUE(cols[1].is_foreign_key && cols[2].is_foreign_key);
  EXPECT_FALSE(cols[0].is_foreign_key);
  EXPECT_TRUE(p_->table_columns(s_.database, "", table_ + "_none").empty());

  EXPECT_NE(p_->table_ddl(s_.database, table_ + "_o`dd").find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(error_of([&] { p_->table_ddl(s_.database, table_ + "_none"); })
                .rfind("QUERY_001 Failed to get DDL for table " + s_.database + "." + table_ + "_none: ", 0),
            0u);
  struct RoutineCase {
    std::string name, type, kind;
  };
  for (const RoutineCase& c : std::vector<RoutineCase>{{fn, "Function", "FUNCTION"}, {fn, "FUNCTION", "FUNCTION"},
                                                       {proc, "procedure", "PROCEDURE"}, {proc, "", "PROCEDURE"}}) {
    SCOPED_TRACE(c.type);
    EXPECT_NE(p_->routine_ddl(s_.database, c.name, c.type, std::nullopt).find("CREATE DEFINER"), std::string::npos);
  }
  EXPECT_EQ(error_of([&] { p_->routine_ddl(s_.database, fn, "anything", std::nullopt); })
                .rfind("QUERY_001 Failed to get DDL for PROCEDURE " + s_.database + "." + fn + ": ", 0),
            0u);
  p_->disconnect();
  EXPECT_EQ(error_of([&] { p_->table_structure(s_.database, table_); }), "CONN_008 Not connected to database");
  EXPECT_EQ(error_of([&] { p_->table_ddl(s_.database, table_); }), "CONN_008 Not connected to database");
  p_->connect(s_.url());
}

TEST_P(MySqlProviderTest, RenameNeverDropsATableCreatedMeanwhile) {
  const std::string a = "qv_rn_" + std::to_string(::getpid()) + "_a", b = "qv_rn_" + std::to_string(::getpid()) + "_b";
  p_->drop_database(a);
  p_->drop_database(b);
  p_->create_database(a, {});
  for (int i = 0; i < 60; ++i) w("CREATE TABLE `" + a + "`.t" + std::to_string(i) + " (id int)");
  auto other = make();
  other->connect(s_.url());
  auto late = std::async(std::launch::async, [&] {
    // As soon as the move has begun, a new table arrives in the old database.
    for (int i = 0; i < 2000; ++i) {
      if (other->execute_read("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", {b}).rows[0][0] != 0) break;
      std::this_thread::sleep_for(1ms);
    }
    other->execute_write("CREATE TABLE `" + a + "`.late (id int)", {});
    other->execute_write("INSERT INTO `" + a + "`.late VALUES (1)", {});
  });
  std::string e = error_of([&] { p_->rename_database(a, b); });
  late.get();
  auto where = r("SELECT TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_NAME = 'late' AND TABLE_SCHEMA IN (?, ?)", {a, b});
  ASSERT_EQ(where.rows.size(), 1u) << e;  // the late table survives, in one of the two
  if (where.rows[0][0] == a) {
    EXPECT_NE(e.find("was not dropped"), std::string::npos) << e;
  }
  p_->drop_database(a);
  p_->drop_database(b);
}

INSTANTIATE_TEST_SUITE_P(Engines, MySqlProviderTest, ::testing::Values(MySqlFlavour::MariaDb, MySqlFlavour::MySql),
                         [](const auto& info) { return info.param == MySqlFlavour::MariaDb ? "MariaDb" : "MySql"; });

}  // namespace
}  // namespace qv
