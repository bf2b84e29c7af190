#pragma once
// A file written beside its target under a fresh name and put in the target's place only when it
// is complete: created exclusively (never an existing file) with owner-only permissions (0600) in
// a given folder, named prefix + random letters and digits + suffix. Until commit() it is deleted
// when dropped, so a failed or cancelled writer leaves no file and the target untouched.
//
// Not thread-safe: one owner writes, commits or drops it.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// The operating system's reason a staged file could not be made, written, flushed or renamed.
class StagedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StagedFile {
 public:
  // Creates `folder`/`prefix`XXXXXX`suffix` (random_chars letters and digits), drawing another
  // name while one exists. An empty folder means the current working directory. Throws
  // StagedFileError.
  StagedFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
             std::size_t random_chars = 6);
  // A staged file for `target`: in the target's folder, named "." + its file name + suffix.
  static StagedFile beside(const std::string& target, std::string_view suffix = ".tmp");
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  // Buffered appends; throw StagedFileError.
  void write(std::string_view bytes);
  void flush();
  // Flushes and fsyncs the file.
  void sync();
  // Flushes, fsyncs, renames over `target` (same folder: atomic) and fsyncs the folder. The file
  // is no longer deleted afterwards. Throws StagedFileError; the staged file is still deleted
  // when dropped then.
  void commit(const std::string& target);
  // Closes the descriptor (the file stays until dropped or committed).
  void close();

 private:
  StagedFile() = default;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
};

// A file name's folder part ("" for a bare name), as given.
std::string parent_folder(const std::string& path);
// fsyncs a folder; errors are ignored.
void sync_folder(const std::string& folder);

}  // namespace qv
