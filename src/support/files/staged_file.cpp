#include "support/files/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "support/crypto/password_seal.hpp"

namespace qv {
namespace {

constexpr std::size_t kBufferBytes = 1u << 16;
constexpr int kNameAttempts = 100;

std::string os_error(int err) { return std::strerror(err); }

std::string random_name_part(std::size_t n) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string bytes = secure_random_bytes(n);
  std::string out;
  out.reserve(n);
  // 62 letters: the small bias of the modulo does not matter for a file name.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
std::string_view cut_name(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// folder/ + prefix + random + suffix, the prefix cut so that the name fits NAME_MAX.
std::string staged_name(const std::string& folder, std::string_view prefix, std::string_view suffix,
                        std::size_t random_chars) {
  const std::string base = folder.empty() ? std::string() : (folder.back() == '/' ? folder : folder + "/");
  const std::size_t fixed = random_chars + suffix.size() + kNameSuffixRoom;
  const std::size_t room = fixed < NAME_MAX ? NAME_MAX - fixed : 0;
  std::string name(prefix);
  if (name.size() > room) {
    // A cut prefix keeps its closing dot so the random part stays apart from the name.
    const bool dot = prefix.back() == '.';
    name = std::string(cut_name(prefix, dot && room > 0 ? room - 1 : room));
    if (dot) name += '.';
  }
  return base + name + random_name_part(random_chars) + std::string(suffix);
}

std::string file_name_of(const std::string& target) {
  const auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

const char* kind_text(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "not a file";
}

[[noreturn]] void removal_failed(const std::string& shown, int err) {
  throw StagedFileError("Failed to remove '" + shown + "': " + os_error(err), err);
}

void remove_below(int fd, const std::string& shown);

// Removes `name` in the folder `at` (a descriptor, or AT_FDCWD) and, for a folder, all below it.
void remove_entry(int at, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    removal_failed(shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) removal_failed(shown, errno);
    return;
  }
  // A read-only folder's entries cannot go until the owner may write and search it again.
  if ((st.st_mode & S_IRWXU) != S_IRWXU && ::fchmodat(at, name.c_str(), (st.st_mode & 07777) | S_IRWXU, 0) != 0) {
    removal_failed(shown, errno);
  }
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) removal_failed(shown, errno);
  remove_below(fd, shown);
  if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) removal_failed(shown, errno);
}

// Removes everything in the folder open as `fd` (taken over and closed).
void remove_below(int fd, const std::string& shown) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    removal_failed(shown, err);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view child(entry->d_name);
    if (child != "." && child != "..") names.emplace_back(child);
    errno = 0;
  }
  if (errno != 0) removal_failed(shown, errno);
  for (const std::string& child : names) remove_entry(::dirfd(dir), child, shown + "/" + child);
}

// Removes the entry `name` of the folder `at` only while it is still the one made (`dev`, `ino`;
// with `any_regular` any regular file): a file, or a folder with everything below it. Anything
// else there stays. Errors are ignored.
void remove_made_entry(int at, const std::string& name, const std::string& shown, std::uint64_t dev,
                       std::uint64_t ino, bool any_regular) {
  if (at < 0 || name.empty()) return;
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool made = st.st_dev == dev && st.st_ino == ino;
  if (!S_ISDIR(st.st_mode)) {
    if (made || (any_regular && S_ISREG(st.st_mode))) (void)::unlinkat(at, name.c_str(), 0);
    return;
  }
  if (!made) return;
  const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return;
  }
  if ((opened.st_mode & S_IRWXU) != S_IRWXU) (void)::fchmod(fd, (opened.st_mode & 07777) | S_IRWXU);
  try {
    remove_below(fd, shown);
  } catch (const StagedFileError&) {
    // A destructor's last try: what it could not remove stays.
  }
  (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// A descriptor (O_PATH) of `folder` ("" the working directory). Throws StagedFileError.
int open_folder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw StagedFileError(os_error(errno), errno);
  return fd;
}

// Throws unless `folder` ("" the working directory) is still the folder open as `at`.
void require_made_folder(int at, const std::string& folder) {
  struct stat now {}, made {};
  if (::fstat(at, &made) != 0 || ::stat(folder.empty() ? "." : folder.c_str(), &now) != 0 ||
      now.st_dev != made.st_dev || now.st_ino != made.st_ino) {
    throw StagedFileError("The output folder changed while the output was written: " +
                          (folder.empty() ? std::string(".") : folder));
  }
}

// Throws unless the entry `name` of `at` is still the one made.
void require_made_entry(int at, const std::string& name, const std::string& shown, std::uint64_t dev,
                        std::uint64_t ino) {
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw StagedFileError(os_error(errno), errno);
  if (st.st_dev != dev || st.st_ino != ino) throw StagedFileError("The staged output was replaced: " + shown);
}

std::string joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// ---- the program's own folder ----

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator<(const Identity& a, const Identity& b) {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }
  friend bool operator==(const Identity& a, const Identity& b) { return a.dev == b.dev && a.ino == b.ino; }
};

Identity identity_of(const struct stat& st) { return Identity{st.st_dev, st.st_ino}; }

std::mutex g_program_mutex;
std::string g_program_folder;

// An owned descriptor of the checks below.
struct HeldFd {
  int fd = -1;
  explicit HeldFd(int f) : fd(f) {}
  HeldFd(HeldFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  HeldFd& operator=(HeldFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~HeldFd() {
    if (fd >= 0) ::close(fd);
  }
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
};

constexpr int kFolderWalkDepth = 64;
constexpr int kLinkDepth = 40;

// Whether the folder `at` or any folder above it (by "..", as the kernel sees them) is `folder`.
bool within_folder(int at, const Identity& folder) {
  HeldFd current(::openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.fd < 0) return true;  // cannot tell: refused
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat st {};
    if (::fstat(current.fd, &st) != 0) return true;
    if (identity_of(st) == folder) return true;
    HeldFd up(::openat(current.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (up.fd < 0) return true;
    struct stat above {};
    if (::fstat(up.fd, &above) != 0) return true;
    if (identity_of(above) == identity_of(st)) return false;  // the root
    current = std::move(up);
  }
  return true;
}

// Every entry below the folder descriptor `at` (links not followed), into `out`.
void collect_identities(int at, int depth, std::set<Identity>& out) {
  if (depth > kFolderWalkDepth) return;
  const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.insert(identity_of(st));
    if (!S_ISDIR(st.st_mode)) continue;
    const int child = ::openat(::dirfd(dir), entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    HeldFd held(child);
    collect_identities(held.fd, depth + 1, out);
  }
}

bool names_program_path(int start, std::string_view path, const Identity& folder, int depth);

// Whether the existing entry `name` in the folder `parent` is the program folder, in it, or
// another name of something in it.
bool names_program_entry(int parent, const std::string& name, const Identity& folder, int depth) {
  struct stat link {}, st {};
  if (::fstatat(parent, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool followed = ::fstatat(parent, name.c_str(), &st, 0) == 0;
  if (S_ISLNK(link.st_mode) && !followed) {
    // A dangling link: a writer that follows it makes its target.
    if (depth >= kLinkDepth) return true;
    std::string text(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(parent, name.c_str(), text.data(), text.size());
    if (n <= 0) return true;
    text.resize(static_cast<std::size_t>(n));
    return names_program_path(parent, text, folder, depth + 1);
  }
  if (identity_of(link) == folder || (followed && identity_of(st) == folder)) return true;
  if (followed && S_ISDIR(st.st_mode)) {
    HeldFd dir(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0 || within_folder(dir.fd, folder)) return true;
  }
  // A file with one name, reached by that name, is where its folder is; any other may be a
  // second name of one of the program's files.
  if (!S_ISLNK(link.st_mode) && S_ISREG(link.st_mode) && link.st_nlink <= 1) return false;
  std::string folder_path;
  {
    std::lock_guard lock(g_program_mutex);
    folder_path = g_program_folder;
  }
  HeldFd top(::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return false;
  std::set<Identity> inside;
  collect_identities(top.fd, 0, inside);
  return inside.contains(identity_of(link)) || (followed && inside.contains(identity_of(st)));
}

// Whether `path` (relative to the folder `start`) names the program folder or something in it.
// Folders on the way that do not exist yet are those a writer would make.
bool names_program_path(int start, std::string_view path, const Identity& folder, int depth) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.emplace_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  HeldFd current(path.starts_with('/') ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : ::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.fd < 0) return true;
  if (parts.empty()) return within_folder(current.fd, folder);
  // Names below a folder that does not exist yet: made by the writer as plain folders.
  std::size_t pending = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == ".." && pending > 0) {
      --pending;
      continue;
    }
    if (pending > 0) {
      ++pending;
      continue;
    }
    HeldFd next(::openat(current.fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (next.fd < 0) {
      if (part == "..") return true;
      ++pending;
      continue;
    }
    current = std::move(next);
  }
  if (within_folder(current.fd, folder)) return true;
  if (pending > 0) return false;
  const std::string& last = parts.back();
  if (last == "." || last == "..") {
    HeldFd dir(::openat(current.fd, last.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.fd < 0 || within_folder(dir.fd, folder);
  }
  return names_program_entry(current.fd, last, folder, depth);
}

}  // namespace

void set_program_folder(const std::string& folder) {
  std::lock_guard lock(g_program_mutex);
  g_program_folder = folder;
}

void refuse_program_file(const std::string& target) {
  std::string folder;
  {
    std::lock_guard lock(g_program_mutex);
    folder = g_program_folder;
  }
  if (folder.empty() || target.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  if (names_program_path(AT_FDCWD, target, identity_of(st), 0)) {
    throw StagedFileError("The output path is in the program's own data folder: " + target);
  }
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  remove_entry(AT_FDCWD, path, path);
}

namespace {

void refuse_target_kind(const std::string& target, OutputKind kind) {
  if (target.empty()) throw StagedFileError("Output path is empty");
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw StagedFileError(os_error(errno));
  }
  if (kind == OutputKind::File && S_ISREG(st.st_mode)) return;
  if (kind == OutputKind::Folder && S_ISDIR(st.st_mode)) return;
  throw StagedFileError("'" + target + "' is " + kind_text(st.st_mode) +
                        (kind == OutputKind::File ? ", not a regular file" : ", not a directory"));
}

}  // namespace

void refuse_output_target(const std::string& target, OutputKind kind) {
  if (target.empty()) throw StagedFileError("Output path is empty");
  refuse_program_file(target);
  refuse_target_kind(target, kind);
}

bool names_source_file(const std::string& target, const std::string& source,
                       const std::vector<std::string>& companions) {
  if (target.empty() || source.empty()) return false;
  struct stat t {}, s {};
  const bool target_exists = ::stat(target.c_str(), &t) == 0;
  if (target_exists && ::stat(source.c_str(), &s) == 0 && t.st_dev == s.st_dev && t.st_ino == s.st_ino) return true;
  std::error_code ec;
  const std::filesystem::path target_path = std::filesystem::weakly_canonical(target, ec);
  if (ec) return false;
  const std::filesystem::path source_path = std::filesystem::weakly_canonical(source, ec);
  if (ec) return false;
  if (target_path == source_path) return true;
  for (const std::string& companion : companions) {
    std::filesystem::path named = source_path;
    named += companion;
    if (target_path == named) return true;
    struct stat c {};
    if (target_exists && ::stat(named.c_str(), &c) == 0 && t.st_dev == c.st_dev && t.st_ino == c.st_ino) return true;
  }
  return false;
}

namespace {

constexpr const char* kOwnMark = ".quorvanta-owned";

std::string own_mark_text(const struct stat& folder) {
  return "quorvanta-owned " + std::to_string(folder.st_dev) + " " + std::to_string(folder.st_ino) + "\n";
}

}  // namespace

void mark_own_folder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw StagedFileError(os_error(errno), errno);
  struct stat st {};
  if (::fstat(dir, &st) != 0) {
    const int err = errno;
    ::close(dir);
    throw StagedFileError(os_error(err), err);
  }
  const int fd = ::openat(dir, kOwnMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int open_error = errno;
  ::close(dir);
  if (fd < 0) throw StagedFileError(os_error(open_error), open_error);
  const std::string text = own_mark_text(st);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) throw StagedFileError(n < 0 ? os_error(err) : "short write", n < 0 ? err : EIO);
}

bool holds_own_mark(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {}, mark {};
  bool own = ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid();
  const int fd = own ? ::openat(dir, kOwnMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  ::close(dir);
  if (fd < 0) return false;
  own = ::fstat(fd, &mark) == 0 && S_ISREG(mark.st_mode) && mark.st_uid == ::geteuid();
  const std::string expected = own_mark_text(st);
  std::string text(expected.size() + 1, '\0');
  const ssize_t n = own ? ::read(fd, text.data(), text.size()) : -1;
  ::close(fd);
  return own && n == static_cast<ssize_t>(expected.size()) && text.compare(0, expected.size(), expected) == 0;
}

std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void sync_folder(const std::string& folder) {
  if (folder.empty()) return;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string unique_name(const std::string& folder, std::string_view prefix, std::string_view suffix,
                        std::size_t random_chars) {
  return staged_name(folder, prefix, suffix, random_chars);
}

int create_unique_file(const std::string& folder, std::string_view prefix, std::string_view suffix,
                       unsigned mode, std::string& path, std::size_t random_chars) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = staged_name(folder, prefix, suffix, random_chars);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd >= 0) {
      path = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) throw StagedFileError(os_error(errno), errno);
  }
  throw StagedFileError("no free temporary file name");
}

std::string create_unique_folder(const std::string& folder, std::string_view prefix, std::string_view suffix,
                                 unsigned mode) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = staged_name(folder, prefix, suffix, 6);
    if (::mkdir(candidate.c_str(), static_cast<mode_t>(mode)) == 0) return candidate;
    if (errno != EEXIST) throw StagedFileError(os_error(errno), errno);
  }
  throw StagedFileError("no free temporary folder name");
}

StagedFile::StagedFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                       std::size_t random_chars, unsigned mode) {
  open_in(folder, prefix, suffix, random_chars, mode);
}

void StagedFile::open_in(const std::string& folder, std::string_view prefix, std::string_view suffix,
                         std::size_t random_chars, unsigned mode) {
  dir_fd_ = open_folder(folder);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = staged_name("", prefix, suffix, random_chars);
    const int fd = ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                            static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) continue;
      const int err = errno;
      ::close(dir_fd_);
      dir_fd_ = -1;
      throw StagedFileError(os_error(err), err);
    }
    struct stat st {};
    (void)::fstat(fd, &st);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    path_ = joined(folder, name);
    name_ = std::move(name);
    return;
  }
  ::close(dir_fd_);
  dir_fd_ = -1;
  throw StagedFileError("no free temporary file name");
}

namespace {

constexpr std::string_view kRecordSuffix = ".staged";

std::mutex g_records_mutex;
std::string g_records_folder;

// What a record says was made at a staged path: its device, inode and file type, and its birth
// time (the kernel's, -1 when the filesystem keeps none), else its size and modification time.
struct MadeEntry {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  unsigned type = 0;
  std::int64_t born_s = -1;
  std::uint32_t born_ns = 0;
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::uint32_t modified_ns = 0;
};

// The entry `name` of the folder `at` as it is now (not followed); none when it cannot be read.
std::optional<MadeEntry> entry_now(int at, const char* name) {
  struct statx st {};
  if (::statx(at, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return std::nullopt;
  MadeEntry e;
  e.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  e.ino = st.stx_ino;
  e.type = st.stx_mode & S_IFMT;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    e.born_s = st.stx_btime.tv_sec;
    e.born_ns = st.stx_btime.tv_nsec;
  }
  e.size = st.stx_size;
  e.modified_s = st.stx_mtime.tv_sec;
  e.modified_ns = st.stx_mtime.tv_nsec;
  return e;
}

// Whether what is there now is what was recorded: device, inode and type, and the birth time
// (else the size and modification time) all the same.
bool same_entry(const MadeEntry& recorded, const MadeEntry& now) {
  if (recorded.dev != now.dev || recorded.ino != now.ino || recorded.type != now.type) return false;
  if (recorded.born_s >= 0) return recorded.born_s == now.born_s && recorded.born_ns == now.born_ns;
  return recorded.size == now.size && recorded.modified_s == now.modified_s && recorded.modified_ns == now.modified_ns;
}

// The entry after a staged path in its record that names what was made there (the device and
// inode given, checked against the path): "\x02" and the MadeEntry's fields in decimal; empty when
// the path is no longer that entry.
std::string identity_entry(const std::string& staged, std::uint64_t dev, std::uint64_t ino) {
  const std::optional<MadeEntry> e = entry_now(AT_FDCWD, staged.c_str());
  if (!e || e->dev != dev || e->ino != ino) return {};
  return "\x02" + std::to_string(e->dev) + ":" + std::to_string(e->ino) + ":" + std::to_string(e->type) + ":" +
         std::to_string(e->born_s) + ":" + std::to_string(e->born_ns) + ":" + std::to_string(e->size) + ":" +
         std::to_string(e->modified_s) + ":" + std::to_string(e->modified_ns) + '\0';
}

std::optional<MadeEntry> parse_identity_entry(const std::string& text) {
  MadeEntry e;
  unsigned type = 0;
  long long born_s = 0, modified_s = 0;
  unsigned born_ns = 0, modified_ns = 0;
  int end = 0;
  if (std::sscanf(text.c_str(), "\x02%" SCNu64 ":%" SCNu64 ":%u:%lld:%u:%" SCNu64 ":%lld:%u%n", &e.dev, &e.ino, &type,
                  &born_s, &born_ns, &e.size, &modified_s, &modified_ns, &end) != 8 ||
      static_cast<std::size_t>(end) != text.size()) {
    return std::nullopt;
  }
  e.type = type;
  e.born_s = born_s;
  e.born_ns = born_ns;
  e.modified_s = modified_s;
  e.modified_ns = modified_ns;
  return e;
}

// Records `staged` (made absolute) in the records folder, with the device and inode made there:
// written under a passing name, locked, then given its record name, so a settle never sees a
// record before its lock. Answers the locked descriptor (-1 when nothing could be recorded) and
// sets `record`.
int record_staged_output(const std::string& staged, std::uint64_t dev, std::uint64_t ino, std::string& record) {
  std::string folder;
  {
    std::lock_guard lock(g_records_mutex);
    folder = g_records_folder;
  }
  if (folder.empty()) return -1;
  std::error_code ec;
  const std::string made = identity_entry(staged, dev, ino);
  if (made.empty()) return -1;
  const std::string absolute = std::filesystem::absolute(staged, ec).string() + '\0' + made;
  if (ec) return -1;
  std::string writing;
  int fd = -1;
  try {
    fd = create_unique_file(folder, "record-", ".writing", 0600, writing, 12);
  } catch (const StagedFileError&) {
    return -1;
  }
  const std::string final_name = writing.substr(0, writing.size() - std::string_view(".writing").size()) +
                                 std::string(kRecordSuffix);
  bool written = ::flock(fd, LOCK_EX) == 0;
  for (std::size_t done = 0; written && done < absolute.size();) {
    const ssize_t n = ::write(fd, absolute.data() + done, absolute.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else done += static_cast<std::size_t>(n);
  }
  if (!written || ::rename(writing.c_str(), final_name.c_str()) != 0) {
    ::unlink(writing.c_str());
    ::close(fd);
    return -1;
  }
  record = final_name;
  return fd;
}

void drop_record(int& fd, std::string& record) {
  if (fd < 0) return;
  ::unlink(record.c_str());
  ::close(fd);
  fd = -1;
  record.clear();
}

// A name a staged output has: "." + name + "." + random + suffix, or one ending in ".tmp".
bool staged_output_name(const std::string& path) {
  const std::string name = file_name_of(path);
  if (name.size() > 4 && name.ends_with(".tmp")) return true;
  return name.size() > 2 && name.front() == '.' && name != ".." && name.find('.', 1) != std::string::npos;
}

}  // namespace

void set_staged_output_records(const std::string& folder) {
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  std::lock_guard lock(g_records_mutex);
  g_records_folder = ec ? std::string() : folder;
}

void settle_staged_outputs(const std::string& folder) {
  std::error_code ec;
  std::vector<std::filesystem::path> records;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > kRecordSuffix.size() && name.ends_with(kRecordSuffix)) records.push_back(it->path());
  }
  for (const std::filesystem::path& record : records) {
    const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Held: its program still runs.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // The staged path and the files made beside it, each ended by a NUL.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 16 * 4096) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    // Each path, with what was made there: only that is removed (device, inode, type and birth
    // time, else size and modification time, all as recorded), through the folder it is in. A
    // path recorded without it (a file a writer makes beside, a name given over to another
    // writer) is removed when it is a regular file; one whose identity is recorded in another
    // form stays.
    std::vector<std::string> entries;
    for (std::size_t at = 0, nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1) {
      entries.push_back(text.substr(at, nul - at));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& staged = entries[i];
      if (staged.empty() || staged.front() != '/' || !staged_output_name(staged)) continue;
      const std::string next = i + 1 < entries.size() ? entries[i + 1] : std::string();
      const bool identified = !next.empty() && next.front() != '/';
      const std::optional<MadeEntry> made = identified ? parse_identity_entry(next) : std::nullopt;
      if (identified && !made) continue;
      const int dir = ::open(parent_folder(staged).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      const std::string name = file_name_of(staged);
      const std::optional<MadeEntry> now = entry_now(dir, name.c_str());
      if (made) {
        if (now && same_entry(*made, *now)) remove_made_entry(dir, name, staged, made->dev, made->ino, false);
      } else if (now && now->type == S_IFREG) {
        (void)::unlinkat(dir, name.c_str(), 0);
      }
      ::close(dir);
    }
    ::unlink(record.c_str());
    ::close(fd);
  }
}

namespace {

// A rename would replace a device, FIFO or folder named as the target (/dev/null among them):
// only a regular file, or nothing yet, may be replaced.
void require_regular_target(const std::string& target) { refuse_output_target(target, OutputKind::File); }

}  // namespace

StagedFile StagedFile::beside(const std::string& target, std::string_view suffix, unsigned mode) {
  require_regular_target(target);
  StagedFile out(parent_folder(target), "." + file_name_of(target) + ".", suffix, 6, mode);
  out.caller_output_ = true;
  out.record_fd_ = record_staged_output(out.path_, out.dev_, out.ino_, out.record_path_);
  return out;
}

StagedFile StagedFile::beside_program_file(const std::string& target, std::string_view suffix, unsigned mode) {
  refuse_target_kind(target, OutputKind::File);
  StagedFile out(parent_folder(target), "." + file_name_of(target) + ".", suffix, 6, mode);
  out.record_fd_ = record_staged_output(out.path_, out.dev_, out.ino_, out.record_path_);
  return out;
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && dir_fd_ >= 0) {
    remove_made_entry(dir_fd_, name_, path_, dev_, ino_, handed_over_);
    // The writer's own files beside it (a journal): files only, under the fresh name.
    for (const std::string& suffix : companions_) {
      struct stat st {};
      const std::string companion = name_ + suffix;
      if (::fstatat(dir_fd_, companion.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        (void)::unlinkat(dir_fd_, companion.c_str(), 0);
      }
    }
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  drop_record(record_fd_, record_path_);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dir_fd_(other.dir_fd_),
      dev_(other.dev_),
      ino_(other.ino_),
      handed_over_(other.handed_over_),
      fd_(other.fd_),
      committed_(other.committed_),
      buffer_(std::move(other.buffer_)),
      companions_(std::move(other.companions_)),
      record_fd_(other.record_fd_),
      record_path_(std::move(other.record_path_)),
      caller_output_(other.caller_output_) {
  other.fd_ = -1;
  other.dir_fd_ = -1;
  other.path_.clear();
  other.committed_ = true;
  other.record_fd_ = -1;
  other.record_path_.clear();
}

namespace {

// Adds the staged path again to its record (when it has one), with the device and inode now made
// there, or without any (whatever file is there then is the writer's).
void record_again(int record_fd, const std::string& path, std::optional<std::pair<std::uint64_t, std::uint64_t>> made) {
  if (record_fd < 0) return;
  std::error_code ec;
  std::string text = std::filesystem::absolute(path, ec).string() + '\0';
  if (ec) return;
  if (made) {
    const std::string entry = identity_entry(path, made->first, made->second);
    if (entry.empty()) return;
    text += entry;
  }
  ssize_t ignored = ::write(record_fd, text.data(), text.size());
  (void)ignored;
}

}  // namespace

void StagedFile::adopt_written_file() {
  struct stat st {};
  if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw StagedFileError(os_error(errno), errno);
  if (!S_ISREG(st.st_mode)) throw StagedFileError("'" + path_ + "' is " + kind_text(st.st_mode) + ", not a regular file");
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  handed_over_ = false;
  record_again(record_fd_, path_, std::make_pair(dev_, ino_));
}

void StagedFile::hand_over() {
  close();
  remove_made_entry(dir_fd_, name_, path_, dev_, ino_, false);
  handed_over_ = true;
  record_again(record_fd_, path_, std::nullopt);
}

void StagedFile::record() {
  if (record_fd_ < 0 && !committed_ && !path_.empty()) record_fd_ = record_staged_output(path_, dev_, ino_, record_path_);
}

void StagedFile::remove_companions_when_dropped(std::vector<std::string> suffixes) {
  companions_ = std::move(suffixes);
  if (record_fd_ < 0) return;
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path_, ec).string();
  if (ec) return;
  std::string text;
  for (const std::string& suffix : companions_) text += absolute + suffix + '\0';
  ssize_t ignored = ::write(record_fd_, text.data(), text.size());
  (void)ignored;
}

void StagedFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    flush();
    if (bytes.size() >= kBufferBytes) {
      buffer_.assign(bytes);
      flush();
      return;
    }
  }
  buffer_.append(bytes);
}

void StagedFile::flush() {
  if (fd_ < 0) throw StagedFileError("file is closed");
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StagedFileError(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.clear();
}

void StagedFile::sync() {
  flush();
  if (::fsync(fd_) != 0) throw StagedFileError(os_error(errno));
}

void StagedFile::close() {
  if (fd_ < 0) return;
  if (!buffer_.empty()) flush();
  ::close(fd_);
  fd_ = -1;
}

void StagedFile::commit(const std::string& target) {
  // An output named by a caller (one made beside its target) is looked at again as it takes its
  // place; the program's own files are not outputs of that kind.
  if (caller_output_) require_regular_target(target);
  else refuse_target_kind(target, OutputKind::File);
  if (handed_over_) adopt_written_file();
  require_made_folder(dir_fd_, parent_folder(target));
  require_made_entry(dir_fd_, name_, path_, dev_, ino_);
  if (fd_ >= 0) {
    sync();
  } else {
    // Written by someone else through the path: its bytes reach the disk before the rename (when
    // this process may read it).
    const int fd = ::openat(dir_fd_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      const int rc = ::fsync(fd);
      const int err = errno;
      ::close(fd);
      if (rc != 0) throw StagedFileError(os_error(err));
    }
  }
  if (::renameat(dir_fd_, name_.c_str(), dir_fd_, file_name_of(target).c_str()) != 0) {
    throw StagedFileError(os_error(errno));
  }
  committed_ = true;
  drop_record(record_fd_, record_path_);
  close();
  sync_folder(parent_folder(target));
}

StagedFolder StagedFolder::beside(const std::string& target, std::string_view suffix) {
  refuse_output_target(target, OutputKind::Folder);
  const std::string folder = parent_folder(target);
  StagedFolder out;
  out.dir_fd_ = open_folder(folder);
  for (int attempt = 0; attempt < kNameAttempts && out.name_.empty(); ++attempt) {
    std::string name = staged_name("", "." + file_name_of(target) + ".", suffix, 6);
    if (::mkdirat(out.dir_fd_, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw StagedFileError(os_error(errno), errno);
    }
    struct stat st {};
    const int held = ::openat(out.dir_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0 || ::fstat(held, &st) != 0) {
      const int err = errno;
      if (held >= 0) ::close(held);
      (void)::unlinkat(out.dir_fd_, name.c_str(), AT_REMOVEDIR);
      throw StagedFileError(os_error(err), err);
    }
    out.folder_fd_ = held;
    out.dev_ = st.st_dev;
    out.ino_ = st.st_ino;
    out.path_ = joined(folder, name);
    out.name_ = std::move(name);
  }
  if (out.name_.empty()) throw StagedFileError("no free temporary folder name");
  out.record_fd_ = record_staged_output(out.path_, out.dev_, out.ino_, out.record_path_);
  return out;
}

StagedFolder::~StagedFolder() {
  if (!committed_) remove_made_entry(dir_fd_, name_, path_, dev_, ino_, false);
  if (folder_fd_ >= 0) ::close(folder_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  drop_record(record_fd_, record_path_);
}

StagedFolder::StagedFolder(StagedFolder&& other) noexcept
    : path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      dir_fd_(other.dir_fd_),
      folder_fd_(other.folder_fd_),
      dev_(other.dev_),
      ino_(other.ino_),
      committed_(other.committed_),
      record_fd_(other.record_fd_),
      record_path_(std::move(other.record_path_)) {
  other.path_.clear();
  other.dir_fd_ = -1;
  other.folder_fd_ = -1;
  other.committed_ = true;
  other.record_fd_ = -1;
  other.record_path_.clear();
}

namespace {

// An empty folder, or one the caller takes for an earlier output.
bool replaceable_folder(const std::string& folder, const std::function<bool(const std::string&)>& replaceable) {
  std::error_code ec;
  const std::filesystem::directory_iterator it(folder, ec);
  if (!ec && it == std::filesystem::directory_iterator()) return true;
  return replaceable && replaceable(folder);
}

}  // namespace

void StagedFolder::commit(const std::string& target, const std::function<bool(const std::string&)>& replaceable) {
  refuse_output_target(target, OutputKind::Folder);
  const auto refused = [&] {
    return StagedFolderRefused("The output folder holds files that are not an earlier backup: " + target);
  };
  require_made_folder(dir_fd_, parent_folder(target));
  require_made_entry(dir_fd_, name_, path_, dev_, ino_);
  const std::string target_name = file_name_of(target);
  struct stat st {};
  if (::fstatat(dir_fd_, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) throw StagedFileError(os_error(errno));
    if (::renameat(dir_fd_, name_.c_str(), dir_fd_, target_name.c_str()) != 0) throw StagedFileError(os_error(errno));
    committed_ = true;
    drop_record(record_fd_, record_path_);
  } else {
    if (!replaceable_folder(target, replaceable)) throw refused();
    // The earlier folder and the new one change places at once; the earlier one then goes, once
    // it is seen that nothing else came into it meanwhile (else the two change back).
    if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, target_name.c_str(), RENAME_EXCHANGE) != 0) {
      throw StagedFileError(os_error(errno));
    }
    if (!replaceable_folder(path_, replaceable)) {
      if (::renameat2(dir_fd_, name_.c_str(), dir_fd_, target_name.c_str(), RENAME_EXCHANGE) != 0) {
        // The earlier folder stays under the staged name, kept: never removed as a staged one.
        const int err = errno;
        committed_ = true;
        drop_record(record_fd_, record_path_);
        throw StagedFileError("The output folder changed while it was replaced; it is kept at '" + path_ +
                                  "': " + os_error(err),
                              err);
      }
      throw refused();
    }
    committed_ = true;
    // The record goes last: a start after a crash here removes the earlier folder.
    try {
      remove_entry(dir_fd_, name_, path_);
    } catch (const StagedFileError&) {
    }
    drop_record(record_fd_, record_path_);
  }
  sync_folder(parent_folder(target));
}

}  // namespace qv
