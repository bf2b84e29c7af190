// Feeds arbitrary text to the SQL lexer, parser, classifier, automatic limit and splitters of
// every dialect. The first byte picks the dialect. Traps on a broken invariant.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/errors/errors.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/lexer.hpp"
#include "support/sql/parser.hpp"
#include "support/sql/split/splitter.hpp"
#include "support/text/unicode.hpp"

namespace {

constexpr qv::ParserDialect kDialects[] = {
    qv::ParserDialect::PostgreSql, qv::ParserDialect::MySql,      qv::ParserDialect::Sqlite,
    qv::ParserDialect::SqlServer,  qv::ParserDialect::ClickHouse, qv::ParserDialect::Oracle};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool inside(std::string_view outer, std::string_view piece) {
  return piece.data() >= outer.data() && piece.data() + piece.size() <= outer.data() + outer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qv::ParserDialect dialect = kDialects[data[0] % std::size(kDialects)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  qv::sql::LexResult lexed = qv::sql::lex_sql(text, dialect);
  std::uint32_t last_end = 0;
  for (const qv::sql::Token& t : lexed.tokens) {
    check(t.begin >= last_end && t.begin < t.end && t.end <= text.size());
    last_end = t.end;
  }

  qv::sql::ParseResult parsed = qv::sql::parse_sql(text, dialect);
  for (const qv::sql::ParsedStatement& st : parsed.statements) {
    check(st.begin <= st.end && st.end <= text.size());
  }

  qv::StatementClassification c = qv::classify_statement(text, dialect);
  // Read-only answers only come with the kinds that can be read-only.
  check(!c.is_read_only || c.kind == qv::StatementKind::Read || c.kind == qv::StatementKind::Utility);
  // Classification reads the text trimmed of Unicode white space at both ends.
  if (c.is_read_only) check(qv::sql::parse_sql(qv::trim_white_space(text), dialect).ok);

  qv::ReadQueryInspection inspection = qv::inspect_read_query(text, dialect);
  check(!(inspection.single_read_query && inspection.query_writes));
  std::string limited = qv::apply_auto_limit(text, 100, dialect, dialect);
  if (!inspection.single_read_query) check(limited == text);
  // The limited text of a read-only query is still one read-only query.
  if (c.is_read_only && c.kind == qv::StatementKind::Read && inspection.single_read_query) {
    check(qv::classify_statement(limited, dialect).is_read_only);
  }

  std::string stripped = qv::strip_trailing_semicolon(text, dialect);
  check(stripped.size() == text.size() || stripped.size() + 1 == text.size());
  (void)qv::wrap_with_page_limit(text, 10, 5, dialect);
  (void)qv::strip_explain_prefix(text);

  for (std::string_view piece : qv::sql::split_statements(text, dialect)) check(inside(text, piece));

  try {
    const char* previous_end = text.data();
    for (std::string_view piece : qv::split_sql_script_views(text, qv::sql_dialect_from_parser(dialect))) {
      check(inside(text, piece) && piece.data() >= previous_end);
      previous_end = piece.data() + piece.size();
    }
  } catch (const qv::AppError& e) {
    check(e.code() == "IMPORT_003");
  }
  return 0;
}
