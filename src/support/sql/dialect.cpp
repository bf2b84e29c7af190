/*
 * Writes names, parameter markers and literals in the form each SQL dialect expects. Dotted names
 * are first split at a dot outside quotes and freed of their own quotes, then each part is quoted
 * anew, so a name that arrives quoted is not quoted twice on PostgreSQL and Oracle. Container
 * names are quoted whole, without such splitting. Literals are escaped by engine, because a
 * backslash is plain text on some and an escape on others. The functions share no state and can be
 * called in any order.
 */
#include "support/sql/dialect.hpp"

#include "support/text/hex.hpp"

namespace qv {
namespace {

// Doubling the closing character keeps it from ending the name early: a]b in brackets becomes
// [a]]b]. An opening bracket needs no doubling.
std::string quote_with(std::string_view name, char open, char close) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back(open);
  for (char c : name) {
    out.push_back(c);
    if (c == close) out.push_back(c);
  }
  out.push_back(close);
  return out;
}

// An empty container counts as none, so no empty quoted qualifier is written.
bool has_container(std::optional<std::string_view> container) {
  return container.has_value() && !container->empty();
}

// SQL Server: every dot-separated part quoted on its own; a part already in brackets (which may
// hold dots) is kept as it is.
std::string bracket_parts(std::string_view table) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    // Moves end past a bracketed part before the dot search, so dots inside are not separators:
    // [a.b].c d splits into [a.b], kept, and c d, which becomes [c d].
    if (end < table.size() && table[end] == '[') {
      for (++end; end < table.size(); ++end) {
        if (table[end] != ']') continue;
        // Two closing brackets in a row stand for one inside the name and do not end it.
        if (end + 1 < table.size() && table[end + 1] == ']') {
          ++end;
          continue;
        }
        ++end;
        break;
      }
    }
    std::size_t dot = table.find('.', end);
    std::string_view part =
        table.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!out.empty() || start > 0) out.push_back('.');
    const bool bracketed = part.size() >= 2 && part.front() == '[' && part.back() == ']' && end - start == part.size();
    out += bracketed ? std::string(part) : quote_with(part, '[', ']');
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

SqlDialect sql_dialect_from_parser(ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::PostgreSql: return SqlDialect::PostgreSql;
    case ParserDialect::MySql: return SqlDialect::MySql;
    case ParserDialect::Sqlite: return SqlDialect::Sqlite;
    case ParserDialect::SqlServer: return SqlDialect::SqlServer;
    case ParserDialect::Oracle: return SqlDialect::Oracle;
    // ClickHouse and None land here, and so get Generic's double quotes, "?" markers and AnyEngine
    // escaping.
    default: return SqlDialect::Generic;
  }
}

std::string_view sql_dialect_name(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::MySql: return "mysql";
    case SqlDialect::PostgreSql: return "postgresql";
    case SqlDialect::Sqlite: return "sqlite";
    case SqlDialect::SqlServer: return "sqlserver";
    case SqlDialect::Oracle: return "oracle";
    case SqlDialect::Generic: break;
  }
  return "generic";
}

std::string_view parser_dialect_name(ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::PostgreSql: return "postgresql";
    case ParserDialect::MySql: return "mysql";
    case ParserDialect::Sqlite: return "sqlite";
    case ParserDialect::SqlServer: return "sqlserver";
    case ParserDialect::ClickHouse: return "clickhouse";
    case ParserDialect::Oracle: return "oracle";
    case ParserDialect::None: break;
  }
  return "none";
}

std::string quote_identifier(SqlDialect dialect, std::string_view name) {
  switch (dialect) {
    case SqlDialect::SqlServer: return quote_with(name, '[', ']');
    case SqlDialect::MySql: return quote_with(name, '`', '`');
    default: return quote_with(name, '"', '"');
  }
}

// The index counts from 0 and the numbered markers from 1: index 0 gives $1, @P1 or :1. The plain
// "?" carries no number, so there the values must be bound in order of appearance.
std::string placeholder_sql(SqlDialect dialect, std::size_t index) {
  switch (dialect) {
    case SqlDialect::PostgreSql: return "$" + std::to_string(index + 1);
    case SqlDialect::SqlServer: return "@P" + std::to_string(index + 1);
    case SqlDialect::Oracle: return ":" + std::to_string(index + 1);
    default: return "?";
  }
}

std::size_t first_name_dot(std::string_view text) {
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A doubled quote flips the state twice and so leaves it unchanged. In "a.b".c the dot at 2 is
    // quoted and the result is 5.
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == '.' && !quoted) return i;
  }
  // An unclosed quote is part of the name: the first dot cuts.
  return quoted ? text.find('.') : std::string_view::npos;
}

// Undoes double quoting: "a""b" gives a"b, and "" gives an empty name. A part that is not properly
// quoted, such as "a"b", comes back whole with its quotes.
std::string name_part(std::string_view part) {
  if (part.size() < 2 || part.front() != '"' || part.back() != '"') return std::string(part);
  std::string out;
  for (std::size_t i = 1; i + 1 < part.size(); ++i) {
    if (part[i] == '"') {
      // Inside the quotes a quote is written twice; a lone one means the part is a plain name.
      if (i + 2 >= part.size() || part[i + 1] != '"') return std::string(part);
      ++i;
    }
    out.push_back(part[i]);
  }
  return out;
}

// Cuts at the first unquoted dot, so a.b.c gives a and b.c. A name without a dot is placed in the
// schema public.
std::pair<std::string, std::string> split_schema_table(std::string_view name) {
  const std::size_t dot = first_name_dot(name);
  if (dot == std::string_view::npos) return {"public", name_part(name)};
  return {name_part(name.substr(0, dot)), name_part(name.substr(dot + 1))};
}

// Quotes a part just when it holds a character that would confuse splitting. Outside SQL Server
// the result reads back through split_schema_table: schema a.b and table t give "a.b".t, which
// splits into the same two.
std::string table_reference(SqlDialect dialect, std::string_view schema, std::string_view name) {
  auto part = [dialect](std::string_view text) {
    if (dialect == SqlDialect::SqlServer) {
      if (text.find_first_of(".[] \t\n") == std::string_view::npos) return std::string(text);
      return quote_identifier(dialect, text);
    }
    if (text.find_first_of(".\" \t\n") == std::string_view::npos) return std::string(text);
    return quote_identifier(SqlDialect::PostgreSql, text);
  };
  if (schema.empty()) return part(name);
  return part(schema) + "." + part(name);
}

std::string qualified_table_name(SqlDialect dialect, std::optional<std::string_view> container,
                                 std::string_view table) {
  switch (dialect) {
    case SqlDialect::PostgreSql: {
      // The container plays no part here, nor for SQLite below: the schema comes from the table
      // name itself, and SQLite takes the whole name as one identifier, dots included.
      auto [schema, name] = split_schema_table(table);
      return quote_identifier(dialect, schema) + "." + quote_identifier(dialect, name);
    }
    case SqlDialect::Sqlite: return quote_identifier(dialect, table);
    case SqlDialect::SqlServer: {
      if (!has_container(container)) return bracket_parts(table);
      std::string out = quote_identifier(dialect, *container) + ".";
      // A dotted name brings its own schema, otherwise dbo is put in: with container shop,
      // sales.orders becomes [shop].[sales].[orders] and orders becomes [shop].[dbo].[orders].
      if (table.find('.') != std::string_view::npos) return out + bracket_parts(table);
      return out + quote_identifier(dialect, "dbo") + "." + quote_identifier(dialect, table);
    }
    case SqlDialect::Oracle: {
      const std::size_t dot = first_name_dot(table);
      // Without an owner in the name, a given container names it.
      if (dot == std::string_view::npos) {
        if (!has_container(container)) return quote_identifier(dialect, name_part(table));
        return quote_identifier(dialect, *container) + "." + quote_identifier(dialect, name_part(table));
      }
      // An empty owner is left out.
      if (dot == 0) return quote_identifier(dialect, name_part(table.substr(1)));
      // An owner written in the name wins over the container: HR.EMP gives "HR"."EMP" whatever
      // container was passed.
      return quote_identifier(dialect, name_part(table.substr(0, dot))) + "." +
             quote_identifier(dialect, name_part(table.substr(dot + 1)));
    }
    case SqlDialect::MySql:
    case SqlDialect::Generic: break;
  }
  // Here a dot in the table is part of its name: for Generic, container shop and table a.b give
  // "shop"."a.b".
  if (!has_container(container)) return quote_identifier(dialect, table);
  return quote_identifier(dialect, *container) + "." + quote_identifier(dialect, table);
}

std::string rename_table_sql(SqlDialect dialect, std::string_view database,
                             std::string_view old_name, std::string_view new_name) {
  if (dialect == SqlDialect::PostgreSql || dialect == SqlDialect::Sqlite || dialect == SqlDialect::Oracle) {
    // RENAME TO takes a bare name, so the new one is quoted whole and a dot in it does not choose
    // another schema. The database argument is not used on this path.
    return "ALTER TABLE " + qualified_table_name(dialect, std::nullopt, old_name) + " RENAME TO " +
           quote_identifier(dialect, new_name);
  }
  auto name = [&](std::string_view table) {
    if (database.empty()) return quote_identifier(dialect, table);
    return quote_identifier(dialect, database) + "." + quote_identifier(dialect, table);
  };
  // Both sides carry the database: in MySQL an unqualified target would mean the session's current
  // database, and the table could move there.
  return "RENAME TABLE " + name(old_name) + " TO " + name(new_name);
}

StringEscaping string_escaping_for(SqlDialect dialect) {
  switch (dialect) {
    case SqlDialect::MySql: return StringEscaping::Backslash;
    case SqlDialect::PostgreSql: return StringEscaping::PostgreSql;
    case SqlDialect::Sqlite:
    case SqlDialect::SqlServer:
    case SqlDialect::Oracle: return StringEscaping::Standard;
    case SqlDialect::Generic: break;
  }
  return StringEscaping::AnyEngine;
}

std::string sql_string_literal(std::string_view text, StringEscaping escaping) {
  // PostgreSQL gets the E form just when a backslash is present: a\b becomes E'a\\b', while it's
  // becomes 'it''s'. AnyEngine doubles backslashes too, so the literal ends at the same quote
  // whether or not the engine treats them as escapes.
  bool double_backslash = escaping == StringEscaping::Backslash ||
                          escaping == StringEscaping::AnyEngine ||
                          (escaping == StringEscaping::PostgreSql &&
                           text.find('\\') != std::string_view::npos);
  std::string out;
  out.reserve(text.size() + 3);
  if (escaping == StringEscaping::PostgreSql && double_backslash) out.push_back('E');
  out.push_back('\'');
  for (char c : text) {
    // A raw NUL ends the text on engines that read backslash escapes.
    if (c == '\0' && escaping == StringEscaping::Backslash) {
      out += "\\0";
      continue;
    }
    // The mysql client drops a carriage return that ends an input line, inside a literal too.
    if (c == '\r' && escaping == StringEscaping::Backslash) {
      out += "\\r";
      continue;
    }
    out.push_back(c);
    if (c == '\'' || (c == '\\' && double_backslash)) out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

SqliteAffinity sqlite_affinity(std::string_view declared) {
  std::string t(declared);
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto has = [&t](std::string_view part) { return t.find(part) != std::string::npos; };
  // The order of the tests decides when several fit: POINT contains INT and is Integer, and
  // BLOBTEXT is Text before BLOB is tried. An empty or blank type is Blob; DECIMAL(10,2) matches
  // nothing and ends as Numeric.
  if (has("INT")) return SqliteAffinity::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return SqliteAffinity::Text;
  if (has("BLOB") || t.find_first_not_of(" \t\r\n") == std::string::npos) return SqliteAffinity::Blob;
  if (has("REAL") || has("FLOA") || has("DOUB")) return SqliteAffinity::Real;
  return SqliteAffinity::Numeric;
}

namespace {

std::string clickhouse_literal(std::string_view bytes, bool escape_high) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4 + 2);
  out += '\'';
  for (char ch : bytes) {
    // Unsigned, because a negative char would fail the range tests and index kHex out of bounds.
    // Byte 0x0A becomes \x0A; 0xE9 becomes \xE9 for bytes but stays raw for text, which keeps
    // UTF-8 sequences whole.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += ch;
    } else if ((c >= 0x20 && c < 0x7F) || (c >= 0x80 && !escape_high)) {
      out += ch;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '\'';
  return out;
}

}  // namespace

std::string clickhouse_bytes_literal(std::string_view bytes) { return clickhouse_literal(bytes, true); }

std::string clickhouse_text_literal(std::string_view text) { return clickhouse_literal(text, false); }

// The two bytes of "Hi" become X'4869'.
std::string sqlite_blob_literal(std::string_view bytes) { return "X'" + hex_lower(bytes) + "'"; }

std::optional<std::string> read_sqlite_blob_literal(std::string_view text) {
  // The minimum of three characters keeps a lone X' from passing with one quote as both the
  // opening and the closing one.
  if (text.size() < 3 || (text[0] != 'X' && text[0] != 'x') || text[1] != '\'' || text.back() != '\'') {
    return std::nullopt;
  }
  // Drops the X and both quotes: X'4869' has 7 characters, so the 4 from position 2 are decoded.
  return hex_decode(text.substr(2, text.size() - 3));
}

}  // namespace qv
