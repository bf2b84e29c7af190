// Statements by flavour (CockroachDB and Redshift cannot run here), plans, DDL text, client keys
// and the provider's answers that need no server.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "providers/database/postgres/connect_options.hpp"
#include "providers/database/postgres/pg_errors.hpp"
#include "providers/database/postgres/pg_pool.hpp"
#include "providers/database/postgres/pg_sql.hpp"
#include "providers/database/postgres/postgres_provider.hpp"
#include "support/text/redact.hpp"

namespace qv::pg {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.code() + " " + e.message();
  }
  return "no error";
}

TEST(FlavourSqlTest, ListingBySystemSchemasAndFlavour) {
  std::string pg = table_listing_sql(false, Flavour::PostgreSql);
  std::string crdb = table_listing_sql(false, Flavour::CockroachDb);
  std::string rs = table_listing_sql(false, Flavour::Redshift);
  EXPECT_TRUE(contains(pg, "pg_matviews") && contains(pg, "pg_proc"));
  EXPECT_FALSE(contains(rs, "pg_matviews") || contains(rs, "pg_proc"));
  EXPECT_TRUE(contains(crdb, "'crdb_internal'"));
  EXPECT_FALSE(contains(pg, "crdb_internal"));
  EXPECT_TRUE(contains(table_listing_sql(true, Flavour::PostgreSql), "schemaname <> 'pg_toast'"));
  EXPECT_TRUE(is_system_schema(Flavour::CockroachDb, "crdb_internal"));
  EXPECT_FALSE(is_system_schema(Flavour::PostgreSql, "crdb_internal"));
  EXPECT_TRUE(contains(table_size_sql(Flavour::CockroachDb), "NULL::bigint"));
  EXPECT_TRUE(contains(table_properties_sql(Flavour::Redshift), "pg_user u"));
  EXPECT_TRUE(contains(table_properties_sql(Flavour::PostgreSql), "pg_roles r"));
}

TEST(FlavourSqlTest, StructureAndKeyQueries) {
  std::string full = structure_columns_sql(Flavour::PostgreSql);
  std::string reduced = structure_columns_sql(Flavour::Redshift);
  // Identity options come from the column's own sequence, never the privilege-checking view.
  EXPECT_TRUE(contains(full, "JOIN pg_sequence s ON s.seqrelid = d.objid"));
  EXPECT_FALSE(contains(full, "pg_sequences"));
  EXPECT_FALSE(contains(reduced, "pg_sequence") || contains(reduced, "LATERAL"));
  // A column is unique only through a constraint of that column alone.
  EXPECT_TRUE(contains(full, "con.contype = 'u' AND array_upper(con.conkey, 1) = 1"));
  EXPECT_TRUE(contains(reduced, "con.contype = 'u' AND array_upper(con.conkey, 1) = 1"));
  EXPECT_TRUE(contains(table_columns_sql(Flavour::PostgreSql), "array_upper(con.conkey, 1) = 1"));
  EXPECT_TRUE(contains(primary_key_columns_sql(Flavour::CockroachDb), "a.attishidden AS hidden"));
  EXPECT_TRUE(contains(primary_key_columns_sql(Flavour::PostgreSql), "false AS hidden"));
  EXPECT_TRUE(contains(structure_foreign_keys_sql(Flavour::Redshift), "a.attnum = ANY(con.conkey)) AS columns"));
}

TEST(FlavourSqlTest, CockroachRoutineStatementsUseQuotedNamesAndCatalogueArguments) {
  EXPECT_EQ(crdb_show_create_sql("FUNCTION", "public", "f", std::string("integer, text")),
            "SHOW CREATE FUNCTION \"public\".\"f\"(integer, text)");
  EXPECT_EQ(crdb_show_create_sql("PROCEDURE", "s\"x", "p; DROP", std::nullopt),
            "SHOW CREATE PROCEDURE \"s\"\"x\".\"p; DROP\"");
  EXPECT_EQ(split_routine_name("sales.f(integer)"), std::make_pair(std::string("sales"), std::string("f")));
  EXPECT_EQ(split_routine_name("f"), std::make_pair(std::string("public"), std::string("f")));
  // The routine lookup binds its names.
  EXPECT_TRUE(contains(kRoutineSignaturesSql, "p.proname = $1 AND n.nspname = $2 AND p.prokind = $3"));
}

TEST(ExplainStatementTest, ByFlavourAndNeverAnalyzeByAccident) {
  struct Case {
    Flavour flavour;
    bool analyze;
    const char* sql;
    bool json;
  } cases[] = {
      {Flavour::PostgreSql, false, "EXPLAIN (FORMAT JSON) select 1", true},
      {Flavour::PostgreSql, true, "EXPLAIN (ANALYZE, FORMAT JSON) select 1", true},
      {Flavour::CockroachDb, false, "EXPLAIN select 1", false},
      {Flavour::CockroachDb, true, "EXPLAIN ANALYZE select 1", false},
      {Flavour::Redshift, true, "EXPLAIN select 1", false},
  };
  for (const Case& c : cases) {
    ExplainStatement s = explain_statement("explain select 1", c.flavour, c.analyze);
    EXPECT_EQ(s.sql, c.sql);
    EXPECT_EQ(s.json, c.json);
  }
  for (const char* text : {"EXPLAIN ANALYZE DELETE FROM t", "analyze delete from t", "(ANALYZE) select 1"}) {
    for (Flavour f : {Flavour::PostgreSql, Flavour::CockroachDb, Flavour::Redshift}) {
      EXPECT_EQ(error_of([&] { explain_statement(text, f, false); }).substr(0, 9), "VALID_001") << text;
    }
  }
}

TEST(PlanTest, JsonTreeAndTextPlans) {
  Json plan = Json::parse(R"js([{"Plan": {"Node Type": "Index Scan", "Relation Name": "t", "Index Name": "t_pkey",
      "Index Cond": "(id = 1)", "Filter": "(x > 0)", "Plan Rows": 1000, "Total Cost": 35.5,
      "Actual Total Time": 0.021, "Plans": [{"Filter": "(x > 0)", "Plan Rows": "1000"}, 5]}}])js");
  ExplainResult r = build_plan("explain select 1", ExplainStatement{"", true}, {{plan}});
  ASSERT_TRUE(r.tree);
  EXPECT_EQ(r.query, "explain select 1");
  EXPECT_EQ(r.format, "json");
  EXPECT_EQ(r.tree->label, "Index Scan");
  EXPECT_EQ(r.tree->detail, "on t \u00b7 using t_pkey \u00b7 cond: (id = 1)");
  ASSERT_EQ(r.tree->metrics.size(), 3u);
  EXPECT_EQ(r.tree->metrics[0].key, "rows");
  EXPECT_EQ(r.tree->metrics[0].value, "1000");
  EXPECT_EQ(r.tree->metrics[1].value, "35.50");
  EXPECT_EQ(r.tree->metrics[2].key, "actual ms");
  EXPECT_EQ(r.tree->metrics[2].value, "0.02");
  ASSERT_EQ(r.tree->children.size(), 2u);
  EXPECT_EQ(r.tree->children[0].label, "Node");
  EXPECT_EQ(r.tree->children[0].detail, "filter: (x > 0)");
  EXPECT_TRUE(r.tree->children[0].metrics.empty());
  ExplainResult empty = build_plan("q", ExplainStatement{"", true}, {});
  EXPECT_EQ(empty.raw, "");
  EXPECT_FALSE(empty.tree);
  ExplainResult text = build_plan("q", ExplainStatement{"", false}, {{Json("a")}, {}, {Json("b")}});
  EXPECT_EQ(text.raw, "a\nb");
  EXPECT_EQ(text.format, "text");
}

TEST(CreateDatabaseSqlTest, ValidatesEveryOption) {
  EXPECT_EQ(create_database_sql("x\"y", {}), "CREATE DATABASE \"x\"\"y\"");
  EXPECT_EQ(create_database_sql("d", {{"encoding", "utf8"}, {"connection_limit", " 5 "}}),
            "CREATE DATABASE \"d\" WITH ENCODING = 'utf8' CONNECTION LIMIT = 5");
  EXPECT_EQ(create_database_sql("d", {{"lc_collate", "en_US.UTF-8"}, {"connection_limit", "-1"}}),
            "CREATE DATABASE \"d\" WITH LC_COLLATE = 'en_US.UTF-8' CONNECTION LIMIT = -1");
  EXPECT_EQ(error_of([] { create_database_sql("d", {{"encoding", "UTF-8"}}); }),
            "VALID_001 Unsupported PostgreSQL encoding: 'UTF-8'");
  EXPECT_EQ(error_of([] { create_database_sql("d", {{"lc_ctype", "en US"}}); }),
            "VALID_001 Invalid locale value: 'en US'");
  for (const char* bad : {"+", "5x", "99999999999999999999"}) {
    EXPECT_EQ(error_of([&] { create_database_sql("d", {{"connection_limit", bad}}); }),
              std::string("VALID_001 connection_limit must be an integer, got: '") + bad + "'");
  }
}

TEST(IdentityOptionsTest, OnlyWhatDiffersFromTheDefaults) {
  EXPECT_EQ(identity_options_text({1, 1, 1, 2147483647, 1, false, "integer"}), std::nullopt);
  EXPECT_EQ(identity_options_text({100, 5, 1, 2147483647, 1, false, "integer"}),
            "( START WITH 100 INCREMENT BY 5 )");
  EXPECT_EQ(identity_options_text({-1, -1, std::numeric_limits<std::int64_t>::min(), -1, 1, false, "bigint"}),
            "( INCREMENT BY -1 )");
  EXPECT_EQ(identity_options_text({1, 1, 1, 32767, 20, true, "smallint"}), "( CACHE 20 CYCLE )");
}

TEST(DdlTest, TablesViewsAndInlineUniques) {
  Json s = Json::parse(R"js({
    "columns": [
      {"name": "id", "dataType": "integer", "nullable": false, "isIdentity": true, "identityGeneration": "ALWAYS"},
      {"name": "name", "dataType": "text", "nullable": true, "collation": "C", "comment": "it's"},
      {"name": "d", "dataType": "integer", "nullable": true, "defaultValue": "42"}],
    "indexes": [
      {"name": "t_pkey", "columns": ["id"], "isUnique": true, "isPrimary": true, "indexType": "btree", "plainlyInlineable": true},
      {"name": "t_name_key", "columns": ["name"], "isUnique": true, "isPrimary": false, "indexType": "btree", "plainlyInlineable": true},
      {"name": "t_lower", "columns": ["lower(name)"], "isUnique": true, "isPrimary": false, "indexType": "btree",
       "plainlyInlineable": true, "definition": "CREATE UNIQUE INDEX t_lower ON public.t USING btree (lower(name))"}],
    "foreignKeys": [], "checkConstraints": [], "tableProperties": {"comment": "a 'table'"}})js");
  std::string ddl = generate_postgres_ddl("public", "t", "r", std::nullopt,
                                          PrimaryKeyConstraint{"t_pkey", "PRIMARY KEY (id)"}, s);
  EXPECT_EQ(ddl,
            "CREATE TABLE \"public\".\"t\" (\n"
            "    \"id\" integer NOT NULL GENERATED ALWAYS AS IDENTITY,\n"
            "    \"name\" text COLLATE \"C\",\n"
            "    \"d\" integer DEFAULT 42,\n"
            "    CONSTRAINT \"t_pkey\" PRIMARY KEY (id),\n"
            "    CONSTRAINT \"t_name_key\" UNIQUE (\"name\")\n);\n"
            "\nCREATE UNIQUE INDEX t_lower ON public.t USING btree (lower(name));\n"
            "\nCOMMENT ON COLUMN \"public\".\"t\".\"name\" IS 'it''s';\n"
            "\nCOMMENT ON TABLE \"public\".\"t\" IS 'a ''table''';\n");
  EXPECT_EQ(generate_postgres_ddl("public", "v", "v", std::string(" SELECT 1; "), std::nullopt, Json::object()),
            "CREATE VIEW \"public\".\"v\" AS\nSELECT 1;\n");
  EXPECT_EQ(generate_postgres_ddl("public", "m", "m", std::nullopt, std::nullopt, Json::object()),
            " UNSUPPORTED: Cannot reconstruct DDL for \"public\".\"m\" - the view definition is unavailable.");
  EXPECT_EQ(generate_postgres_ddl("public", "x", "r", std::nullopt, std::nullopt, Json::object()),
            "CREATE TABLE \"public\".\"x\" (\n\n);\n");
}

TEST(SingleTableTest, OnlyPlainSingleTableSelects) {
  auto t = extract_single_table("SELECT * FROM sales.\"Orders\" WHERE id > 3");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "sales");
  EXPECT_EQ(t->second, "Orders");
  EXPECT_EQ(extract_single_table("select a from users u")->second, "users");
  for (const char* sql : {"SELECT * FROM a JOIN b ON true", "SELECT * FROM a, b", "DELETE FROM a",
                          "SELECT 1", "SELECT * FROM a UNION SELECT * FROM b", "SELECT * FROM (SELECT 1) x"}) {
    EXPECT_FALSE(extract_single_table(sql)) << sql;
  }
}

TEST(IdleProbeTest, StrictlyLongerThanTheThreshold) {
  using namespace std::chrono;
  EXPECT_FALSE(idle_probe_due(seconds(60), milliseconds(60000)));
  EXPECT_TRUE(idle_probe_due(milliseconds(60001), milliseconds(60000)));
  EXPECT_TRUE(idle_probe_due(seconds(61), milliseconds(60000)));
  EXPECT_FALSE(idle_probe_due(seconds(59), milliseconds(60000)));
}

TEST(ErrorMappingTest, ConnectionLossAndPoolErrors) {
  // A broken session keeps its own error and asks the caller to probe the server: only a
  // server that does not answer makes it CONN_011.
  PgError io(PgErrorKind::Io, "server closed the connection unexpectedly");
  AppError broken = map_connection_lost(io, make_app_error(ErrorCode::QUERY_001, "x"));
  EXPECT_TRUE(broken.is(ErrorCode::QUERY_001));
  EXPECT_EQ(broken.context_value("probe_liveness"), "1");
  for (const char* state : {"57P01", "08006", "08000"}) {
    PgError e(PgErrorKind::Server, "e");
    e.sqlstate = state;
    AppError ended = map_connection_lost(e, make_app_error(ErrorCode::QUERY_001, "x"));
    EXPECT_TRUE(ended.is(ErrorCode::QUERY_001)) << state;
    EXPECT_EQ(ended.context_value("probe_liveness"), "1") << state;
  }
  PgError refused(PgErrorKind::Server, "e");
  refused.sqlstate = "08004";
  AppError kept = map_connection_lost(refused, make_app_error(ErrorCode::QUERY_001, "x"));
  EXPECT_TRUE(kept.is(ErrorCode::QUERY_001));
  EXPECT_FALSE(kept.context_value("probe_liveness"));
  AppError timeout = map_connection_lost(PgError(PgErrorKind::PoolTimeout, "t"), make_app_error(ErrorCode::QUERY_001, "x"));
  EXPECT_EQ(timeout.context_value("probe_liveness"), "1");
  PgError auth(PgErrorKind::Server, "password authentication failed for user \"u\"");
  auth.sqlstate = "28P01";
  EXPECT_TRUE(map_pool_error(auth, "Failed to create connection pool", {}).is(ErrorCode::CONN_012));
  AppError tls = map_pool_error(PgError(PgErrorKind::Io, "SSL error: certificate verify failed"), "ctx", {});
  EXPECT_TRUE(tls.is(ErrorCode::CONN_001));
  EXPECT_TRUE(contains(tls.message(), "TLS could not be established"));
  EXPECT_EQ(redact_secrets("bad postgresql://bob:s3cret@host/db and s3cret", {"s3cret"}),
            "bad postgresql://bob:***@host/db and ***");
}

std::string encrypted_key_pem(const char* pass, const EVP_CIPHER* cipher) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, cipher, nullptr, 0, nullptr, const_cast<char*>(pass));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST(ClientKeyTest, DecryptsPkcs8AndRefusesEverythingElse) {
  std::string pem = encrypted_key_pem("pw", EVP_aes_256_cbc());
  std::string plain = decrypt_client_key(pem, "pw");
  EXPECT_EQ(plain.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(plain.back(), '\n');
  std::size_t first_line_end = plain.find('\n', 28);
  EXPECT_EQ(first_line_end - 28, 64u);
  EXPECT_EQ(error_of([&] { decrypt_client_key(pem, "wrong"); }),
            "VALID_007 wrong passphrase or unsupported cipher for the encrypted client key");
  EXPECT_EQ(error_of([&] { decrypt_client_key(plain, "pw"); }),
            "VALID_007 unsupported encrypted-key format; convert the client key to PKCS#8 (BEGIN "
            "ENCRYPTED PRIVATE KEY)");
  EXPECT_EQ(error_of([&] { decrypt_client_key(encrypted_key_pem("pw", EVP_des_ede3_cbc()), "pw"); }),
            "VALID_007 wrong passphrase or unsupported cipher for the encrypted client key");
}

TEST(ConnectOptionsTest, UrlAndEncryptedKey) {
  ConnectParams plain = build_connect_options("postgresql://u:p@h:5433/d?sslmode=require", std::nullopt);
  EXPECT_EQ(param_value(plain, "dbname"), "d");
  EXPECT_EQ(param_value(plain, "sslmode"), "require");
  EXPECT_EQ(error_of([] { build_connect_options("postgresql://u:p@h/d?bogus=1", std::nullopt); }).substr(0, 36),
            "CONN_001 Invalid connection string: ");
  EXPECT_EQ(error_of([] {
              build_connect_options("postgresql://h/d", EncryptedClientKey{std::nullopt, "/nonexistent/key.pem", "pw"});
            }).substr(0, 60),
            "SYS_001 Failed to read TLS client key '/nonexistent/key.pem'");
  ConnectParams by_path =
      build_connect_options("postgresql://h/d", EncryptedClientKey{std::string("/ca.pem"), "/k.pem", ""});
  EXPECT_EQ(param_value(by_path, "sslrootcert"), "/ca.pem");
  EXPECT_EQ(param_value(by_path, "sslkey"), "/k.pem");
}

TEST(ProviderWithoutServerTest, FlavourAnswersAndRefusals) {
  struct Case {
    std::unique_ptr<DatabaseProvider> provider;
    const char* name;
    bool import_cancellable;
  };
  std::vector<Case> cases;
  cases.push_back({new_postgres_provider(default_provider_options()), "PostgreSQL", true});
  cases.push_back({new_cockroachdb_provider(default_provider_options()), "CockroachDB", false});
  cases.push_back({new_redshift_provider(default_provider_options()), "Redshift", false});
  for (auto& c : cases) {
    DatabaseProvider& p = *c.provider;
    EXPECT_EQ(p.display_name(), c.name);
    EXPECT_EQ(p.runs_import_statements_cancellable(), c.import_cancellable);
    EXPECT_FALSE(p.is_connected());
    EXPECT_EQ(p.fork_shared(), nullptr);
    EXPECT_EQ(error_of([&] { p.list_databases(); }), "CONN_008 Not connected to database");
    EXPECT_EQ(error_of([&] { p.begin_transaction(); }), "CONN_008 Not connected to database");
    EXPECT_EQ(error_of([&] { p.execute_read("SELECT 1", {}); }), "CONN_008 Not connected to database");
    // Nothing ran under this id: nothing was sent.
    EXPECT_EQ(p.cancel_running_query("q1").outcome, CancelOutcome::NotTracked);
    EXPECT_EQ(error_of([&] { p.drop_object_statement(DropObjectKind::Collection, "c", std::nullopt); }),
              "VALID_001 PostgreSQL cannot drop object of type 'collection'");
    EXPECT_EQ(p.drop_object_statement(DropObjectKind::MaterializedView, "s.v", std::nullopt),
              "DROP MATERIALIZED VIEW IF EXISTS \"s\".\"v\"");
    EXPECT_EQ(p.auto_limit_eligibility("SELECT * FROM t LIMIT 5"), AutoLimitEligibility::AlreadyLimited);
    EXPECT_EQ(p.auto_limit_eligibility("SELECT * FROM t"), AutoLimitEligibility::Eligible);
    EXPECT_EQ(p.auto_limit_eligibility("DELETE FROM t"), AutoLimitEligibility::NotEligible);
  }
  TruncateOptions o{true, true, false};
  EXPECT_EQ(cases[0].provider->truncate_statements("t", o).front(),
            "TRUNCATE TABLE \"public\".\"t\" RESTART IDENTITY CASCADE");
  EXPECT_EQ(cases[1].provider->truncate_statements("t", o).front(), "TRUNCATE TABLE \"public\".\"t\" CASCADE");
  // Export statements travel as text: filter values become escaped literals.
  EXPECT_EQ(cases[0].provider->export_select_statement("s.t", std::nullopt, {FilterCondition{"name", "=", Json("o'x\\y")}}),
            "SELECT * FROM \"s\".\"t\" WHERE \"name\" = E'o''x\\\\y'");
  // Imported rows travel as bound values; a NULL is written into the text and binds nothing.
  const InsertStatement insert = cases[0].provider->insert_rows_statement(
      "t", {"a", "b"}, {{Json(1), Json("it's")}, {Json(nullptr), Json(true)}}, nullptr);
  EXPECT_EQ(insert.sql, "INSERT INTO \"public\".\"t\" (\"a\", \"b\") VALUES ($1, $2), (NULL, $3)");
  EXPECT_EQ(insert.params, (std::vector<BindValue>{BindValue(std::string("1")), BindValue(std::string("it's")),
                                                   BindValue(std::string("true"))}));
  EXPECT_EQ(insert.param_columns, (std::vector<std::string>{"a", "b", "b"}));
}

}  // namespace
}  // namespace qv::pg
