/*
 * Builds the SQL that reads catalogue data from PostgreSQL, CockroachDB and Redshift, rebuilds
 * CREATE statements from the JSON form of a table's structure, and turns EXPLAIN rows into a plan.
 * Nothing here opens a connection: query builders return text with $n placeholders, and the
 * parsing functions take rows or JSON already fetched. Flavour picks the variant wherever the
 * servers' catalogues or syntax differ. Placeholder order is not uniform: some statements take the
 * table before the schema and others the reverse, so the order must be read from each WHERE clause
 * before binding.
 */
#include "providers/database/postgres/pg_sql.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/errors/errors.hpp"
#include "support/json/json_input.hpp"
#include "support/sql/classify.hpp"
#include "support/sql/dialect.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv::pg {

namespace {

// Puts the line break before a part rather than after it, so the result has no trailing newline.
// The test is on the text so far, which means empty parts at the very start leave no blank line.
std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('\n');
    out.append(p);
  }
  return out;
}

// Names that go into statement text as identifiers pass through here, because a $n placeholder can
// stand for a value but not for a table, column or role name.
std::string q(std::string_view name) { return quote_identifier(SqlDialect::PostgreSql, name); }
// Quotes the two halves separately, so a dot inside either name stays part of that name instead of
// becoming a separator.
std::string qualified(std::string_view schema, std::string_view name) {
  return q(schema) + "." + q(name);
}
// Escapes text for a plain '...' literal: it's becomes it''s. The surrounding quotes are left to
// the caller, and backslashes pass through unchanged, so the result does not suit an E'...'
// literal.
std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// Folds three cases into nullptr: obj is not an object, the key is absent, or its value is JSON
// null. The pointer refers into obj, so it is valid only while obj lives unmodified.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
// A value of another type counts as absent; the number 5 gives nullopt, not "5". An empty string
// is still a value, which matters to callers that use value_or.
std::optional<std::string> text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// Takes real JSON booleans only: 1 or "true" yields the fallback, just as a missing key does.
bool bool_member(const Json& obj, const char* key, bool fallback) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_boolean()) return fallback;
  return v->get<bool>();
}
// Elements that are not strings are dropped without a trace, so positions in the result can differ
// from those in the JSON array. A missing key and an empty array look the same to the caller.
std::vector<std::string> list_member(const Json& obj, const char* key) {
  std::vector<std::string> out;
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}
// An empty list gives an empty string, so a caller that wraps the result in parentheses has to
// rule that case out where () would not be valid SQL.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += q(n);
  }
  return out;
}

// Admits the characters of names such as en_US.UTF-8 or C. create_database_sql places the value
// between single quotes without escaping it, so widening this set to include a quote would let a
// value end its literal early.
bool locale_ok(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '@' || c == '_';
  });
}

// Entries must be in upper case, since create_database_sql upper-cases the requested name before
// searching here; a lower-case entry would never match.
constexpr std::string_view kEncodings[] = {
    "SQL_ASCII", "UTF8", "UNICODE", "LATIN1", "LATIN2", "LATIN3", "LATIN4", "LATIN5", "LATIN6",
    "LATIN7", "LATIN8", "LATIN9", "LATIN10", "WIN1250", "WIN1251", "WIN1252", "WIN1253", "WIN1254",
    "WIN1255", "WIN1256", "WIN1257", "WIN1258", "WIN866", "WIN874", "KOI8R", "KOI8U", "EUC_CN",
    "EUC_JP", "EUC_JIS_2004", "EUC_KR", "EUC_TW", "ISO_8859_5", "ISO_8859_6", "ISO_8859_7",
    "ISO_8859_8", "SJIS", "SHIFT_JIS_2004", "BIG5", "GBK", "GB18030", "JOHAB", "MULE_INTERNAL",
};

// Accepts an optional sign followed by at least one digit and nothing else. Blanks, a lone sign,
// stray characters and values outside the 64-bit range give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  unsigned long long v = 0;
  // The negative range reaches one further than the positive, so a minus sign raises the allowed
  // magnitude from 9223372036854775807 to 9223372036854775808.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    // Checks before multiplying, so v never passes the limit. For a positive number with v =
    // 922337203685477580, the digit 7 still fits, as (limit - 7) / 10 equals v, while the digit 8
    // lowers the quotient to 922337203685477579 and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The smallest value has no positive counterpart in int64_t, so casting its magnitude and
  // negating would not work; it is returned directly.
  if (negative) return v == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Returns a narrower view of the same characters, so the caller's string must outlive the result.
// The casts to unsigned char matter because isspace is undefined for negative char values.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The statement's lines joined by line breaks.
std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string sql;
  for (auto l : lines) {
    if (!sql.empty()) sql.push_back('\n');
    sql.append(l);
  }
  return sql;
}

}  // namespace

// PostgreSql leaves the switch and shares the final return, which also covers a value outside the
// enumerators.
std::string_view flavour_display_name(Flavour flavour) {
  switch (flavour) {
    case Flavour::CockroachDb: return "CockroachDB";
    case Flavour::Redshift: return "Redshift";
    case Flavour::PostgreSql: break;
  }
  return "PostgreSQL";
}

// Both lists are built once and returned by reference, so the reference stays valid for the rest
// of the program. Redshift shares PostgreSQL's list; crdb_internal is added for CockroachDB alone.
const std::vector<std::string>& system_schemas(Flavour flavour) {
  static const std::vector<std::string> kPg = {"pg_catalog", "information_schema", "pg_toast"};
  static const std::vector<std::string> kCrdb = {"pg_catalog", "information_schema", "pg_toast",
                                                 "crdb_internal"};
  return flavour == Flavour::CockroachDb ? kCrdb : kPg;
}

// The comparison is exact and case-sensitive: PG_CATALOG does not count as a system schema.
bool is_system_schema(Flavour flavour, std::string_view schema) {
  const auto& list = system_schemas(flavour);
  return std::find(list.begin(), list.end(), schema) != list.end();
}

// Yields one row per object with its name, schema, kind and signature. The signature is NULL
// except for routines, where the argument list tells overloads of one name apart. The UNION ALL
// branches must keep the same columns in the same order.
std::string table_listing_sql(bool include_system, Flavour flavour) {
  std::string list;
  for (const auto& s : system_schemas(flavour)) {
    if (!list.empty()) list += ", ";
    // These names are fixed constants without quotes in them, so they go into the literal list
    // unescaped.
    list += "'" + s + "'";
  }
  // Asking for system objects still leaves out pg_toast in the relation branches. The routine
  // filter becomes TRUE rather than empty because it is appended after an AND.
  std::string rel = include_system ? "schemaname <> 'pg_toast'" : "schemaname NOT IN (" + list + ")";
  std::string routine = include_system ? "TRUE" : "n.nspname NOT IN (" + list + ")";
  const std::string indent = "\n        ";
  std::string sql = "SELECT tablename as object_name, schemaname as schema_name, 'TABLE' as table_type, NULL as signature";
  sql += indent + "FROM pg_tables WHERE " + rel;
  sql += indent + "UNION ALL";
  sql += indent + "SELECT viewname as object_name, schemaname as schema_name, 'VIEW' as table_type, NULL as signature";
  sql += indent + "FROM pg_views WHERE " + rel;
  // Redshift gets tables and views only; pg_matviews and the prokind column belong to the other
  // two flavours. Keeping prokind to f and p leaves aggregates and window functions out of the
  // listing.
  if (flavour != Flavour::Redshift) {
    sql += indent + "UNION ALL\nSELECT matviewname as object_name, schemaname as schema_name, "
                    "'MATERIALIZED VIEW' as table_type, NULL as signature\nFROM pg_matviews WHERE " +
           rel;
    sql += indent +
           "UNION ALL\nSELECT p.proname as object_name, n.nspname as schema_name,\nCASE p.prokind "
           "WHEN 'p' THEN 'PROCEDURE' ELSE 'FUNCTION' END as table_type,\n"
           "pg_get_function_identity_arguments(p.oid) as signature\nFROM pg_proc p\nJOIN "
           "pg_namespace n ON n.oid = p.pronamespace\nWHERE p.prokind IN ('f', 'p') AND " +
           routine;
  }
  // An ORDER BY after the last branch of a UNION sorts the whole result, so it has to come after
  // the optional branches.
  sql += indent + "ORDER BY schema_name, object_name";
  return sql;
}

// Binds the table as $1 and the schema as $2. PostgreSQL reports the total with indexes and TOAST
// data; the other flavours return a NULL typed as bigint, so the column exists with the same type
// everywhere.
std::string table_size_sql(Flavour flavour) {
  std::string size = flavour == Flavour::PostgreSql ? "pg_total_relation_size(c.oid)" : "NULL::bigint";
  return lines({"SELECT " + size + " as size", "FROM pg_class c",
                "JOIN pg_namespace n ON n.oid = c.relnamespace", "WHERE c.relname = $1 AND n.nspname = $2"});
}

// Owner and tablespace come through LEFT JOINs, so a table is still returned when either lookup
// finds nothing. That is normal for the tablespace: reltablespace is 0 for a table in the
// database's default one, which gives NULL. The row count is the planner's estimate, not a count
// of rows.
std::string table_properties_sql(Flavour flavour) {
  bool redshift = flavour == Flavour::Redshift;
  std::string owner = redshift ? "u.usename" : "r.rolname";
  std::string join = redshift ? "LEFT JOIN pg_user u ON u.usesysid = c.relowner"
                              : "LEFT JOIN pg_roles r ON r.oid = c.relowner";
  std::string size = flavour == Flavour::PostgreSql ? "pg_total_relation_size(c.oid)" : "NULL::bigint";
  return lines({"SELECT", owner + " AS owner,", "t.spcname AS tablespace,",
                "obj_description(c.oid) AS comment,", "c.reltuples::bigint AS row_count,",
                size + " AS data_size", "FROM pg_class c",
                "JOIN pg_namespace n ON n.oid = c.relnamespace", join,
                "LEFT JOIN pg_tablespace t ON t.oid = c.reltablespace",
                "WHERE c.relname = $1 AND n.nspname = $2"});
}

// Reads the stored estimate instead of scanning the table. Names are compared without regard to
// case, so two tables that differ only in case, such as Users and users, both produce a row.
const char* const kEstimatedCountSql =
    "SELECT reltuples::bigint as estimated_count\nFROM pg_class c\nJOIN pg_namespace n ON n.oid = "
    "c.relnamespace\nWHERE LOWER(c.relname) = LOWER($1) AND LOWER(n.nspname) = LOWER($2)";
const char* const kDatabaseInfoSql =
    "SELECT pg_database_size($1) as size, pg_encoding_to_char(encoding) as encoding\n"
    "             FROM pg_database WHERE datname = $1";
const char* const kListDatabasesSql = "SELECT datname FROM pg_database WHERE datistemplate = false";

// Assembles the statement from the recognised option keys; other keys are ignored. Bad encodings,
// locales and limits throw before any text is returned. With encoding utf8 and connection_limit "
// 5 " the tail reads WITH ENCODING = 'utf8' CONNECTION LIMIT = 5. None of the values can be bound
// as parameters here, so each is quoted as an identifier, checked against a fixed set of names or
// characters, or parsed as a number.
std::string create_database_sql(std::string_view name, const std::map<std::string, std::string>& options) {
  std::string sql = "CREATE DATABASE " + q(name);
  std::vector<std::string> clauses;
  // The pointer refers into options, which lets an option that is present but empty be told from
  // one that is absent.
  auto get = [&](const char* key) -> const std::string* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
  };
  if (auto* v = get("owner")) clauses.push_back("OWNER = " + q(*v));
  // Only the upper-cased copy is looked up; the clause keeps the caller's spelling. A match
  // against the list also guarantees that the value holds no quote.
  if (auto* v = get("encoding")) {
    const std::string up = ascii_upper(*v);
    if (std::find(std::begin(kEncodings), std::end(kEncodings), up) == std::end(kEncodings)) {
      throw make_app_error(ErrorCode::VALID_001, "Unsupported PostgreSQL encoding: '" + *v + "'");
    }
    clauses.push_back("ENCODING = '" + *v + "'");
  }
  for (const char* key : {"lc_collate", "lc_ctype"}) {
    if (auto* v = get(key)) {
      if (!locale_ok(*v)) throw make_app_error(ErrorCode::VALID_001, "Invalid locale value: '" + *v + "'");
      std::string word = key == std::string_view("lc_collate") ? "LC_COLLATE" : "LC_CTYPE";
      clauses.push_back(word + " = '" + *v + "'");
    }
  }
  if (auto* v = get("tablespace")) clauses.push_back("TABLESPACE = " + q(*v));
  if (auto* v = get("template")) clauses.push_back("TEMPLATE = " + q(*v));
  if (auto* v = get("connection_limit")) {
    // The parsed number is printed again instead of the input, so "+5" is written as 5. Negative
    // numbers pass, among them -1, which PostgreSQL reads as no limit.
    auto n = parse_i64(trim_ascii(*v));
    if (!n) {
      throw make_app_error(ErrorCode::VALID_001, "connection_limit must be an integer, got: '" + *v + "'");
    }
    clauses.push_back("CONNECTION LIMIT = " + std::to_string(*n));
  }
  if (!clauses.empty()) {
    sql += " WITH ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (i > 0) sql += " ";
      sql += clauses[i];
    }
  }
  return sql;
}

// Returns one row per live column in table order, with $1 as the schema and $2 as the table. The
// statement is put together as head, flavour-specific columns, FROM, optional joins and tail. The
// pieces are views of string literals, so they remain valid after the inner arrays go out of scope
// and join_lines can still read them.
std::string structure_columns_sql(Flavour flavour) {
  const std::string_view head[] = {
      "SELECT", "a.attname AS column_name,", "format_type(a.atttypid, a.atttypmod) AS full_type,",
      "NOT a.attnotnull AS is_nullable,", "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,"};
  const std::string_view from[] = {
      "FROM pg_attribute a", "JOIN pg_class pgc ON pgc.oid = a.attrelid",
      "JOIN pg_namespace pgn ON pgn.oid = pgc.relnamespace",
      "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum"};
  // The relkind list covers ordinary and partitioned tables, materialized views, views and foreign
  // tables. System columns have attnum below 1, and a dropped column keeps its pg_attribute row,
  // so both need filtering.
  const std::string_view tail[] = {"WHERE pgn.nspname = $1 AND pgc.relname = $2",
                                   "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
                                   "AND a.attnum > 0 AND NOT a.attisdropped", "ORDER BY a.attnum"};
  std::vector<std::string_view> out(std::begin(head), std::end(head));
  if (flavour == Flavour::Redshift) {
    // Carries no seq_ columns, so a reader of the rows must not expect them for this flavour. Key
    // membership is tested with EXISTS in the select list instead of lateral joins. The last entry
    // has no trailing comma because FROM follows it directly.
    const std::string_view mid[] = {
        "false AS is_generated,", "'' AS generated_kind,", "'' AS \"identity\",",
        "a.attnum AS ordinal_position,", "col_description(pgc.oid, a.attnum) AS column_comment,",
        "CAST(NULL AS VARCHAR) AS collation_name,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = ANY(con.conkey)) AS is_primary_key,",
        // Unique only for a constraint of this one column.
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'u' AND array_upper(con.conkey, 1) = 1 AND a.attnum = ANY(con.conkey)) AS is_unique,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'f' AND a.attnum = ANY(con.conkey)) AS is_foreign_key,",
        "false AS is_indexed"};
    out.insert(out.end(), std::begin(mid), std::end(mid));
    out.insert(out.end(), std::begin(from), std::end(from));
  } else {
    // Each alias used here (coll, seq, pk, uq, fk, ix) is defined in the joins array below, so the
    // two must change together. COALESCE turns the NULL of an unmatched LEFT JOIN into false.
    const std::string_view mid[] = {
        "a.attgenerated <> '' AS is_generated,", "a.attgenerated::text AS generated_kind,",
        "a.attidentity::text AS identity,", "a.attnum AS ordinal_position,",
        "col_description(pgc.oid, a.attnum) AS column_comment,", "coll.collname AS collation_name,",
        "seq.start_value AS seq_start,", "seq.increment_by AS seq_increment,",
        "seq.min_value AS seq_min,", "seq.max_value AS seq_max,", "seq.cache_size AS seq_cache,",
        "seq.cycle AS seq_cycle,", "seq.data_type AS seq_data_type,",
        "COALESCE(pk.is_pk, false) AS is_primary_key,", "COALESCE(uq.is_unique, false) AS is_unique,",
        "COALESCE(fk.is_fk, false) AS is_foreign_key,", "COALESCE(ix.is_indexed, false) AS is_indexed"};
    // The LIMIT 1 in each lateral subquery keeps the result at one row per column even when a
    // column belongs to several foreign keys or indexes. The collation named default is skipped,
    // so collation_name is filled only where it says something. is_indexed also counts columns
    // that an index merely includes, as indkey lists those too.
    const std::string_view joins[] = {
        "LEFT JOIN pg_collation coll ON coll.oid = a.attcollation AND coll.collname <> 'default'",
        // The identity column's own sequence through its internal dependency; the pg_sequences
        // view would check privileges on every sequence, failing while another is dropped.
        "LEFT JOIN LATERAL (",
        "SELECT s.seqstart AS start_value, s.seqincrement AS increment_by, s.seqmin AS min_value,",
        "s.seqmax AS max_value, s.seqcache AS cache_size, s.seqcycle AS cycle, format_type(s.seqtypid, NULL) AS data_type",
        "FROM pg_depend d JOIN pg_sequence s ON s.seqrelid = d.objid",
        "WHERE a.attidentity <> '' AND d.classid = 'pg_class'::regclass AND d.refobjid = pgc.oid",
        "AND d.refobjsubid = a.attnum AND d.deptype = 'i'",
        "LIMIT 1", ") seq ON true",
        "LEFT JOIN LATERAL (SELECT true AS is_pk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = ANY(con.conkey) LIMIT 1) pk ON true",
        "LEFT JOIN LATERAL (SELECT true AS is_unique FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'u' AND array_upper(con.conkey, 1) = 1 AND a.attnum = ANY(con.conkey) LIMIT 1) uq ON true",
        "LEFT JOIN LATERAL (SELECT true AS is_fk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'f' AND a.attnum = ANY(con.conkey) LIMIT 1) fk ON true",
        "LEFT JOIN LATERAL (SELECT true AS is_indexed FROM pg_index pi WHERE pi.indrelid = pgc.oid AND a.attnum = ANY(pi.indkey) LIMIT 1) ix ON true"};
    // The order is fixed by SQL: select list, FROM, then the joins that refer to pgc and a, which
    // FROM introduces.
    out.insert(out.end(), std::begin(mid), std::end(mid));
    out.insert(out.end(), std::begin(from), std::end(from));
    out.insert(out.end(), std::begin(joins), std::end(joins));
  }
  out.insert(out.end(), std::begin(tail), std::end(tail));
  return join_lines(out);
}

// One row per index, with $1 as the schema and $2 as the table. plainly_inlineable is false for an
// index with INCLUDE columns, where indnatts exceeds indnkeyatts, or with NULLS NOT DISTINCT,
// since a bare UNIQUE (...) would lose both. indkey is subscripted from 0 while pg_get_indexdef
// numbers columns from 1, hence k + 1. That call returns an expression's text for an expression
// column and quotes a name where needed, which is_inline_unique_index relies on.
const char* const kStructureIndexesSql =
    "SELECT ic.relname AS index_name, am.amname AS index_type, ix.indisunique AS is_unique, "
    "ix.indisprimary AS is_primary, ic.reltuples::bigint AS cardinality,\n"
    "pg_get_expr(ix.indpred, ix.indrelid) AS condition,\n"
    "pg_get_indexdef(ix.indexrelid, 0, false) AS index_def,\n"
    "(ix.indnkeyatts = ix.indnatts AND NOT ix.indnullsnotdistinct) AS plainly_inlineable,\n"
    "ARRAY(SELECT pg_get_indexdef(ix.indexrelid, k + 1, false) FROM generate_subscripts(ix.indkey, "
    "1) AS k ORDER BY k) AS column_names\n"
    "FROM pg_index ix JOIN pg_class tc ON tc.oid = ix.indrelid JOIN pg_class ic ON ic.oid = "
    "ix.indexrelid\n"
    "JOIN pg_namespace n ON n.oid = tc.relnamespace JOIN pg_am am ON am.oid = ic.relam\n"
    "WHERE n.nspname = $1 AND tc.relname = $2 ORDER BY ic.relname";

// Returns the columns on both sides of each foreign key, the actions and the server's own
// definition text. Outside Redshift, WITH ORDINALITY numbers the key positions, so entry i of
// columns pairs with entry i of referenced_columns: a key (b, a) pointing to (x, y) stays b to x
// and a to y, whatever the tables' column order.
std::string structure_foreign_keys_sql(Flavour flavour) {
  bool redshift = flavour == Flavour::Redshift;
  std::string cols =
      redshift ? "ARRAY(SELECT a.attname FROM pg_attribute a WHERE a.attrelid = con.conrelid AND "
                 "a.attnum = ANY(con.conkey)) AS columns,"
               : "ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS ck(attnum, ord) "
                 "JOIN pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = ck.attnum ORDER BY "
                 "ck.ord) AS columns,";
  std::string refs =
      redshift ? "ARRAY(SELECT a.attname FROM pg_attribute a WHERE a.attrelid = con.confrelid AND "
                 "a.attnum = ANY(con.confkey)) AS referenced_columns,"
               : "ARRAY(SELECT a.attname FROM unnest(con.confkey) WITH ORDINALITY AS fk(attnum, ord) "
                 "JOIN pg_attribute a ON a.attrelid = con.confrelid AND a.attnum = fk.attnum ORDER "
                 "BY fk.ord) AS referenced_columns,";
  // confdeltype and confupdtype are one-letter catalogue codes. They are spelled out as SQL
  // keywords because generate_postgres_ddl appends such words directly after ON DELETE and ON
  // UPDATE.
  return lines({"SELECT con.conname AS constraint_name,", cols, "ref_cl.relname AS referenced_table,",
                "ref_ns.nspname AS referenced_schema,", refs,
                "CASE con.confdeltype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN "
                "'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE 'NO ACTION' END "
                "AS on_delete,",
                "CASE con.confupdtype WHEN 'a' THEN 'NO ACTION' WHEN 'r' THEN 'RESTRICT' WHEN 'c' THEN "
                "'CASCADE' WHEN 'n' THEN 'SET NULL' WHEN 'd' THEN 'SET DEFAULT' ELSE 'NO ACTION' END "
                "AS on_update,",
                "pg_get_constraintdef(con.oid) AS definition",
                "FROM pg_constraint con JOIN pg_class cl ON cl.oid = con.conrelid JOIN pg_namespace n "
                "ON n.oid = cl.relnamespace",
                "LEFT JOIN pg_class ref_cl ON ref_cl.oid = con.confrelid",
                "LEFT JOIN pg_namespace ref_ns ON ref_ns.oid = ref_cl.relnamespace",
                "WHERE con.contype = 'f' AND n.nspname = $1 AND cl.relname = $2 ORDER BY con.conname"});
}

// tgtype is a bit mask: 2 is BEFORE and 64 INSTEAD OF, with neither meaning AFTER; 4, 8, 16 and 32
// are the events. A value of 23 = 16 + 4 + 2 + 1 therefore reads as BEFORE with INSERT OR UPDATE.
// A CASE without a match gives NULL, which is filtered out before the join with OR. Internal
// triggers, such as those that enforce foreign keys, are left out.
const char* const kStructureTriggersSql =
    "SELECT t.tgname AS trigger_name, pg_get_triggerdef(t.oid) AS definition, t.tgenabled != 'D' "
    "AS enabled, em.text AS event,\n"
    "CASE WHEN t.tgtype::int & 2 = 2 THEN 'BEFORE' WHEN t.tgtype::int & 64 = 64 THEN 'INSTEAD OF' "
    "ELSE 'AFTER' END AS timing\n"
    "FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid JOIN pg_namespace n ON n.oid = "
    "c.relnamespace\n"
    "CROSS JOIN LATERAL (\n"
    "SELECT string_agg(evt, ' OR ') AS text FROM unnest(ARRAY[\n"
    "CASE WHEN t.tgtype::int & 4 = 4 THEN 'INSERT' END, CASE WHEN t.tgtype::int & 8 = 8 THEN "
    "'DELETE' END,\n"
    "CASE WHEN t.tgtype::int & 16 = 16 THEN 'UPDATE' END, CASE WHEN t.tgtype::int & 32 = 32 THEN "
    "'TRUNCATE' END\n"
    "]) AS evt WHERE evt IS NOT NULL\n"
    ") em\n"
    "WHERE NOT t.tgisinternal AND n.nspname = $1 AND c.relname = $2 ORDER BY t.tgname";

// pg_get_constraintdef returns the text with its CHECK keyword, which is the form
// generate_postgres_ddl needs, as it writes nothing between the constraint name and the
// expression.
const char* const kStructureChecksSql =
    "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS expression,\n"
    "ARRAY(SELECT a.attname FROM unnest(con.conkey) WITH ORDINALITY AS ck(attnum, ord) JOIN "
    "pg_attribute a ON a.attrelid = con.conrelid AND a.attnum = ck.attnum ORDER BY ck.ord) AS "
    "columns\n"
    "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = "
    "c.relnamespace\n"
    "WHERE con.contype = 'c' AND n.nspname = $1 AND c.relname = $2 ORDER BY con.conname";

// relkind is the code that generate_postgres_ddl branches on. view_def is NULL for anything but a
// view or materialized view, since the CASE has no ELSE.
const char* const kRelationKindSql =
    "SELECT c.relkind::text AS relkind,\n"
    "CASE WHEN c.relkind IN ('m', 'v') THEN pg_get_viewdef(c.oid, false) END AS view_def\n"
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = $1 AND c.relname = $2";

// A table has at most one primary key, so no row means it has none. The definition starts with
// PRIMARY KEY and follows the constraint name unchanged in the generated DDL.
const char* const kPrimaryKeyConstraintSql =
    "SELECT con.conname AS constraint_name, pg_get_constraintdef(con.oid) AS definition\n"
    "FROM pg_constraint con JOIN pg_class c ON c.oid = con.conrelid JOIN pg_namespace n ON n.oid = "
    "c.relnamespace\n"
    "WHERE con.contype = 'p' AND n.nspname = $1 AND c.relname = $2 LIMIT 1";

// Writes only the options that differ from what the server would choose, so a plain identity
// column gives nullopt and no parentheses. An integer sequence with start 100 and otherwise
// default settings gives ( START WITH 100 ).
std::optional<std::string> identity_options_text(const SequenceFacts& seq) {
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // The default bounds follow the sequence's type. Anything other than integer or smallint keeps
  // the 64-bit range.
  if (seq.data_type == "integer") {
    lo = -2147483648LL;
    hi = 2147483647LL;
  } else if (seq.data_type == "smallint") {
    lo = -32768;
    hi = 32767;
  }
  // Direction decides the defaults: an ascending sequence runs from 1 to the type's maximum, a
  // descending one from -1 down to the type's minimum.
  bool descending = seq.increment < 0;
  std::int64_t default_min = descending ? lo : 1;
  std::int64_t default_max = descending ? -1 : hi;
  std::vector<std::string> parts;
  // The default start is the end the sequence counts away from, min when ascending and max when
  // descending. It is compared with the actual bound, not the default one, so a sequence with
  // MINVALUE 10 and start 10 needs no START WITH.
  if ((!descending && seq.start != seq.min) || (descending && seq.start != seq.max)) {
    parts.push_back("START WITH " + std::to_string(seq.start));
  }
  if (seq.increment != 1) parts.push_back("INCREMENT BY " + std::to_string(seq.increment));
  if (seq.min != default_min) parts.push_back("MINVALUE " + std::to_string(seq.min));
  if (seq.max != default_max) parts.push_back("MAXVALUE " + std::to_string(seq.max));
  if (seq.cache != 1) parts.push_back("CACHE " + std::to_string(seq.cache));
  if (seq.cycle) parts.push_back("CYCLE");
  if (parts.empty()) return std::nullopt;
  std::string out = "( ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " ";
    out += parts[i];
  }
  return out + " )";
}

// Decides whether a unique index can be written as a UNIQUE constraint inside CREATE TABLE. A
// constraint cannot express another access method, a partial condition or an expression, so those
// stay separate indexes. generate_postgres_ddl asks twice, once for each place, and both answers
// must agree or an index would be written twice or lost.
bool is_inline_unique_index(const Json& index) {
  if (text_member(index, "indexType").value_or("btree") != "btree") return false;
  if (text_member(index, "condition")) return false;
  // A missing flag counts as true, so structures without it are judged by the remaining tests.
  if (!bool_member(index, "plainlyInlineable", true)) return false;
  std::vector<std::string> columns = list_member(index, "columns");
  if (columns.empty()) return false;
  // Column entries may be expression text: email passes, while lower(email) fails on its
  // parenthesis and a name already in double quotes fails on the quote. The latter matters because
  // quoted_list would quote it a second time.
  for (const auto& c : columns) {
    // Letters and digits in the Unicode sense: ASCII alphanumerics, "_" and any non-ASCII byte
    // of a letter; quotes, blanks, parentheses and operators fail.
    for (unsigned char ch : c) {
      bool ok = std::isalnum(ch) || ch == '_' || ch >= 0x80;
      if (!ok) return false;
    }
  }
  return true;
}

// Rebuilds a script for one relation. Views return early with their query text. Tables are written
// as columns, primary key, inline unique constraints, foreign keys and checks inside the
// parentheses, followed by the remaining indexes and the comments as statements of their own.
// Definition text obtained from the server is preferred to pieces put together here, because it
// keeps details the JSON fields do not carry.
std::string generate_postgres_ddl(std::string_view schema, std::string_view table,
                                  std::string_view relkind,
                                  const std::optional<std::string>& view_definition,
                                  const std::optional<PrimaryKeyConstraint>& pk, const Json& s) {
  const std::string Q = qualified(schema, table);
  // The definition is trimmed and loses its closing semicolons, since pg_get_viewdef ends its text
  // with one and the template adds its own. A missing or blank definition gives an explanatory
  // line in place of a CREATE statement.
  if (relkind == "v" || relkind == "m") {
    std::string head = relkind == "v" ? "CREATE VIEW" : "CREATE MATERIALIZED VIEW";
    std::string def = view_definition ? std::string(trim_white_space(*view_definition)) : "";
    if (def.empty()) {
      return fmt::format("{} Cannot reconstruct DDL for {} - the view definition is unavailable.",
                         " UNSUPPORTED:", Q);
    }
    while (!def.empty() && def.back() == ';') def.pop_back();
    return fmt::format("{} {} AS\n{};\n", head, Q, def);
  }
  static const Json kEmpty = Json::array();
  // Returns a reference either into s or to the static empty array, never to a temporary, so loops
  // and the indexes reference further down can hold on to it. A missing or mistyped section
  // behaves like an empty one.
  auto list = [&](const char* key) -> const Json& {
    const Json* v = member(s, key);
    return v != nullptr && v->is_array() ? *v : kEmpty;
  };
  std::string out = "CREATE TABLE " + Q + " (\n";
  std::vector<std::string> column_lines;
  for (const Json& c : list("columns")) {
    std::string line = "    " + q(text_member(c, "name").value_or("")) + " " +
                       text_member(c, "dataType").value_or("");
    if (auto coll = text_member(c, "collation")) line += " COLLATE " + q(*coll);
    if (!bool_member(c, "nullable", true)) line += " NOT NULL";
    // The three branches exclude one another because a column can have a generation expression, an
    // identity or a default, but not two of them. A generated column therefore never gets a
    // DEFAULT, even when its expression is missing and no clause is written.
    if (bool_member(c, "isGenerated", false)) {
      if (auto expr = text_member(c, "generationExpression")) {
        // Whatever is not exactly VIRTUAL is written as STORED, including a missing kind.
        std::string kind = text_member(c, "generatedKind").value_or("") == "VIRTUAL" ? "VIRTUAL" : "STORED";
        line += " GENERATED ALWAYS AS (" + *expr + ") " + kind;
      }
    } else if (bool_member(c, "isIdentity", false)) {
      line += " GENERATED " + text_member(c, "identityGeneration").value_or("BY DEFAULT") + " AS IDENTITY";
      // The options already come with their parentheses, in the form identity_options_text
      // returns.
      if (auto opts = text_member(c, "identityOptions")) line += " " + *opts;
    } else if (auto def = text_member(c, "defaultValue")) {
      line += " DEFAULT " + *def;
    }
    column_lines.push_back(std::move(line));
  }
  for (std::size_t i = 0; i < column_lines.size(); ++i) {
    if (i > 0) out += ",\n";
    out += column_lines[i];
  }
  const Json& indexes = list("indexes");
  // The constraint from the catalogue brings its name and full definition. Without it, the key is
  // rebuilt from the columns of the indexes marked primary, which leaves the constraint unnamed.
  if (pk) {
    out += ",\n    CONSTRAINT " + q(pk->name) + " " + pk->definition;
  } else {
    std::vector<std::string> pk_columns;
    for (const Json& ix : indexes) {
      if (bool_member(ix, "isPrimary", false)) {
        for (auto& c : list_member(ix, "columns")) pk_columns.push_back(c);
      }
    }
    if (!pk_columns.empty()) out += ",\n    PRIMARY KEY (" + quoted_list(pk_columns) + ")";
  }
  // Primary indexes are skipped because the key has just been written. Unique indexes that fail
  // the inline test are picked up after the closing parenthesis.
  for (const Json& ix : indexes) {
    if (bool_member(ix, "isUnique", false) && !bool_member(ix, "isPrimary", false) &&
        is_inline_unique_index(ix)) {
      out += ",\n    CONSTRAINT " + q(text_member(ix, "name").value_or("")) + " UNIQUE (" +
             quoted_list(list_member(ix, "columns")) + ")";
    }
  }
  for (const Json& fk : list("foreignKeys")) {
    std::string name = q(text_member(fk, "name").value_or(""));
    // With the server's definition the rest of the loop body is not needed; it already holds the
    // columns, the target and the actions.
    if (auto def = text_member(fk, "definition")) {
      out += ",\n    CONSTRAINT " + name + " " + *def;
      continue;
    }
    // The fallback names the referenced schema only when it is known; otherwise the table name
    // alone is resolved through the search path when the script runs.
    std::string ref_table = text_member(fk, "referencedTable").value_or("");
    std::string ref = text_member(fk, "referencedSchema")
                          ? qualified(*text_member(fk, "referencedSchema"), ref_table)
                          : q(ref_table);
    out += ",\n    CONSTRAINT " + name + " FOREIGN KEY (" + quoted_list(list_member(fk, "columns")) +
           ") REFERENCES " + ref + " (" + quoted_list(list_member(fk, "referencedColumns")) + ")";
    std::string on_delete = text_member(fk, "onDelete").value_or("NO ACTION");
    std::string on_update = text_member(fk, "onUpdate").value_or("NO ACTION");
    // NO ACTION is what SQL assumes when the clause is absent, so it is left out.
    if (on_delete != "NO ACTION") out += " ON DELETE " + on_delete;
    if (on_update != "NO ACTION") out += " ON UPDATE " + on_update;
  }
  for (const Json& ck : list("checkConstraints")) {
    out += ",\n    CONSTRAINT " + q(text_member(ck, "name").value_or("")) + " " +
           text_member(ck, "expression").value_or("");
  }
  out += "\n);\n";
  // Handles exactly the indexes that the two steps above did not cover: non-unique ones and unique
  // ones that cannot be inlined. They come after the table because CREATE INDEX needs it to exist.
  for (const Json& ix : indexes) {
    bool primary = bool_member(ix, "isPrimary", false);
    bool unique = bool_member(ix, "isUnique", false);
    if (primary || (unique && is_inline_unique_index(ix))) continue;
    if (auto def = text_member(ix, "definition")) {
      out += "\n" + *def + ";\n";
      continue;
    }
    std::string type = text_member(ix, "indexType").value_or("btree");
    // btree is the default access method, so USING appears only for others such as gin or gist.
    std::string method = type == "btree" ? "" : " USING " + q(type);
    out += fmt::format("\nCREATE {}INDEX {} ON {}{}({});\n", unique ? "UNIQUE " : "",
                       q(text_member(ix, "name").value_or("")), Q, method,
                       quoted_list(list_member(ix, "columns")));
  }
  // A second pass over the columns, since PostgreSQL has no comment clause within CREATE TABLE and
  // COMMENT ON needs the finished table. Comment text is free-form and may contain quotes, so it
  // is escaped.
  for (const Json& c : list("columns")) {
    if (auto comment = text_member(c, "comment")) {
      out += "\nCOMMENT ON COLUMN " + Q + "." + q(text_member(c, "name").value_or("")) + " IS '" +
             doubled_quotes(*comment) + "';\n";
    }
  }
  if (const Json* props = member(s, "tableProperties")) {
    if (auto comment = text_member(*props, "comment")) {
      out += "\nCOMMENT ON TABLE " + Q + " IS '" + doubled_quotes(*comment) + "';\n";
    }
  }
  return out;
}

// Takes the database as $1, the table as $2 and the schema as $3. The LEFT JOINs separate two
// cases: a table without a primary key yields one row with a NULL name, while an unknown table, or
// a connection to another database, yields no rows. Columns come in table order, which may differ
// from their order in the key. Only CockroachDB can report a key column as hidden.
std::string primary_key_columns_sql(Flavour flavour) {
  std::string select = flavour == Flavour::CockroachDb ? "SELECT a.attname AS name, a.attishidden AS hidden"
                                                       : "SELECT a.attname AS name, false AS hidden";
  return lines({"WITH rel AS (", "SELECT c.oid AS class_oid", "FROM pg_class c",
                "JOIN pg_namespace n ON n.oid = c.relnamespace", "WHERE current_database() = $1",
                "AND c.relname = $2", "AND n.nspname = $3", ")", select, "FROM rel",
                "LEFT JOIN pg_constraint con", "ON con.conrelid = rel.class_oid AND con.contype = 'p'",
                "LEFT JOIN pg_attribute a",
                "ON a.attrelid = rel.class_oid AND a.attnum = ANY(con.conkey) AND NOT a.attisdropped",
                "ORDER BY a.attnum"});
}

namespace {

std::string column_descriptors_sql(bool root_base) {
  // A domain over a domain: its root base type, the one its values are written in (Redshift has
  // neither domains nor lateral joins).
  const std::string base = root_base ? "root.base_oid" : "t.typbasetype";
  // Follows a chain of domains to its end. For domain A over domain B over int4, the chain holds B
  // at depth 1 and int4 at depth 2, and the deepest entry wins. A type that is not a domain has
  // typbasetype 0, so the chain stops at once with base_oid 0 and a NULL base_name.
  const std::string root =
      root_base ? "LEFT JOIN LATERAL (\nWITH RECURSIVE chain(base, depth) AS (\nSELECT t.typbasetype, 1\nUNION ALL\n"
                  "SELECT d.typbasetype, chain.depth + 1 FROM chain JOIN pg_type d ON d.oid = chain.base AND "
                  "d.typtype = 'd'\n)\nSELECT base AS base_oid FROM chain ORDER BY depth DESC LIMIT 1\n) root ON true\n"
                : "";
  return "WITH rel AS (\nSELECT c.oid AS class_oid\nFROM pg_class c\nJOIN pg_namespace n ON n.oid = "
         "c.relnamespace\nWHERE current_database() = $1\nAND c.relname = $2\nAND n.nspname = $3\n)\n"
         "SELECT\na.attname        AS name,\na.atttypid       AS oid,\na.atttypmod      AS type_mod,\n"
         "NOT a.attnotnull AS nullable,\nt.typname        AS type_name,\nt.typtype        AS type_type,\n" +
         base + " AS base_oid,\n(SELECT b.typname FROM pg_type b WHERE b.oid = " + base +
         ") AS base_name\nFROM pg_attribute a\nJOIN rel          ON a.attrelid = rel.class_oid\n"
         "JOIN pg_type t    ON a.atttypid = t.oid\n" +
         root + "WHERE a.attnum > 0\nAND NOT a.attisdropped\nORDER BY a.attnum";
}

}  // namespace

// Both texts are built on the first call and kept, so later calls return a reference that stays
// valid instead of assembling the string again.
const std::string& column_descriptors_sql(Flavour flavour) {
  static const std::string root = column_descriptors_sql(true);
  static const std::string flat = column_descriptors_sql(false);
  return flavour == Flavour::Redshift ? flat : root;
}

// $1 is an array of type oids, so one query serves several enums. Sorting by enumsortorder gives
// the declared order of the labels, which is also how the server compares them and need not be
// alphabetical.
const char* const kEnumLabelsSql =
    "SELECT enumtypid, enumlabel\nFROM pg_enum\nWHERE enumtypid = ANY($1)\nORDER BY enumtypid, "
    "enumsortorder";

// Describes the columns of one relation with $1 as the database, $2 as the table and $3 as the
// schema. base_type is NULL unless the column's type is a domain; the type modifier travels along
// the chain, so a domain over varchar(20) shows the length too.
std::string table_columns_sql(Flavour flavour) {
  // A domain's root base type, through domains over domains (Redshift has no domains).
  const std::string_view base_type =
      flavour == Flavour::Redshift
          ? "(SELECT format_type(t.typbasetype, t.typtypmod) FROM pg_type t WHERE t.oid = a.atttypid "
            "AND t.typtype = 'd') AS base_type,"
          : "(WITH RECURSIVE chain(base, mod, depth) AS (SELECT t.typbasetype, t.typtypmod, 1 FROM pg_type t "
            "WHERE t.oid = a.atttypid AND t.typtype = 'd' UNION ALL SELECT d.typbasetype, d.typtypmod, chain.depth + 1 "
            "FROM chain JOIN pg_type d ON d.oid = chain.base AND d.typtype = 'd') "
            "SELECT format_type(base, mod) FROM chain ORDER BY depth DESC LIMIT 1) AS base_type,";
  const std::string_view head[] = {"SELECT", "a.attname AS column_name,",
                                   "format_type(a.atttypid, a.atttypmod) AS full_type,", base_type,
                                   "NOT a.attnotnull AS is_nullable,",
                                   "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,",
                                   "a.attnum AS ordinal_position,",
                                   "col_description(pgc.oid, a.attnum) AS column_comment,"};
  const std::string_view from[] = {"FROM pg_attribute a", "JOIN pg_class pgc ON pgc.oid = a.attrelid",
                                   "JOIN pg_namespace n ON n.oid = pgc.relnamespace",
                                   "LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum"};
  // An empty database is the connection's own.
  const std::string_view tail[] = {"WHERE ($1 = '' OR current_database() = $1) AND pgc.relname = $2 AND n.nspname = $3",
                                   "AND pgc.relkind IN ('r', 'p', 'm', 'v', 'f')",
                                   "AND a.attnum > 0 AND NOT a.attisdropped", "ORDER BY a.attnum"};
  // Same assembly as in structure_columns_sql: head, flavour-specific columns, FROM, optional
  // joins, tail. The pieces are joined in this order and the column list must end without a comma.
  std::vector<std::string_view> out(std::begin(head), std::end(head));
  // A column is unique on its own only through a one-column unique or primary key.
  if (flavour == Flavour::Redshift) {
    const std::string_view mid[] = {
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = ANY(con.conkey)) AS is_primary_key,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'f' AND a.attnum = ANY(con.conkey)) AS is_foreign_key,",
        "EXISTS (SELECT 1 FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype IN ('u', 'p') AND array_upper(con.conkey, 1) = 1 AND a.attnum = ANY(con.conkey)) AS is_unique"};
    out.insert(out.end(), std::begin(mid), std::end(mid));
    out.insert(out.end(), std::begin(from), std::end(from));
  } else {
    const std::string_view mid[] = {"COALESCE(pk.is_pk, false) AS is_primary_key,",
                                    "COALESCE(fk.is_fk, false) AS is_foreign_key,",
                                    "COALESCE(uq.is_unique, false) AS is_unique"};
    // Each subquery returns at most one row, so a column that takes part in several constraints is
    // still listed once. is_unique accepts the contype codes u and p but requires a one-column
    // key: with a primary key (a, b), neither a nor b is marked unique.
    const std::string_view joins[] = {
        "LEFT JOIN LATERAL (SELECT true AS is_pk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'p' AND a.attnum = ANY(con.conkey) LIMIT 1) pk ON true",
        "LEFT JOIN LATERAL (SELECT true AS is_fk FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype = 'f' AND a.attnum = ANY(con.conkey) LIMIT 1) fk ON true",
        "LEFT JOIN LATERAL (SELECT true AS is_unique FROM pg_constraint con WHERE con.conrelid = pgc.oid AND con.contype IN ('u', 'p') AND array_upper(con.conkey, 1) = 1 AND a.attnum = ANY(con.conkey) LIMIT 1) uq ON true"};
    out.insert(out.end(), std::begin(mid), std::end(mid));
    out.insert(out.end(), std::begin(from), std::end(from));
    out.insert(out.end(), std::begin(joins), std::end(joins));
  }
  out.insert(out.end(), std::begin(tail), std::end(tail));
  return join_lines(out);
}

// The joins to pg_namespace and pg_class serve only to find the oid for the comment. They are LEFT
// JOINs so that a table without a match still appears, with a NULL comment. Both the name and the
// namespace are matched, since the same table name can occur in several schemas.
const char* const kDetailedTablesSql =
    "SELECT\nt.table_name,\nt.table_schema,\nt.table_type,\nobj_description(c.oid) as "
    "table_comment\nFROM information_schema.tables t\nLEFT JOIN pg_namespace n ON n.nspname = "
    "t.table_schema\nLEFT JOIN pg_class c ON c.relname = t.table_name AND c.relnamespace = n.oid\n"
    "WHERE t.table_catalog = $1\nAND t.table_schema NOT IN ('pg_catalog', 'information_schema')\n"
    "ORDER BY t.table_schema, t.table_name";

// Covers the columns of all user schemas in one statement. The sort by schema, table and attnum
// keeps a table's rows together and in column order, so they can be grouped in a single pass.
const char* const kDetailedColumnsSql =
    "SELECT\nn.nspname AS table_schema,\npgc.relname AS table_name,\na.attname AS column_name,\n"
    "format_type(a.atttypid, a.atttypmod) AS full_type,\nNOT a.attnotnull AS is_nullable,\n"
    "pg_get_expr(ad.adbin, ad.adrelid) AS column_default,\na.attnum AS ordinal_position,\n"
    "col_description(pgc.oid, a.attnum) AS column_comment\nFROM pg_attribute a\nJOIN pg_class pgc "
    "ON pgc.oid = a.attrelid\nJOIN pg_namespace n ON n.oid = pgc.relnamespace\nLEFT JOIN pg_attrdef "
    "ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum\nWHERE current_database() = $1\nAND "
    "n.nspname NOT IN ('pg_catalog', 'information_schema')\nAND pgc.relkind IN ('r', 'p', 'm', 'v', "
    "'f')\nAND a.attnum > 0 AND NOT a.attisdropped\nORDER BY n.nspname, pgc.relname, a.attnum";

// Gives one row per constraint column: a primary key on (a, b) appears as two rows with the same
// constraint_name. The join includes the table name because PostgreSQL lets two tables in one
// schema use the same constraint name. Without an ORDER BY the order of rows is unspecified.
const char* const kDetailedConstraintsSql =
    "SELECT\ntc.table_schema,\ntc.table_name,\nkcu.column_name,\ntc.constraint_type,\n"
    "tc.constraint_name\nFROM information_schema.table_constraints tc\nJOIN "
    "information_schema.key_column_usage kcu\nON tc.constraint_name = kcu.constraint_name\nAND "
    "tc.table_schema = kcu.table_schema\nAND tc.table_name = kcu.table_name\nWHERE "
    "tc.table_catalog = $1\nAND tc.table_schema NOT IN ('pg_catalog', 'information_schema')\nAND "
    "tc.constraint_type IN ('PRIMARY KEY', 'FOREIGN KEY', 'UNIQUE')";

// One row per foreign key, with both column lists aggregated by position in the key so that equal
// indexes belong together. The name in pg_database is unique, so the join on $1 does not multiply
// rows; an unknown name gives an empty result.
const char* const kDetailedForeignKeysSql =
    "SELECT\nnl.nspname AS table_schema,\ncl.relname AS table_name,\nc.conname  AS "
    "constraint_name,\ncr.relname AS referenced_table,\n(\nSELECT array_agg(att.attname ORDER BY "
    "u.ord)\nFROM unnest(c.conkey) WITH ORDINALITY AS u(attnum, ord)\nJOIN pg_attribute att\nON "
    "att.attrelid = c.conrelid AND att.attnum = u.attnum\n) AS columns,\n(\nSELECT "
    "array_agg(att.attname ORDER BY u.ord)\nFROM unnest(c.confkey) WITH ORDINALITY AS u(attnum, "
    "ord)\nJOIN pg_attribute att\nON att.attrelid = c.confrelid AND att.attnum = u.attnum\n) AS "
    "referenced_columns\nFROM pg_constraint c\nJOIN pg_class cl     ON cl.oid = c.conrelid\nJOIN "
    "pg_namespace nl ON nl.oid = cl.relnamespace\nJOIN pg_class cr     ON cr.oid = c.confrelid\n"
    "JOIN pg_namespace nr ON nr.oid = cr.relnamespace\nJOIN pg_database db  ON db.datname = $1\n"
    "WHERE c.contype = 'f'\nAND nl.nspname NOT IN ('pg_catalog', 'information_schema')\nORDER BY "
    "nl.nspname, cl.relname, c.conname";

const char* const kSchemaViewsSql =
    "SELECT table_name as view_name, table_schema as schema_name FROM information_schema.views "
    "WHERE table_catalog = $1 AND table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY "
    "table_schema, table_name";
// Overloads share a routine_name, so a name can occur on several rows; nothing in this result
// tells them apart except possibly the return type.
const char* const kSchemaFunctionsSql =
    "SELECT routine_name as function_name, routine_schema as schema_name, data_type as return_type "
    "FROM information_schema.routines WHERE routine_catalog = $1 AND routine_type = 'FUNCTION' AND "
    "routine_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY routine_schema, "
    "routine_name";
const char* const kSchemaProceduresSql =
    "SELECT routine_name as procedure_name, routine_schema as schema_name FROM "
    "information_schema.routines WHERE routine_catalog = $1 AND routine_type = 'PROCEDURE' AND "
    "routine_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY routine_schema, "
    "routine_name";

// With a signature, $3 has to equal the server's own rendering of the argument list, the same text
// table_listing_sql returns as signature. Without one, overloads of the name all come back, in oid
// order so that the sequence is stable between calls.
std::string routine_definition_sql(bool with_signature) {
  if (with_signature) {
    return lines({"SELECT pg_get_functiondef(p.oid) as definition", "FROM pg_proc p",
                  "JOIN pg_namespace n ON n.oid = p.pronamespace", "WHERE p.proname = $1 AND n.nspname = $2",
                  "AND pg_get_function_identity_arguments(p.oid) = $3", "ORDER BY p.oid"});
  }
  return lines({"SELECT pg_get_functiondef(p.oid) as definition", "FROM pg_proc p",
                "JOIN pg_namespace n ON n.oid = p.pronamespace", "WHERE p.proname = $1 AND n.nspname = $2",
                "ORDER BY p.oid"});
}

// $3 is the prokind code, f for a function or p for a procedure. A routine without arguments
// yields an empty string rather than no row.
const char* const kRoutineSignaturesSql =
    "SELECT pg_get_function_identity_arguments(p.oid) as args FROM pg_proc p JOIN pg_namespace n ON "
    "n.oid = p.pronamespace WHERE p.proname = $1 AND n.nspname = $2 AND p.prokind = $3";

// An absent argument list and an empty one differ: nullopt leaves the parentheses out, while an
// empty string writes (). The kind word and the arguments go in unquoted, so they must already be
// valid SQL text.
std::string crdb_show_create_sql(std::string_view kind_word, std::string_view schema,
                                 std::string_view routine, const std::optional<std::string>& catalogue_args) {
  std::string sql = "SHOW CREATE " + std::string(kind_word) + " " + qualified(schema, routine);
  if (catalogue_args) sql += "(" + *catalogue_args + ")";
  return sql;
}

// Cuts the argument list off before splitting, because types in it may contain dots of their own:
// for public.rate(app.mood) only public.rate reaches the split.
std::pair<std::string, std::string> split_routine_name(std::string_view name) {
  std::size_t paren = name.find('(');
  if (paren != std::string_view::npos) name = name.substr(0, paren);
  return split_schema_table(name);
}

// Builds the EXPLAIN text and records whether the server will answer in JSON, which build_plan
// needs to read the rows. EXPLAIN ANALYZE really executes the statement, so that choice is left to
// the analyze parameter and refused within the text.
ExplainStatement explain_statement(std::string_view sql, Flavour flavour, bool analyze) {
  std::string rest = strip_explain_prefix(sql);
  // An option list or ANALYZE in the text would change what the explain runs.
  std::string head;
  // Collects the leading run of letters, so the keyword is recognised whatever its case and
  // whatever follows it: "analyze(select 1)" still gives ANALYZE. Text that begins with another
  // character leaves head empty.
  for (char c : rest) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    head.push_back(ascii_upper(c));
  }
  bool analyze_word = head == "ANALYZE" || head == "ANALYSE";
  // An opening parenthesis is taken for an option list, so a statement wrapped in parentheses is
  // refused as well.
  bool options = !rest.empty() && rest.front() == '(';
  if (analyze_word || options) {
    throw make_app_error(ErrorCode::VALID_001,
                         "Explain takes the statement alone; EXPLAIN options and ANALYZE are not "
                         "accepted in the statement text");
  }
  switch (flavour) {
    // Only PostgreSQL is asked for JSON here; the other two flavours produce plain text lines.
    case Flavour::PostgreSql:
      return {(analyze ? "EXPLAIN (ANALYZE, FORMAT JSON) " : "EXPLAIN (FORMAT JSON) ") + rest, true};
    case Flavour::CockroachDb: return {(analyze ? "EXPLAIN ANALYZE " : "EXPLAIN ") + rest, false};
    case Flavour::Redshift: break;
  }
  // Redshift ends up here with analyze ignored, so the statement is planned but not run.
  return {"EXPLAIN " + rest, false};
}

namespace {

// Plans are the server's own text; they may nest deeper than input JSON is allowed to.
constexpr std::size_t kMaxPlanJsonDepth = 2048;

// Strings are returned without JSON quotes and other values as their JSON text, so a plan cell
// gives usable text whether it arrives as a string or as a JSON value.
std::string cell_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// Whole numbers print without decimals and others with two: 12.0 becomes 12 and 0.125 becomes a
// two-digit fraction. Values at or beyond the 64-bit limits, infinities included, are clamped
// first because casting them to long long would be undefined.
std::string metric_text(double v) {
  if (v == std::trunc(v)) {
    if (v >= 9223372036854775807.0) return "9223372036854775807";
    if (v <= -9223372036854775808.0) return "-9223372036854775808";
    return std::to_string(static_cast<long long>(v));
  }
  return fmt::format("{:.2f}", v);
}

}  // namespace

// Converts one plan object and, by recursion, the objects below it. Missing or mistyped fields are
// skipped and a value that is not an object becomes a bare "Node", so odd input shortens the
// result instead of failing. Recursion is as deep as the JSON, which is why build_plan bounds the
// depth while parsing.
PlanNode parse_plan_node(const Json& value) {
  PlanNode node;
  node.label = "Node";
  if (!value.is_object()) return node;
  if (auto label = text_member(value, "Node Type")) node.label = *label;
  std::vector<std::string> parts;
  if (auto r = text_member(value, "Relation Name")) parts.push_back("on " + *r);
  if (auto i = text_member(value, "Index Name")) parts.push_back("using " + *i);
  // The index condition takes precedence; a filter is shown only where there is none. A full
  // detail line looks like "on orders · using orders_pkey · cond: (id = 5)".
  if (auto c = text_member(value, "Index Cond")) {
    parts.push_back("cond: " + *c);
  } else if (auto f = text_member(value, "Filter")) {
    parts.push_back("filter: " + *f);
  }
  if (!parts.empty()) {
    std::string detail;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) detail += " \u00b7 ";
      detail += parts[i];
    }
    node.detail = detail;
  }
  // The order of this table is the order of the metrics on the node. The two actual values exist
  // only when the plan was made with ANALYZE; absent keys add no entry.
  static const std::pair<const char*, const char*> kMetrics[] = {
      {"Plan Rows", "rows"}, {"Total Cost", "cost"}, {"Actual Rows", "actual rows"},
      {"Actual Total Time", "actual ms"}};
  for (const auto& [key, name] : kMetrics) {
    auto it = value.find(key);
    if (it != value.end() && it->is_number()) {
      node.metrics.push_back(PlanMetric{name, metric_text(it->get<double>())});
    }
  }
  auto plans = value.find("Plans");
  if (plans != value.end() && plans->is_array()) {
    for (const Json& child : *plans) node.children.push_back(parse_plan_node(child));
  }
  return node;
}

// Keeps the raw text in both formats and adds a tree for JSON plans alone. The statement must be
// the one that produced the rows, since its json flag decides how they are read.
ExplainResult build_plan(std::string_view query, const ExplainStatement& statement,
                         const std::vector<std::vector<Json>>& rows) {
  ExplainResult plan;
  plan.query = std::string(query);
  plan.format = statement.json ? "json" : "text";
  if (statement.json) {
    // A JSON plan arrives as a single cell, so only the first column of the first row is read.
    // Without rows, raw stays empty.
    if (!rows.empty() && !rows.front().empty()) plan.raw = cell_text(rows.front().front());
    // Every plan node nests two levels (node, "Plans"); the bound keeps the tree walk below finite.
    Json parsed = parse_json_bounded(plan.raw, kMaxPlanJsonDepth);
    // The expected shape is an array whose first element is an object with a "Plan" key. Anything
    // else, unparsable text included, leaves the tree unset while raw still holds the server's
    // answer.
    if (!parsed.is_discarded() && parsed.is_array() && !parsed.empty() && parsed.front().is_object() &&
        parsed.front().contains("Plan")) {
      plan.tree = parse_plan_node(parsed.front()["Plan"]);
    }
    return plan;
  }
  std::string raw;
  // A flag rather than a test for empty text, so that a blank first line is kept as a line. Rows
  // without cells add nothing, not even a line break.
  bool first = true;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    if (!first) raw += "\n";
    first = false;
    raw += cell_text(row.front());
  }
  plan.raw = raw;
  return plan;
}

// Maps an optional limit to PostgreSQL's statement_timeout, where 0 turns the limit off. Only a
// missing timeout may therefore give 0; a zero or negative one becomes 1 ms, so a deadline that
// has already passed does not turn into unlimited time.
std::int64_t statement_timeout_ms(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return 0;
  auto ms = timeout->count();
  if (ms <= 0) return 1;
  return ms;
}

}  // namespace qv::pg
