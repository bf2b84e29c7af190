#pragma once
// Files the user names as input (imports, key and certificate files, restore inputs): opened
// without blocking and refused unless they are regular files, so a FIFO, a device, a socket or a
// directory never makes a reader wait or read without end. Reads are bounded by the caller.
// An InputFile is one open descriptor, not thread-safe; the functions are thread-safe.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace qv {

// Why a file cannot be read: the operating system's error text, or "'{path}' is a FIFO, not a
// regular file" (a directory, a character device, a block device, a socket) for a refused kind.
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The most bytes read from a key or certificate file.
inline constexpr std::uint64_t kMaxKeyFileBytes = 4u << 20;

class InputFile {
 public:
  // Opens with O_NONBLOCK|O_NOCTTY|O_CLOEXEC (so opening a FIFO or a device never waits), checks
  // the kind with fstat, then reads blocking. Throws InputFileError.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size fstat gave at opening.
  std::uint64_t size() const { return size_; }
  // Up to `n` bytes into `out`; 0 at the end of the file. Throws InputFileError.
  std::size_t read(char* out, std::size_t n);
  // Appends up to `n` bytes to `out`; false (nothing appended) at the end.
  bool read_append(std::string& out, std::size_t n);
  // Hands the descriptor over to a read-only stdio stream (the caller closes it with fclose); the
  // InputFile holds nothing afterwards. Throws InputFileError.
  std::FILE* into_stream();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// For paths handed to a library that opens them itself: throws InputFileError when `path` names
// a directory, FIFO, device or socket. A missing path passes (the library reports it).
void refuse_special_file(const std::string& path);

// The whole file; more than `max_bytes` is InputFileError "'{path}' is larger than {max} bytes".
std::string read_input_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace qv
