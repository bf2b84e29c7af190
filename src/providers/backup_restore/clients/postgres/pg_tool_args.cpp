#include "providers/backup_restore/clients/postgres/pg_tool_args.hpp"

#include <cctype>
#include <fstream>

#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/sql/split/script_reader.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/text/percent.hpp"

namespace qv::backup {
namespace {

std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The TLS settings a URL query or conninfo may carry, as the tools' environment.
void take_setting(std::string_view key, std::string value, PgUrlTarget& out) {
  if (key == "password") out.env["PGPASSWORD"] = std::move(value);
  else if (key == "sslmode") out.env["PGSSLMODE"] = std::move(value);
  else if (key == "sslrootcert") out.env["PGSSLROOTCERT"] = std::move(value);
  else if (key == "sslcert") out.env["PGSSLCERT"] = std::move(value);
  else if (key == "sslkey") out.env["PGSSLKEY"] = std::move(value);
  else if (key == "host") out.target.host = std::move(value);
  else if (key == "port") {
    if (auto p = parse_size_number(value); p && *p > 0 && *p <= 65535) out.target.port = static_cast<std::uint16_t>(*p);
  } else if (key == "user") out.target.user = std::move(value);
  else if (key == "dbname") out.target.database = std::move(value);
}

void parse_conninfo(std::string_view text, PgUrlTarget& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ' ') ++i;
    const std::string key(text.substr(key_start, i - key_start));
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') break;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
    }
    if (!key.empty()) take_setting(key, std::move(value), out);
  }
}

}  // namespace

std::string pg_dbname_conninfo(std::string_view database) {
  std::string out = "dbname='";
  for (char c : database) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::vector<std::string> pg_connection_args(const PgToolTarget& target) {
  std::vector<std::string> args{"-h", target.host, "-p", std::to_string(target.port)};
  if (!target.user.empty()) {
    args.emplace_back("-U");
    args.push_back(target.user);
  }
  if (!target.database.empty()) {
    args.emplace_back("-d");
    args.push_back(pg_dbname_conninfo(target.database));
  }
  return args;
}

PgToolTarget resolve_pg_tool_target(const ConnectionConfig& connection, const std::optional<std::string>& database) {
  if (!connection.host || connection.host->empty()) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "PostgreSQL backup requires a structured host/port; a raw connection_string is not supported");
  }
  PgToolTarget t;
  t.host = *connection.host;
  t.port = connection.port.value_or(5432);
  if (connection.auth && connection.auth->username) t.user = *connection.auth->username;
  if (database) t.database = *database;
  else if (connection.database) t.database = *connection.database;
  return t;
}

std::map<std::string, std::string> pg_tool_env(const ConnectionConfig& connection) {
  std::map<std::string, std::string> env;
  if (connection.auth && connection.auth->password && !connection.auth->password->empty()) {
    env["PGPASSWORD"] = *connection.auth->password;
  }
  if (connection.ssl) {
    env["PGSSLMODE"] = std::string(ssl_mode_text(connection.ssl->mode));
    if (connection.ssl->ca_cert) env["PGSSLROOTCERT"] = *connection.ssl->ca_cert;
    if (connection.ssl->client_cert) env["PGSSLCERT"] = *connection.ssl->client_cert;
    if (connection.ssl->client_key) env["PGSSLKEY"] = *connection.ssl->client_key;
  }
  return env;
}

PgUrlTarget pg_target_from_url(std::string_view text) {
  PgUrlTarget out;
  std::string_view rest;
  if (text.rfind("postgresql://", 0) == 0) rest = text.substr(13);
  else if (text.rfind("postgres://", 0) == 0) rest = text.substr(11);
  else {
    parse_conninfo(text, out);
    return out;
  }
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  const auto at = rest.rfind('@', rest.find('/'));
  const std::string_view after_user = at == std::string_view::npos ? rest : rest.substr(at + 1);
  if (at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const auto colon = info.find(':');
    out.target.user = percent_decode(info.substr(0, colon));
    if (colon != std::string_view::npos && colon + 1 < info.size()) {
      out.env["PGPASSWORD"] = percent_decode(info.substr(colon + 1));
    }
  }
  std::string_view hostport = after_user;
  if (const auto slash = after_user.find('/'); slash != std::string_view::npos) {
    hostport = after_user.substr(0, slash);
    path = after_user.substr(slash + 1);
  }
  const auto colon = hostport.rfind(':');
  if (colon != std::string_view::npos && hostport.find(']', colon) == std::string_view::npos) {
    out.target.host = percent_decode(hostport.substr(0, colon));
    if (auto p = parse_size_number(hostport.substr(colon + 1)); p && *p > 0 && *p <= 65535) {
      out.target.port = static_cast<std::uint16_t>(*p);
    }
  } else {
    out.target.host = percent_decode(hostport);
  }
  out.target.database = percent_decode(path);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(pair.substr(0, eq));
    // Only TLS settings and the password are taken from the query; a host, port or dbname there
    // cannot move the tool elsewhere.
    if (key.rfind("ssl", 0) == 0 || key == "password") take_setting(key, percent_decode(pair.substr(eq + 1)), out);
  }
  return out;
}

std::string pg_size_query(const std::vector<std::string>& selected) {
  static constexpr std::string_view kSelect =
      "SELECT schemaname || '.' || tablename, pg_total_relation_size(quote_ident(schemaname) || '.' || "
      "quote_ident(tablename)) FROM pg_tables WHERE ";
  if (selected.empty()) {
    return std::string(kSelect) + "schemaname NOT IN ('pg_catalog', 'information_schema')";
  }
  std::string conditions;
  for (const std::string& item : selected) {
    if (!conditions.empty()) conditions += " OR ";
    const auto dot = item.find('.');
    if (dot == std::string::npos) {
      conditions += "tablename = " + literal(item);
    } else {
      const std::string schema = item.substr(0, dot);
      std::string table = item.substr(dot + 1);
      table = table.substr(0, table.find('.'));
      conditions += "(schemaname = " + literal(schema) + " AND tablename = " + literal(table) + ")";
    }
  }
  return "SET standard_conforming_strings = on; " + std::string(kSelect) + conditions;
}

std::map<std::string, std::uint64_t> parse_pg_sizes(std::string_view output, std::uint64_t& total) {
  return parse_size_lines(output, '|', true, total);
}

PsqlFileRestriction psql_file_restriction(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return PsqlFileRestriction::None;
  // The dump tool writes a few comment lines before its "\restrict" line.
  std::string first;
  std::uint64_t head_bytes = 0;
  while (std::getline(in, first)) {
    head_bytes += first.size() + 1;
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.find_first_not_of(" \t") == std::string::npos || first.rfind("--", 0) == 0) continue;
    break;
  }
  if (!in) return PsqlFileRestriction::None;
  static constexpr std::string_view kRestrict = "\\restrict ";
  if (first.rfind(kRestrict, 0) != 0 || first.size() == kRestrict.size()) return PsqlFileRestriction::None;
  for (char c : first.substr(kRestrict.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return PsqlFileRestriction::None;
  }
  // Every "\unrestrict" (not itself escaped) must lie on the last non-blank line.
  static constexpr std::string_view kUnrestrict = "\\unrestrict";
  std::uint64_t offset = head_bytes;
  std::uint64_t first_unrestrict = UINT64_MAX;
  std::uint64_t line_start = offset;
  std::uint64_t last_content_line = 0;
  std::string carry;
  std::string chunk(1u << 20, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    const std::string window = carry + chunk.substr(0, got);
    const std::uint64_t window_start = offset - carry.size();
    for (std::size_t i = carry.size(); i < window.size(); ++i) {
      const char c = window[i];
      if (c == '\n') line_start = window_start + i + 1;
      else if (c != ' ' && c != '\t' && c != '\r') last_content_line = line_start;
    }
    for (std::size_t at = window.find(kUnrestrict); at != std::string::npos; at = window.find(kUnrestrict, at + 1)) {
      if (at > 0 && window[at - 1] == '\\') continue;
      first_unrestrict = std::min<std::uint64_t>(first_unrestrict, window_start + at);
    }
    offset += got;
    carry = window.substr(window.size() >= kUnrestrict.size() ? window.size() - kUnrestrict.size() : 0);
  }
  if (first_unrestrict != UINT64_MAX && first_unrestrict < last_content_line) return PsqlFileRestriction::LeavesEarly;
  return PsqlFileRestriction::OwnUntilEnd;
}

bool plain_dump_controls_transactions(const std::string& path) {
  try {
    InputFile file(path);
    ScriptReader reader([&](std::string& out) { return file.read_append(out, 1u << 20); }, SqlDialect::PostgreSql);
    while (const auto st = reader.next()) {
      const std::string_view text = trim_white_space(st->text);
      std::size_t end = 0;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      const std::string word = ascii_upper(text.substr(0, end));
      if (word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" || word == "ABORT") return true;
      if (word == "START" && ascii_upper(text.substr(0, 17)) == "START TRANSACTION") return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace qv::backup
