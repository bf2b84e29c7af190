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

constexpr std::string_view kSqlite[] = {"load_extension", "writefile", "edit", "fts3_tokenizer"};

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

}  // namespace

bool is_side_effect_function(std::string_view name, ParserDialect dialect) {
  switch (dialect) {
    case ParserDialect::PostgreSql:
      for (std::string_view n : kPostgres) {
        if (n == name) return true;
      }
      for (std::string_view p : kPostgresPrefixes) {
        if (starts_with(name, p)) return true;
      }
      return false;
    case ParserDialect::Sqlite:
      for (std::string_view n : kSqlite) {
        if (n == name) return true;
      }
      return false;
    default:
      return false;
  }
}

std::optional<std::string> find_side_effect_call(std::string_view sql, ParserDialect dialect) {
  if (dialect != ParserDialect::PostgreSql && dialect != ParserDialect::Sqlite) return std::nullopt;
  LexResult lexed = lex_sql(sql, dialect);
  const std::vector<Token>& t = lexed.tokens;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i].kind != TokenKind::LParen) continue;
    const Token& name = t[i - 1];
    if (name.kind != TokenKind::Word && name.kind != TokenKind::QuotedIdentifier) continue;
    std::string_view raw = token_text(sql, name);
    // U&"..." spells its name with escapes: there is no telling which function it calls.
    if (dialect == ParserDialect::PostgreSql && name.kind == TokenKind::QuotedIdentifier && i >= 2 &&
        t[i - 2].kind == TokenKind::Punct && sql[t[i - 2].begin] == '&' && t[i - 2].end == name.begin) {
      return std::string(raw);
    }
    std::string lowered = unquoted_lower(raw, name.kind);
    if (is_side_effect_function(lowered, dialect)) return lowered;
  }
  return std::nullopt;
}

}  // namespace qv::sql
