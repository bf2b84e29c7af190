// Which one table a SELECT reads, for the row estimate: the same answer for every dialect but
// for how unquoted names fold.
#include <gtest/gtest.h>

#include "support/sql/single_table.hpp"

namespace qv::sql {
namespace {

TEST(ExtractSingleTable, OneRuleForEveryDialect) {
  using Want = std::optional<SingleTableRef>;
  struct Case {
    const char* sql;
    Want want;
  };
  for (ParserDialect dialect : {ParserDialect::PostgreSql, ParserDialect::MySql}) {
    SCOPED_TRACE(static_cast<int>(dialect));
    for (const Case& c : {
             Case{"  select a, b from orders o order by a limit 10;\n", Want{{std::nullopt, "orders"}}},
             Case{"SELECT count(*) FROM shop.orders GROUP BY x HAVING count(*) > 1", Want{{"shop", "orders"}}},
             // What stands in WHERE, sub-queries and their joins included, is not examined.
             Case{"SELECT * FROM t WHERE id IN (SELECT id FROM u)", Want{{std::nullopt, "t"}}},
             Case{"SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u JOIN v ON u.a = v.a)", Want{{std::nullopt, "t"}}},
             Case{"SELECT (SELECT max(x) FROM u) FROM t", Want{{std::nullopt, "t"}}},
             Case{"SELECT * FROM a JOIN b ON a.id = b.id", std::nullopt},
             Case{"SELECT * FROM a, b", std::nullopt},
             Case{"SELECT * FROM a CROSS JOIN LATERAL f(a.x)", std::nullopt},
             Case{"SELECT * FROM (SELECT 1) x", std::nullopt},
             Case{"SELECT * FROM a UNION SELECT * FROM b", std::nullopt},
             Case{"WITH w AS (SELECT 1) SELECT * FROM w", std::nullopt},
             Case{"SELECT * FROM db.s.t", std::nullopt},
             Case{"SELECT 1", std::nullopt},
             Case{"DELETE FROM t", std::nullopt},
             Case{"SELECT * FROM t; SELECT * FROM u", std::nullopt},
             Case{"", std::nullopt},
         }) {
      SCOPED_TRACE(c.sql);
      EXPECT_EQ(extract_single_table(c.sql, dialect), c.want);
    }
  }
  // Unquoted names fold where the server folds them; quoted ones never.
  EXPECT_EQ(extract_single_table("SELECT * FROM Sales.\"Orders\"", ParserDialect::PostgreSql),
            (SingleTableRef{"sales", "Orders"}));
  EXPECT_EQ(extract_single_table("SELECT * FROM Sales.`Orders`", ParserDialect::MySql),
            (SingleTableRef{"Sales", "Orders"}));
  EXPECT_EQ(extract_single_table("SELECT 1 FROM t", ParserDialect::None), std::nullopt);
}

}  // namespace
}  // namespace qv::sql
