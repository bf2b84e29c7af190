#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/sql/lexer.hpp"
#include "support/sql/split/script_reader.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"

namespace qv::backup {
namespace {

std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  return out + "'";
}

std::vector<std::string> tls_args_of(std::optional<SslMode> mode, const std::optional<std::string>& ca,
                                     const std::optional<std::string>& cert, const std::optional<std::string>& key,
                                     bool mariadb) {
  std::vector<std::string> args;
  if (!mode) return args;
  if (mariadb) {
    switch (*mode) {
      case SslMode::Disable: args.emplace_back("--skip-ssl"); return args;
      case SslMode::Prefer:
      case SslMode::Require: args.emplace_back("--ssl"); break;
      case SslMode::VerifyCa:
      case SslMode::VerifyFull:
        args.emplace_back("--ssl");
        args.emplace_back("--ssl-verify-server-cert");
        if (!ca) args.emplace_back("--ssl-capath=/etc/ssl/certs");
        break;
    }
  } else {
    static constexpr const char* kModes[] = {"DISABLED", "PREFERRED", "REQUIRED", "VERIFY_CA", "VERIFY_IDENTITY"};
    args.push_back(std::string("--ssl-mode=") + kModes[static_cast<int>(*mode)]);
  }
  if (ca) args.push_back("--ssl-ca=" + *ca);
  if (cert) args.push_back("--ssl-cert=" + *cert);
  if (key) args.push_back("--ssl-key=" + *key);
  return args;
}

}  // namespace

std::vector<std::string> mysql_tls_args(const std::optional<SslConfig>& ssl, bool mariadb) {
  if (!ssl) return {};
  return tls_args_of(ssl->mode, ssl->ca_cert, ssl->client_cert, ssl->client_key, mariadb);
}

std::vector<std::string> mysql_tls_args_from_url(std::string_view url, bool mariadb) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  std::optional<SslMode> mode;
  std::optional<std::string> ca, cert, key;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = pair.substr(0, eq);
    std::string v = percent_decode(pair.substr(eq + 1));
    if (k == "ssl-mode") {
      if (v == "DISABLED") mode = SslMode::Disable;
      else if (v == "PREFERRED") mode = SslMode::Prefer;
      else if (v == "REQUIRED") mode = SslMode::Require;
      else if (v == "VERIFY_CA") mode = SslMode::VerifyCa;
      else if (v == "VERIFY_IDENTITY") mode = SslMode::VerifyFull;
    } else if (k == "ssl-ca") ca = std::move(v);
    else if (k == "ssl-cert") cert = std::move(v);
    else if (k == "ssl-key") key = std::move(v);
  }
  // The URL builder writes "ssl-mode=PREFERRED" for a connection without TLS settings: the tools'
  // own default then applies.
  if (mode == SslMode::Prefer && !ca && !cert && !key) return {};
  return tls_args_of(mode, ca, cert, key, mariadb);
}

MysqlTarget build_mysql_tool_target(const ConnectionConfig& connection, const std::optional<std::string>& database,
                                    bool mariadb) {
  if (!connection.host || connection.host->empty()) {
    throw make_app_error(ErrorCode::BACKUP_001,
                         "MySQL backup requires a structured host/port; a raw connection_string is not supported");
  }
  MysqlTarget t;
  t.host = *connection.host;
  t.port = connection.port.value_or(3306);
  if (connection.auth) {
    t.user = connection.auth->username.value_or("");
    t.password = connection.auth->password.value_or("");
  }
  if (database) t.database = *database;
  else if (connection.database) t.database = *connection.database;
  t.tls_args = mysql_tls_args(connection.ssl, mariadb);
  return t;
}

std::vector<std::string> mysql_connection_args(const MysqlTarget& target) {
  std::vector<std::string> args{"--host=" + target.host, "--port=" + std::to_string(target.port), "--protocol=TCP"};
  args.insert(args.end(), target.tls_args.begin(), target.tls_args.end());
  if (!target.user.empty()) args.push_back("--user=" + target.user);
  return args;
}

std::map<std::string, std::string> mysql_env(const MysqlTarget& target) {
  std::map<std::string, std::string> env;
  if (!target.password.empty()) env["MYSQL_PWD"] = target.password;
  return env;
}

void refuse_option_like(std::string_view what, std::string_view name) {
  if (!name.empty() && name.front() == '-') {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("{} '{}' cannot start with '-'", what, name));
  }
}

std::string mysql_size_query(std::string_view database, const std::vector<std::string>& selected) {
  std::string q =
      "SELECT TABLE_NAME, COALESCE(DATA_LENGTH, 0) + COALESCE(INDEX_LENGTH, 0) FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = " +
      literal(database);
  if (!selected.empty()) {
    q += " AND TABLE_NAME IN (";
    for (std::size_t i = 0; i < selected.size(); ++i) {
      if (i > 0) q += ",";
      q += literal(selected[i]);
    }
    q += ")";
  }
  return q;
}

std::map<std::string, std::uint64_t> parse_mysql_sizes(std::string_view output, std::uint64_t& total) {
  return parse_size_lines(output, '\t', false, total);
}

bool is_oracle_mysql_8_or_later(std::string_view version_output) {
  if (version_output.find("MariaDB") != std::string_view::npos) return false;
  // "mysqldump  Ver 8.0.36 for Linux ..." from 8.0 on; "Ver 10.13 Distrib 5.7.44" before.
  const auto distrib = version_output.find("Distrib ");
  const auto ver = distrib != std::string_view::npos ? distrib + 8 : version_output.find("Ver ");
  if (ver == std::string_view::npos) return false;
  std::size_t i = distrib != std::string_view::npos ? ver : ver + 4;
  unsigned major = 0;
  bool digits = false;
  while (i < version_output.size() && version_output[i] >= '0' && version_output[i] <= '9') {
    major = major * 10 + static_cast<unsigned>(version_output[i] - '0');
    digits = true;
    ++i;
  }
  return digits && major >= 8;
}

namespace {

// The client's named commands, which it runs when a statement starts with one (letter case
// ignored), and which a restore therefore refuses; "use" and "delimiter" are the ones a dump needs.
constexpr std::string_view kNamedClientCommands[] = {
    "?",        "charset", "clear",    "connect",  "edit",    "ego",   "exit",   "go",
    "help",     "nopager", "notee",    "nowarning", "pager",  "print", "prompt", "query_attributes",
    "quit",     "rehash",  "resetconnection", "sandbox", "source", "ssl_session_data_print",
    "status",   "system",  "tee",      "warnings"};

[[noreturn]] void refuse_command(std::string_view command, std::size_t line) {
  throw make_app_error(ErrorCode::BACKUP_002,
                       fmt::format("Restore file holds the client command '{}' at line {}; it is not run",
                                   std::string(command), line));
}

void check_statement(const ScriptStatement& st) {
  const std::string_view text = st.text;
  // The statement's first word: a named command when it is one.
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r' ||
                              text[at] == '\f' || text[at] == '\v')) {
    ++at;
  }
  std::size_t end = at;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r' &&
         text[end] != ';' && text[end] != '\\') {
    ++end;
  }
  const std::string first = ascii_lower(text.substr(at, end - at));
  // The statement's line is that of its first character past white space.
  const auto line_of = [&](std::size_t pos) {
    return st.line + static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(at),
                                                         text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  };
  for (std::string_view command : kNamedClientCommands) {
    if (first == command) refuse_command(command, line_of(at));
  }
  // A backslash outside literals and quoted names is a command of the client wherever it stands.
  const sql::LexResult lexed = sql::lex_sql(text, ParserDialect::MySql, sql::LexOptions{sql::BackslashEscapes::On});
  std::size_t from = 0;
  const auto scan = [&](std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (text[i] != '\\') continue;
      std::string command = "\\";
      if (i + 1 < text.size()) command.push_back(text[i + 1]);
      refuse_command(command, line_of(i));
    }
  };
  for (const sql::Token& token : lexed.tokens) {
    if (token.kind != sql::TokenKind::String && token.kind != sql::TokenKind::QuotedIdentifier) continue;
    scan(token.begin);
    from = token.end;
  }
  scan(text.size());
}

}  // namespace

void refuse_client_commands(const std::string& path, const CancelFlag& cancel) {
  InputFile file = [&] {
    try {
      return InputFile(path);
    } catch (const InputFileError& e) {
      throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
    }
  }();
  ScriptReader reader(
      [&](std::string& out) {
        if (cancel.raised()) throw app_error_from_code(ErrorCode::BACKUP_005);
        try {
          return file.read_append(out, 1u << 20);
        } catch (const InputFileError& e) {
          throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
        }
      },
      SqlDialect::MySql);
  try {
    while (const auto st = reader.next()) check_statement(*st);
  } catch (const AppError& e) {
    if (e.is(ErrorCode::BACKUP_002) || e.is(ErrorCode::BACKUP_005)) throw;
    throw make_app_error(ErrorCode::BACKUP_002, e.message());
  }
}

}  // namespace qv::backup
