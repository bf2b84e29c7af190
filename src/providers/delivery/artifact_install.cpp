/*
 * Downloads a packed bundle, checks its SHA-256, unpacks it under strict limits and swaps the
 * result into place as an install folder. The three stages, download_artifact, extract_archive and
 * install_bundle, are separate calls joined by paths on disk. install_bundle builds the new tree
 * in a staging folder beside the install, parks the previous install in a backup folder and then
 * renames, so settle_install_leftovers can put things right after a crash. Folders at work are
 * held with flock, and a leftover is recognised by a free lock together with a modification time
 * older than this process. Failures carry the caller's ErrorCode, a cancel is thrown as
 * DownloadCancelled, and DownloadFolder reports through std::system_error.
 */
#include "providers/delivery/artifact_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "providers/delivery/http_get.hpp"
#include "support/files/staged_file.hpp"
#include "support/text/ascii.hpp"
#include "support/text/http_status.hpp"

namespace fs = std::filesystem;

namespace qv::delivery {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Being noreturn lets the switch in download_artifact list its failure cases without a break after
// them; the local fail lambdas do not have that property.
[[noreturn]] void raise(ErrorCode code, std::string message) {
  throw make_app_error(code, std::move(message));
}

// Closes its descriptor on each way out of a scope, exceptions included. Whoever closes it by hand
// must set fd back to -1, as download_artifact does, or the number would be closed twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Coarse wall time, as the file system stamps entries: a leftover of an earlier run is stamped
// before this, anything made by this process at or after it.
struct timespec coarse_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts;
}
const struct timespec kProcessStart = coarse_now();

// Compares seconds first and nanoseconds on a tie. An entry stamped in the very same tick as the
// process start counts as new, so in doubt an entry is left alone.
bool older_than_process(const struct stat& st) {
  return st.st_mtim.tv_sec < kProcessStart.tv_sec ||
         (st.st_mtim.tv_sec == kProcessStart.tv_sec && st.st_mtim.tv_nsec < kProcessStart.tv_nsec);
}

// An exclusive lock on a file or folder, held while it lives; every install and download holds
// one on the folders it works in, so a settle never removes what is in use.
class EntryLock {
 public:
  // Blocks for the lock when `wait`, else gives up (held() false) when another holds it.
  EntryLock(const fs::path& p, bool wait) {
    // O_NOFOLLOW makes a symlink at this path fail to open, so the lock falls on the entry itself
    // and not on what a link points to. O_CLOEXEC keeps a started program from inheriting the
    // descriptor and with it the lock.
    fd_ = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    // flock belongs to the open file and not to its name, so the lock stays in force when the
    // folder is renamed.
    if (::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor drops the lock, so there is no separate unlock call.
  ~EntryLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Hands the locked descriptor to the caller without unlocking; the destructor then finds -1 and
  // does nothing. The lock now lasts until the caller closes the number, which is -1 when nothing
  // was locked.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Guards g_hook, which is set by set_install_point_hook_for_tests and read by reached, possibly
// from different threads.
std::mutex g_hook_mutex;
InstallPointHook g_hook;

// Tells the hook, if one is set, that a named stage has been reached. The hook is copied under the
// mutex and called after it is released, so a hook may itself replace the hook without a deadlock.
void reached(std::string_view point) {
  InstallPointHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(point);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Writes two lower-case digits for a byte, high half first: 0xa5 becomes "a5". verify_sha256
// ignores case, so an upper-case expected digest still matches.
std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

// ---- extraction ----

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// The entry's path as safe relative components, or none when it is absolute or climbs.
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive so that a path ending in '/' gets one last, empty part, which is
  // dropped; start then moves to size + 1 and ends the loop.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;  // empty: the archive's root ("./")
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The whole work of the link checks of one bundle: every component looked up counts once per
// folder above it, so a deep chain of links cannot take long; a cancel is seen on the way.
struct LinkWork {
  std::uint64_t lookups_left;
  const CancelSignal* cancel;
  std::uint64_t since_cancel_check = 0;
  // False when the budget is spent.
  bool spend(std::size_t depth) {
    // A lookup at depth 3 costs 4. When the budget cannot cover the cost nothing is deducted, and
    // the caller stops with too_costly.
    if (depth + 1 > lookups_left) return false;
    lookups_left -= depth + 1;
    since_cancel_check += depth + 1;
    // The cancel signal is read about once in 4096 units of work, which keeps the check cheap
    // inside the lookup loop.
    if (since_cancel_check >= 4096) {
      since_cancel_check = 0;
      if (cancel != nullptr && cancel->fired()) throw DownloadCancelled{};
    }
    return true;
  }
};

// too_costly is kept apart from leaves so that check_link can say that the budget ran out and not
// accuse a link that may be fine.
enum class LinkCheck { inside, leaves, too_costly };

// Follows `target` from the folder `at` (components below `root`) step by step as the system
// would, through the links already unpacked there; a missing component is taken as a folder.
// Leaves when any step leaves the root, the target is absolute, or the chain is too long.
LinkCheck resolves_inside(const fs::path& root, std::vector<std::string>& at, std::string_view target,
                          int& links_left, LinkWork& work) {
  if (target.empty() || target.front() == '/') return LinkCheck::leaves;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Climbing is judged at the moment it happens. From {"a"}, "../c" empties the list and then
      // gives {"c"}, which is inside; "../../c" finds the list empty at its second ".." and
      // leaves, whatever would follow.
      if (at.empty()) return LinkCheck::leaves;
      at.pop_back();
      continue;
    }
    // The component goes on first so that its full path can be looked up; it is taken off again
    // below if it turns out to be a link.
    at.emplace_back(part);
    if (!work.spend(at.size())) return LinkCheck::too_costly;
    const fs::path here = root / join_parts(at);
    struct stat st {};
    // A missing entry is accepted as it stands, since an archive may list a link before its
    // target. That makes the answer provisional, and finish() asks again once the tree is
    // complete.
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // The counter is shared by reference through the recursion, so it bounds the links followed in
    // total and not just the nesting. Starting at 40, the 41st link brings it to -1; a loop of
    // links ends here too.
    if (--links_left < 0) return LinkCheck::leaves;
    // One byte more than lstat reported: if readlink fills the whole buffer, the target may have
    // been cut off, and a cut target must not be judged.
    std::string next(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(here.c_str(), next.data(), next.size());
    if (n < 0 || static_cast<std::size_t>(n) >= next.size()) return LinkCheck::leaves;
    next.resize(static_cast<std::size_t>(n));
    // A relative link target starts at the folder that holds the link, so the link's own name is
    // removed first. If x is a link to "y/z", at goes from {"x"} to {} to {"y", "z"}, and the rest
    // of the outer target continues from there.
    at.pop_back();
    if (const LinkCheck inner = resolves_inside(root, at, next, links_left, work); inner != LinkCheck::inside) {
      return inner;
    }
  }
  return LinkCheck::inside;
}

// Whether a link at `link` (components) has a target that stays below `root` at every step.
LinkCheck link_stays_inside(const fs::path& root, const std::vector<std::string>& link, std::string_view target,
                            LinkWork& work) {
  // Starts in the folder holding the link. The link must have at least one component, or end() - 1
  // would be invalid; Extractor::entry has dealt with empty paths before it gets here.
  std::vector<std::string> at(link.begin(), link.end() - 1);
  int links_left = 40;  // the system's own bound on a chain
  return resolves_inside(root, at, target, links_left, work);
}

// Unpacks one archive below an existing root folder. Call entry() once per header in archive
// order, then finish() once; until finish() has run, folder modes are not set and the links are
// not finally checked. The totals and the link budget run across the whole archive, so one object
// serves one archive. After a failure, what was already written stays in the root.
class Extractor {
 public:
  Extractor(const fs::path& destination, ErrorCode code, std::string prefix, const ExtractLimits& limits,
            bool exact_sizes, const CancelSignal* cancel)
      : root_(destination),
        code_(code),
        prefix_(std::move(prefix)),
        limits_(limits),
        exact_sizes_(exact_sizes),
        cancel_(cancel),
        link_work_{limits.max_link_lookups, cancel} {}

  void check_cancel() const {
    if (cancel_ != nullptr && cancel_->fired()) throw DownloadCancelled{};
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw make_app_error(code_, prefix_ + why);
  }

  // The folder for the entry's parent, created as needed; every existing component must be a
  // real folder (never a link), so nothing is written through a link.
  fs::path parent_of(const std::vector<std::string>& parts) {
    fs::path at = root_;
    // The last component is left to the caller: {"a", "b", "c"} visits a and a/b and returns a/b.
    // Folders that the archive did not list before their contents are made here.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= parts[i];
      struct stat st {};
      // lstat and not stat: a symlink to a folder must show up as a link and be refused, otherwise
      // a file entry below it would land wherever the link leads.
      if (::lstat(at.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
          fail(fmt::format("entry {} passes through a non-folder", join(parts)));
        continue;
      }
      if (::mkdir(at.c_str(), 0755) != 0)
        fail(fmt::format("cannot create {}: {}", at.string(), errno_text(errno)));
    }
    return at;
  }

  // Unpacks one header with its data. The path is checked before anything touches the disk, then
  // the parent is prepared, and then the kind of entry decides. Kinds other than file, folder and
  // link, such as devices and FIFOs, are refused.
  void entry(struct archive* a, struct archive_entry* e) {
    check_cancel();
    // Counts each header, including a "./" root entry that creates nothing, so exactly max_entries
    // headers pass and the next one fails.
    if (++entries_ > limits_.max_entries)
      fail(fmt::format("more than {} entries", limits_.max_entries));
    const char* raw = archive_entry_pathname(e);
    // A missing path becomes the empty string, which safe_components refuses, so it needs no case
    // of its own.
    const std::string path = raw != nullptr ? raw : "";
    auto parts = safe_components(path);
    if (!parts) fail(fmt::format("unsafe entry path '{}'", path));
    // The archive's own root is accepted as a folder and skipped, since the destination already
    // exists; a file or link by that name is refused.
    if (parts->empty()) {
      if (archive_entry_filetype(e) == AE_IFDIR) return;
      fail(fmt::format("unsafe entry path '{}'", path));
    }
    const fs::path target = parent_of(*parts) / parts->back();
    const mode_t perm = installed_mode(archive_entry_perm(e));
    // Tested before the file type, because a hard link entry may also carry the type of a regular
    // file.
    if (const char* hard = archive_entry_hardlink(e)) {
      auto from = safe_components(hard);
      if (!from || from->empty()) fail(fmt::format("hard link '{}' leaves the bundle", path));
      // The linked file is copied, so the two names end up as separate files and the copy counts
      // against the size limit again. The source path passes through parent_of as well, so it
      // cannot be read by way of a link. The source has to be unpacked already.
      copy_file_entry(parent_of(*from) / from->back(), target);
      return;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        struct stat st {};
        // A folder may be listed twice or have been made by parent_of already; that is accepted as
        // long as a real folder stands there.
        if (::lstat(target.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) fail(fmt::format("entry {} replaces a non-folder", path));
        } else if (::mkdir(target.c_str(), 0755) != 0) {
          fail(fmt::format("cannot create {}: {}", target.string(), errno_text(errno)));
        }
        // The folder is made with 0755 and its own mode only noted, because a mode without write
        // permission would block the entries still to come. A mode of 0 is taken as 0755.
        folders_.emplace_back(target, perm == 0 ? 0755 : perm);
        return;
      }
      case AE_IFREG: {
        std::optional<std::uint64_t> declared;
        // The size can be absent from a header, and then the limit is applied block by block in
        // write_file.
        if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0)
          declared = static_cast<std::uint64_t>(archive_entry_size(e));
        write_file(a, target, perm, declared);
        if (!wrote_file_) {
          wrote_file_ = true;
          reached("extracting");
        }
        return;
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(e);
        if (to == nullptr) fail(fmt::format("link '{}' leaves the bundle", path));
        if (links_.size() >= limits_.max_links) fail(fmt::format("more than {} links", limits_.max_links));
        if (std::strlen(to) > limits_.max_link_target)
          fail(fmt::format("link '{}' has a target longer than {} bytes", path, limits_.max_link_target));
        // Checked before the link exists, so a link found to lead outside is not created. The two
        // limits above come first, which bounds how much text one check can have to walk.
        check_link(*parts, to);
        if (::symlink(to, target.c_str()) != 0) {
          fail(fmt::format("cannot create link {}: {}", target.string(), errno_text(errno)));
        }
        // Noted for the second check in finish().
        links_.emplace_back(*parts, to);
        return;
      }
      default:
        fail(fmt::format("entry '{}' is not a file, folder or link", path));
    }
  }

  // Suppose x/l points to "../d/..", accepted while d is missing; if d is later unpacked as a
  // link, the same text can lead elsewhere, so links are judged again here. The folder modes are
  // set in reverse order: a child listed after its parent gets its mode first, while the parent
  // can still be entered.
  void finish() {
    // A later link can change where an earlier one leads: every link again, over the whole tree.
    for (const auto& [parts, to] : links_) check_link(parts, to);
    // Folder permissions last, so a read-only folder could still be filled.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      ::chmod(it->first.c_str(), it->second);
  }

 private:
  static std::string join(const std::vector<std::string>& parts) { return join_parts(parts); }

  // Turns the answer into an error or returns. The budget in link_work_ is not reset between
  // calls, so the checks made in entry() and those repeated in finish() draw on the same amount.
  void check_link(const std::vector<std::string>& parts, const std::string& to) {
    check_cancel();
    switch (link_stays_inside(root_, parts, to, link_work_)) {
      case LinkCheck::inside: return;
      case LinkCheck::leaves: fail(fmt::format("link '{}' leaves the bundle", join(parts)));
      case LinkCheck::too_costly: fail("the bundle's links take too much work to check");
    }
  }

  // Adds to the bytes unpacked so far and fails once the limit is passed; reaching it exactly is
  // allowed. Holes count as well, since callers pass file sizes and not the disk space used.
  void count(std::uint64_t n) {
    total_ += n;
    if (total_ > limits_.max_total_bytes)
      fail(fmt::format("the bundle unpacks to more than {} bytes", limits_.max_total_bytes));
  }

  // Writes the entry's data blocks at their offsets (a hole is skipped, so it stays a hole) and
  // gives the file its full size. The bound counts the declared size before anything is written,
  // and any data past it as it comes.
  void write_file(struct archive* a, const fs::path& target, mode_t perm,
                  std::optional<std::uint64_t> declared) {
    std::uint64_t counted = declared.value_or(0);
    // The declared size is charged before the file is created, so an entry announcing too much
    // fails without writing a byte.
    count(counted);
    // O_EXCL makes a second entry of the same name fail instead of overwriting the first, and it
    // also refuses a link standing at that name. The file is private with 0600 until its real mode
    // is set at the end.
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) fail(fmt::format("cannot create {}: {}", target.string(), errno_text(errno)));
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t end = 0;
    while (true) {
      const int r = archive_read_data_block(a, &buffer, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      // A warning on data is damage (a CRC or size that does not match): the file is not what
      // the bundle holds.
      if (r != ARCHIVE_OK) fail(archive_error_string(a) ? archive_error_string(a) : "read error");
      check_cancel();
      if (offset < 0) fail("negative data offset");
      const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + size;
      // Only what goes past the amount already charged is added. With 100 bytes declared, a block
      // of 20 at offset 90 ends at 110, so 10 more are counted and counted becomes 110.
      if (block_end > counted) {
        count(block_end - counted);
        counted = block_end;
      }
      end = std::max(end, block_end);
      const char* p = static_cast<const char*>(buffer);
      off_t at = static_cast<off_t>(offset);
      // pwrite may take less than it was given, so the loop moves pointer and offset on by what
      // was written; a call interrupted by a signal is repeated.
      for (std::size_t left = size; left > 0;) {
        const ssize_t w = ::pwrite(out.fd, p, left, at);
        if (w < 0) {
          if (errno == EINTR) continue;
          fail(fmt::format("cannot write {}: {}", target.string(), errno_text(errno)));
        }
        p += w;
        at += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // For zip, the data must end exactly where the header says. Tar is exempt, because a sparse
    // file may end in a hole, and its last block then stops short of the declared size.
    if (exact_sizes_ && declared && end != *declared) {
      fail(fmt::format("{} holds {} bytes where its header declares {}", target.filename().string(), end,
                       *declared));
    }
    // A hole at the end leaves the file short of its size until it is set.
    const std::uint64_t full = std::max(end, declared.value_or(0));
    if (::ftruncate(out.fd, static_cast<off_t>(full)) != 0)
      fail(fmt::format("cannot size {}: {}", target.string(), errno_text(errno)));
    if (::fchmod(out.fd, perm) != 0)
      fail(fmt::format("cannot set the mode of {}: {}", target.string(), errno_text(errno)));
  }

  void copy_file_entry(const fs::path& from, const fs::path& target) {
    Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    // Being a regular file is checked on the open descriptor, so the answer holds for the very
    // file that is then copied.
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
      fail(fmt::format("hard link to a missing file {}", from.string()));
    // Charged before the copy is created, so many hard links to one big file cannot get around the
    // total limit.
    count(static_cast<std::uint64_t>(st.st_size));
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) fail(fmt::format("cannot create {}: {}", target.string(), errno_text(errno)));
    try {
      copy_file_keeping_holes(in.fd, out.fd);
    } catch (const std::system_error& e) {
      fail(fmt::format("cannot copy {}: {}", from.string(), e.code().message()));
    }
    ::fchmod(out.fd, installed_mode(st.st_mode & 07777));
  }

  fs::path root_;
  ErrorCode code_;
  std::string prefix_;
  ExtractLimits limits_;
  bool exact_sizes_;
  const CancelSignal* cancel_;
  // One budget for the link checks of the whole archive.
  LinkWork link_work_;
  // Bytes charged so far, by declared size or by data, whichever is larger for a file.
  std::uint64_t total_ = 0;
  std::uint64_t entries_ = 0;
  bool wrote_file_ = false;
  // Folders with the modes they get in finish(), in archive order.
  std::vector<std::pair<fs::path, mode_t>> folders_;
  // Links as path components and target text, kept for the second check; its size is also what
  // max_links is compared with.
  std::vector<std::pair<std::vector<std::string>, std::string>> links_;
};

// ---- install ----

// A fresh folder `prefix` + 6 characters in `parent`. Throws StagedFileError.
fs::path make_unique_folder(const fs::path& parent, std::string_view prefix) {
  return create_unique_folder(parent.string(), prefix, "", 0777);
}

// Whole-component prefix test on canonical paths.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Where a removal cannot be reported (a failure path, a settle): what remains is left for the
// next settle.
void remove_all_quietly(const fs::path& p) {
  try {
    remove_tree(p.string());
  } catch (const StagedFileError&) {
  }
}

// Reads the whole gzip stream (every member) to check each trailer's CRC and length, which the
// archive reader does not. A stream that ends early, is damaged or is followed by other bytes
// fails (bytes after a member that start no other member are ignored, as gzip does); the work ends
// at `max_bytes` of output. Answers the reason, empty when it is sound.
std::string gzip_damage(const fs::path& archive, std::uint64_t max_bytes, const CancelSignal* cancel) {
  Fd in{::open(archive.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return "cannot open the archive: " + errno_text(errno);
  z_stream z{};
  // 15 selects the largest window and adding 16 makes zlib accept only the gzip wrapper, so it
  // checks the header and trailer itself.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "cannot read gzip";
  // Frees the inflate state on each return below and also when a cancel is thrown.
  std::unique_ptr<z_stream, int (*)(z_stream*)> owned(&z, &inflateEnd);
  std::vector<unsigned char> input(1 << 16), output(1 << 16);
  std::uint64_t produced = 0;
  bool in_member = false;
  bool any_member = false;
  while (true) {
    // Input is read only when the last piece is used up, since one read can hold the end of one
    // member and the start of the next.
    if (z.avail_in == 0) {
      const ssize_t n = ::read(in.fd, input.data(), input.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return "cannot read the archive: " + errno_text(errno);
      }
      if (n == 0) break;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    // Between members, a byte other than 0x1f cannot start another one, so the rest is ignored.
    // Inside a member, or before the first, the test does not apply, and wrong bytes reach inflate
    // and are reported as damage.
    if (any_member && !in_member && z.next_in[0] != 0x1f) break;
    if (cancel != nullptr && cancel->fired()) throw DownloadCancelled{};
    z.next_out = output.data();
    z.avail_out = static_cast<uInt>(output.size());
    in_member = true;
    const int r = inflate(&z, Z_NO_FLUSH);
    produced += output.size() - z.avail_out;
    // Output is thrown away and only counted, so a small file that unpacks to a huge one costs
    // time up to the bound and no more memory than the two buffers.
    if (produced > max_bytes) return "the gzip stream unpacks to more than its bound";
    if (r == Z_STREAM_END) {
      // The trailer's CRC and length were checked; another member may follow.
      in_member = false;
      any_member = true;
      if (inflateReset(&z) != Z_OK) return "cannot read gzip";
      continue;
    }
    // Z_BUF_ERROR only means that no progress was possible with the present buffers; the next
    // round brings fresh output space and, if needed, more input.
    if (r != Z_OK && r != Z_BUF_ERROR) return std::string("damaged gzip data: ") + (z.msg != nullptr ? z.msg : "error");
  }
  // End of file in the middle of a member means a cut stream; no finished member at all covers an
  // empty file.
  if (in_member || !any_member) return "the gzip stream ends early";
  return {};
}

// A bundle file copied into the install: its data with holes kept, its size, and its mode without
// group/other write or set-id bits.
void copy_installed_file(const fs::path& from, const fs::path& to, ErrorCode code) {
  auto fail = [&](int e) {
    throw make_app_error(code, fmt::format("Failed to copy {}: {}", to.string(), errno_text(e)));
  };
  Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) fail(errno);
  Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) fail(errno);
  try {
    copy_file_keeping_holes(in.fd, out.fd);
  } catch (const std::system_error& e) {
    fail(e.code().value());
  }
  if (::fchmod(out.fd, installed_mode(st.st_mode & 07777)) != 0) fail(errno);
}

// Copies the contents of source into destination, going down into folders. root is the canonical
// staging folder and stays the same through the recursion, so targets at each depth are measured
// against the same place. copied_once is shared by reference, so the "copying" point is reported
// once for the whole tree.
void copy_bundle_tree(const fs::path& source, const fs::path& destination, const fs::path& root,
                      ErrorCode code, bool& copied_once) {
  auto fail = [&](std::string message) { throw make_app_error(code, std::move(message)); };
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) fail("Failed to read the bundle directory: " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) fail("Failed to read a bundle entry: " + ec.message());
    const fs::path entry = it->path();
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) fail("Failed to inspect a bundle entry: " + ec.message());
    // Extraction accepts links that stay inside the bundle, but the install does not: one symlink
    // anywhere in the tree stops it.
    if (fs::is_symlink(status))
      fail("Refusing to install a symlink from the bundle: " + entry.string());
    const fs::path target = destination / entry.filename();
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) fail(fmt::format("Failed to create {}: {}", target.string(), ec.message()));
      const fs::path resolved = fs::canonical(target, ec);
      if (ec) fail(fmt::format("Failed to resolve {}: {}", target.string(), ec.message()));
      // Checked before going down, so nothing is written below a folder that resolves to somewhere
      // else.
      if (!within(resolved, root))
        fail("Bundle entry escapes the install directory: " + target.string());
      copy_bundle_tree(entry, target, root, code, copied_once);
      continue;
    }
    copy_installed_file(entry, target, code);
    if (!copied_once) {
      copied_once = true;
      reached("copying");
    }
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) fail(fmt::format("Failed to resolve {}: {}", target.string(), ec.message()));
    if (!within(resolved, root))
      fail("Bundle entry escapes the install directory: " + target.string());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop at once;
  // without this test a half-read folder would pass as complete.
  if (ec) fail("Failed to read a bundle entry: " + ec.message());
}

}  // namespace

// Copies the runs of data at their own offsets and skips the holes. With data at 0-4096 and
// 8192-12288, the first round copies 4096 bytes, the next seek jumps to 8192, and the gap stays a
// hole. to_fd should be an empty file, since old bytes under a hole would remain. The read
// position of from_fd is moved. Throws std::system_error with an errno value.
void copy_file_keeping_holes(int from_fd, int to_fd) {
  auto fail = [](int e) { throw std::system_error(e, std::generic_category()); };
  struct stat st {};
  if (::fstat(from_fd, &st) != 0) fail(errno);
  const off_t size = st.st_size;
  std::vector<char> buffer;
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(from_fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno != EINVAL) fail(errno);
      data = at;  // no hole support: all of it is data
    }
    off_t hole = ::lseek(from_fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    // SEEK_HOLE reports the end of the file as a hole; the cap keeps a file that grows during the
    // copy to the size seen at the start.
    hole = std::min(hole, size);
    off_t in = data;
    off_t out = data;
    while (in < hole) {
      // The kernel advances in and out itself, so after a partial copy the loop simply asks for
      // what remains, and the fallback below can take over in the middle of a run.
      const ssize_t n = ::copy_file_range(from_fd, &in, to_fd, &out,
                                          static_cast<std::size_t>(hole - in), 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      // These errors mean that this kind of copy is not possible here, so plain reads and writes
      // are used; others, such as a full disk, are real failures.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) fail(errno);
      // Across file systems where the kernel cannot: read and write.
      buffer.resize(1 << 20);
      while (in < hole) {
        const ssize_t r = ::pread(from_fd, buffer.data(),
                                  std::min<std::size_t>(buffer.size(), hole - in), in);
        if (r < 0 && errno == EINTR) continue;
        // Reading nothing before the end of the run means that the file shrank while being copied,
        // which is reported as EIO.
        if (r <= 0) fail(r < 0 ? errno : EIO);
        for (ssize_t done = 0; done < r;) {
          const ssize_t w = ::pwrite(to_fd, buffer.data() + done, r - done, out);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) fail(errno);
          done += w;
          out += w;
        }
        in += r;
      }
    }
    at = hole;
  }
  // Sets the full length, which a hole at the end would otherwise leave short.
  if (::ftruncate(to_fd, size) != 0) fail(errno);
}

// Turns a declared size in megabytes into a byte limit for a download or bundle. A declared 10
// gives 10 * 1.1 + 1, about 12 MB, unless the cap is lower. Zero, negative, infinite and NaN sizes
// fall back to the cap.
std::uint64_t bundle_byte_bound(double size_mb) {
  if (!std::isfinite(size_mb) || size_mb <= 0) return kMaxBundleBytes;
  // A tenth and one megabyte over what the release declares.
  const double bound = size_mb * 1048576.0 * 1.1 + 1048576.0;
  // Compared as doubles before the cast, because converting a double too large for the integer
  // type is undefined.
  if (bound >= static_cast<double>(kMaxBundleBytes)) return kMaxBundleBytes;
  return static_cast<std::uint64_t>(bound);
}

void set_install_point_hook_for_tests(InstallPointHook hook) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(hook);
}

// Puts right what an interrupted install left in folder: staging folders are removed, and a backup
// is either moved back or removed. Errors are not reported; an entry that cannot be handled stays
// for a later call.
void settle_install_leftovers(const fs::path& folder) {
  std::error_code ec;
  // The names are gathered first, because the loop below renames and removes entries in the same
  // folder, which would disturb a running iteration.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().string();
    const bool staging = name.rfind(".staging-", 0) == 0;
    const bool backup = name.rfind(".bak-", 0) == 0;
    if (!staging && !backup) continue;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !older_than_process(st))
      continue;
    // Does not wait: a lock held elsewhere means that the entry is in use, so it is skipped.
    EntryLock lock(entry, false);
    if (!lock.held()) continue;  // an install at work
    if (backup && S_ISDIR(st.st_mode)) {
      // The previous install under its own name; an empty one was only reserved.
      std::vector<fs::path> inside;
      for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec))
        inside.push_back(it->path());
      if (ec) continue;
      if (inside.size() > 1) continue;  // not a layout this program makes: left alone
      if (inside.size() == 1) {
        const fs::path previous = inside.front();
        const std::string install = previous.filename().string();
        if (unsafe_bundle_name(install) || !fs::is_directory(fs::symlink_status(previous, ec)))
          continue;
        const fs::path target = folder / install;
        // A missing target means that the crash fell between the two renames, so
        // ".bak-ab12cd/tools" goes back to "tools". If the target exists, the new install had
        // already taken its place, and the backup is only an old copy to be removed.
        if (!fs::exists(fs::symlink_status(target, ec))) {
          fs::rename(previous, target, ec);
          // When the move fails, the backup may hold the only copy of the install, so it must not
          // reach the removal below.
          if (ec) continue;
        }
      }
    }
    remove_all_quietly(entry);
  }
}

// Removes download folders left in the temporary folder by earlier runs. Other users and programs
// work there too, so a matching name is not enough: the entry must be a real folder, belong to the
// effective user, predate this process, be unlocked and carry its own mark.
void settle_download_folders() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kToolsDownloadPrefix, 0) == 0 || name.rfind(kDriverDownloadPrefix, 0) == 0)
      found.push_back(it->path());
  }
  for (const fs::path& entry : found) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        !older_than_process(st))
      continue;
    EntryLock lock(entry, false);
    if (lock.held() && holds_own_mark(entry.string())) remove_all_quietly(entry);
  }
}

// Uses steps of 1024 with one decimal: 1536 gives "1.5 KB". The unit is chosen before rounding, so
// 1048575 shows as "1024.0 KB".
std::string format_byte_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

std::string format_download_progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  if (!total) return format_byte_size(received);
  return format_byte_size(received) + " / " + format_byte_size(*total);
}

void verify_sha256(const std::string& computed, const std::string& expected,
                   const std::string& label, ErrorCode code) {
  if (!ascii_iequals(computed, expected)) {
    throw make_app_error(
        code,
        fmt::format("{} failed sha256 verification (expected {}, got {}); refusing to install",
                    label, expected, computed));
  }
}

// Streams the body to archive and hashes it on the way, so the file need not be read again.
// Returns the number of bytes received once the digest matches. On failure a partial or mismatched
// file may remain at archive; removing it is left to the caller.
std::uint64_t download_artifact(const std::string& url, const std::string& expected_sha256,
                                const fs::path& archive, const std::string& label, ErrorCode code,
                                std::uint64_t max_bytes, const DownloadProgressHandler& on_progress,
                                const CancelSignal* cancel, const DownloadTimeouts& timeouts) {
  auto fail = [&](std::string message) { raise(code, std::move(message)); };
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    fail("Failed to build download client: no SHA-256 digest");
  }
  Fd file;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::string write_error;
  HttpGetOptions options;
  options.connect_timeout = timeouts.connect;
  options.total_timeout = timeouts.total;
  options.cancel = cancel;
  options.max_body_bytes = max_bytes;
  std::string create_error;
  const HttpGetResult r = http_get(
      url, options,
      [&](long, std::optional<std::uint64_t> length) {
        total = length;
        // This handler returns nothing and so cannot stop the transfer; a failed open is noted
        // here, and the chunk handler refuses the first chunk because of it.
        file.fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file.fd < 0) create_error = errno_text(errno);
      },
      [&](std::string_view chunk) {
        if (file.fd < 0) return false;
        EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
        for (const char* p = chunk.data(); p < chunk.data() + chunk.size();) {
          const ssize_t w =
              ::write(file.fd, p, static_cast<std::size_t>(chunk.data() + chunk.size() - p));
          if (w < 0) {
            if (errno == EINTR) continue;
            write_error = errno_text(errno);
            return false;
          }
          p += w;
        }
        // received is still 0 for the first chunk, so the point is reported once, after that chunk
        // is on disk.
        if (received == 0) reached("downloading");
        received += chunk.size();
        DownloadProgress progress;
        // The download fills 0 to 70 of the scale: 5 of 10 MB gives 35. Without a known, non-zero
        // length it stays at 0, which also avoids a division by zero.
        progress.percent = total && *total > 0
                               ? static_cast<float>(received) / static_cast<float>(*total) * 70.0f
                               : 0.0f;
        progress.bytes_downloaded = received;
        progress.bytes_total = total;
        progress.message = "Downloading... " + format_download_progress(received, total);
        if (on_progress) on_progress(progress);
        return true;
      });
  switch (r.end) {
    case HttpGetEnd::Cancelled:
      throw DownloadCancelled{};
    case HttpGetEnd::NoResponse:
      raise(code, "Download failed: " + r.error);
    case HttpGetEnd::BadStatus:
      raise(code, "Download failed with status: " + http_status_text(r.status));
    case HttpGetEnd::BodyFailed:
      raise(code, "Download stream error: " + r.error);
    case HttpGetEnd::Stopped:
      // A false from the chunk handler has two causes, and a failed open is asked about first
      // because write_error is empty then.
      if (!create_error.empty()) raise(code, "Failed to create archive file: " + create_error);
      raise(code, "Failed to write to archive: " + write_error);
    case HttpGetEnd::Done:
      break;
  }
  if (file.fd < 0) {
    // An empty body still leaves its (empty) archive file.
    file.fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0)
      fail("Failed to create archive file: " +
           (create_error.empty() ? errno_text(errno) : create_error));
  }
  // Closed by hand because some file systems report a failed write only at this point. fd is set
  // to -1 on both paths so that the destructor does not close it again.
  if (::close(file.fd) != 0) {
    file.fd = -1;
    fail("Failed to write to archive: " + errno_text(errno));
  }
  file.fd = -1;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(digest.get(), md.data(), &md_len);
  verify_sha256(hex(md.data(), md_len), expected_sha256, label, code);
  return received;
}

// Unpacks archive into destination, which must already exist. A tgz is read twice: once by
// gzip_damage to check it whole, then by libarchive to unpack it, so a damaged stream is refused
// before the first entry is written.
void extract_archive(const fs::path& archive, const fs::path& destination, ArchiveFormat format,
                     ErrorCode code, const ExtractLimits& limits, const CancelSignal* cancel) {
  std::unique_ptr<struct archive, ArchiveDeleter> a(archive_read_new());
  if (format == ArchiveFormat::Tgz) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  } else {
    archive_read_support_format_zip(a.get());
  }
  // The file must be a regular file: never a FIFO or a device.
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0)
    throw make_app_error(code, "Failed to open archive: " + errno_text(errno));
  if (!S_ISREG(st.st_mode))
    throw make_app_error(code, "Failed to open archive: not a regular file");
  if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    throw make_app_error(
        code, std::string(format == ArchiveFormat::Zip ? "Failed to read zip archive: "
                                                       : "Failed to extract tgz archive: ") +
                  (why != nullptr ? why : "unreadable archive"));
  }
  const std::string prefix = format == ArchiveFormat::Tgz ? "Failed to extract tgz archive: "
                                                          : "Failed to extract zip archive: ";
  if (format == ArchiveFormat::Tgz) {
    // Tar headers and padding take at most a few blocks an entry beyond the data.
    const std::uint64_t bound = limits.max_total_bytes + (limits.max_entries + 2) * 3 * 512;
    if (const std::string damage = gzip_damage(archive, bound, cancel); !damage.empty()) {
      throw make_app_error(code, prefix + damage);
    }
  }
  Extractor extractor(destination, code, prefix, limits, format == ArchiveFormat::Zip, cancel);
  struct archive_entry* entry = nullptr;
  bool first = true;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // A warning on a header is let through, unlike one on file data in write_file, where it stops
    // the extraction.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const std::string why =
          archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable entry";
      // A zip that fails at its very first header is reported as unreadable as a whole, and a
      // later failure as one of extraction.
      if (format == ArchiveFormat::Zip && first)
        throw make_app_error(code, "Failed to read zip archive: " + why);
      extractor.fail(why);
    }
    first = false;
    extractor.entry(a.get(), entry);
  }
  extractor.finish();
}

// Accepts a single plain path component. Any ".." inside counts, so "a..b" is refused as well,
// while "tool-1.2" passes. Used for names from the manifest and for the folder name found in a
// backup.
bool unsafe_bundle_name(const std::string& name) {
  return name.empty() || name == "." || name.find_first_of("/\\:") != std::string::npos ||
         name.find("..") != std::string::npos || name.front() == '/';
}

DownloadFolder::DownloadFolder(std::string_view prefix) {
  // Done before the new folder exists, so each new download also clears away what earlier runs
  // left.
  settle_download_folders();
  try {
    path_ = create_unique_folder(fs::temp_directory_path().string(), prefix, "", 0700);
  } catch (const StagedFileError& e) {
    throw std::system_error(e.os_error() != 0 ? e.os_error() : EEXIST, std::generic_category(), e.what());
  }
  EntryLock lock(path_, true);
  // The descriptor moves into the object, so the folder stays locked for the object's lifetime and
  // another process's sweep passes it by.
  lock_fd_ = lock.release();
  // What a later sweep checks before it removes the folder.
  try {
    mark_own_folder(path_.string());
  } catch (const StagedFileError& e) {
    remove_all_quietly(path_);
    throw std::system_error(e.os_error() != 0 ? e.os_error() : EIO, std::generic_category(), e.what());
  }
}

DownloadFolder::~DownloadFolder() {
  // Only the folder made here (its mark names its device and inode), never what took its name.
  if (!removed_ && holds_own_mark(path_.string())) remove_all_quietly(path_);
  // The lock is given up after the removal, so no other sweep can take hold of the folder while it
  // is being removed.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Removes the folder early and reports failure, which the destructor cannot. After an exception
// removed_ is still false, so the destructor tries once more, quietly.
void DownloadFolder::remove() {
  if (removed_) return;
  try {
    if (holds_own_mark(path_.string())) remove_tree(path_.string());
  } catch (const StagedFileError& e) {
    throw std::system_error(e.os_error() != 0 ? e.os_error() : EIO, std::generic_category(), e.what());
  }
  removed_ = true;
}

// Installs the bundle unpacked in extracted as install_dir and returns the number of names.
// Everything that can be checked is checked before the old install is touched; from there on only
// renames remain, and a failed one is rolled back. For a short moment between the two renames
// install_dir does not exist.
std::size_t install_bundle(const fs::path& install_dir, const fs::path& extracted,
                           const std::vector<std::string>& names, ErrorCode code) {
  auto fail = [&](std::string message) { throw make_app_error(code, std::move(message)); };
  if (names.empty()) fail("No binaries listed in the manifest for this bundle");
  const fs::path parent = install_dir.parent_path();
  // A bare name such as "tools" has no parent path and is refused, as is the file system root:
  // staging and backup folders need a parent to live in.
  if (install_dir.empty() || parent.empty() || install_dir == install_dir.root_path())
    fail("Invalid install directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) fail("Failed to create tools directory: " + ec.message());
  for (const auto& name : names) {
    if (unsafe_bundle_name(name)) fail("Unsafe binary name in manifest: '" + name + "'");
  }
  std::vector<fs::path> entries;
  {
    fs::directory_iterator it(extracted, ec);
    if (ec) fail("Failed to read the extracted archive: " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) fail("Failed to read an extracted archive entry: " + ec.message());
      entries.push_back(it->path());
    }
    if (ec) fail("Failed to read an extracted archive entry: " + ec.message());
  }
  fs::path root = extracted;
  // Many archives wrap their content in one top folder. If extracted holds just "tool-1.2/", that
  // folder becomes the root, so its files land directly in install_dir. A single file or link does
  // not count as a wrapper.
  if (entries.size() == 1) {
    const fs::file_status status = fs::symlink_status(entries.front(), ec);
    if (ec)
      fail(fmt::format("Failed to inspect the extracted entry {}: {}", entries.front().string(),
                       ec.message()));
    if (fs::is_directory(status)) root = entries.front();
  }
  const fs::path canonical_extracted = fs::canonical(extracted, ec);
  if (ec) fail("Failed to resolve the extraction directory: " + ec.message());
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec)
    fail(fmt::format("Failed to resolve the bundle root {}: {}", root.string(), ec.message()));
  if (!within(canonical_root, canonical_extracted))
    fail("Bundle root escapes the extraction directory: " + root.string());

  // Runs before the check for an existing install below, since it may bring back a previous one
  // that a crash left in its backup.
  settle_install_leftovers(parent);
  fs::path staging;
  try {
    // Made beside install_dir so that the final rename normally stays within one file system,
    // where it is a single step.
    staging = make_unique_folder(parent, ".staging-");
  } catch (const StagedFileError& e) {
    fail(std::string("Failed to create staging directory: ") + e.what());
  }
  // Held until the end: the lock goes with the folder when it becomes the install.
  EntryLock staging_lock(staging, true);
  try {
    const fs::path canonical_staging = fs::canonical(staging, ec);
    if (ec) fail("Failed to resolve the staging directory: " + ec.message());
    bool copied_once = false;
    copy_bundle_tree(canonical_root, staging, canonical_staging, code, copied_once);
    for (const auto& name : names) {
      const fs::path binary = staging / name;
      // The listed names must be at the top level of the bundle; one buried in a subfolder is
      // reported as missing.
      if (!fs::is_regular_file(binary, ec))
        fail("Binary '" + name + "' missing from the top level of the downloaded bundle");
      // Replaces whatever mode the archive gave, so a listed binary can be run even if it was
      // packed without execute permission.
      fs::permissions(binary, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
      if (ec) fail(fmt::format("Failed to set permissions for {}: {}", name, ec.message()));
    }
  } catch (...) {
    remove_all_quietly(staging);
    throw;
  }

  // The previous install goes into the backup folder under its own name, so that a settle after
  // a crash between the renames knows where to put it back.
  fs::path backup;
  fs::path previous;
  std::optional<EntryLock> backup_lock;
  // symlink_status looks at the name itself, so an install_dir that is a dangling link counts as
  // existing and is set aside too.
  if (fs::exists(fs::symlink_status(install_dir, ec))) {
    try {
      backup = make_unique_folder(parent, ".bak-");
    } catch (const StagedFileError& e) {
      remove_all_quietly(staging);
      fail(std::string("Failed to reserve a backup slot: ") + e.what());
    }
    backup_lock.emplace(backup, true);
    previous = backup / install_dir.filename();
    fs::rename(install_dir, previous, ec);
    if (ec) {
      const std::string why = ec.message();
      remove_all_quietly(staging);
      // The rename failed, so the backup folder is still empty and the old install is where it
      // was.
      remove_all_quietly(backup);
      fail("Failed to set aside the existing install: " + why);
    }
    reached("swapping");
  }
  fs::rename(staging, install_dir, ec);
  if (ec) {
    const std::string why = ec.message();
    remove_all_quietly(staging);
    if (!backup.empty()) {
      std::error_code ignored;
      fs::rename(previous, install_dir, ignored);
      // The backup goes only if the old install is back in place. Otherwise it stays, and a later
      // settle can restore it from there.
      if (!ignored) remove_all_quietly(backup);
    }
    fail("Failed to install bundle: " + why);
  }
  reached("installed");
  // The old install is dropped only after the new one is in place. If this removal fails, a later
  // settle finds install_dir present and removes the backup.
  if (!backup.empty()) remove_all_quietly(backup);
  return names.size();
}

}  // namespace qv::delivery
