#include "support/sql/side_effects.hpp"

#include "support/sql/lexer.hpp"
#include "support/text/ascii.hpp"

namespace qv::sql {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// PostgreSQL functions that act outside the transaction or run SQL text (server-side large
// object writes are among them although the read-only mode stops most of them: lo_export writes
// a server file, which it does not).
constexpr std::string_view kPostgres[] = {
    "set_config",
    "pg_advisory_lock",
    "pg_advisory_lock_shared",
    "pg_try_advisory_lock",
    "pg_try_advisory_lock_shared",
    "pg_terminate_backend",
    "pg_cancel_backend",
    "pg_reload_conf",
    "pg_rotate_logfile",
    "pg_promote",
    "pg_switch_wal",
    "pg_create_restore_point",
    "pg_backup_start",
    "pg_backup_stop",
    "pg_start_backup",
    "pg_stop_backup",
    "pg_wal_replay_pause",
    "pg_wal_replay_resume",
    "pg_log_backend_memory_contexts",
    "pg_logical_emit_message",
    "pg_notify",
    "pg_import_system_collations",
    "pg_create_physical_replication_slot",
    "pg_create_logical_replication_slot",
    "pg_copy_physical_replication_slot",
    "pg_copy_logical_replication_slot",
    "pg_drop_replication_slot",
    "pg_replication_slot_advance",
    "pg_logical_slot_get_changes",
    "pg_logical_slot_get_binary_changes",
    "pg_stat_reset",
    "pg_stat_reset_shared",
    "pg_stat_reset_single_table_counters",
    "pg_stat_reset_single_function_counters",
    "pg_stat_reset_slru",
    "pg_stat_reset_replication_slot",
    "pg_stat_reset_subscription_stats",
    "pg_stat_statements_reset",
    "lo_export",
    "lo_import",
    "lo_unlink",
    "lo_create",
    "lo_creat",
    "lo_from_bytea",
    "lo_put",
    "lo_truncate",
    "lo_truncate64",
    "query_to_xml",
    "query_to_xmlschema",
    "query_to_xml_and_xmlschema",
    "ts_stat",
};

// Prefixes of whole function families: dblink reaches other databases over its own
// connections, the adminpack file functions and the replication-origin functions change
// server state.
constexpr std::string_view kPostgresPrefixes[] = {"dblink", "pg_file_", "pg_replication_origin_"};

// MySQL and MariaDB: sequence functions (a read-only transaction does not hold back a sequence's
// next value) and user locks, which outlive the statement on its pooled session.
constexpr std::string_view kMySql[] = {"nextval", "setval", "lastval", "get_lock"};

constexpr std::string_view kSqlite[] = {"load_extension", "writefile", "edit", "fts3_tokenizer"};

// The functions the assistant's statement guard refuses by name, per dialect: they sleep, take
// advisory locks, advance sequences, read or write server files, reach other servers, reset
// statistics or run programs. Exact names and name prefixes, lower case.
constexpr std::string_view kGuardPostgres[] = {
    "nextval", "setval", "pg_advisory_lock", "pg_advisory_lock_shared", "pg_advisory_xact_lock",
    "pg_advisory_xact_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared",
    "pg_try_advisory_xact_lock", "pg_try_advisory_xact_lock_shared", "pg_notify", "pg_terminate_backend",
    "pg_cancel_backend", "pg_sleep", "pg_sleep_for", "pg_sleep_until", "pg_reload_conf", "pg_rotate_logfile",
    "pg_drop_replication_slot", "pg_create_physical_replication_slot", "pg_create_logical_replication_slot",
    "pg_read_file", "pg_read_binary_file", "pg_ls_dir", "pg_stat_file", "lo_create", "lo_unlink", "lo_import",
    "lo_export", "set_config", "query_to_xml", "query_to_xml_and_xmlschema", "query_to_xmlschema",
    "cursor_to_xml", "pg_stat_statements_reset", "pg_switch_wal", "pg_switch_xlog", "pg_create_restore_point",
    "pg_backup_start", "pg_backup_stop", "pg_start_backup", "pg_stop_backup", "pg_logical_emit_message",
    "pg_log_backend_memory_contexts"};
constexpr std::string_view kGuardPostgresPrefixes[] = {"dblink", "pg_stat_reset", "pg_replication_origin"};
constexpr std::string_view kGuardMySql[] = {
    "sleep", "benchmark", "get_lock", "release_lock", "release_all_locks", "last_insert_id", "uuid_short",
    "create_function", "load_file", "sys_exec", "sys_eval", "master_pos_wait", "source_pos_wait",
    "wait_for_executed_gtid_set", "wait_until_sql_thread_after_gtids", "nextval", "lastval", "setval"};
constexpr std::string_view kGuardSqlite[] = {"load_extension", "sqlite_compileoption_used",
                                             "sqlite_compileoption_get"};
constexpr std::string_view kGuardSqlServer[] = {"scope_identity", "ident_current", "identity_current",
                                                "openquery",      "openrowset",    "opendatasource"};
constexpr std::string_view kGuardSqlServerPrefixes[] = {"xp_", "sp_"};
// ClickHouse: sleeps, and the table functions that read or write files, URLs, object stores,
// lakes and other servers (each with its cluster form), or run programs.
constexpr std::string_view kGuardClickHouse[] = {
    "sleep", "sleepeachrow", "url", "urlcluster", "file", "filecluster", "input", "executable", "s3",
    "s3cluster", "cosn", "oss", "gcs", "hdfs", "hdfscluster", "azureblobstorage", "azureblobstoragecluster",
    "remote", "remotesecure", "cluster", "clusterallreplicas", "mysql", "postgresql", "odbc", "jdbc", "sqlite",
    "mongodb", "redis", "hive", "arrowflight", "ytsaurus", "iceberg", "icebergs3", "icebergs3cluster",
    "icebergazure", "icebergazurecluster", "iceberghdfs", "iceberghdfscluster", "iceberglocal",
    "iceberglocalcluster", "icebergcluster", "deltalake", "deltalakes3", "deltalakes3cluster", "deltalakeazure",
    "deltalakeazurecluster", "deltalakelocal", "deltalakecluster", "hudi", "hudicluster", "paimon", "paimons3",
    "paimonazure", "paimonhdfs", "paimonlocal", "loop"};
constexpr std::string_view kGuardOracle[] = {"sleep",     "create_job", "run_job",         "submit",
                                             "request",   "begin_request", "fopen",         "put_line",
                                             "send",      "open_connection", "open_cursor", "execute",
                                             "parse",     "loadjava",   "nextval"};

template <std::size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view name) {
  for (std::string_view n : list) {
    if (n == name) return true;
  }
  return false;
}

template <std::size_t N>
bool has_listed_prefix(const std::string_view (&list)[N], std::string_view name) {
  for (std::string_view p : list) {
    if (starts_with(name, p)) return true;
  }
  return false;
}

std::string unquoted_lower(std::string_view raw, TokenKind kind) {
  std::string out;
  if (kind == TokenKind::QuotedIdentifier && raw.size() >= 2) {
    const char open = raw.front();
    const char close = open == '[' ? ']' : open;
    std::string_view body = raw.substr(1, raw.back() == close ? raw.size() - 2 : raw.size() - 1);
    for (std::size_t i = 0; i < body.size(); ++i) {
      out.push_back(ascii_lower(body[i]));
      if (body[i] == close && i + 1 < body.size() && body[i + 1] == close) ++i;
    }
    return out;
  }
  for (char c : raw) out.push_back(ascii_lower(c));
  return out;
}

// ClickHouse table functions known to read nothing outside the query: every other one, known
// or not, may reach files, URLs or other servers.
constexpr std::string_view kClickHouseQuietTableFunctions[] = {
    "numbers", "numbers_mt", "zeros", "zeros_mt", "values", "generaterandom", "null", "view",
    "generate_series", "generateseries", "format"};

bool is_word(std::string_view sql, const Token& t, std::string_view word) {
  return t.kind == TokenKind::Word && ascii_iequals(token_text(sql, t), word);
}

// The first ClickHouse table function (a call where a table goes: after FROM, JOIN, a comma of a
// FROM list, TABLE, FUNCTION or DESCRIBE) that is not a quiet one, lower-cased.
std::optional<std::string> loud_table_function(std::string_view sql, const std::vector<Token>& t) {
  static constexpr std::string_view kClauseEnds[] = {"where", "prewhere", "group", "order", "having", "limit",
                                                     "settings", "union", "except", "intersect", "select",
                                                     "window", "qualify", "format", "on", "using", "into",
                                                     "offset", "sample", "final"};
  // Per parenthesis level: whether it holds a query, and whether a FROM list is open in it.
  struct Level {
    bool query = false;
    bool from = false;
  };
  std::vector<Level> levels{{true, false}};
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (tok.kind == TokenKind::LParen) {
      if (i >= 1 && (t[i - 1].kind == TokenKind::Word || t[i - 1].kind == TokenKind::QuotedIdentifier)) {
        const std::size_t n = i - 1;
        bool table_place = false;
        if (n >= 1) {
          const Token& before = t[n - 1];
          if (before.kind == TokenKind::Comma) {
            table_place = levels.back().from;
          } else if (is_word(sql, before, "join")) {
            table_place = !(n >= 2 && is_word(sql, t[n - 2], "array"));
          } else {
            table_place = (is_word(sql, before, "from") && levels.back().query) || is_word(sql, before, "table") ||
                          is_word(sql, before, "function") || is_word(sql, before, "describe") ||
                          is_word(sql, before, "desc");
          }
        }
        if (table_place) {
          std::string name = unquoted_lower(token_text(sql, t[n]), t[n].kind);
          if (!in_list(kClickHouseQuietTableFunctions, name)) return name;
        }
      }
      const bool query = i + 1 < t.size() && (is_word(sql, t[i + 1], "select") || is_word(sql, t[i + 1], "with"));
      levels.push_back({query, false});
      continue;
    }
    if (tok.kind == TokenKind::RParen) {
      if (levels.size() > 1) levels.pop_back();
      continue;
    }
    if (tok.kind != TokenKind::Word || !levels.back().query) continue;
    if (is_word(sql, tok, "from") || (is_word(sql, tok, "join") && !(i >= 1 && is_word(sql, t[i - 1], "array")))) {
      levels.back().from = true;
      continue;
    }
    for (std::string_view end : kClauseEnds) {
      if (is_word(sql, tok, end)) {
        levels.back().from = false;
        break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_side_effect_function(std::string_view name, ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::PostgreSql:
      return in_list(kPostgres, name) || has_listed_prefix(kPostgresPrefixes, name) ||
             in_list(kGuardPostgres, name) || has_listed_prefix(kGuardPostgresPrefixes, name);
    case ParserDialect::Sqlite: return in_list(kSqlite, name) || in_list(kGuardSqlite, name);
    case ParserDialect::MySql: return in_list(kMySql, name) || in_list(kGuardMySql, name);
    case ParserDialect::SqlServer:
      return in_list(kGuardSqlServer, name) || has_listed_prefix(kGuardSqlServerPrefixes, name);
    case ParserDialect::ClickHouse: return in_list(kGuardClickHouse, name);
    case ParserDialect::Oracle: return in_list(kGuardOracle, name);
    case ParserDialect::None: break;
  }
  return false;
}

bool is_blocked_function(std::string_view name, ParserDialect dialect) {
  std::string lowered(name);
  for (char& c : lowered) c = ascii_lower(c);
  return is_side_effect_function(lowered, dialect);
}

std::optional<std::string> find_side_effect_call(std::string_view sql, ParserDialect dialect) {
  if (dialect == ParserDialect::None) return std::nullopt;
  // Every call has a parenthesis, and MariaDB's sequence forms a "VALUE FOR": the common small
  // read costs no lexing.
  if (sql.find('(') == std::string_view::npos) {
    if (dialect != ParserDialect::MySql) return std::nullopt;
    bool value_word = false;
    for (std::size_t i = 0; !value_word && i + 5 <= sql.size(); ++i) {
      value_word = (sql[i] | 0x20) == 'v' && (sql[i + 1] | 0x20) == 'a' && (sql[i + 2] | 0x20) == 'l' &&
                   (sql[i + 3] | 0x20) == 'u' && (sql[i + 4] | 0x20) == 'e';
    }
    if (!value_word) return std::nullopt;
  }
  LexResult lexed = lex_sql(sql, dialect);
  const std::vector<Token>& t = lexed.tokens;
  if (dialect == ParserDialect::ClickHouse) {
    if (auto loud = loud_table_function(sql, t)) return loud;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    // MariaDB's "NEXT VALUE FOR s" and "PREVIOUS VALUE FOR s" are the sequence functions too.
    if (dialect == ParserDialect::MySql && i + 2 < t.size() && t[i].kind == TokenKind::Word &&
        t[i + 1].kind == TokenKind::Word && t[i + 2].kind == TokenKind::Word) {
      const std::string first = unquoted_lower(token_text(sql, t[i]), t[i].kind);
      if ((first == "next" || first == "previous") &&
          unquoted_lower(token_text(sql, t[i + 1]), t[i + 1].kind) == "value" &&
          unquoted_lower(token_text(sql, t[i + 2]), t[i + 2].kind) == "for") {
        return first == "next" ? "nextval" : "lastval";
      }
    }
    if (i == 0) continue;
    if (t[i].kind != TokenKind::LParen) continue;
    // U&"..." spells its name with escapes: there is no telling which function it calls. Its
    // escape character may follow it: U&"..." UESCAPE '!' (...).
    std::size_t n = i - 1;
    if (dialect == ParserDialect::PostgreSql && n >= 2 && t[n].kind == TokenKind::String &&
        t[n - 1].kind == TokenKind::Word && ascii_iequals(token_text(sql, t[n - 1]), "UESCAPE")) {
      n -= 2;
    }
    const Token& name = t[n];
    if (name.kind != TokenKind::Word && name.kind != TokenKind::QuotedIdentifier) continue;
    std::string_view raw = token_text(sql, name);
    if (dialect == ParserDialect::PostgreSql && name.kind == TokenKind::QuotedIdentifier && n >= 1 &&
        t[n - 1].kind == TokenKind::Punct && sql[t[n - 1].begin] == '&' && t[n - 1].end == name.begin) {
      return std::string(raw);
    }
    if (n != i - 1) continue;
    std::string lowered = unquoted_lower(raw, name.kind);
    if (is_side_effect_function(lowered, dialect)) return lowered;
  }
  return std::nullopt;
}

namespace {

// Reserved words a "(" follows in MySQL's grammar: whatever stands between them and the
// parenthesis, they never name a function.
constexpr std::string_view kMySqlGrammarWords[] = {
    "all", "and", "as", "between", "case", "char", "convert", "current_date", "current_time",
    "current_timestamp", "current_user", "database", "decimal", "distinct", "exists", "from", "if", "in",
    "insert", "interval", "is", "join", "left", "like", "limit", "mod", "not", "on", "or", "over", "repeat",
    "replace", "right", "schema", "select", "union", "unsigned", "using", "utc_date", "utc_time",
    "utc_timestamp", "values", "where", "with"};

// Built-in functions that never reach a stored function when the "(" follows the name at once.
// With a space, a tab, a newline or a comment between them the server reads the name as an
// identifier, and a stored function of that name in the current database is what runs, unless
// the session's sql_mode has IGNORE_SPACE.
constexpr std::string_view kMySqlBuiltins[] = {
    "abs", "any", "ascii", "avg", "bin", "bit_length", "cast", "ceil", "ceiling", "char_length",
    "character_length", "coalesce", "concat", "concat_ws", "connection_id", "count", "curdate", "curtime",
    "date", "date_add", "date_format", "date_sub", "datediff", "day", "dayname", "dayofmonth", "dayofweek",
    "dayofyear", "elt", "exp", "extract", "field", "find_in_set", "floor", "format", "from_unixtime",
    "group_concat", "greatest", "hex", "hour", "ifnull", "inet_aton", "inet_ntoa", "instr", "isnull",
    "json_array", "json_arrayagg", "json_contains", "json_extract", "json_keys", "json_length",
    "json_object", "json_objectagg", "json_quote", "json_type", "json_unquote", "json_valid", "last_day",
    "last_insert_id", "lcase", "least", "length", "ln", "locate", "log", "log10", "log2", "lower", "lpad",
    "ltrim", "max", "md5", "microsecond", "mid", "min", "minute", "month", "monthname", "now", "nullif",
    "oct", "position", "pow", "power", "quarter", "quote", "rand", "regexp_replace", "regexp_substr",
    "reverse", "round", "row_count", "row_number", "rpad", "rtrim", "sec_to_time", "second", "sha1", "sha2",
    "sign", "signed", "sin", "space", "sqrt", "std", "stddev", "str_to_date", "strcmp", "subdate", "substr",
    "substring", "substring_index", "sum", "sysdate", "time", "time_format", "time_to_sec", "timediff",
    "timestamp", "timestampadd", "timestampdiff", "to_base64", "to_days", "trim", "truncate", "ucase",
    "unhex", "unix_timestamp", "upper", "user", "uuid", "variance", "version", "week", "weekday", "year",
    "yearweek"};

}  // namespace

bool may_call_stored_function(std::string_view sql, ParserDialect dialect, bool ignore_space) {
  if (dialect != ParserDialect::MySql) return false;
  // A text without a parenthesis calls nothing: the common small read costs no lexing.
  if (sql.find('(') == std::string_view::npos) return false;
  LexResult lexed = lex_sql(sql, dialect);
  const std::vector<Token>& t = lexed.tokens;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i].kind != TokenKind::LParen) continue;
    const Token& name = t[i - 1];
    if (name.kind == TokenKind::QuotedIdentifier) return true;
    if (name.kind != TokenKind::Word) continue;
    if (i >= 2 && t[i - 2].kind == TokenKind::Dot) return true;
    const std::string lowered = unquoted_lower(token_text(sql, name), name.kind);
    if (in_list(kMySqlGrammarWords, lowered)) continue;
    const bool spaced = name.end != t[i].begin;
    if (!in_list(kMySqlBuiltins, lowered) || (spaced && !ignore_space)) return true;
  }
  return false;
}

namespace {

// PostgreSQL functions that read and compute only, and the words a "(" follows in its grammar.
// The server's own pg_ functions read too, but those on the lists above.
constexpr std::string_view kPostgresPlainCalls[] = {
    "abs", "age", "all", "and", "any", "array", "array_agg", "array_length", "array_position", "array_to_string",
    "as", "ascii", "avg", "between", "bit_length", "bool_and", "bool_or", "btrim", "cardinality", "case", "cast",
    "ceil", "char_length", "chr", "coalesce", "col_description", "concat", "concat_ws", "count", "current_database",
    "current_date", "current_schema", "current_schemas", "current_setting", "current_user", "date_part",
    "date_trunc", "decimal", "decode", "dense_rank", "encode", "exists", "extract", "filter", "first_value",
    "floor", "format", "format_type", "from", "generate_series", "greatest", "has_schema_privilege",
    "has_table_privilege", "in", "initcap", "interval", "is", "json_agg", "json_build_array", "json_build_object",
    "jsonb_agg", "jsonb_build_array", "jsonb_build_object", "lag", "last_value", "lead", "least", "left", "length",
    "like", "lower", "lpad", "ltrim", "max", "md5", "min", "mod", "not", "now", "nullif", "numeric",
    "obj_description", "octet_length", "on", "or", "over", "position", "power", "quote_ident", "quote_literal",
    "rank", "regexp_replace", "repeat", "replace", "reverse", "right", "round", "row", "row_number", "row_to_json",
    "rpad", "rtrim", "select", "session_user", "split_part", "sqrt", "starts_with", "string_agg",
    "string_to_array", "strpos", "substr", "substring", "sum", "timestamp", "to_char", "to_date", "to_json",
    "to_jsonb", "to_number", "to_regclass", "to_timestamp", "translate", "trim", "trunc", "union", "unnest",
    "upper", "using", "values", "varchar", "version", "where", "with"};

// What a PostgreSQL text may do to its session: it may leave it changed unless it is one plain
// query, row change or transaction-control statement whose every call is a plain built-in or the
// server's own (a user's function can change settings) and acts inside the transaction, and the
// lexer reads it with certainty.
SessionEffect postgres_effect(std::string_view sql) {
  LexResult lexed = lex_sql(sql, ParserDialect::PostgreSql);
  if (!lexed.ok()) return SessionEffect::MayChange;
  const std::vector<Token>& t = lexed.tokens;
  std::size_t first = 0;
  while (first < t.size() && t[first].kind == TokenKind::LParen) ++first;
  if (first >= t.size()) return SessionEffect::None;
  const std::string_view word = token_text(sql, t[first]);
  SessionEffect effect = SessionEffect::None;
  switch (t[first].keyword) {
    case Keyword::SELECT:
    case Keyword::WITH:
    case Keyword::SHOW:
    case Keyword::EXPLAIN:
    case Keyword::TABLE:
    case Keyword::VALUES:
    case Keyword::INSERT:
    case Keyword::UPDATE:
    case Keyword::DELETE:
    case Keyword::MERGE: break;
    case Keyword::BEGIN:
    case Keyword::START:
    case Keyword::COMMIT:
    case Keyword::ROLLBACK:
    case Keyword::SAVEPOINT:
    case Keyword::RELEASE:
    case Keyword::END: effect = SessionEffect::TransactionControl; break;
    default:
      if (!ascii_iequals(word, "abort")) return SessionEffect::MayChange;
      effect = SessionEffect::TransactionControl;
  }
  for (std::size_t i = first; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (tok.kind == TokenKind::Semicolon) {
      if (i + 1 < t.size()) return SessionEffect::MayChange;
      continue;
    }
    if (tok.kind != TokenKind::LParen || i == 0) continue;
    const Token& name = t[i - 1];
    if (name.kind == TokenKind::QuotedIdentifier) return SessionEffect::MayChange;
    if (name.kind != TokenKind::Word) continue;
    const std::string lowered = unquoted_lower(token_text(sql, name), name.kind);
    if (is_side_effect_function(lowered, ParserDialect::PostgreSql)) return SessionEffect::MayChange;
    if (i >= 3 && t[i - 2].kind == TokenKind::Dot) {
      if (!ascii_iequals(token_text(sql, t[i - 3]), "pg_catalog")) return SessionEffect::MayChange;
      continue;
    }
    if (!in_list(kPostgresPlainCalls, lowered) && !starts_with(lowered, "pg_")) return SessionEffect::MayChange;
  }
  return effect;
}

}  // namespace

SessionEffect postgres_session_effect(std::string_view sql) { return postgres_effect(sql); }

bool may_change_session(std::string_view sql, ParserDialect dialect, bool ignore_space) {
  if (dialect == ParserDialect::PostgreSql) return postgres_effect(sql) == SessionEffect::MayChange;
  if (dialect != ParserDialect::MySql) return false;
  LexResult lexed = lex_sql(sql, dialect);
  if (!lexed.ok()) return true;
  const std::vector<Token>& t = lexed.tokens;
  std::size_t first = 0;
  while (first < t.size() && t[first].kind == TokenKind::LParen) ++first;
  if (first >= t.size()) return true;
  switch (t[first].keyword) {
    case Keyword::SELECT:
    case Keyword::WITH:
    case Keyword::SHOW:
    case Keyword::DESC:
    case Keyword::DESCRIBE:
    case Keyword::EXPLAIN:
    case Keyword::TABLE:
    case Keyword::VALUES:
    case Keyword::INSERT:
    case Keyword::UPDATE:
    case Keyword::DELETE:
    case Keyword::REPLACE: break;
    default: return true;
  }
  for (std::size_t i = first; i < t.size(); ++i) {
    const Token& tok = t[i];
    if (tok.kind == TokenKind::Semicolon) {
      if (i + 1 < t.size()) return true;
      continue;
    }
    if (tok.kind == TokenKind::Punct && sql[tok.begin] == ':' && i + 1 < t.size() && t[i + 1].begin == tok.end &&
        sql[t[i + 1].begin] == '=') {
      return true;
    }
    if (tok.keyword == Keyword::INTO && i + 1 < t.size() && sql[t[i + 1].begin] == '@') return true;
  }
  return may_call_stored_function(sql, dialect, ignore_space);
}

}  // namespace qv::sql
