// The statement guard's verdicts and exact messages, statement by dialect, and the keyword scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/assistant/guards/keyword_scan.hpp"
#include "services/assistant/guards/statement_guard.hpp"

namespace qv::assistant {
namespace {

using Kind = StatementVerdict::Kind;
constexpr Kind A = Kind::Allowed;
constexpr Kind N = Kind::NeedsApproval;
constexpr Kind R = Kind::Rejected;

struct Case {
  DatabaseType engine;
  std::string sql;
  Kind kind;
  std::string message;  // empty for Allowed
};

constexpr DatabaseType PG = DatabaseType::Postgresql;
constexpr DatabaseType MY = DatabaseType::Mariadb;
constexpr DatabaseType LITE = DatabaseType::Sqlite;
constexpr DatabaseType MS = DatabaseType::Mssql;
constexpr DatabaseType CH = DatabaseType::Clickhouse;
constexpr DatabaseType ORA = DatabaseType::Oracle;

const std::string kDml = "Write statement (DML). Propose as text — user will confirm and run via UI.";
const std::string kDmlHyphen = "Write statement (DML). Propose as text - user will confirm and run via UI.";
const std::string kUnknown = "Statement type not recognised by AI assistant classifier. Blocked (fail-closed).";
const std::string kMulti = "Multi-statement input not allowed. Send one statement per tool call.";
const std::string kDdl = "DDL statement. Blocked.";
const std::string kTx = "Transaction control statement. Tool calls must be self-contained.";
const std::string kCte =
    "CTE contains or drives a write (INSERT/UPDATE/DELETE). Propose as text — user will confirm and run via UI.";
const std::string kInto =
    "SELECT … INTO creates and populates a table (a write). Propose as text — user will confirm and run via UI.";
const std::string kSession = "Session state mutation (SET/USE). Blocked — would pollute connection.";

std::string blocked(const std::string& name) {
  return "Function '" + name + "' is blocked: side effect or DoS risk. See safe_functions for the full list.";
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(database_type_name(c.engine)) + ": " + c.sql);
    StatementVerdict v = build_statement_guard(c.engine)->classify(c.sql);
    EXPECT_EQ(v.kind, c.kind);
    if (c.kind != A) {
      EXPECT_EQ(v.text, c.message);
    }
  }
}

TEST(StatementGuardTest, ReadsAreAllowedInEveryDialect) {
  std::vector<Case> cases;
  for (DatabaseType e : {PG, MY, LITE, MS, CH, ORA}) {
    cases.push_back({e, "SELECT 1", A, ""});
    cases.push_back({e, "  select a, b from t where a = 'DROP TABLE t' order by b  ", A, ""});
    cases.push_back({e, "SELECT 1;", A, ""});
    cases.push_back({e, "WITH x AS (SELECT 1 AS a) SELECT a FROM x", A, ""});
    cases.push_back({e, "SELECT drop_count FROM t", A, ""});
    cases.push_back({e, "SELECT 1 -- DROP TABLE t\n", A, ""});
    cases.push_back({e, "SELECT 1 /* DROP */", A, ""});
    cases.push_back({e, "SELECT replace(name, 'a', 'b') FROM t", A, ""});
    cases.push_back({e, "SELECT a FROM t UNION SELECT b FROM u", A, ""});
  }
  cases.push_back({PG, "SELECT $$DROP$$", A, ""});
  cases.push_back({PG, "SELECT $tag$ DROP $tag$", A, ""});
  cases.push_back({PG, "SELECT $1", A, ""});
  cases.push_back({PG, "SELECT \"drop\" FROM t", A, ""});
  cases.push_back({PG, "EXPLAIN ANALYZE SELECT 1", A, ""});
  cases.push_back({PG, "SHOW search_path", A, ""});
  cases.push_back({MY, "SHOW TABLES", A, ""});
  cases.push_back({MY, "SHOW COLUMNS FROM t", A, ""});
  cases.push_back({MY, "SHOW GLOBAL STATUS", A, ""});
  cases.push_back({MY, "DESCRIBE t", A, ""});
  cases.push_back({MS, "SELECT * FROM t WITH (NOLOCK)", A, ""});
  cases.push_back({CH, "SELECT * FROM url", A, ""});
  cases.push_back({PG, "SELECT pg_sleep FROM t", A, ""});
  check(cases);
}

TEST(StatementGuardTest, RefusalsCarryTheirExactMessages) {
  check({
      // A name spelt with Unicode escapes may be any function: the called form is refused.
      {PG, "SELECT U&\"pg\\005fterminate_backend\"(1)", R, blocked("\"pg\\005fterminate_backend\"")},
      {PG, "SELECT * FROM U&\"pg!005fsleep\" UESCAPE '!' (1)", R, blocked("\"pg!005fsleep\"")},
      {PG, "SELECT U&\"v\" FROM t", A, ""},
  });
  check({
      {PG, "   ", R, "Empty statement."},
      {PG, "-- only a comment", R, "Empty statement after parse."},
      {PG, "SELECT 1; SELECT 2", R, kMulti},
      {PG, "SELECT 1; DROP TABLE t", R, kMulti},
      {PG, "SELECT pg_catalog.PG_SLEEP(1)", R, blocked("PG_SLEEP")},
      {PG, "SELECT pg_sleep (5)", R, blocked("pg_sleep")},
      {PG, "INSERT INTO t VALUES (nextval('s'))", R, blocked("nextval")},
      {PG, "SELECT \"pg_sleep\"(1)", R, blocked("pg_sleep")},
      {PG, "SELECT * FROM dblink('db', 'DELETE FROM t') AS x(a int)", R, blocked("dblink")},
      {ORA, "SELECT my_seq.NEXTVAL FROM dual", R, blocked("NEXTVAL")},
      {ORA, "SELECT dbms_lock.sleep(1) FROM dual", R, blocked("sleep")},
      {CH, "SELECT * FROM url('http://x', CSV)", R, blocked("url")},
      {CH, "SELECT * FROM t SETTINGS max_threads = 1", R, "A SETTINGS clause changes the session limits. Blocked."},
      {CH, "INSERT INTO t SELECT * FROM u SETTINGS max_threads = 1", R,
       "A SETTINGS clause changes the session limits. Blocked."},
      {MS, "SELECT * FROM t WITH (UPDLOCK)", R,
       "Table hint 'UPDLOCK' takes a pessimistic lock that blocks other work. Blocked — remove the WITH (...) "
       "locking hint."},
      {MS, "EXEC xp_cmdshell 'dir'", R, kUnknown},
      // The keyword scan hard-blocks CREATE wherever it stands.
      {MY, "SHOW CREATE TABLE t", R, "'CREATE' is not a read. Blocked."},
      {PG, "WITH x AS (INSERT INTO t VALUES (1) RETURNING id) SELECT * FROM x", N, kCte},
      {PG, "WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", N, kCte},
      {PG, "SELECT * INTO new_t FROM t", N, kInto},
      {PG, "EXPLAIN ANALYZE DELETE FROM t", R, "EXPLAIN ANALYZE on non-read statement actually executes it. Blocked."},
      {PG, "EXPLAIN DELETE FROM t", N, kDml},
      {PG, "UPDATE t SET a = 1", N, kDml},
      {MY, "DELETE FROM t", N, kDml},
      {CH, "INSERT INTO t VALUES (1)", N, kDmlHyphen},
      {ORA, "UPDATE t SET a = 1", N, kDmlHyphen},
      {MY, "REPLACE INTO t VALUES (1)", N, kDml},
      {PG, "SELECT * FROM t FOR UPDATE", N,
       "'UPDATE' writes or locks rows. Propose as text - the user will confirm and run it via the UI."},
      {PG, "SELECT * FROM t FOR SHARE", N, "A locking read (FOR SHARE) holds row locks. Propose as text instead."},
      {PG, "SELECT * FROM t FOR KEY SHARE", N, "A locking read (FOR SHARE) holds row locks. Propose as text instead."},
      {MY, "SELECT * FROM t LOCK IN SHARE MODE", R, "'LOCK' is not a read. Blocked."},
      {PG, "SELECT lock FROM t", R, "Parse error: statement 1 could not be parsed: 'lock' is not expected at offset 7"},
      {PG, "SELECT 'open", R, "Parse error: a string literal is not terminated"},
      {MY, "SELECT /*! 1 */", R, "Parse error: an executable comment (/*! ... */) runs as code"},
      {PG, "SELECT \"lock\" FROM t", A, ""},
      {PG, "DROP TABLE t", R, kDdl},
      {PG, "TRUNCATE t", R, kDdl},
      {PG, "CREATE ROLE r", R, kDdl},
      {PG, "ALTER TABLE t ADD c int", R, kDdl},
      {PG, "ANALYZE t", R, "ANALYZE writes statistics. Blocked."},
      {PG, "CALL p()", R, "Stored procedure call. Side effects unknown — blocked."},
      {CH, "SET max_threads = 1", R, "Session state mutation (SET/USE). Blocked - would pollute connection."},
      {PG, "SET search_path = x", R, kSession},
      {MY, "USE other", R, kSession},
      {LITE, "PRAGMA writable_schema = 1", R,
       "PRAGMA statements are blocked. Use get_table_schema for read-only schema access."},
      {LITE, "ATTACH DATABASE '/tmp/x.db' AS x", R, "ATTACH DATABASE accesses the file system. Blocked."},
      {PG, "BEGIN", R, kTx},
      {PG, "COMMIT", R, kTx},
      {MY, "SET TRANSACTION READ WRITE", R, kTx},
      {PG, "GRANT SELECT ON t TO u", R, "Privilege statement (GRANT/REVOKE). Blocked."},
      {PG, "COPY t TO '/tmp/x'", R, "COPY is file I/O on the server. Blocked."},
      {MY, "SHOW DATABASES", R, kUnknown},
      {MY, "SHOW VARIABLES", R, kUnknown},
      {PG, "SET ROLE admin", R, kUnknown},
      {PG, "LISTEN chan", R, kUnknown},
      {LITE, "SELECT NEXTVAL('s')", R, "'NEXTVAL' is not a read. Blocked."},
      {PG, "SELECT /*! DROP */ 1", R, "'DROP' is not a read. Blocked."},
      {PG, "INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", R, "'DO' is not a read. Blocked."},
      {DatabaseType::Redis, "SELECT 1", R,
       "AI assistant does not yet support database type 'redis'. Tool execution disabled. Use propose-only flow."},
      {DatabaseType::Mongodb, "db.users.find({})", R,
       "AI assistant does not yet support database type 'mongodb'. Tool execution disabled. Use propose-only flow."},
      {DatabaseType::Cassandra, "SELECT 1", R,
       "AI assistant does not yet support database type 'cassandra'. Tool execution disabled. Use propose-only "
       "flow."},
  });
}

// A MySQL session's backslash reading decides where a literal ends: the guard reads the text as
// the server will, and with the reading unknown refuses a literal the two readings end apart.
// Each text is a read under one reading and hides a second statement, a blocked call or a
// write under the other.
TEST(StatementGuardTest, MySqlLiteralsAreJudgedAsTheSessionReadsThem) {
  constexpr auto U = sql::BackslashEscapes::Unknown;
  constexpr auto On = sql::BackslashEscapes::On;
  constexpr auto Off = sql::BackslashEscapes::Off;
  const std::string kSettingDependent =
      "Parse error: a literal's end depends on a server setting (backslash escapes or quotes)";
  struct ModeCase {
    std::string sql;
    sql::BackslashEscapes mode;
    Kind kind;
    std::string message;
  };
  const std::vector<ModeCase> cases = {
      {"SELECT 'it\\'s' AS a", On, A, ""},
      {"SELECT 'it\\'s' AS a", U, R, kSettingDependent},
      {"SELECT 'C:\\' AS path", Off, A, ""},
      {"SELECT 'C:\\' AS path", U, R, kSettingDependent},
      {"SELECT 'a\\\\b', 'c''d'", U, A, ""},
      // Stacked statements behind an escaped quote.
      {"SELECT 'x\\'; DELETE FROM t; -- '", On, A, ""},
      {"SELECT 'x\\'; DELETE FROM t; -- '", Off, R, kMulti},
      {"SELECT 'x\\'; DELETE FROM t; -- '", U, R, kSettingDependent},
      // A blocked call outside the literal under one reading only.
      {"SELECT 'C:\\', SLEEP(5) -- '", Off, R, blocked("SLEEP")},
      {"SELECT 'C:\\', SLEEP(5) -- '", On, A, ""},
      {"SELECT 'C:\\', SLEEP(5) -- '", U, R, kSettingDependent},
      {"SELECT 'a\\' UNION SELECT GET_LOCK('l', 1) -- '", Off, R, blocked("GET_LOCK")},
      {"SELECT 'a\\' UNION SELECT GET_LOCK('l', 1) -- '", On, A, ""},
      // A write after a literal that only the escaping reading closes.
      {"SELECT '\\\\'; UPDATE t SET a = 1 -- '", On, R, kMulti},
      {"SELECT '\\\\'; UPDATE t SET a = 1 -- '", Off, R, kMulti},
      // Double quotes: an identifier under ANSI_QUOTES, so \" stays uncertain while backslashes
      // escape.
      {"SELECT \"a\\\" OR SLEEP(1) OR \"\"", On, R, kSettingDependent},
      {"SELECT \"a\\\" OR SLEEP(1) OR \"\"", Off, R, blocked("SLEEP")},
      {"SELECT \"C:\\\"", Off, A, ""},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.sql + " / " + std::to_string(static_cast<int>(c.mode)));
    StatementVerdict v = build_statement_guard(MY, sql::LexOptions{c.mode})->classify(c.sql);
    EXPECT_EQ(v.kind, c.kind) << v.text;
    if (c.kind != A) {
      EXPECT_EQ(v.text, c.message);
    }
    EXPECT_EQ(build_statement_guard(DatabaseType::Mysql, sql::LexOptions{c.mode})->classify(c.sql).kind, c.kind);
  }
  // The mode is MySQL's: PostgreSQL keeps refusing a literal whose end depends on its setting.
  EXPECT_EQ(build_statement_guard(PG, sql::LexOptions{Off})->classify("SELECT 'a\\'").kind, R);
}

TEST(StatementGuardTest, TheMoreSevereVerdictWinsAndTiesKeepTheFirst) {
  EXPECT_EQ(more_severe_verdict(StatementVerdict::needs_approval("a"), StatementVerdict::rejected("b")).text, "b");
  EXPECT_EQ(more_severe_verdict(StatementVerdict::rejected("a"), StatementVerdict::rejected("b")).text, "a");
  EXPECT_EQ(more_severe_verdict(StatementVerdict::rejected("a"), StatementVerdict::allowed()).text, "a");
}

TEST(KeywordScanTest, WordsOutsideQuotesAndCommentsAreSeen) {
  auto words = [](std::string_view text, bool escapes) {
    std::vector<std::string> out;
    for (const KeywordToken& t : scan_keywords(text, escapes)) out.push_back(t.text + (t.followed_by_paren ? "(" : ""));
    return out;
  };
  EXPECT_EQ(words("SELECT 'a\\' , DROP TABLE t'", false),
            (std::vector<std::string>{"SELECT", "DROP", "TABLE", "t"}));
  EXPECT_EQ(words("SELECT 'a\\' , DROP TABLE t'", true), (std::vector<std::string>{"SELECT"}));
  EXPECT_EQ(words("SELECT f /* x */ (1), g -- c\n (2), a$b, 2024abc, `q`, [b c], \"d\"", false),
            (std::vector<std::string>{"SELECT", "f(", "1", "g(", "2", "a$b", "2024abc"}));
  EXPECT_EQ(words("SELECT NEXT/**/VALUE", false), (std::vector<std::string>{"SELECT", "NEXT", "VALUE"}));
  EXPECT_EQ(words("SELECT $body$ x $body$ y", false), (std::vector<std::string>{"SELECT", "y"}));
  EXPECT_EQ(words("SELECT $unterminated", false), (std::vector<std::string>{"SELECT", "unterminated"}));
  EXPECT_EQ(words("SELECT 'open", false), (std::vector<std::string>{"SELECT"}));
  EXPECT_EQ(words("SELECT é1, 名前", false), (std::vector<std::string>{"SELECT", "é1", "名前"}));
  EXPECT_EQ(classify_keyword_tokens({}, ParserDialect::PostgreSql).kind, A);
  EXPECT_EQ(classify_keyword_tokens(scan_keywords("SELECT NEXT /* x */ VALUE FOR s", false), ParserDialect::MySql).text,
            "'NEXT VALUE FOR' advances a sequence. Blocked.");
  EXPECT_EQ(classify_keyword_tokens(scan_keywords("SELECT pg_sleep -- c\n (1)", false), ParserDialect::PostgreSql).text,
            "Function 'pg_sleep' has side effects or reaches the server. Blocked.");
  // The guard keeps the rejection of the reading without escapes.
  StatementVerdict v = build_statement_guard(DatabaseType::Mysql)->classify("SELECT 'a\\' , DROP TABLE t'");
  EXPECT_EQ(v.kind, R);
}

}  // namespace
}  // namespace qv::assistant
