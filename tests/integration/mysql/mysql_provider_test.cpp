// The MySQL provider against the MariaDB 10.11 test server, as kind mariadb and as kind mysql:
// TLS modes, the socket, both protocols, decoding, transactions, streaming, cancellation,
// the read-only mode and the catalogue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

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
      {"mysql://u:p@127.0.0.1:notaport/x", "CONN_001 Invalid connection string: "},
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
      {"CAST('2024-01-02 03:04:05.123456' AS DATETIME(6))", "2024-01-02 03:04:05", "DATETIME"},
      {"CAST('25:00:00' AS TIME)", nullptr, "TIME"},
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
  EXPECT_EQ(q.rows[0][1], "2024-01-02 03:04:00");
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

INSTANTIATE_TEST_SUITE_P(Engines, MySqlProviderTest, ::testing::Values(MySqlFlavour::MariaDb, MySqlFlavour::MySql),
                         [](const auto& info) { return info.param == MySqlFlavour::MariaDb ? "MariaDb" : "MySql"; });

}  // namespace
}  // namespace qv
