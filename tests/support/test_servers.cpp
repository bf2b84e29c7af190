/*
 * Finds the test servers' settings and turns them into connection forms or into the message for a
 * missing server. A lookup asks the process environment first, then a shell-style env file. That
 * file is parsed on the first lookup that needs it and kept for the life of the process, so later
 * edits to it go unseen, while the environment is read anew each time.
 */
#include "support/test_servers.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv::test {
namespace {

// Accepts letters, digits and underscores with no leading digit: PG_1 passes, while 1PG, A-B and
// the empty name fail.
bool valid_name(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Reads one shell word starting at `pos`; false on an unterminated quote.
bool read_value(std::string_view line, std::size_t pos, std::string& out) {
  out.clear();
  // Adjacent quoted and bare pieces join into one word, as in a shell: a'b c'"d" gives ab cd. An
  // unquoted blank ends the word and the rest of the line is ignored.
  while (pos < line.size()) {
    char c = line[pos];
    if (c == ' ' || c == '\t') break;
    // A # opens a comment only before any text was collected; a#b keeps it.
    if (c == '#' && out.empty()) break;
    if (c == '\'') {
      std::size_t end = line.find('\'', pos + 1);
      if (end == std::string_view::npos) return false;
      out.append(line.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    } else if (c == '"') {
      ++pos;
      bool closed = false;
      while (pos < line.size()) {
        char d = line[pos];
        if (d == '"') {
          closed = true;
          ++pos;
          break;
        }
        // Inside double quotes a backslash escapes only these four characters; before any other,
        // as in "a\nb", it stays in the value.
        if (d == '\\' && pos + 1 < line.size() && std::string_view("\"\\$`").find(line[pos + 1]) != std::string_view::npos) {
          out.push_back(line[pos + 1]);
          pos += 2;
          continue;
        }
        out.push_back(d);
        ++pos;
      }
      if (!closed) return false;
    } else if (c == '\\' && pos + 1 < line.size()) {
      // Outside quotes a backslash makes the next character literal, even a blank or a quote. One
      // at the very end of the line falls to the branch below and is kept.
      out.push_back(line[pos + 1]);
      pos += 2;
    } else {
      out.push_back(c);
      ++pos;
    }
  }
  return true;
}

// The static's initialisation runs once even with concurrent callers. A file that cannot be opened
// gives an empty map, and that result is cached too.
const std::map<std::string, std::string>& file_vars() {
  static const std::map<std::string, std::string> vars = [] {
    std::ifstream in(env_file_path());
    if (!in) return std::map<std::string, std::string>{};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_env_text(text.str());
  }();
  return vars;
}

struct ServerLabel {
  std::string_view prefix;
  std::string_view label;
};

constexpr ServerLabel kLabels[] = {
    {"QV_TEST_PG_", "PostgreSQL"},        {"QV_TEST_MYSQL_", "MariaDB"},
    {"QV_TEST_REDIS_", "Redis"},          {"QV_TEST_SSH_", "OpenSSH"},
    {"QV_TEST_CLICKHOUSE_", "ClickHouse"}, {"QV_TEST_MONGO_", "MongoDB mock"},
};

}  // namespace

std::map<std::string, std::string> parse_env_text(std::string_view text) {
  std::map<std::string, std::string> vars;
  std::size_t start = 0;
  // After the last line `start` becomes size + 1, which ends the loop. A text ending in a newline
  // gives one extra empty line, skipped below.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    if (line.rfind("export ", 0) == 0) {
      line.remove_prefix(7);
      // When only blanks follow "export ", the search returns npos; the clamp to the line's size
      // keeps remove_prefix in range.
      line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !valid_name(line.substr(0, eq))) continue;
    std::string value;
    if (!read_value(line, eq + 1, value)) continue;
    // A repeated name keeps its last well-formed value.
    vars[std::string(line.substr(0, eq))] = std::move(value);
  }
  return vars;
}

std::string env_file_path() {
  const char* path = std::getenv("QV_TEST_ENV_FILE");
  return path != nullptr && *path != '\0' ? path : "/tmp/qv-test-servers/env";
}

std::optional<std::string> server_var(std::string_view name) {
  std::string key(name);
  // An empty environment value does not hide the file's value.
  if (const char* v = std::getenv(key.c_str()); v != nullptr && *v != '\0') return std::string(v);
  const auto& vars = file_vars();
  if (auto it = vars.find(key); it != vars.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

// Only the exact text "true" counts; CI=1 does not.
bool ci_mode() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// A name with none of the known prefixes is reported as "Required test server not running".
std::string missing_server_message(std::string_view name) {
  std::string_view label = "Required";
  for (const auto& l : kLabels) {
    if (name.substr(0, l.prefix.size()) == l.prefix) label = l.label;
  }
  std::string msg(label);
  msg += " test server not running (";
  msg += name;
  msg += " unset); start it with scripts/test-servers.sh start";
  return msg;
}

std::string unique_run_id(std::string_view name) {
  static std::atomic<std::uint64_t> next{0};
  // The atomic increment gives concurrent calls different numbers, starting at 1; the process id
  // separates programs running at the same time.
  return std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

// The port is sent as a JSON number; std::stoi throws when the text does not start with one, as
// with an empty string.
Json pg_connection_form(const std::string& host, const std::string& port, const std::string& user,
                        const std::string& password, const std::string& database) {
  return Json{{"name", "pg"},
              {"type", "postgresql"},
              {"config",
               {{"type", "postgresql"},
                {"host", host},
                {"port", std::stoi(port)},
                {"database", database},
                {"auth", {{"type", "password"}, {"username", user}, {"password", password}}}}}};
}

Json test_server_form(const std::string& engine) {
  // Unset variables become empty strings, so a missing port makes std::stoi throw. Check that the
  // server is configured before asking for its form.
  auto v = [](const char* key) { return server_var(key).value_or(""); };
  if (engine == "postgres") {
    return pg_connection_form(v("QV_TEST_PG_HOST"), v("QV_TEST_PG_PORT"), v("QV_TEST_PG_USER"), v("QV_TEST_PG_PASSWORD"),
                              v("QV_TEST_PG_DATABASE"));
  }
  if (engine == "clickhouse") {
    // This form names no database, unlike the other two.
    return {{"name", "ch"},
            {"type", "clickhouse"},
            {"config",
             {{"type", "clickhouse"},
              {"host", v("QV_TEST_CLICKHOUSE_HOST")},
              {"port", std::stoi(v("QV_TEST_CLICKHOUSE_PORT"))},
              {"auth",
               {{"type", "password"}, {"username", v("QV_TEST_CLICKHOUSE_USER")}, {"password", v("QV_TEST_CLICKHOUSE_PASSWORD")}}}}}};
  }
  // Any engine other than the two above gets the MariaDB form, misspelt names included.
  return {{"name", "maria"},
          {"type", "mariadb"},
          {"config",
           {{"type", "mariadb"},
            {"host", v("QV_TEST_MYSQL_HOST")},
            {"port", std::stoi(v("QV_TEST_MYSQL_PORT"))},
            {"database", v("QV_TEST_MYSQL_DATABASE")},
            {"auth", {{"type", "password"}, {"username", v("QV_TEST_MYSQL_USER")}, {"password", v("QV_TEST_MYSQL_PASSWORD")}}}}}};
}

}  // namespace qv::test
