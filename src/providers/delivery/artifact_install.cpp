#include "providers/delivery/artifact_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "providers/delivery/http_get.hpp"
#include "support/text/http_status.hpp"

namespace fs = std::filesystem;

namespace qv::delivery {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

[[noreturn]] void raise(ErrorCode code, std::string message) {
  throw make_app_error(code, std::move(message));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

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

// A link target, resolved lexically from the link's folder, stays inside the bundle.
bool link_stays_inside(const std::vector<std::string>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> at(link.begin(), link.end() - 1);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(start, slash - start);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.emplace_back(part);
    }
    start = slash + 1;
  }
  return true;
}

class Extractor {
 public:
  Extractor(const fs::path& destination, ErrorCode code, std::string prefix,
            const ExtractLimits& limits)
      : root_(destination), code_(code), prefix_(std::move(prefix)), limits_(limits) {}

  [[noreturn]] void fail(const std::string& why) const {
    throw make_app_error(code_, prefix_ + why);
  }

  // The folder for the entry's parent, created as needed; every existing component must be a
  // real folder (never a link), so nothing is written through a link.
  fs::path parent_of(const std::vector<std::string>& parts) {
    fs::path at = root_;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      at /= parts[i];
      struct stat st {};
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

  void entry(struct archive* a, struct archive_entry* e) {
    if (++entries_ > limits_.max_entries)
      fail(fmt::format("more than {} entries", limits_.max_entries));
    const char* raw = archive_entry_pathname(e);
    const std::string path = raw != nullptr ? raw : "";
    auto parts = safe_components(path);
    if (!parts) fail(fmt::format("unsafe entry path '{}'", path));
    if (parts->empty()) {
      if (archive_entry_filetype(e) == AE_IFDIR) return;
      fail(fmt::format("unsafe entry path '{}'", path));
    }
    const fs::path target = parent_of(*parts) / parts->back();
    const mode_t perm = archive_entry_perm(e) & 0777;
    if (const char* hard = archive_entry_hardlink(e)) {
      auto from = safe_components(hard);
      if (!from || from->empty()) fail(fmt::format("hard link '{}' leaves the bundle", path));
      copy_file_entry(parent_of(*from) / from->back(), target);
      return;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR: {
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) fail(fmt::format("entry {} replaces a non-folder", path));
        } else if (::mkdir(target.c_str(), 0755) != 0) {
          fail(fmt::format("cannot create {}: {}", target.string(), errno_text(errno)));
        }
        folders_.emplace_back(target, perm == 0 ? 0755 : perm);
        return;
      }
      case AE_IFREG:
        write_file(a, target, perm);
        return;
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(e);
        if (to == nullptr || !link_stays_inside(*parts, to))
          fail(fmt::format("link '{}' leaves the bundle", path));
        if (::symlink(to, target.c_str()) != 0) {
          fail(fmt::format("cannot create link {}: {}", target.string(), errno_text(errno)));
        }
        return;
      }
      default:
        fail(fmt::format("entry '{}' is not a file, folder or link", path));
    }
  }

  void finish() {
    // Folder permissions last, so a read-only folder could still be filled.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it)
      ::chmod(it->first.c_str(), it->second);
  }

 private:
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
  }

  void count(std::size_t n) {
    total_ += n;
    if (total_ > limits_.max_total_bytes)
      fail(fmt::format("the bundle unpacks to more than {} bytes", limits_.max_total_bytes));
  }

  void write_file(struct archive* a, const fs::path& target, mode_t perm) {
    Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) fail(fmt::format("cannot create {}: {}", target.string(), errno_text(errno)));
    const void* buffer = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int r = archive_read_data_block(a, &buffer, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
        fail(archive_error_string(a) ? archive_error_string(a) : "read error");
      count(size);
      if (::lseek(out.fd, offset, SEEK_SET) < 0) fail(errno_text(errno));
      const char* p = static_cast<const char*>(buffer);
      for (std::size_t left = size; left > 0;) {
        const ssize_t w = ::write(out.fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          fail(fmt::format("cannot write {}: {}", target.string(), errno_text(errno)));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    // A sparse tail leaves the file short of its last offset.
    if (::ftruncate(out.fd, ::lseek(out.fd, 0, SEEK_END)) != 0) fail(errno_text(errno));
    ::fchmod(out.fd, perm);
  }

  void copy_file_entry(const fs::path& from, const fs::path& target) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      fail(fmt::format("hard link to a missing file {}", from.string()));
    count(static_cast<std::size_t>(st.st_size));
    std::error_code ec;
    fs::copy_file(from, target, ec);
    if (ec) fail(fmt::format("cannot copy {}: {}", from.string(), ec.message()));
  }

  fs::path root_;
  ErrorCode code_;
  std::string prefix_;
  ExtractLimits limits_;
  std::uint64_t total_ = 0;
  std::uint64_t entries_ = 0;
  std::vector<std::pair<fs::path, mode_t>> folders_;
};

// ---- install ----

std::string random_name(std::string_view prefix, std::mt19937_64& rng) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string out(prefix);
  for (int i = 0; i < 6; ++i) out.push_back(kChars[pick(rng)]);
  return out;
}

// A fresh folder `prefix` + 6 characters in `parent`.
fs::path make_unique_folder(const fs::path& parent, std::string_view prefix, std::error_code& ec) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 65536; ++attempt) {
    fs::path candidate = parent / random_name(prefix, rng);
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      ec.clear();
      return candidate;
    }
    if (errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return {};
    }
  }
  ec = std::make_error_code(std::errc::file_exists);
  throw std::system_error(ec, fmt::format("too many temporary files exist in {}", parent.string()));
}


// Whole-component prefix test on canonical paths.
bool within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void remove_all_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void copy_bundle_tree(const fs::path& source, const fs::path& destination, const fs::path& root,
                      ErrorCode code) {
  auto fail = [&](std::string message) { throw make_app_error(code, std::move(message)); };
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) fail("Failed to read the bundle directory: " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) fail("Failed to read a bundle entry: " + ec.message());
    const fs::path entry = it->path();
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) fail("Failed to inspect a bundle entry: " + ec.message());
    if (fs::is_symlink(status))
      fail("Refusing to install a symlink from the bundle: " + entry.string());
    const fs::path target = destination / entry.filename();
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) fail(fmt::format("Failed to create {}: {}", target.string(), ec.message()));
      const fs::path resolved = fs::canonical(target, ec);
      if (ec) fail(fmt::format("Failed to resolve {}: {}", target.string(), ec.message()));
      if (!within(resolved, root))
        fail("Bundle entry escapes the install directory: " + target.string());
      copy_bundle_tree(entry, target, root, code);
      continue;
    }
    fs::copy_file(entry, target, fs::copy_options::overwrite_existing, ec);
    if (ec) fail(fmt::format("Failed to copy {}: {}", target.string(), ec.message()));
    const fs::path resolved = fs::canonical(target, ec);
    if (ec) fail(fmt::format("Failed to resolve {}: {}", target.string(), ec.message()));
    if (!within(resolved, root))
      fail("Bundle entry escapes the install directory: " + target.string());
  }
  if (ec) fail("Failed to read a bundle entry: " + ec.message());
}

}  // namespace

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
  bool same = computed.size() == expected.size();
  for (std::size_t i = 0; same && i < computed.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    same = fold(computed[i]) == fold(expected[i]);
  }
  if (!same) {
    throw make_app_error(
        code,
        fmt::format("{} failed sha256 verification (expected {}, got {}); refusing to install",
                    label, expected, computed));
  }
}

std::uint64_t download_artifact(const std::string& url, const std::string& expected_sha256,
                                const fs::path& archive, const std::string& label, ErrorCode code,
                                const DownloadProgressHandler& on_progress,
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
  std::string create_error;
  const HttpGetResult r = http_get(
      url, options,
      [&](long, std::optional<std::uint64_t> length) {
        total = length;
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
        received += chunk.size();
        DownloadProgress progress;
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

void extract_archive(const fs::path& archive, const fs::path& destination, ArchiveFormat format,
                     ErrorCode code, const ExtractLimits& limits) {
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
  Extractor extractor(destination, code, prefix, limits);
  struct archive_entry* entry = nullptr;
  bool first = true;
  while (true) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const std::string why =
          archive_error_string(a.get()) ? archive_error_string(a.get()) : "unreadable entry";
      if (format == ArchiveFormat::Zip && first)
        throw make_app_error(code, "Failed to read zip archive: " + why);
      extractor.fail(why);
    }
    first = false;
    extractor.entry(a.get(), entry);
  }
  extractor.finish();
}

bool unsafe_bundle_name(const std::string& name) {
  return name.empty() || name == "." || name.find_first_of("/\\:") != std::string::npos ||
         name.find("..") != std::string::npos || name.front() == '/';
}

DownloadFolder::DownloadFolder(std::string_view prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

DownloadFolder::~DownloadFolder() { remove_all_quietly(path_); }

std::size_t install_bundle(const fs::path& install_dir, const fs::path& extracted,
                           const std::vector<std::string>& names, ErrorCode code) {
  auto fail = [&](std::string message) { throw make_app_error(code, std::move(message)); };
  if (names.empty()) fail("No binaries listed in the manifest for this bundle");
  const fs::path parent = install_dir.parent_path();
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

  fs::path staging;
  try {
    staging = make_unique_folder(parent, ".staging-", ec);
  } catch (const std::system_error& e) {
    fail(std::string("Failed to create staging directory: ") + e.what());
  }
  if (ec) fail("Failed to create staging directory: " + ec.message());
  try {
    const fs::path canonical_staging = fs::canonical(staging, ec);
    if (ec) fail("Failed to resolve the staging directory: " + ec.message());
    copy_bundle_tree(canonical_root, staging, canonical_staging, code);
    for (const auto& name : names) {
      const fs::path binary = staging / name;
      if (!fs::is_regular_file(binary, ec))
        fail("Binary '" + name + "' missing from the top level of the downloaded bundle");
      fs::permissions(binary, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
      if (ec) fail(fmt::format("Failed to set permissions for {}: {}", name, ec.message()));
    }
  } catch (...) {
    remove_all_quietly(staging);
    throw;
  }

  fs::path backup;
  if (fs::exists(fs::symlink_status(install_dir, ec))) {
    try {
      backup = make_unique_folder(parent, ".bak-", ec);
    } catch (const std::system_error& e) {
      remove_all_quietly(staging);
      fail(std::string("Failed to reserve a backup slot: ") + e.what());
    }
    if (ec) {
      remove_all_quietly(staging);
      fail("Failed to reserve a backup slot: " + ec.message());
    }
    fs::remove(backup, ec);
    fs::rename(install_dir, backup, ec);
    if (ec) {
      const std::string why = ec.message();
      remove_all_quietly(staging);
      remove_all_quietly(backup);
      fail("Failed to set aside the existing install: " + why);
    }
  }
  fs::rename(staging, install_dir, ec);
  if (ec) {
    const std::string why = ec.message();
    remove_all_quietly(staging);
    if (!backup.empty()) {
      std::error_code ignored;
      fs::rename(backup, install_dir, ignored);
    }
    fail("Failed to install bundle: " + why);
  }
  if (!backup.empty()) remove_all_quietly(backup);
  return names.size();
}

}  // namespace qv::delivery
