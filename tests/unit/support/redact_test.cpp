#include "support/text/redact.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(RedactTest, SecretsInTextsBecomeStars) {
  struct Row {
    std::string in;
    std::vector<std::string> secrets;
    std::string out;
  };
  const std::vector<Row> rows = {
      // Given secrets: every occurrence, longest first; too short ones would eat ordinary letters.
      {"bad postgresql://bob:s3cret@host/db and s3cret", {"s3cret"}, "bad postgresql://bob:***@host/db and ***"},
      {"token abcdef rejected", {"abc", "abcdef"}, "token *** rejected"},
      {"short ab stays", {"ab", ""}, "short ab stays"},
      // URL user parts: the user name stays, host, port, path and query too; any scheme.
      {"postgresql://alice:pw@db.example.com:5432/app?sslmode=require", {},
       "postgresql://alice:***@db.example.com:5432/app?sslmode=require"},
      {"PostgreSQL://u:p@h", {}, "PostgreSQL://u:***@h"},
      {"http://default:pw@ch:8123/?database=x", {}, "http://default:***@ch:8123/?database=x"},
      {"at jdbc:mysql+srv://u:p@h", {}, "at jdbc:mysql+srv://u:***@h"},
      {"postgres://u:@h/db", {}, "postgres://u:***@h/db"},
      {"redis://:pw@r:6379/0", {}, "redis://:***@r:6379/0"},
      // A redis user part without ":" is the password; elsewhere it is a user name.
      {"redis://s3cret@r:6379/0", {}, "redis://***@r:6379/0"},
      {"REDISS://tok@r", {}, "REDISS://***@r"},
      {"redis://@r", {}, "redis://@r"},
      {"mongodb://alice@h/db", {}, "mongodb://alice@h/db"},
      // A password holding unencoded "@", "#" or "?": the whole of it goes.
      {"postgres://u:p@ss@h:5432/db", {}, "postgres://u:***@h:5432/db"},
      {"postgres://u:p#s?s@h", {}, "postgres://u:***@h"},
      // An "@" after the host, in the path or past a blank is not part of the user part.
      {"postgres://u:p@h/db?application_name=me@corp", {}, "postgres://u:***@h/db?application_name=me@corp"},
      {"postgres://u:p@h?x=a@b", {}, "postgres://u:***@h?x=a@b"},
      {"see https://example.com/a@b and bob@example.com", {}, "see https://example.com/a@b and bob@example.com"},
      {"postgres://h:5432 failed for a:b@c", {}, "postgres://h:5432 failed for a:b@c"},
      {"a://u:p@h b://v:q@k", {}, "a://u:***@h b://v:***@k"},
      {"\"mysql://root:pw@m:3306/shop\"", {}, "\"mysql://root:***@m:3306/shop\""},
      // Password keys, in URL queries and key/value strings.
      {"postgres://u:p@h/db?password=x&sslmode=require", {}, "postgres://u:***@h/db?password=***&sslmode=require"},
      {"h/db?PgPassword=abc#frag", {}, "h/db?PgPassword=***#frag"},
      {"mongodb://h/?tlsCertificateKeyFilePassword=k3y&x=1", {}, "mongodb://h/?tlsCertificateKeyFilePassword=***&x=1"},
      {"host=h password = 'p w\\' x' dbname=d", {}, "host=h password = *** dbname=d"},
      {"Server=h;Password=p1;Database=d", {}, "Server=h;Password=***;Database=d"},
      {"Server=h;Password={p;;}}w};Database=d", {}, "Server=h;Password=***;Database=d"},
      {"invalid option \"password=abc\" given", {}, "invalid option \"password=***\" given"},
      {"password=", {}, "password=***"},
      {"password=&a=1", {}, "password=***&a=1"},
      {"db.password=x", {}, "db.password=***"},
      // Punctuation inside a value is the value's: it ends where the form ends it.
      {"password=ab;cd host=h", {}, "password=*** host=h"},
      {"password=ab'cd host=h", {}, "password=*** host=h"},
      {"password=ab\"cd&x=1", {}, "password=***&x=1"},
      {"postgres://h/db?password=a;b'c\"d#frag", {}, "postgres://h/db?password=***#frag"},
      {"dsn 'host=h password=ab;cd' used", {}, "dsn 'host=h password=***' used"},
      // A key glued to a word is another key.
      {"sslpassword=k3y1 new_password=x passwords=y", {}, "sslpassword=k3y1 new_password=x passwords=y"},
      // Nothing to mask: byte for byte.
      {"password authentication failed for user \"u\"", {}, "password authentication failed for user \"u\""},
      {"Zugriff f\xC3\xBCr \xC2\xBBm\xC3\xBCller\xC2\xAB", {}, "Zugriff f\xC3\xBCr \xC2\xBBm\xC3\xBCller\xC2\xAB"},
      {"", {}, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(redact_secrets(r.in, r.secrets), r.out) << r.in;
    // Masking what is already masked changes nothing.
    EXPECT_EQ(redact_secrets(r.out, r.secrets), r.out) << r.out;
  }
}


TEST(RedactCommandSecretsTest, PasswordArgumentsOfConsoleCommandsAreMasked) {
  struct Case {
    const char* typed;
    const char* stored;
  };
  const Case cases[] = {
      {"AUTH s3cret", "AUTH ***"},
      {"auth alice s3cret", "auth alice ***"},
      {"AUTH \"pass word\"", "AUTH ***"},
      {"HELLO 3 AUTH default s3cret SETNAME app", "HELLO 3 AUTH default *** SETNAME app"},
      {"MIGRATE h 6379 k 0 100 COPY AUTH s3cret", "MIGRATE h 6379 k 0 100 COPY AUTH ***"},
      {"MIGRATE h 6379 \"\" 0 100 AUTH2 bob s3cret KEYS a b", "MIGRATE h 6379 \"\" 0 100 AUTH2 bob *** KEYS a b"},
      {"CONFIG SET requirepass s3cret", "CONFIG SET requirepass ***"},
      {"config set maxmemory 10mb masterauth 's3 cret'", "config set maxmemory 10mb masterauth ***"},
      {"ACL SETUSER bob on >s3cret ~* +@all", "ACL SETUSER bob on >*** ~* +@all"},
      {"  AUTH\ts3cret  ", "  AUTH\t***  "},
      // Nothing else changes.
      {"AUTH", "AUTH"},
      {"CONFIG GET requirepass", "CONFIG GET requirepass"},
      {"SET AUTH s3cret", "SET AUTH s3cret"},
      {"SELECT 'AUTH s3cret'", "SELECT 'AUTH s3cret'"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_command_secrets(c.typed), c.stored) << c.typed;
}

}  // namespace
}  // namespace qv
