#include "domain/backup_restore/url_database.hpp"
#include "support/text/ascii.hpp"

#include <fmt/format.h>

#include <vector>

namespace qv {

namespace {

std::string encode_name(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = text.find(sep, pos);
    parts.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return parts;
}

}  // namespace

bool uses_semicolon_parameters(std::string_view host_part) {
  const std::size_t semi = host_part.find(';');
  if (semi == std::string_view::npos) return false;
  const std::size_t slash = host_part.find('/');
  return slash == std::string_view::npos || semi < slash;
}

std::optional<std::string> database_entry_value(std::string_view entry) {
  const std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || !ascii_iequals(entry.substr(0, eq), "database")) return std::nullopt;
  return std::string(entry.substr(eq + 1));
}

std::string with_url_database(std::string_view input, std::string_view database) {
  const std::size_t scheme_end = input.find("://");
  if (scheme_end == std::string_view::npos) return std::string(input);
  const std::string_view prefix = input.substr(0, scheme_end + 3);
  std::string_view rest = input.substr(scheme_end + 3);
  std::string_view query;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q);
    rest = rest.substr(0, q);
  }
  std::string_view userinfo;
  std::string_view host_part = rest;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at + 1);
    host_part = rest.substr(at + 1);
  }
  const std::string name = encode_name(database);
  std::string new_host;
  if (uses_semicolon_parameters(host_part)) {
    const std::vector<std::string_view> entries = split(host_part, ';');
    new_host = std::string(entries[0]);
    bool replaced = false;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      new_host += ';';
      if (database_entry_value(entries[i])) {
        new_host += "database=" + name;
        replaced = true;
      } else {
        new_host += entries[i];
      }
    }
    if (!replaced) new_host += ";database=" + name;
  } else {
    new_host = std::string(host_part.substr(0, host_part.find('/'))) + "/" + name;
  }
  std::string out;
  out.reserve(input.size() + name.size());
  out.append(prefix).append(userinfo).append(new_host).append(query);
  return out;
}

std::optional<std::string> url_path_database(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('?'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (uses_semicolon_parameters(rest)) {
    const std::vector<std::string_view> entries = split(rest, ';');
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (auto value = database_entry_value(entries[i])) {
        if (value->empty()) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size()) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}

std::string keep_mongo_auth_source(std::string_view old_url, std::string new_url) {
  if (old_url.rfind("mongodb://", 0) != 0 && old_url.rfind("mongodb+srv://", 0) != 0) return new_url;
  const std::size_t scheme_end = old_url.find("://") + 3;
  std::string_view authority = old_url.substr(scheme_end);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (authority.find('@') == std::string_view::npos) return new_url;
  const std::optional<std::string> old_db = url_path_database(old_url);
  if (!old_db || old_db == url_path_database(new_url)) return new_url;
  if (const std::size_t q = old_url.find('?'); q != std::string_view::npos) {
    for (std::string_view param : split(old_url.substr(q + 1), '&')) {
      if (ascii_iequals(param.substr(0, param.find('=')), "authSource")) return new_url;
    }
  }
  // The old database as written (already escaped in the URL).
  const std::size_t q = new_url.find('?');
  if (q == std::string::npos) return new_url + "?authSource=" + *old_db;
  const bool empty_query = q + 1 == new_url.size();
  return new_url + (empty_query ? "" : "&") + "authSource=" + *old_db;
}

}  // namespace qv
