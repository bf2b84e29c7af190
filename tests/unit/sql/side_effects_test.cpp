// The scan for calls that a read-only transaction does not hold back: found wherever they sit
// and however they are spelt, and nothing found in plain reads.
#include "support/sql/side_effects.hpp"

#include <gtest/gtest.h>

namespace qv::sql {
namespace {

// The returned name is compared exactly, so the rows fix its spelling as well as the finding.
// Schema and plain quotes are dropped and letters lowered: pg_catalog.set_config and SET_CONFIG
// both give set_config, and icebergLocal gives iceberglocal. A U& identifier is the exception: its
// escapes are not decoded, and the raw text comes back with its quotes. The MySQL row `next value
// for s` holds no call at all and is reported as nextval, PREVIOUS VALUE FOR as lastval.
TEST(SideEffectCalls, AreFoundWhereverTheyAreWritten) {
  struct Case {
    // The same text can have different answers by dialect: set_config('a', 'b', false) is found
    // for PostgreSQL and gives nothing for SQLite or MySQL.
    ParserDialect dialect;
    std::string sql;
    // nullopt stands for a statement with nothing to report. One name is returned even if the
    // statement has several calls: RELEASE_LOCK('x'), IS_USED_LOCK('x') gives release_lock, and
    // IS_USED_LOCK('x') without it gives nothing.
    std::optional<std::string> found;
  };
  // In the row with --c\r the parenthesis counts as code because PostgreSQL ends a line comment at
  // a carriage return; a scan that waited for a line feed would swallow it and miss the call. In
  // ClickHouse's table position an unknown name is reported, so qvNoSuchTableFunction is found
  // while numbers and zeros pass. The FROM inside extract(day FROM toDate(now())) and the list
  // after IN open no table position, and file_log without a parenthesis is no call.
  const Case cases[] = {
      {ParserDialect::PostgreSql, "SELECT set_config('search_path', 'x', false)", "set_config"},
      {ParserDialect::PostgreSql, "SELECT pg_catalog.set_config('a', 'b', false) AS a", "set_config"},
      {ParserDialect::PostgreSql, "SELECT \"set_config\"('a', 'b', false)", "set_config"},
      {ParserDialect::PostgreSql, "SELECT SET_CONFIG /* c */ ('a', 'b', false)", "set_config"},
      {ParserDialect::PostgreSql, "SELECT set_config--c\r('a', 'b', false)", "set_config"},
      {ParserDialect::PostgreSql, "VALUES (pg_advisory_lock(1))", "pg_advisory_lock"},
      {ParserDialect::PostgreSql, "SELECT * FROM t WHERE pg_try_advisory_lock(id)", "pg_try_advisory_lock"},
      {ParserDialect::PostgreSql, "SELECT (SELECT pg_terminate_backend(pid) FROM pg_stat_activity LIMIT 1)",
       "pg_terminate_backend"},
      {ParserDialect::PostgreSql, "WITH k AS (SELECT pg_cancel_backend(1)) SELECT * FROM k", "pg_cancel_backend"},
      {ParserDialect::PostgreSql, "SELECT * FROM dblink('dbname=x', 'DELETE FROM t') AS r(a int)", "dblink"},
      {ParserDialect::PostgreSql, "SELECT public.dblink_exec('dbname=x', 'DELETE FROM t')", "dblink_exec"},
      {ParserDialect::PostgreSql, "SELECT lo_export(16400, '/tmp/x')", "lo_export"},
      {ParserDialect::PostgreSql, "SELECT query_to_xml('SELECT 1', true, false, '')", "query_to_xml"},
      {ParserDialect::PostgreSql, "SELECT pg_file_write('x', 'y', false)", "pg_file_write"},
      {ParserDialect::PostgreSql, "SELECT U&\"pg\\005fterminate_backend\"(1)", "\"pg\\005fterminate_backend\""},
      {ParserDialect::PostgreSql, "SELECT u&\"pg!005fsleep\" UESCAPE '!' (1)", "\"pg!005fsleep\""},
      {ParserDialect::Sqlite, "SELECT load_extension('x')", "load_extension"},
      {ParserDialect::MySql, "SELECT NEXTVAL(s)", "nextval"},
      {ParserDialect::MySql, "SELECT 1 UNION SELECT setval(`s`, 10)", "setval"},
      {ParserDialect::MySql, "SELECT next value for s", "nextval"},
      {ParserDialect::MySql, "SELECT PREVIOUS VALUE FOR s", "lastval"},
      {ParserDialect::MySql, "SELECT * FROM t WHERE GET_LOCK('x', 0)", "get_lock"},
      // Plain reads, names in strings and names that are not called.
      {ParserDialect::PostgreSql, "SELECT current_setting('search_path'), now(), count(*) FROM t", std::nullopt},
      {ParserDialect::PostgreSql, "SELECT 'set_config(1)', \"set_config\" FROM t", std::nullopt},
      {ParserDialect::PostgreSql, "SELECT 1 -- set_config('a', 'b', false)\n", std::nullopt},
      {ParserDialect::Sqlite, "SELECT set_config('a', 'b', false)", std::nullopt},
      {ParserDialect::MySql, "SELECT set_config('a', 'b', false)", std::nullopt},
      {ParserDialect::MySql, "SELECT 'next value for s', value FROM t", std::nullopt},
      {ParserDialect::MySql, "SELECT IS_USED_LOCK('x'), IS_FREE_LOCK('x')", std::nullopt},
      // The statement guard's lists are part of the same table.
      {ParserDialect::PostgreSql, "SELECT pg_advisory_xact_lock(1)", "pg_advisory_xact_lock"},
      {ParserDialect::PostgreSql, "SELECT pg_sleep(1)", "pg_sleep"},
      {ParserDialect::MySql, "SELECT RELEASE_LOCK('x'), IS_USED_LOCK('x')", "release_lock"},
      {ParserDialect::MySql, "SELECT BENCHMARK(1000000, MD5('x'))", "benchmark"},
      {ParserDialect::SqlServer, "EXEC master.dbo.xp_cmdshell('dir')", "xp_cmdshell"},
      {ParserDialect::ClickHouse, "SELECT * FROM url('http://x', CSV)", "url"},
      {ParserDialect::Oracle, "SELECT dbms_lock.sleep(5) FROM dual", "sleep"},
      {ParserDialect::ClickHouse, "SELECT * FROM file_log", std::nullopt},
      // The newer table functions that reach object stores, lakes and local files, or loop.
      {ParserDialect::ClickHouse, "SELECT * FROM cosn('https://b.cos/x', CSV)", "cosn"},
      {ParserDialect::ClickHouse, "SELECT * FROM icebergLocal('/var/lib/t')", "iceberglocal"},
      {ParserDialect::ClickHouse, "SELECT * FROM loop(numbers(3)) LIMIT 5", "loop"},
      {ParserDialect::ClickHouse, "SELECT * FROM deltaLakeLocal('/d')", "deltalakelocal"},
      {ParserDialect::ClickHouse, "SELECT * FROM oss('https://o/x')", "oss"},
      {ParserDialect::ClickHouse, "SELECT * FROM `gcs`('https://g/x')", "gcs"},
      {ParserDialect::ClickHouse, "SELECT URLHash(u), filesystemAvailable() FROM t", std::nullopt},
      // ClickHouse table functions not known to read nothing outside the query, wherever a table goes.
      {ParserDialect::ClickHouse, "SELECT * FROM catBoostPool('metadata/d.sql', 'metadata/d.sql')", "catboostpool"},
      {ParserDialect::ClickHouse, "SELECT * FROM shardByHash('c', 'k')", "shardbyhash"},
      {ParserDialect::ClickHouse, "SELECT * FROM qvNoSuchTableFunction()", "qvnosuchtablefunction"},
      {ParserDialect::ClickHouse, "SELECT * FROM numbers(3) AS n, someNewSource('x')", "somenewsource"},
      {ParserDialect::ClickHouse, "SELECT * FROM t JOIN dictionary('d') USING (id)", "dictionary"},
      {ParserDialect::ClickHouse, "SELECT * FROM (SELECT * FROM merge('db', '^t'))", "merge"},
      {ParserDialect::ClickHouse, "SELECT * FROM view(SELECT * FROM mergeTreeIndex('db', 't'))", "mergetreeindex"},
      {ParserDialect::ClickHouse, "DESCRIBE TABLE newSource('x')", "newsource"},
      // Quiet table functions, and calls that are no table function.
      {ParserDialect::ClickHouse,
       "SELECT * FROM numbers(10) AS a, zeros(2), view(SELECT number FROM generateRandom('a UInt8') LIMIT 1) "
       "JOIN values('x UInt8', 1) AS v ON 1 ARRAY JOIN range(3) AS r WHERE toDate(now()) IN (1, 2)",
       std::nullopt},
      {ParserDialect::ClickHouse, "SELECT extract(day FROM toDate(now())), trim(BOTH 'x' FROM lower(s)) FROM t",
       std::nullopt},
      {ParserDialect::ClickHouse, "SELECT a, b, count() FROM t GROUP BY a, b ORDER BY a, lower(b)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_side_effect_call(c.sql, c.dialect), c.found) << c.sql;
  }
}

// Whether a read may reach a stored function (whose user lock must not outlive it).
TEST(SideEffectCalls, StoredFunctionCallsAreTold) {
  struct Case {
    std::string sql;
    // True means that the text cannot rule a stored function out, not that one exists: locker()
    // and db.f(id) are told by their names, with no database to ask.
    bool may;
  };
  // Quoting a built-in's name counts like a space before its parenthesis: `count`(1) is told while
  // count(*) is not. IN, EXISTS, NOT, USING and VALUES take a parenthesis as grammar, so their
  // rows must stay false, or ordinary statements would be taken for stored function calls.
  const Case cases[] = {
      {"SELECT id, v FROM t WHERE id = 1", false},
      {"SELECT count(*), max(v), CONCAT(a, b) FROM t WHERE id IN (1, 2)", false},
      {"SELECT locker()", true},
      {"SELECT * FROM t WHERE db.f(id) = 1", true},
      {"SELECT `count`(1)", true},
      {"SELECT 'f()' FROM t", false},
      // A built-in's name with anything between it and its parenthesis calls the database's
      // function of that name, unless the session ignores the space; grammar words never do.
      {"SELECT min (1)", true},
      {"SELECT now\t()", true},
      {"SELECT count/* c */(1)", true},
      {"SELECT sum\n(1)", true},
      {"SELECT max -- c\n(v) FROM t", true},
      {"SELECT * FROM t WHERE id IN (1) AND EXISTS (SELECT 1) OR NOT (id = 2)", false},
      {"WITH c AS (SELECT 1) SELECT * FROM c JOIN d USING (id)", false},
      {"INSERT INTO t VALUES (1)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_call_stored_function(c.sql, ParserDialect::MySql), c.may) << c.sql;
  // The third argument says that the session ignores the space. With it a space, a tab or a
  // comment before the parenthesis no longer matters, and min, now and count are built-ins again.
  EXPECT_FALSE(may_call_stored_function("SELECT min (1), now\t(), count/* c */(1)", ParserDialect::MySql, true));
  // The setting helps built-in names only: locker is none, so it is still told.
  EXPECT_TRUE(may_call_stored_function("SELECT locker ()", ParserDialect::MySql, true));
  // The session check needs the same setting, because a possible stored function is a possible
  // session change: min (1) turns from true to false with it.
  EXPECT_TRUE(may_change_session("SELECT min (1)", ParserDialect::MySql));
  EXPECT_FALSE(may_change_session("SELECT min (1)", ParserDialect::MySql, true));
  // PostgreSQL gets false here even for f(), so this answer is no proof that a PostgreSQL
  // statement calls no function of the database. may_change_session covers that dialect and is
  // true for SELECT my_function().
  EXPECT_FALSE(may_call_stored_function("SELECT f()", ParserDialect::PostgreSql));
}

// Whether a MySQL statement may leave its session changed for the next one on the connection.
TEST(SideEffectCalls, SessionChangesAreTold) {
  struct Case {
    std::string sql;
    // True is the answer in doubt. False promises that nothing needs restoring, so a wrong false
    // would hand a changed session to the next statement.
    bool may;
  };
  const Case cases[] = {
      // Plain reads and row changes: nothing to restore.
      {"SELECT id, v FROM t WHERE id = 1", false},
      {"select count(*), CONCAT(a, b) FROM t", false},
      {"(SELECT 1) UNION (SELECT 2)", false},
      {"WITH c AS (SELECT 1) SELECT * FROM c", false},
      {"SHOW TABLES", false},
      {"DESCRIBE t", false},
      {"INSERT INTO t VALUES (1, 'a')", false},
      {"UPDATE t SET v = 'x' WHERE id = 1", false},
      {"SELECT @a, @@session.sql_mode", false},
      {"SELECT 1;", false},
      {"SELECT 'SET x = 1', `lock` FROM t", false},
      // Statements that change the session by what they are.
      {"SET @@session.sql_select_limit = 1", true},
      {"set names latin1", true},
      {"SET SESSION TRANSACTION READ WRITE", true},
      {"LOCK TABLES t READ", true},
      {"UNLOCK TABLES", true},
      {"HANDLER t OPEN", true},
      {"PREPARE p FROM 'SELECT 1'", true},
      {"EXECUTE p", true},
      {"CALL p()", true},
      {"DO GET_LOCK('x', 0)", true},
      {"USE other", true},
      {"CREATE TEMPORARY TABLE x (a int)", true},
      // Reads that may: stored functions, user-variable assignments, several statements, and
      // text whose meaning the lexer cannot be sure of.
      {"SELECT f_rw()", true},
      {"SELECT * FROM t WHERE GET_LOCK('x', 0)", true},
      {"SELECT @a := 1", true},
      {"SELECT v FROM t LIMIT 1 INTO @v", true},
      {"SELECT 1; SET @a = 1", true},
      {"SELECT 1 /*!50000 , GET_LOCK('x', 0) */", true},
      {"SELECT 'unterminated", true},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(may_change_session(c.sql, ParserDialect::MySql), c.may) << c.sql;
}

// What may leave a PostgreSQL session changed for its next borrower, and what may open a
// transaction block (the session probe never goes behind it).
TEST(SideEffectCalls, PostgresSessionChangesAreTold) {
  using E = SessionEffect;
  struct Case {
    std::string sql;
    E effect;
  };
  // BEGIN alone is TransactionControl, but `BEGIN; SELECT 1` is MayChange: with more than one
  // statement the first word does not speak for the whole text. Functions are judged by known
  // names: lower(v) and pg_catalog.format_type pass, while my_function(), ro.leak() and even the
  // quoted "lower"(v) do not. INSERT, UPDATE and DELETE give None, as rows are data and not
  // session state.
  const Case cases[] = {
      {"SELECT id, v FROM t WHERE id = $1", E::None},
      {"SELECT count(*), max(v), lower(v), pg_catalog.format_type(1, 2) FROM t GROUP BY 3", E::None},
      {"INSERT INTO t VALUES (1, 'a') RETURNING id", E::None},
      {"UPDATE t SET v = upper(v) WHERE id = 1", E::None},
      {"DELETE FROM t", E::None},
      {"SELECT current_database(), version(), pg_get_viewdef(c.oid) FROM pg_class c WHERE c.relname = $1", E::None},
      {"", E::None},
      {"BEGIN", E::TransactionControl},
      {"start transaction read only", E::TransactionControl},
      {"/* c */ BEGIN ISOLATION LEVEL SERIALIZABLE", E::TransactionControl},
      {"COMMIT", E::TransactionControl},
      {"ROLLBACK", E::TransactionControl},
      {"abort", E::TransactionControl},
      {"BEGIN; SELECT 1", E::MayChange},
      {"SET statement_timeout = 50", E::MayChange},
      {"set search_path = nowhere", E::MayChange},
      {"SET ROLE someone", E::MayChange},
      {"RESET ALL", E::MayChange},
      {"SELECT pg_advisory_lock(1)", E::MayChange},
      {"SELECT set_config('search_path', 'x', false)", E::MayChange},
      {"SELECT pg_catalog.set_config('a', 'b', false)", E::MayChange},
      {"CREATE TEMP TABLE x (a int)", E::MayChange},
      {"LISTEN ch", E::MayChange},
      {"PREPARE p AS SELECT 1", E::MayChange},
      {"DECLARE c CURSOR WITH HOLD FOR SELECT 1", E::MayChange},
      {"SELECT my_function()", E::MayChange},
      {"SELECT ro.leak()", E::MayChange},
      {"SELECT \"lower\"(v) FROM t", E::MayChange},
      {"SELECT 1; SET work_mem = '1MB'", E::MayChange},
      {"SELECT 'unterminated", E::MayChange},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(postgres_session_effect(c.sql), c.effect) << c.sql;
    // The boolean is true for MayChange alone. BEGIN thus gives false here, and code that must
    // know about an open transaction has to ask postgres_session_effect instead.
    EXPECT_EQ(may_change_session(c.sql, ParserDialect::PostgreSql), c.effect == E::MayChange) << c.sql;
  }
}

// The guard's test: ASCII letter case only, exact names and prefixes per dialect.
TEST(SideEffectCalls, BlockedFunctionsByDialect) {
  struct Case {
    ParserDialect dialect;
    const char* name;
    bool blocked;
  };
  // The lists are separate per dialect: sleep is blocked for MySQL, ClickHouse and Oracle but not
  // for PostgreSQL, whose function is pg_sleep, and under ParserDialect::None even pg_sleep
  // passes. sp_who is blocked and sp is not, so a prefix is matched with its underscore; cutting
  // it to sp would also catch unrelated names.
  const Case cases[] = {
      {ParserDialect::PostgreSql, "PG_SLEEP", true},
      {ParserDialect::PostgreSql, "Pg_Sleep", true},
      {ParserDialect::PostgreSql, "pg_sleep", true},
      // The Kelvin sign, which only Unicode lower-casing folds to k: not the listed name.
      {ParserDialect::PostgreSql, "pg_advisory_loc\xE2\x84\xAA", false},
      {ParserDialect::PostgreSql, "dblink_connect_u", true},
      {ParserDialect::PostgreSql, "pg_replication_origin_create", true},
      {ParserDialect::PostgreSql, "pg_stat_statements_reset", true},
      {ParserDialect::PostgreSql, "pg_stat_reset_shared", true},
      {ParserDialect::PostgreSql, "sleep", false},
      {ParserDialect::SqlServer, "sp_who", true},
      {ParserDialect::SqlServer, "XP_CMDSHELL", true},
      {ParserDialect::SqlServer, "sp", false},
      {ParserDialect::ClickHouse, "url", true},
      {ParserDialect::ClickHouse, "file", true},
      {ParserDialect::ClickHouse, "input", true},
      {ParserDialect::MySql, "url", false},
      {ParserDialect::MySql, "file", false},
      {ParserDialect::MySql, "sleep", true},
      {ParserDialect::ClickHouse, "sleep", true},
      {ParserDialect::Oracle, "sleep", true},
      {ParserDialect::Oracle, "NEXTVAL", true},
      {ParserDialect::Sqlite, "nextval", false},
      {ParserDialect::Sqlite, "load_extension", true},
      {ParserDialect::None, "pg_sleep", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blocked_function(c.name, c.dialect), c.blocked) << c.name;
}

}  // namespace
}  // namespace qv::sql
