/*
 * Builds the arguments, environment and queries for the MySQL and MariaDB tools, and checks a
 * restore file before the client may read it. The builders are pure functions: a target made from
 * the connection config supplies the host, port, user and TLS arguments, with the password kept
 * apart for the environment. For the check, refuse_client_commands pulls statements from a
 * ScriptReader one at a time and hands each to ClientCommandCheck. That class feeds quoting
 * changes made by SET sql_mode back to the reader, so each statement must be checked before the
 * next one is read.
 */
#include "providers/backup_restore/clients/mysql/mysql_tool_args.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/sql/split/preflight.hpp"
#include "support/sql/split/script_reader.hpp"
#include "support/sql/split/splitter.hpp"
#include "support/text/ascii.hpp"
#include "support/text/percent.hpp"

namespace qv::backup {
namespace {

// Doubles quotes and backslashes: it's becomes 'it''s' and a\b becomes 'a\\b', which the server
// reads back as the original under its default escapes.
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
  // Without a mode the certificate paths are dropped too, and the tool's own TLS default applies.
  if (!mode) return args;
  if (mariadb) {
    switch (*mode) {
      // Returns at once, so that no certificate option follows the one that turns TLS off.
      case SslMode::Disable: args.emplace_back("--skip-ssl"); return args;
      // MariaDB's tools get the same switch for both modes; only the MySQL branch below tells them
      // apart.
      case SslMode::Prefer:
      case SslMode::Require: args.emplace_back("--ssl"); break;
      case SslMode::VerifyCa:
      case SslMode::VerifyFull:
        args.emplace_back("--ssl");
        args.emplace_back("--ssl-verify-server-cert");
        // Verification needs a set of trusted authorities; the system directory stands in when the
        // connection names no CA file.
        if (!ca) args.emplace_back("--ssl-capath=/etc/ssl/certs");
        break;
    }
  } else {
    // Indexed by the enumerator's value, so the order here must match the order of SslMode.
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
    // A parameter without "=" is skipped, and so is an empty one, as in "a=1&&b=2". When a key
    // repeats, the later value wins.
    if (eq == std::string_view::npos) continue;
    const std::string_view k = pair.substr(0, eq);
    // Only the value is percent-decoded; the key is compared as written.
    std::string v = percent_decode(pair.substr(eq + 1));
    if (k == "ssl-mode") {
      // An unknown mode name leaves the mode as it was. If none is ever set, tls_args_of returns
      // nothing, even with an ssl-ca present.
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
  // The database asked for wins over the connection's own; with neither, the name stays empty.
  if (database) t.database = *database;
  else if (connection.database) t.database = *connection.database;
  t.tls_args = mysql_tls_args(connection.ssl, mariadb);
  return t;
}

std::vector<std::string> mysql_connection_args(const MysqlTarget& target) {
  // Forces TCP because the tools would otherwise take "localhost" to mean the Unix socket and
  // ignore the port.
  std::vector<std::string> args{"--host=" + target.host, "--port=" + std::to_string(target.port), "--protocol=TCP"};
  args.insert(args.end(), target.tls_args.begin(), target.tls_args.end());
  if (!target.user.empty()) args.push_back("--user=" + target.user);
  return args;
}

// The password goes into the environment because arguments show up in the system's process list.
// An empty password sets no variable.
std::map<std::string, std::string> mysql_env(const MysqlTarget& target) {
  std::map<std::string, std::string> env;
  if (!target.password.empty()) env["MYSQL_PWD"] = target.password;
  return env;
}

void refuse_option_like(std::string_view what, std::string_view name) {
  // An empty name passes; this looks at the first character and nothing else.
  if (!name.empty() && name.front() == '-') {
    throw make_app_error(ErrorCode::BACKUP_001, fmt::format("{} '{}' cannot start with '-'", what, name));
  }
}

// Yields one row per table: name, then data plus index bytes. COALESCE turns the NULL lengths of
// views into 0. An empty selection covers the whole schema; for "a" and "b" the query ends in AND
// TABLE_NAME IN ('a','b').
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

std::vector<std::string> mysql_restore_switches(std::string_view help_text) {
  // An option of the list: at the start of a line, after two blanks, followed by a blank or "=".
  const auto listed = [&](std::string_view option) {
    // Goes through every occurrence, since an option may be mentioned in another option's
    // description before its own entry.
    for (std::size_t at = help_text.find(option); at != std::string_view::npos; at = help_text.find(option, at + 1)) {
      const bool starts = at >= 2 && help_text.compare(at - 2, 2, "  ") == 0 &&
                          (at == 2 || help_text[at - 3] == '\n');
      const std::size_t end = at + option.size();
      // Keeps a longer name from matching: "--sandbox-x" is not "--sandbox", while "--sandbox["
      // is.
      const bool ends = end == help_text.size() || help_text[end] == ' ' || help_text[end] == '=' ||
                        help_text[end] == '[' || help_text[end] == '\n';
      if (starts && ends) return true;
    }
    return false;
  };
  // Passed whatever the help text says. The others are added only when listed, and
  // --system-command is tried only if the client lacks --commands.
  std::vector<std::string> out{"--binary-mode"};
  if (listed("--commands")) out.emplace_back("--commands=OFF");
  else if (listed("--system-command")) out.emplace_back("--system-command=OFF");
  if (listed("--sandbox")) out.emplace_back("--sandbox");
  return out;
}

bool is_oracle_mysql_8_or_later(std::string_view version_output) {
  if (version_output.find("MariaDB") != std::string_view::npos) return false;
  // "mysqldump  Ver 8.0.36 for Linux ..." from 8.0 on; "Ver 10.13 Distrib 5.7.44" before.
  const auto distrib = version_output.find("Distrib ");
  // "Distrib" is preferred because older tools print their own version after "Ver". "Ver 10.13
  // Distrib 5.7.44" gives 5 and false; "Ver 8.0.36" gives 8 and true.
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
  // Text without a number after the marker counts as not 8, so the option is left out.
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

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The quoting a session's sql_mode gives the client's reading of the file.
struct Quoting {
  // The initial values are those of a session without NO_BACKSLASH_ESCAPES and ANSI_QUOTES.
  bool backslash_escapes = true;
  bool ansi_quotes = false;
};

// A sql_mode value as a literal writes it; none for one the check cannot read (a number, an
// expression).
std::optional<Quoting> quoting_of_literal(std::string_view value) {
  // Needs the same quote at both ends. An empty literal '' is accepted and means the default
  // quoting.
  if (value.size() < 2 || (value.front() != '\'' && value.front() != '"') || value.back() != value.front()) {
    return std::nullopt;
  }
  const std::string mode = ascii_upper(value.substr(1, value.size() - 2));
  // An escape or a further quote inside means more than one plain literal, for example 'A' 'B',
  // whose value is not worked out here.
  if (mode.find('\\') != std::string::npos || mode.find(value.front()) != std::string::npos) return std::nullopt;
  Quoting q;
  q.backslash_escapes = mode.find("NO_BACKSLASH_ESCAPES") == std::string::npos;
  // The combination modes that hold ANSI_QUOTES.
  for (std::string_view ansi : {"ANSI", "DB2", "MAXDB", "MSSQL", "ORACLE", "POSTGRESQL"}) {
    // A substring test, so "ANSI" also finds ANSI_QUOTES itself.
    if (mode.find(ansi) != std::string::npos) q.ansi_quotes = true;
  }
  return q;
}

// Follows what a restore file does as the client reads it: the quoting its sql_mode changes
// switch to (the client reads strings as the server's status says), and the user variables that
// keep a mode to set it back.
class ClientCommandCheck {
 public:
  explicit ClientCommandCheck(ScriptReader& reader) : reader_(reader) {}

  void check(const ScriptStatement& st) {
    // A view into the statement, used by the helpers below; it is valid only during this call.
    text_ = st.text;
    // Blanks, comments and a byte order mark before the first word leave the client's buffer
    // empty: a named command there is the client's.
    std::size_t at = 0;
    while (at < text_.size()) {
      if (is_blank(text_[at])) {
        ++at;
      } else if (text_.compare(at, kByteOrderMark.size(), kByteOrderMark) == 0) {
        at += kByteOrderMark.size();
      } else if (auto end = sql_split::line_comment_at(text_, at, rules())) {
        at = *end;
      } else if (plain_comment_at(at)) {
        at = sql_split::skip_block_comment(text_, at, false);
      } else {
        break;
      }
    }
    first_ = at;
    line_ = st.line;
    std::size_t end = at;
    while (end < text_.size() && !is_blank(text_[end]) && text_[end] != ';' && text_[end] != '\\') ++end;
    // The word ends at a blank, ";" or "\", so "EXIT;" gives "exit" and is refused, while
    // "exit_log" is a different word and passes.
    const std::string first = ascii_lower(text_.substr(at, end - at));
    for (std::string_view command : kNamedClientCommands) {
      if (first == command) refuse_command(command, line_of(at));
    }
    // A backslash outside literals and quoted names is a command of the client wherever it
    // stands, inside version comments too (the client reads them as statement text).
    for (std::size_t i = 0; i < text_.size();) {
      if (text_[i] == '\\') {
        std::string command = "\\";
        if (i + 1 < text_.size()) command.push_back(text_[i + 1]);
        refuse_command(command, line_of(i));
      }
      if (sql_split::block_comment_at(text_, i) && !plain_comment_at(i)) {
        i += text_[i + 2] == '!' ? 3 : 4;
        continue;
      }
      // Jumps over a literal, quoted name or plain comment in one go. Where it ends depends on the
      // current rules, hence the tracking of sql_mode.
      i = sql_split::skip_token(text_, i, rules());
    }
    // Comes last because a new mode affects the reading of later statements, not of this one.
    follow_sql_mode(executable_text());
  }

 private:
  const sql_split::SplitRules& rules() const { return rules_; }

  // "/*" that is no version comment ("/*!", "/*M!"), which the client drops.
  bool plain_comment_at(std::size_t i) const {
    if (!sql_split::block_comment_at(text_, i)) return false;
    return !(i + 2 < text_.size() && text_[i + 2] == '!') && text_.compare(i, 4, "/*M!") != 0;
  }

  std::size_t line_of(std::size_t pos) const {
    const auto from = text_.begin() + static_cast<std::ptrdiff_t>(std::min(first_, pos));
    return line_ + static_cast<std::size_t>(std::count(from, text_.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
  }

  [[noreturn]] void cannot_follow(std::size_t pos) const {
    throw make_app_error(ErrorCode::BACKUP_002,
                         fmt::format("Restore file sets sql_mode at line {} to a value the check cannot follow; "
                                     "it is not run",
                                     line_of(pos)));
  }

  // The statement as the server runs it: version comments opened (their text runs on every
  // server the dump tools write for; a later version cannot be followed), plain comments kept.
  std::string executable_text() const {
    // Markers are overwritten with blanks of equal length, so positions in the copy still fit
    // text_ and line_of reports the right line.
    std::string out(text_);
    std::size_t i = 0;
    while (i < out.size()) {
      if (!sql_split::block_comment_at(out, i) || plain_comment_at(i)) {
        i = sql_split::skip_token(out, i, rules());
        continue;
      }
      const bool mariadb = out[i + 2] == 'M';
      std::size_t d = i + (mariadb ? 4 : 3);
      const std::size_t digits_from = d;
      while (d < out.size() && out[d] >= '0' && out[d] <= '9') ++d;
      const std::string_view digits = std::string_view(out).substr(digits_from, d - digits_from);
      // Every server a dump is restored to runs "/*!40101", "/*!50003" and "/*M!100000" text.
      const bool runs = digits.empty() || (!mariadb && digits.size() == 5 && digits <= "50700") ||
                        (mariadb && digits.size() == 6 && digits <= "100000");
      // Whether the server runs such a comment depends on its version, so a mode change in or
      // after it leaves the quoting unknown. Without SQL_MODE it is opened like the others.
      if (!runs && ascii_upper(std::string_view(out).substr(d)).find("SQL_MODE") != std::string::npos) {
        cannot_follow(i);
      }
      out.replace(i, d - i, d - i, ' ');
      // Its closing "*/" is the first outside literals.
      std::size_t j = d;
      while (j < out.size() && out.compare(j, 2, "*/") != 0) j = sql_split::skip_token(out, j, rules());
      if (j < out.size()) out.replace(j, 2, "  ");
      // Continues inside the opened body rather than behind it, so comments within it are handled
      // too.
      i = d;
    }
    return out;
  }

  void follow_sql_mode(const std::string& text) {
    const std::size_t p = sql_split::skip_space_and_comments(text, 0, rules());
    // Only a statement that begins with SET is followed; "construct_at" is tried after blanks and
    // comments, including the blanks left by an opened version comment.
    if (!sql_split::construct_at(text, p, "SET", rules())) return;
    const std::string upper = ascii_upper(text);
    // User variables that keep the session's mode ("SET @OLD_SQL_MODE=@@SQL_MODE") or a literal.
    for (std::size_t i = 0; i + 1 < text.size(); i = sql_split::skip_token(text, i, rules())) {
      // Looks for a single "@"; both characters of "@@" are passed over, since that names a system
      // variable.
      if (text[i] != '@' || text[i + 1] == '@' || (i > 0 && text[i - 1] == '@')) continue;
      std::size_t e = i + 1;
      while (e < text.size() && (std::isalnum(static_cast<unsigned char>(text[e])) || text[e] == '_')) ++e;
      const std::string name = ascii_upper(std::string_view(text).substr(i + 1, e - i - 1));
      for (std::string_view value : sql_split::find_assignment_values(std::string_view(text).substr(i), name, rules())) {
        const std::string v = ascii_upper(trim_value(value));
        // Saves the mode from before this statement, as current_ changes further down. In "SET
        // @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='ANSI'" the variable keeps the old quoting.
        if (v == "@@SQL_MODE" || v == "@@SESSION.SQL_MODE" || v == "@@LOCAL.SQL_MODE") saved_[name] = current_;
        else if (auto q = quoting_of_literal(trim_value(value))) saved_[name] = *q;
        else saved_.erase(name);
        break;
      }
    }
    if (upper.find("SQL_MODE") == std::string::npos) return;
    // The scope words are searched in the whole statement, and a sql_mode assignment next to one
    // is refused rather than followed.
    if (upper.find("GLOBAL") != std::string::npos || upper.find("PERSIST") != std::string::npos) {
      if (!sql_split::find_assignment_values(text, "SQL_MODE", rules()).empty()) cannot_follow(first_);
    }
    for (std::string_view value : sql_split::find_assignment_values(text, "SQL_MODE", rules())) {
      const std::string_view v = trim_value(value);
      const std::string upper_v = ascii_upper(v);
      // Tried in turn: a literal, DEFAULT, then a user variable saved earlier. Anything else, such
      // as CONCAT(@@sql_mode, ',ANSI'), ends the restore.
      std::optional<Quoting> next = quoting_of_literal(v);
      if (!next && upper_v == "DEFAULT") next = Quoting{};
      if (!next && v.size() > 1 && v[0] == '@' && v[1] != '@') {
        const auto saved = saved_.find(upper_v.substr(1));
        if (saved != saved_.end()) next = saved->second;
      }
      if (!next) cannot_follow(first_);
      // With several assignments in one statement the last one stays in force.
      current_ = *next;
    }
    // Both sides must change together: rules_ guides the scan inside a statement, and the reader
    // uses the same quoting to find where the next one ends.
    rules_.no_backslash_escapes = !current_.backslash_escapes;
    rules_.ansi_quotes = current_.ansi_quotes;
    reader_.set_mysql_quoting(current_.backslash_escapes, current_.ansi_quotes);
  }

  static std::string_view trim_value(std::string_view v) {
    while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && (is_blank(v.back()) || v.back() == ';')) v.remove_suffix(1);
    return v;
  }

  ScriptReader& reader_;
  sql_split::SplitRules rules_ = sql_split::split_rules_for(SqlDialect::MySql);
  Quoting current_;
  // Keyed by the upper-case name, because user variable names ignore letter case.
  std::map<std::string, Quoting> saved_;
  std::string_view text_;
  std::size_t first_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

void refuse_client_commands(const std::string& path, const CancelFlag& cancel, std::optional<std::uint64_t> length) {
  // Built through a lambda so that a failure to open becomes the restore error while the file is
  // still constructed in place.
  InputFile file = [&] {
    try {
      return InputFile(path, length);
    } catch (const InputFileError& e) {
      throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
    }
  }();
  ScriptReader reader(
      [&](std::string& out) {
        // Checked before each chunk of up to 1 MiB, so a cancel takes effect during the check of a
        // long file.
        if (cancel.raised()) throw app_error_from_code(ErrorCode::BACKUP_005);
        try {
          return file.read_append(out, 1u << 20);
        } catch (const InputFileError& e) {
          throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
        }
      },
      SqlDialect::MySql);
  // Holds the reader by reference and alters its quoting between two next() calls, so the reader
  // has to outlive it.
  ClientCommandCheck check(reader);
  try {
    while (const auto st = reader.next()) check.check(*st);
  } catch (const AppError& e) {
    if (e.is(ErrorCode::BACKUP_002) || e.is(ErrorCode::BACKUP_005)) throw;
    // Errors with other codes, such as those from splitting the script, are reported as restore
    // errors with their message kept.
    throw make_app_error(ErrorCode::BACKUP_002, e.message());
  }
}

}  // namespace qv::backup
