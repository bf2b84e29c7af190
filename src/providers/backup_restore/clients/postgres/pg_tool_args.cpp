/*
 * Prepares the PostgreSQL command-line tools for backup and restore. A stored connection or a
 * connection string ends as a PgToolTarget, which pg_connection_args turns into options, while
 * passwords and TLS settings go to an environment map. For a plain restore, PsqlRestoreFeed hands
 * out the file in pieces: it settles the head once, and if a restriction key was found there,
 * holds back the tail until the matching line can be looked for at the end. The version helpers
 * judge whether a psql may run such a file, and a separate scan looks for transaction statements
 * in it.
 */
#include "providers/backup_restore/clients/postgres/pg_tool_args.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "providers/backup_restore/tools/cli_manager.hpp"
#include "providers/backup_restore/tools/tool_output.hpp"
#include "support/errors/errors.hpp"
#include "support/files/input_file.hpp"
#include "support/sql/split/script_reader.hpp"
#include "support/sql/split/splitter.hpp"
#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"
#include "support/text/percent.hpp"

namespace qv::backup {
namespace {

// Only quotes are doubled: it's becomes 'it''s'. Backslashes pass as they are, which is correct
// only while standard_conforming_strings is on; pg_size_query sets that before using these
// literals.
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
  // A repeated key overwrites the earlier value, and a key not listed here is dropped without an
  // error.
  if (key == "password") out.env["PGPASSWORD"] = std::move(value);
  else if (key == "sslmode") out.env["PGSSLMODE"] = std::move(value);
  else if (key == "sslrootcert") out.env["PGSSLROOTCERT"] = std::move(value);
  else if (key == "sslcert") out.env["PGSSLCERT"] = std::move(value);
  else if (key == "sslkey") out.env["PGSSLKEY"] = std::move(value);
  else if (key == "host") out.target.host = std::move(value);
  else if (key == "port") {
    // A port that is not a number or lies outside 1 to 65535, such as 70000, leaves the earlier
    // value in place.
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
    // A word without "=" ends the parse but keeps what was read before it: "host=db junk" still
    // sets the host.
    if (i >= text.size() || text[i] != '=') break;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        // A backslash makes the next character literal, so 'it\'s' reads as it's. As the last
        // character of the text it stands for itself.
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

// Inside the quotes a backslash escapes: a'b gives dbname='a\'b', and a name such as "x
// host=other" stays a single value.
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
    // The tools read a -d value that holds "=" or starts with a URL scheme as a whole connection
    // string, so the bare name is not passed.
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
  // An explicit database wins even when it is an empty string; pg_connection_args then leaves -d
  // out.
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
  // The query is cut off first, so an "@", "/" or ":" inside it cannot be taken for part of the
  // user, host or path.
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  // Takes the last "@" before the first "/", so an unescaped "@" in the password is tolerated:
  // u:a@b@h/db gives password a@b and host h. An "@" in the database name is not considered.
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
  // A colon with "]" somewhere after it belongs to a bracketed IPv6 address, not to a port: [::1]
  // has no port, while [::1]:5433 does.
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
    // A name without a dot matches that table in whichever schemas hold it; "sales.orders" is
    // limited to the one schema.
    if (dot == std::string::npos) {
      conditions += "tablename = " + literal(item);
    } else {
      const std::string schema = item.substr(0, dot);
      std::string table = item.substr(dot + 1);
      table = table.substr(0, table.find('.'));
      conditions += "(schemaname = " + literal(schema) + " AND tablename = " + literal(table) + ")";
    }
  }
  // The setting makes backslashes ordinary characters, so doubling the quotes is enough to keep a
  // name inside its literal. The unfiltered query above holds no caller text and goes without it.
  return "SET standard_conforming_strings = on; " + std::string(kSelect) + conditions;
}

std::map<std::string, std::uint64_t> parse_pg_sizes(std::string_view output, std::uint64_t& total) {
  return parse_size_lines(output, '|', true, total);
}

namespace {

constexpr std::size_t kFeedChunk = 1u << 20;
// The bytes kept back at the end: the dump tool's last line and the blank lines after it.
constexpr std::size_t kFeedHold = 64u << 10;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "\restrict KEY" (letters and digits, as the dump tool writes it) alone on the line.
std::optional<std::string> restrict_line_key(std::string_view line, std::string_view command) {
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  // The length test demands at least one key character after the command, and the match starts in
  // the first column, so an indented line is not recognised.
  if (line.size() <= command.size() || line.compare(0, command.size(), command) != 0) return std::nullopt;
  const std::string_view key = line.substr(command.size());
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::string(key);
}

[[noreturn]] void unreadable(const InputFileError& e) {
  throw make_app_error(ErrorCode::BACKUP_002, fmt::format("Cannot read restore file: {}", e.what()));
}

}  // namespace

PsqlRestoreFeed::PsqlRestoreFeed(InputFile file) : file_(std::move(file)) {}

// Once the end is reached, eof_ stays set and later calls answer false without touching the file.
bool PsqlRestoreFeed::read_more(std::string& into) {
  if (eof_) return false;
  try {
    if (file_.read_append(into, kFeedChunk)) return true;
  } catch (const InputFileError& e) {
    unreadable(e);
  }
  eof_ = true;
  return false;
}

// Collects the head in held_ until it can be judged, and sets key_ if the restriction line is
// there. next() must run this before handing out bytes, because what was read here has to go out
// first.
void PsqlRestoreFeed::settle_head() {
  // Blank and "--" lines may come before the dump tool's "\restrict" line; the head ends at the
  // first other line (or when it runs long).
  std::size_t line_start = 0;
  while (true) {
    const std::size_t lf = held_.find('\n', line_start);
    if (lf == std::string::npos) {
      if (held_.size() - line_start > kFeedHold || !read_more(held_)) break;
      continue;
    }
    const std::string_view line = std::string_view(held_).substr(line_start, lf - line_start);
    std::size_t first = 0;
    while (first < line.size() && blank(line[first])) ++first;
    if (first == line.size() || line.compare(first, 2, "--") == 0) {
      line_start = lf + 1;
      continue;
    }
    if (auto key = restrict_line_key(line, "\\restrict ")) {
      key_ = std::move(*key);
      // Only the command text is erased. Its line ending stays, so "\restrict abc1\r\n" becomes
      // "\r\n" and the lines after it keep their numbers in psql's messages.
      std::size_t end = line.size();
      while (end > 0 && blank(line[end - 1])) --end;
      held_.erase(line_start, end);
    }
    break;
  }
  head_done_ = true;
}

bool PsqlRestoreFeed::next(std::string& out) {
  if (!head_done_) settle_head();
  const std::size_t before = out.size();
  while (out.size() == before) {
    if (key_.empty()) {
      // Nothing to take out at the end: the bytes pass as they are read.
      if (!held_.empty()) {
        out += held_;
        held_.clear();
        emitted_ = true;
        continue;
      }
      // Without a key the file is read straight into the caller's buffer, with no copy through
      // held_.
      if (!read_more(out)) return false;
      continue;
    }
    // Everything but the last 64 KiB may go out, since the closing line is looked for in that
    // tail. With 1048576 bytes held, 983040 pass and 65536 stay.
    if (held_.size() > kFeedHold) {
      const std::size_t pass = held_.size() - kFeedHold;
      out.append(held_, 0, pass);
      held_.erase(0, pass);
      emitted_ = true;
      continue;
    }
    if (read_more(held_)) continue;
    if (held_.empty()) return false;
    // The end: the last non-blank line goes when it is the dump tool's "\unrestrict KEY".
    std::size_t end = held_.size();
    while (end > 0 && blank(held_[end - 1])) --end;
    const std::size_t lf = held_.rfind('\n', end == 0 ? 0 : end - 1);
    const std::size_t line_start = lf == std::string::npos ? 0 : lf + 1;
    // With no line break in the tail and earlier bytes already sent, the start of the line is
    // unknown. What looks like the closing command could then be the end of a longer line, so it
    // is left alone.
    const bool whole_line = lf != std::string::npos || !emitted_;
    if (whole_line && end > line_start) {
      const auto key = restrict_line_key(std::string_view(held_).substr(line_start, end - line_start), "\\unrestrict ");
      if (key && *key == key_) held_.erase(line_start, end - line_start);
    }
    out += held_;
    held_.clear();
    // Clearing the key moves the next call to the pass-through branch, where held_ is empty and
    // eof_ is set, so it answers false.
    key_.clear();
    if (out.size() == before) return false;
  }
  return true;
}

// The text must begin with the release number: "17.6" is accepted, "17.5" and a bare "16" (minor
// 0) are not, and text starting with a word is refused. From 18 on the minor number does not
// matter, so "18beta2" passes.
bool psql_can_restrict(std::string_view version) {
  unsigned major = 0, minor = 0;
  std::size_t i = 0;
  bool digits = false;
  for (; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
    major = major * 10 + static_cast<unsigned>(version[i] - '0');
    digits = true;
    // Stopping here keeps a long run of digits from overflowing the unsigned number.
    if (major > 100000) return false;
  }
  if (!digits) return false;
  if (i < version.size() && version[i] == '.') {
    for (++i; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
      minor = minor * 10 + static_cast<unsigned>(version[i] - '0');
      if (minor > 100000) return false;
    }
  }
  if (major >= 18) return true;
  static constexpr std::pair<unsigned, unsigned> kFirst[] = {{13, 22}, {14, 19}, {15, 14}, {16, 10}, {17, 6}};
  for (const auto& [m, first] : kFirst) {
    if (major == m) return minor >= first;
  }
  return false;
}

std::string psql_without_restricted_mode(std::string_view version_output) {
  // An empty version drops the parentheses as well, so the message reads "This psql has no
  // restricted mode".
  const std::string shown = version_output.empty() ? std::string() : " (" + std::string(version_output) + ")";
  return fmt::format(
      "This psql{} has no restricted mode (\\restrict), so the plain SQL file is not run: a plain restore runs only "
      "through psql 13.22, 14.19, 15.14, 16.10, 17.6 or a later release. Install one, or download the PostgreSQL "
      "tools with the program's tool download",
      shown);
}

std::string psql_version_shown(std::string_view version_output) {
  if (auto version = parse_tool_version(version_output, "psql")) return *version;
  const std::vector<std::string> lines = trimmed_lines(version_output);
  if (lines.empty()) return {};
  const auto named = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.find("psql") != std::string::npos; });
  // The output may hold other lines, so the one naming psql is preferred and the first is the
  // fallback. The view points into `lines`, hence the copies on return.
  const std::string_view line = named != lines.end() ? *named : lines.front();
  constexpr std::string_view kProduct = "(PostgreSQL)";
  if (const auto at = line.find(kProduct); at != std::string_view::npos) {
    const std::string_view rest = trim_white_space(line.substr(at + kProduct.size()));
    if (!rest.empty()) return std::string(rest.substr(0, rest.find_first_of(" \t")));
  }
  return std::string(line);
}

bool plain_dump_controls_transactions(const std::string& path, const CancelFlag& cancel,
                                      std::optional<std::uint64_t> length) {
  try {
    InputFile file(path, length);
    ScriptReader reader(
        [&](std::string& out) {
          // The flag is checked before each read of up to 1 MiB, so a cancel takes effect in the
          // middle of a large file.
          if (cancel.raised()) throw app_error_from_code(ErrorCode::BACKUP_005);
          return file.read_append(out, 1u << 20);
        },
        SqlDialect::PostgreSql);
    while (const auto st = reader.next()) {
      const std::string_view text = trim_white_space(st->text);
      // Compares the whole leading run of letters in upper case, so "commit" matches while a
      // longer word that merely starts with it does not.
      std::size_t end = 0;
      while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      const std::string word = ascii_upper(text.substr(0, end));
      if (word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" || word == "ABORT") return true;
      if (word == "START" && ascii_upper(text.substr(0, 17)) == "START TRANSACTION") return true;
    }
  } catch (const AppError& e) {
    // A cancel must reach the caller. Other errors end in the false below, the same answer as for
    // a file without transaction control.
    if (e.is(ErrorCode::BACKUP_005)) throw;
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace qv::backup
