/*
 * Opens input files, refuses those of the wrong kind, and reads them with optional limits on
 * length and content. Both InputFile and CheckedInput go through open_input, which judges the
 * descriptor it has just opened rather than the path. InputFile can then count down a checked
 * length and hash what it reads, so that a file cut short or altered since the check fails the
 * read. CheckedInput also refuses pseudo-filesystems and hands out a path to its own descriptor
 * instead of reading.
 */
#include "support/files/input_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace qv {

namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

namespace {

// Opens without blocking and answers the descriptor of a regular file (or, when `folders`, a
// folder), its metadata in `st`. Throws InputFileError.
int open_input(const std::string& path, bool folders, struct stat& st) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait; O_NOCTTY keeps a terminal
  // from becoming the process's controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A socket cannot be opened at all: name its kind rather than the bare error.
    const int err = errno;
    // errno was saved first because stat may overwrite it. If stat fails or finds a regular file,
    // the original open error is reported instead.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw InputFileError(fmt::format("'{}' is {}, not a regular file", path, kind_of(st.st_mode)));
    }
    throw InputFileError(os_error(err), err);
  }
  // fstat looks at the opened object itself, so a path replaced after the open can't change the
  // answer.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw InputFileError(os_error(err), err);
  }
  if (!S_ISREG(st.st_mode) && !(folders && S_ISDIR(st.st_mode))) {
    ::close(fd);
    throw InputFileError(fmt::format("'{}' is {}, not a regular file", path, kind_of(st.st_mode)));
  }
  return fd;
}

}  // namespace

InputFile::InputFile(const std::string& path) {
  struct stat st {};
  fd_ = open_input(path, false, st);
  size_ = static_cast<std::uint64_t>(st.st_size);
  const int flags = ::fcntl(fd_, F_GETFL);
  // The flag was needed only to open without waiting; reads are meant to block from here on.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

struct InputFile::Hash {
  EVP_MD_CTX* context = nullptr;
};

// Defined here because the header only declares Hash, and deleting it needs the full type.
void InputFile::HashFree::operator()(Hash* hash) const {
  if (hash != nullptr) EVP_MD_CTX_free(hash->context);
  delete hash;
}

// Once the delegated constructor returns, the object counts as constructed, so a throw in this
// body still runs the destructor and closes the descriptor. left_ counts down with each read,
// while limit_ keeps the full length for the error texts.
InputFile::InputFile(const std::string& path, std::optional<std::uint64_t> limit, std::optional<std::string> digest)
    : InputFile(path) {
  left_ = limit;
  limit_ = limit;
  expected_ = std::move(digest);
  hash_.reset(new Hash);
  hash_->context = EVP_MD_CTX_new();
  if (hash_->context == nullptr || EVP_DigestInit_ex(hash_->context, EVP_sha256(), nullptr) != 1) {
    throw InputFileError("cannot compute the file's digest");
  }
}

std::string InputFile::digest() const {
  if (!hash_) throw InputFileError("the file's digest is not computed");
  // Finishing a digest ends its context, so a copy is finished and the running one can take
  // further reads.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, hash_->context) == 1 && EVP_DigestFinal_ex(copy, out, &n) == 1;
  EVP_MD_CTX_free(copy);
  if (!ok) throw InputFileError("cannot compute the file's digest");
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::optional<std::string> input_digest(const std::string& path, std::optional<std::uint64_t> length,
                                        const std::function<bool()>& keep_going) {
  // Without a length, the file is first opened just to take its size. That size becomes the limit,
  // so later growth is left out of the digest and shrinking makes a read throw.
  InputFile file(path, length ? *length : InputFile(path).size());
  std::string chunk(1u << 20, '\0');
  while (true) {
    if (keep_going && !keep_going()) return std::nullopt;
    if (file.read(chunk.data(), chunk.size()) == 0) break;
  }
  return file.digest();
}

std::FILE* InputFile::into_stream() {
  std::FILE* stream = ::fdopen(fd_, "rb");
  if (stream == nullptr) throw InputFileError(os_error(errno));
  // The stream owns the descriptor now; clearing fd_ keeps the destructor from closing it a second
  // time. If fdopen fails, the InputFile still owns it.
  fd_ = -1;
  return stream;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so only the new object closes the descriptor.
InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      left_(other.left_),
      limit_(other.limit_),
      expected_(std::move(other.expected_)),
      read_(other.read_),
      hash_(std::move(other.hash_)) {}

// With a limit of 10 on a file that now holds 6 bytes, the first read can return 6 and leave 4;
// the next finds the end and throws, naming 6 of 10 bytes.
std::size_t InputFile::read(char* out, std::size_t n) {
  if (left_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *left_));
  // Once the limit is used up, n is 0 and this reports the end. Going on would let the 0 from the
  // system pass for a file cut short.
  if (n == 0) return 0;
  while (true) {
    const ssize_t got = ::read(fd_, out, n);
    if (got < 0) {
      if (errno != EINTR) throw InputFileError(os_error(errno));
      continue;
    }
    const auto count = static_cast<std::uint64_t>(got);
    read_ += count;
    if (!left_) return static_cast<std::size_t>(got);
    if (got == 0) {
      throw InputFileError(fmt::format(
          "The file was cut short while it was read: it ended after {} of the {} bytes checked", read_, *limit_));
    }
    *left_ -= count;
    // The hash must take in these bytes before the comparison below, which runs when the last of
    // them has arrived. A mismatch therefore shows only at the end, after earlier reads have
    // handed out their bytes.
    if (hash_ && EVP_DigestUpdate(hash_->context, out, static_cast<std::size_t>(got)) != 1) {
      throw InputFileError("cannot compute the file's digest");
    }
    if (*left_ == 0 && expected_ && digest() != *expected_) {
      throw InputFileError(
          fmt::format("The file changed while it was read: its {} bytes are not those checked", *limit_));
    }
    return static_cast<std::size_t>(got);
  }
}

bool InputFile::read_append(std::string& out, std::size_t n) {
  const std::size_t had = out.size();
  out.resize(had + n);
  std::size_t got = 0;
  try {
    got = read(out.data() + had, n);
  } catch (...) {
    // Takes back the space added for the read, so a failure leaves the caller's string as it was.
    out.resize(had);
    throw;
  }
  out.resize(had + got);
  return got > 0;
}

namespace {

// Filesystems without stored files: what reads as a file there is the system's own state.
struct PseudoFilesystem {
  unsigned long type;
  const char* name;
};
constexpr PseudoFilesystem kPseudoFilesystems[] = {
    {PROC_SUPER_MAGIC, "proc"},          {SYSFS_MAGIC, "sysfs"},
    {DEBUGFS_MAGIC, "debugfs"},          {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},    {BPF_FS_MAGIC, "bpf"},
    {DEVPTS_SUPER_MAGIC, "devpts"},      {EFIVARFS_MAGIC, "efivarfs"},
    {PSTOREFS_MAGIC, "pstore"},          {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},            {NSFS_MAGIC, "nsfs"},
    {ANON_INODE_FS_MAGIC, "anon_inodefs"}, {PIPEFS_MAGIC, "pipefs"},
    {SOCKFS_MAGIC, "sockfs"},            {0x62656570UL /* configfs */, "configfs"},
    {0x65735543UL /* fusectl */, "fusectl"}, {0x42494e4dUL /* binfmt_misc */, "binfmt_misc"},
    {0x07655821UL /* resctrl */, "resctrl"},
};

// The filesystem type that /proc/self/mountinfo gives the mount of `device`.
std::optional<std::string> mounted_type(dev_t device) {
  std::ifstream in("/proc/self/mountinfo");
  // Mountinfo names a device as "major:minor" in its third field. In "25 1 0:5 / /dev rw shared:2
  // - devtmpfs udev rw" that is "0:5", and the type is the word after " - ". The number of
  // optional fields varies, so the separator is searched for rather than counted to.
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional fields] - type source options
    std::size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 1);
    if (line.compare(at + 1, end - at - 1, wanted) != 0) continue;
    const std::size_t dash = line.find(" - ", end);
    if (dash == std::string::npos) continue;
    const std::size_t type_end = line.find(' ', dash + 3);
    return line.substr(dash + 3, type_end == std::string::npos ? std::string::npos : type_end - dash - 3);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pseudo_filesystem_of(int fd) {
  struct statfs fs {};
  // A descriptor whose filesystem can't be told gets a name too, so CheckedInput refuses it
  // instead of letting it through.
  if (::fstatfs(fd, &fs) != 0) return std::string("unknown");
  const auto type = static_cast<unsigned long>(fs.f_type);
  for (const PseudoFilesystem& p : kPseudoFilesystems) {
    if (p.type == type) return std::string(p.name);
  }
  // devtmpfs shares tmpfs's type: told apart by its mount.
  if (type == TMPFS_MAGIC) {
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      if (const auto mounted = mounted_type(st.st_dev); mounted && *mounted == "devtmpfs") return mounted;
    }
  }
  return std::nullopt;
}

CheckedInput::CheckedInput(const std::string& path, bool folders) {
  struct stat st {};
  fd_ = open_input(path, folders, st);
  folder_ = S_ISDIR(st.st_mode);
  size_ = folder_ ? 0 : static_cast<std::uint64_t>(st.st_size);
  // The destructor doesn't run when a constructor throws, so the descriptor has to be closed by
  // hand here.
  if (const auto pseudo = pseudo_filesystem_of(fd_)) {
    ::close(fd_);
    throw InputFileError(fmt::format("'{}' is on the pseudo-filesystem {}, not a real file", path, *pseudo));
  }
}

CheckedInput::~CheckedInput() {
  if (fd_ >= 0) ::close(fd_);
}

// Uses the process id rather than "self", which in a child process would mean the child; O_CLOEXEC
// keeps started programs from inheriting the descriptor. The path works only while this object is
// alive.
std::string CheckedInput::descriptor_path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

void refuse_special_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link is judged by what it points to.
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return;
  throw InputFileError(fmt::format("'{}' is {}, not a regular file", path, kind_of(st.st_mode)));
}

std::string read_input_file(const std::string& path, std::uint64_t max_bytes) {
  InputFile file(path);
  if (file.size() > max_bytes) {
    throw InputFileError(fmt::format("'{}' is larger than {} bytes", path, max_bytes));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(file.size()));
  // The file may grow after the size was taken: the bound holds for what is read.
  while (out.size() <= max_bytes && file.read_append(out, 65536)) {
  }
  if (out.size() > max_bytes) {
    throw InputFileError(fmt::format("'{}' is larger than {} bytes", path, max_bytes));
  }
  return out;
}

}  // namespace qv
