#include "providers/database/tunnel/known_hosts.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/text/ascii.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// A hashed name as ssh writes and reads it: "|1|", the Base64 of a 20-byte salt, "|", the Base64
// of HMAC-SHA1 keyed with the salt over the name. As ssh does, the field is written anew from its
// salt and the name and compared whole: another magic or layout never matches.
bool hashed_pattern_matches(std::string_view field, std::string_view name) {
  constexpr std::string_view kMagic = "|1|";
  constexpr std::size_t kSha1Bytes = 20;
  if (!field.starts_with(kMagic)) return false;
  const std::string_view rest = field.substr(kMagic.size());
  const std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar > 1024) return false;
  const auto salt = base64_decode(rest.substr(0, bar));
  if (!salt || salt->size() != kSha1Bytes) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), out, &out_len) == nullptr ||
      out_len != kSha1Bytes) {
    return false;
  }
  const std::string written = std::string(kMagic) + base64_encode(*salt) + "|" +
                              base64_encode(std::string_view(reinterpret_cast<const char*>(out), out_len));
  return field == written;
}

// A glob over the whole name: "*" any run of bytes, "?" any one byte; both lower-case already.
bool glob_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The host field against the (lower-case) host key name, as the OpenSSH tools read it: a field
// starting "|" is one hashed name; otherwise a comma-separated list of globs, compared without
// ASCII case, where one matching "!" pattern rules the line out.
bool host_field_matches(std::string_view field, std::string_view name) {
  if (field.starts_with("|")) return hashed_pattern_matches(field, name);
  bool positive = false;
  for (std::string_view pattern : split(field, ',')) {
    const bool negated = pattern.starts_with("!");
    if (negated) pattern.remove_prefix(1);
    if (!glob_matches(ascii_lower(pattern), name)) continue;
    if (negated) return false;
    positive = true;
  }
  return positive;
}

// A line's fields: separated by runs of spaces and tabs, leading ones ignored.
std::vector<std::string_view> blank_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) return out;
    std::size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(pos, end - pos));
    pos = end;
  }
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Creates each missing directory of the path with mode 0700; existing ones are left as they are.
void create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir.string() + " is not a directory");
    return;
  }
  create_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno("cannot create " + dir.string());
}

}  // namespace

std::optional<std::string> parse_public_key_blob(std::string_view blob) {
  std::optional<std::string> type;
  std::size_t pos = 0;
  while (pos < blob.size()) {
    if (blob.size() - pos < 4) return std::nullopt;
    std::uint32_t len = (static_cast<unsigned char>(blob[pos]) << 24) | (static_cast<unsigned char>(blob[pos + 1]) << 16) |
                        (static_cast<unsigned char>(blob[pos + 2]) << 8) | static_cast<unsigned char>(blob[pos + 3]);
    pos += 4;
    if (blob.size() - pos < len) return std::nullopt;
    if (!type) {
      if (len == 0) return std::nullopt;
      type = std::string(blob.substr(pos, len));
    }
    pos += len;
  }
  if (!type) return std::nullopt;
  // A key has at least one field after its type name.
  if (blob.size() == 4 + type->size()) return std::nullopt;
  return type;
}

std::string known_host_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::optional<std::filesystem::path> known_hosts_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".ssh" / "known_hosts";
}

namespace {

// One line of the file for the host: its key (type none when it does not decode) and whether it
// is an "@revoked" line.
struct HostEntry {
  bool revoked = false;
  std::optional<std::string> type;
  std::string blob;
};

// The lines of the file for the host, in file order; false when the file cannot be read whole or
// is not UTF-8 (a file that cannot be opened holds none).
bool read_host_entries(const std::filesystem::path& file, std::string_view host, std::uint16_t port,
                       std::vector<HostEntry>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return true;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  const std::string text = buffer.str();
  if (!is_valid_utf8(text)) return false;
  const std::string name = ascii_lower(known_host_name(host, port));
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fields = blank_fields(line);
    if (fields.empty() || fields[0].starts_with("#")) continue;
    HostEntry entry;
    entry.revoked = fields[0] == "@revoked";
    if (entry.revoked) {
      fields.erase(fields.begin());
    } else if (fields[0].starts_with("@")) {
      continue;  // other markers (@cert-authority) never match
    }
    if (fields.empty() || !host_field_matches(fields[0], name)) continue;
    // A line for the host without its key cannot be read.
    std::optional<std::string> blob;
    if (fields.size() >= 3) blob = base64_decode(fields[2]);
    if (blob) entry.type = parse_public_key_blob(*blob);
    if (entry.type) entry.blob = std::move(*blob);
    out.push_back(std::move(entry));
  }
  return true;
}

}  // namespace

KnownHostStatus lookup_known_host_key_in(const std::filesystem::path& file, std::string_view host,
                                         std::uint16_t port, const SshPublicKey& key) {
  std::vector<HostEntry> entries;
  if (!read_host_entries(file, host, port, entries)) return KnownHostStatus::Failed;
  // The whole file is read: a revoked key wins over everything, a contradicting entry over a
  // broken one, a broken one over a match. As ssh decides, a host recorded only with keys of
  // other types has changed its key.
  bool matched = false;
  bool changed = false;
  bool other_types = false;
  bool broken = false;
  bool revoked = false;
  for (const HostEntry& entry : entries) {
    if (!entry.type) {
      broken = true;
    } else if (entry.revoked) {
      revoked = revoked || entry.blob == key.blob;
    } else if (*entry.type != key.type) {
      other_types = true;
    } else if (entry.blob == key.blob) {
      matched = true;
    } else {
      changed = true;
    }
  }
  if (revoked) return KnownHostStatus::Revoked;
  if (changed) return KnownHostStatus::Changed;
  if (broken) return KnownHostStatus::Failed;
  if (matched) return KnownHostStatus::Trusted;
  return other_types ? KnownHostStatus::Changed : KnownHostStatus::Unknown;
}

std::vector<std::string> recorded_host_key_types_in(const std::filesystem::path& file, std::string_view host,
                                                    std::uint16_t port) {
  std::vector<HostEntry> entries;
  std::vector<std::string> types;
  if (!read_host_entries(file, host, port, entries)) return types;
  for (const HostEntry& entry : entries) {
    if (entry.revoked || !entry.type) continue;
    if (std::find(types.begin(), types.end(), *entry.type) == types.end()) types.push_back(*entry.type);
  }
  return types;
}

std::vector<std::string> recorded_host_key_types(std::string_view host, std::uint16_t port) {
  auto path = known_hosts_path();
  if (!path) return {};
  return recorded_host_key_types_in(*path, host, port);
}

std::string host_key_algorithms_for(const std::vector<std::string>& recorded) {
  // ssh's own order of the plain (not certificate) algorithms, each with the key type it signs with.
  static constexpr std::pair<std::string_view, std::string_view> kAlgorithms[] = {
      {"ssh-ed25519", "ssh-ed25519"},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
      {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521"},
      {"rsa-sha2-512", "ssh-rsa"},
      {"rsa-sha2-256", "ssh-rsa"},
  };
  std::string first, last;
  for (const auto& [algorithm, type] : kAlgorithms) {
    const bool known = std::find(recorded.begin(), recorded.end(), type) != recorded.end();
    std::string& list = known ? first : last;
    if (!list.empty()) list += ',';
    list += algorithm;
  }
  if (first.empty()) return last;
  return last.empty() ? first : first + "," + last;
}

KnownHostStatus lookup_known_host_key(std::string_view host, std::uint16_t port, const SshPublicKey& key) {
  auto path = known_hosts_path();
  if (!path) return KnownHostStatus::Failed;
  return lookup_known_host_key_in(*path, host, port, key);
}

std::string sha256_fingerprint(const SshPublicKey& key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.blob.data()), key.blob.size(), digest);
  return "SHA256:" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
}

void remember_host_key_in(const std::filesystem::path& file, std::string_view host, std::uint16_t port,
                          const SshPublicKey& key) {
  create_private_dirs(file.parent_path());
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_errno("cannot open " + file.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail_errno("cannot stat " + file.string());
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(file.string() + " is not a regular file");

  bool ends_with_newline = false;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd, &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail_errno("cannot read " + file.string());
    ends_with_newline = n == 1 && last == '\n';
  }
  std::string line;
  if (!ends_with_newline) line += '\n';
  line += known_host_name(host, port);
  line += ' ';
  line += key.type;
  line += ' ';
  line += base64_encode(key.blob);
  line += '\n';
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot write " + file.string());
    }
    written += static_cast<std::size_t>(n);
  }
}

void remember_host_key(std::string_view host, std::uint16_t port, const SshPublicKey& key) {
  auto path = known_hosts_path();
  if (!path) throw std::runtime_error("no home directory");
  remember_host_key_in(*path, host, port, key);
}

std::optional<std::string> known_hosts_write_problem_in(const std::filesystem::path& file) {
  // The folders as create_private_dirs sees them: the nearest existing one must be a folder (not
  // a link), and must take the missing ones.
  struct stat st {};
  std::filesystem::path dir = file.parent_path();
  bool missing = false;
  while (!dir.empty() && ::lstat(dir.c_str(), &st) != 0) {
    missing = true;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  if (!dir.empty()) {
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir.string() + " is not a directory";
    if (missing && ::access(dir.c_str(), W_OK | X_OK) != 0) {
      return "cannot create " + file.parent_path().string() + ": " + std::strerror(errno);
    }
  }
  if (missing) return std::nullopt;
  if (::lstat(file.c_str(), &st) != 0) {
    const std::string parent = file.parent_path().empty() ? "." : file.parent_path().string();
    if (::access(parent.c_str(), W_OK | X_OK) != 0) return "cannot create " + file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return file.string() + " is a symbolic link";
  if (!S_ISREG(st.st_mode)) return file.string() + " is not a regular file";
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "cannot open " + file.string() + ": " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

std::optional<std::string> known_hosts_write_problem() {
  auto path = known_hosts_path();
  if (!path) return "no home directory";
  return known_hosts_write_problem_in(*path);
}

}  // namespace qv
