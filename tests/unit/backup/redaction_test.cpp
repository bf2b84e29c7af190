// The redactor on every URL form the backup runs build and on tool output.
#include <gtest/gtest.h>

#include "support/text/redact.hpp"

namespace qv {
namespace {

TEST(BackupRedactionTest, EveryUrlFormThisSystemBuildsIsMasked) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"postgresql://app:s3cret@db1:5432/app?sslmode=prefer", "postgresql://app:***@db1:5432/app?sslmode=prefer"},
      {"sqlserver://sa:S3cret%21@db1:1433;database=app?encrypt=required",
       "sqlserver://sa:***@db1:1433;database=app?encrypt=required"},
      {"oracle://scott:tiger@db1:1521/ORCL", "oracle://scott:***@db1:1521/ORCL"},
      {"oracle+tcps://scott:tiger@db1:2484/ORCL?ssl_server_dn_match=true",
       "oracle+tcps://scott:***@db1:2484/ORCL?ssl_server_dn_match=true"},
      {"http://default:pw@ch:8123?database=d", "http://default:***@ch:8123?database=d"},
      {"https://default:pw@ch:8443", "https://default:***@ch:8443"},
      {"MongoDB+SRV://u:p@cluster/db", "MongoDB+SRV://u:***@cluster/db"},
      {"rediss://secretonly@h:6379/0#insecure", "rediss://***@h:6379/0#insecure"},
      {"redis://:pw@h:6379", "redis://:***@h:6379"},
      {"mysql://root@h/x", "mysql://root@h/x"},
      {"mongodb://u:p@h/db?tlsCertificateKeyFilePassword=k&w=1", "mongodb://u:***@h/db?tlsCertificateKeyFilePassword=***&w=1"},
      {"a postgresql://u:p@h/x b mysql://v:q@h/y", "a postgresql://u:***@h/x b mysql://v:***@h/y"},
      {"pg_dump: error: connection to server failed: password=abc host=h", "pg_dump: error: connection to server failed: password=*** host=h"},
      {"postgresql://u:p@ss@h/x", "postgresql://u:***@h/x"},
      {"plain text ümlaut", "plain text ümlaut"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
