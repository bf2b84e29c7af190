#include "support/files/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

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

InputFile::InputFile(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    // A socket cannot be opened at all: name its kind rather than the bare error.
    const int err = errno;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      throw InputFileError(fmt::format("'{}' is {}, not a regular file", path, kind_of(st.st_mode)));
    }
    throw InputFileError(os_error(err));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    throw InputFileError(os_error(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw InputFileError(fmt::format("'{}' is {}, not a regular file", path, kind_of(st.st_mode)));
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

std::FILE* InputFile::into_stream() {
  std::FILE* stream = ::fdopen(fd_, "rb");
  if (stream == nullptr) throw InputFileError(os_error(errno));
  fd_ = -1;
  return stream;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

std::size_t InputFile::read(char* out, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw InputFileError(os_error(errno));
  }
}

bool InputFile::read_append(std::string& out, std::size_t n) {
  const std::size_t had = out.size();
  out.resize(had + n);
  std::size_t got = 0;
  try {
    got = read(out.data() + had, n);
  } catch (...) {
    out.resize(had);
    throw;
  }
  out.resize(had + got);
  return got > 0;
}

void refuse_special_file(const std::string& path) {
  struct stat st {};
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
