#pragma once
// A file (or folder) written beside its target under a fresh name and put in the target's place
// only when it is complete: created exclusively (never an existing one) with owner-only
// permissions (0600, a folder 0700; a file may be given another mode, which the umask then
// narrows) in a given folder, named prefix + random letters and digits + suffix. Until commit()
// it is deleted when dropped, so a failed or cancelled writer leaves nothing and the target
// exactly as it was. What is deleted is only what was made: the entry is reached through a
// descriptor of the folder it was made in (a folder swapped for a link meanwhile redirects
// nothing) and removed only while it is still the file (device and inode) or folder made; a
// target is never removed by its name. Names beside a target fit NAME_MAX with room left for a suffix of up to
// kNameSuffixRoom bytes that a writer adds beside them (SQLite's "-journal"): a long target name is
// cut short in them. One beside a target is recorded while it lives (set_staged_output_records), so
// that what a killed program left is removed at the next start.
//
// Not thread-safe: one owner writes, commits or drops it; the free functions are thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The bytes every fresh name leaves free below NAME_MAX.
inline constexpr std::size_t kNameSuffixRoom = 8;

// The operating system's reason a staged file could not be made, written, flushed or renamed.
class StagedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  StagedFileError(const std::string& what, int os_error) : std::runtime_error(what), os_error_(os_error) {}
  // The errno behind it; 0 when there is none (no free name).
  int os_error() const { return os_error_; }

 private:
  int os_error_ = 0;
};

// A folder output refused because the folder at the target holds what no earlier output of its
// format holds: "The output folder holds files that are not an earlier backup: {target}".
class StagedFolderRefused : public StagedFileError {
 public:
  using StagedFileError::StagedFileError;
};

// The program's one maker of fresh names: `folder`/ + `prefix` + `random_chars` random letters
// and digits + `suffix`, the prefix cut so that the name fits NAME_MAX ("" folder: a bare name).
std::string unique_name(const std::string& folder, std::string_view prefix, std::string_view suffix = {},
                        std::size_t random_chars = 6);
// Creates such a file exclusively (never an existing one, no link followed) with `mode` (the
// umask narrows it), drawing another name while one exists; answers its open descriptor (close
// on exec) and sets `path`. Throws StagedFileError.
int create_unique_file(const std::string& folder, std::string_view prefix, std::string_view suffix,
                       unsigned mode, std::string& path, std::size_t random_chars = 6);
// Makes such a folder (as above); answers its path. Throws StagedFileError.
std::string create_unique_folder(const std::string& folder, std::string_view prefix,
                                 std::string_view suffix = {}, unsigned mode = 0700);

class StagedFile {
 public:
  // Creates `folder`/`prefix`XXXXXX`suffix` (random_chars letters and digits), drawing another
  // name while one exists. An empty folder means the current working directory. Throws
  // StagedFileError.
  StagedFile(const std::string& folder, std::string_view prefix, std::string_view suffix,
             std::size_t random_chars = 6, unsigned mode = 0600);
  // A staged file for `target`: in the target's folder, named "." + its file name + "." + random
  // letters + suffix. Refuses a target that is not a regular file (refuse_output_target).
  static StagedFile beside(const std::string& target, std::string_view suffix = ".tmp", unsigned mode = 0600);
  // The same for one of the program's own files in its data folder (its window state): the
  // refusal of the program folder does not hold for it.
  static StagedFile beside_program_file(const std::string& target, std::string_view suffix = ".tmp",
                                        unsigned mode = 0600);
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
  // Flushes, fsyncs (a closed file is opened again for it), renames over `target` (same folder:
  // atomic) and fsyncs the folder. The target's folder must still be the folder the file was made
  // in ("The output folder changed while the output was written: {folder}") and the file there
  // the one made ("The staged output was replaced: {path}"). The target is refused as at the start (refuse_output_target;
  // the program-folder refusal only for a file made by beside()). The file is no longer deleted afterwards. Throws
  // StagedFileError; the staged file is still deleted when dropped then.
  void commit(const std::string& target);
  // Closes the descriptor (the file stays until dropped or committed).
  void close();
  // Files a writer makes beside this one (path() + each suffix, e.g. a journal) go with it when it
  // is dropped.
  void remove_companions_when_dropped(std::vector<std::string> suffixes);
  // Records the file as a staged output (beside() does so itself), so that a start after a crash
  // removes it; its name must be "." + name + ... or end in ".tmp". Once is enough.
  void record();
  // For a writer that puts a file of its own at path() (renamed over it, or made after the file
  // was given up with hand_over()): what is there now, a regular file, is the one removed when
  // dropped. Throws StagedFileError when nothing regular is there.
  void adopt_written_file();
  // Removes the file made, keeping its name reserved for a writer that makes it itself (a server
  // writing as another user); a regular file found at the name is the one removed when dropped.
  void hand_over();

 private:
  StagedFile() = default;
  void open_in(const std::string& folder, std::string_view prefix, std::string_view suffix,
               std::size_t random_chars, unsigned mode);
  std::string path_;
  std::string name_;
  int dir_fd_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool handed_over_ = false;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
  std::vector<std::string> companions_;
  int record_fd_ = -1;
  std::string record_path_;
  bool caller_output_ = false;
};

// A folder made beside `target` (named as StagedFile::beside names its file, mode 0700) for a
// writer that fills a folder; removed with its contents when dropped before commit().
class StagedFolder {
 public:
  // Refuses a target that exists as anything but a folder (refuse_output_target). Throws
  // StagedFileError.
  static StagedFolder beside(const std::string& target, std::string_view suffix = ".tmp");
  ~StagedFolder();
  StagedFolder(StagedFolder&& other) noexcept;
  StagedFolder& operator=(StagedFolder&&) = delete;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  const std::string& path() const { return path_; }
  // A descriptor of the folder made (O_DIRECTORY), held while the object lives: a writer that
  // reaches the folder through it (its /dev/fd/N) writes into this folder wherever its name is.
  int fd() const { return folder_fd_; }
  // Puts the folder in the target's place: renamed when nothing is there, else exchanged with
  // what is there (one atomic step) and the earlier folder removed afterwards. A folder there is
  // replaced only when it is empty or `replaceable` takes it, looked at before the exchange and
  // again after it (what was saved into it meanwhile counts): otherwise it is put back as it was
  // and StagedFolderRefused thrown. Throws StagedFileError.
  void commit(const std::string& target, const std::function<bool(const std::string&)>& replaceable);

 private:
  StagedFolder() = default;
  std::string path_;
  std::string name_;
  int dir_fd_ = -1;
  int folder_fd_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  bool committed_ = false;
  int record_fd_ = -1;
  std::string record_path_;
};

// The folder (made when missing) where each staged output beside a target is recorded while it
// lives: a small file naming it, locked by the process that made it. Set once at start-up (a later
// call replaces it); unset, or when a record cannot be written, nothing is recorded.
void set_staged_output_records(const std::string& folder);
// Removes each staged output recorded in the folder whose record no living process holds, and
// the record. Only names a staged output may have are removed. Errors are ignored.
void settle_staged_outputs(const std::string& folder);

// What an output may be.
enum class OutputKind : unsigned char { File, Folder };

// The program's own data folder (its store and the store's companions, the master key, the
// staged-output records, the window state ...): no output a caller names may be the folder,
// anything in it, or another name of anything in it. Set once at start-up (a later call replaces
// it; "" unsets it).
void set_program_folder(const std::string& folder);
// Throws StagedFileError "The output path is in the program's own data folder: {target}" when
// `target` names the program folder or something in it, by identity (device and inode of each
// folder on the way and of the file itself), however it is spelled: links to the folder or into
// it, hard links of its files, "..", /proc/<pid>/root, /proc/<pid>/cwd, /proc/<pid>/fd, missing
// folders that a writer would make. Nothing is checked while no folder is set.
void refuse_program_file(const std::string& target);

// Refuses an output target before anything is written to it: an empty path ("Output path is
// empty"), the program's own files (refuse_program_file), a FIFO, a device or a socket, and a
// folder where a file is written (or a file where a folder is) ("'{path}' is a FIFO, not a
// regular file" ...). A missing target passes. Throws StagedFileError.
void refuse_output_target(const std::string& target, OutputKind kind = OutputKind::File);
// True when `target` names the file `source` itself (same device and inode, also through another
// name or link), or one of `source` + each of `companions` (its journal, its write-ahead log ...),
// whether or not that one exists yet.
bool names_source_file(const std::string& target, const std::string& source,
                       const std::vector<std::string>& companions = {});

// Marks a folder this program made (a temporary folder of its own) with a small file inside that
// names the folder's device and inode, so that a later sweep can tell it from a folder that only
// has a name like it (or a copy of one). Throws StagedFileError.
void mark_own_folder(const std::string& folder);
// Whether `folder` (not a link) holds the mark mark_own_folder wrote in that very folder, as a
// regular file of this user.
bool holds_own_mark(const std::string& folder);

// Removes `path` and everything below it whatever modes the folders hold: a folder the owner may
// not write or search is opened up first; a link is removed, never followed. A missing path is no
// error. Throws StagedFileError naming what could not be removed.
void remove_tree(const std::string& path);

// A file name's folder part ("" for a bare name), as given.
std::string parent_folder(const std::string& path);
// fsyncs a folder; errors are ignored.
void sync_folder(const std::string& folder);

}  // namespace qv
