#pragma once
// Files the user names as input (imports, key and certificate files, restore inputs): opened
// without blocking and refused unless they are regular files, so a FIFO, a device, a socket or a
// directory never makes a reader wait or read without end. Reads are bounded by the caller.
// An InputFile is one open descriptor, not thread-safe; the functions are thread-safe.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv {

// Why a file cannot be read: the operating system's error text, or "'{path}' is a FIFO, not a
// regular file" (a directory, a character device, a block device, a socket) for a refused kind.
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  InputFileError(const std::string& what, int os_error) : std::runtime_error(what), os_error_(os_error) {}
  // The errno behind it; 0 for a refused kind.
  int os_error() const { return os_error_; }

 private:
  int os_error_ = 0;
};

// The most bytes read from a key or certificate file.
inline constexpr std::uint64_t kMaxKeyFileBytes = 4u << 20;

class InputFile {
 public:
  // Opens with O_NONBLOCK|O_NOCTTY|O_CLOEXEC (so opening a FIFO or a device never waits), checks
  // the kind with fstat, then reads blocking. Throws InputFileError.
  explicit InputFile(const std::string& path);
  // The same, reading the first `limit` bytes (a checked length: what the file grew by afterwards
  // is never read), and all of them: a file that ends before (cut short while it is read) fails
  // the read that finds its end with InputFileError "The file was cut short while it was read: it
  // ended after {n} of the {limit} bytes checked". With `digest` (the SHA-256 those bytes had when
  // they were checked, see digest()), the read that completes them fails unless they are the same
  // bytes: "The file changed while it was read: its {limit} bytes are not those checked".
  InputFile(const std::string& path, std::optional<std::uint64_t> limit,
            std::optional<std::string> digest = std::nullopt);
  ~InputFile();
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size fstat gave at opening.
  std::uint64_t size() const { return size_; }
  // The SHA-256 (32 raw bytes) of everything read so far.
  std::string digest() const;
  // The bytes read so far.
  std::uint64_t bytes_read() const { return read_; }
  // Up to `n` bytes into `out`; 0 at the end of the file. Throws InputFileError.
  std::size_t read(char* out, std::size_t n);
  // Appends up to `n` bytes to `out`; false (nothing appended) at the end.
  bool read_append(std::string& out, std::size_t n);
  // Hands the descriptor over to a read-only stdio stream (the caller closes it with fclose); the
  // InputFile holds nothing afterwards. Throws InputFileError.
  std::FILE* into_stream();

 private:
  struct Hash;
  struct HashFree {
    void operator()(Hash* hash) const;
  };

  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> left_;
  std::optional<std::uint64_t> limit_;
  std::optional<std::string> expected_;
  std::uint64_t read_ = 0;
  std::unique_ptr<Hash, HashFree> hash_;
};

// The SHA-256 of the first `length` bytes of the file (of all of it without a length), as
// InputFile::digest() gives it; `keep_going` is asked between chunks and false stops the reading
// (answered as none). Throws InputFileError (a file shorter than `length` among them).
std::optional<std::string> input_digest(const std::string& path, std::optional<std::uint64_t> length,
                                        const std::function<bool()>& keep_going = {});

// A restore input opened once and checked before anything reads it: a regular file (or, when
// folders are taken, a folder) on a real filesystem. Files of pseudo-filesystems (procfs, sysfs,
// devtmpfs, debugfs, cgroup ..., told by the filesystem's type) look regular but are the
// system's own state: "'{path}' is on the pseudo-filesystem {name}, not a real file". Readers
// reach the checked file through descriptor_path(), so a link or a name changed meanwhile
// changes nothing. Not thread-safe.
class CheckedInput {
 public:
  // Throws InputFileError (its errno in os_error(): ENOENT for a missing path).
  CheckedInput(const std::string& path, bool folders);
  ~CheckedInput();
  CheckedInput(const CheckedInput&) = delete;
  CheckedInput& operator=(const CheckedInput&) = delete;

  bool is_folder() const { return folder_; }
  // The file's size when it was checked: the bytes a reader of it is given.
  std::uint64_t size() const { return size_; }
  // "/proc/<pid>/fd/<n>": the checked file or folder, for this process and the tools it starts.
  std::string descriptor_path() const;

 private:
  int fd_ = -1;
  bool folder_ = false;
  std::uint64_t size_ = 0;
};

// The pseudo-filesystem the open descriptor is on ("proc", "sysfs", "devtmpfs" ...); none for
// a filesystem that stores files.
std::optional<std::string> pseudo_filesystem_of(int fd);

// For paths handed to a library that opens them itself: throws InputFileError when `path` names
// a directory, FIFO, device or socket. A missing path passes (the library reports it).
void refuse_special_file(const std::string& path);

// The whole file; more than `max_bytes` is InputFileError "'{path}' is larger than {max} bytes".
std::string read_input_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace qv
