#include "support/files/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/crypto/password_seal.hpp"
#include "support/files/input_file.hpp"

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

}  // namespace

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

StagedFile::StagedFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
                       std::size_t random_chars) {
  const std::string base = folder.empty() ? std::string() : (folder.back() == '/' ? folder : folder + "/");
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string candidate = base + std::string(prefix) + random_name_part(random_chars) + std::string(suffix);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST) throw StagedFileError(os_error(errno));
  }
  throw StagedFileError("no free temporary file name");
}

namespace {

// A rename would replace a device, FIFO or folder named as the target (/dev/null among them):
// only a regular file, or nothing yet, may be replaced.
void require_regular_target(const std::string& target) {
  try {
    refuse_special_file(target);
  } catch (const InputFileError& e) {
    throw StagedFileError(e.what());
  }
}

}  // namespace

StagedFile StagedFile::beside(const std::string& target, std::string_view suffix) {
  require_regular_target(target);
  const std::string folder = parent_folder(target);
  const auto slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return StagedFile(folder, "." + name + ".", suffix);
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), committed_(other.committed_), buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
  other.path_.clear();
  other.committed_ = true;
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
  require_regular_target(target);
  if (fd_ >= 0) sync();
  if (::rename(path_.c_str(), target.c_str()) != 0) throw StagedFileError(os_error(errno));
  committed_ = true;
  close();
  sync_folder(parent_folder(target));
}

}  // namespace qv
