/*
 * Answers questions about paths with stat and hands folders to an opener the caller supplies.
 * detect_file_format joins the database type parser, stat, path_extension and the engine's own
 * format function. open_folder and reveal_in_folder both check the path first, then choose a
 * folder through folder_to_show or containing_folder, and turn a std::system_error from the opener
 * into an AppError. Nothing is kept between calls.
 */
#include "services/files/file_inspection.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "providers/database/factory/engine_registry.hpp"
#include "runtime/process_runner.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

namespace {

// The display text of an I/O error, as files_get_size writes it.
std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A NUL inside the string would end the path early at c_str(), and stat would look at a different
// file, so such a path fails here. errno is not set in that case.
bool stat_path(const std::string& path, struct stat& st) {
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat_path(path, st);
}

// The path without trailing separators and "." components; the root stays.
std::string_view trimmed(std::string_view path) {
  // Loops because removing one ending can uncover the other: "/a/./" becomes "/a/." and then "/a".
  // A path of just "/." would end up empty, so it becomes "/".
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      if (path.empty()) return "/";
      continue;
    }
    return path;
  }
}

}  // namespace

std::vector<std::string> existing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (exists(path)) out.push_back(path);
  }
  return out;
}

Json to_json(const FileFormatInfo& info) {
  return Json{{"format", info.format}, {"size", info.size}, {"extension", info.extension}};
}

std::string path_extension(std::string_view path) {
  const std::string_view whole = trimmed(path);
  const std::size_t slash = whole.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (name == ".." || name == ".") return {};
  const std::size_t dot = name.rfind('.');
  // "dump.tar.gz" gives "gz" and ".profile" gives nothing, since its dot is at 0. "dump." passes
  // this test but still ends with an empty text.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return {};
  return std::string(ext);
}

std::string dump_format_for(DatabaseType type, std::string_view ext, bool is_directory) {
  const DumpFormatOf format = engine_for(type).dump_format;
  return format != nullptr ? std::string(format(ext, is_directory)) : "unknown";
}

FileFormatInfo detect_file_format(const std::string& path, std::string_view database_type) {
  const auto type = parse_database_type(database_type);
  if (!type) throw make_app_error(ErrorCode::VALID_001, "Unknown database type: " + std::string(database_type));
  struct stat st {};
  if (!stat_path(path, st)) {
    // errno holds a reason only when stat really ran; for a path with a NUL it would be left over
    // from some earlier call, so EINVAL is given instead.
    const int err = path.find('\0') != std::string::npos ? EINVAL : errno;
    throw make_app_error(ErrorCode::BACKUP_006, "File not found: " + os_error_text(err));
  }
  FileFormatInfo info;
  info.extension = path_extension(path);
  info.format = dump_format_for(*type, info.extension, S_ISDIR(st.st_mode));
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

void launch_desktop_opener(const std::string& folder) {
  // The opener runs on its own: nothing waits for it and it outlives the program.
  try {
    start_detached_process("xdg-open", {folder});
  } catch (const ProcessError& e) {
    // A ProcessError without a system error number becomes EIO, because an error code of 0 would
    // read as success in the message built from it.
    throw std::system_error(e.os_error() != 0 ? e.os_error() : EIO, std::generic_category());
  }
}

std::string folder_to_show(const std::string& path) {
  std::error_code ec;
  // Links are resolved before the folder is chosen: if /tmp/last points to the file /data/a.sql,
  // the result is /data. When the path cannot be resolved, the choice falls back to its written
  // components.
  const std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return containing_folder(path);
  if (std::filesystem::is_directory(real, ec)) return real.string();
  return real.parent_path().string();
}

std::string containing_folder(const std::string& path) {
  std::error_code ec;
  // Made absolute before the last component is cut, so a bare "dump.sql" yields the current
  // directory. Links are not followed here: a link is shown where it lies, not where its target
  // is.
  std::filesystem::path full = std::filesystem::absolute(std::string(trimmed(path)), ec);
  if (ec) full = std::filesystem::path(std::string(trimmed(path)));
  const std::string text(trimmed(full.string()));
  if (text == "/") return text;
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return text;
  // For "/dump.sql" the only slash is at 0, and cutting there would give an empty text instead of
  // the root.
  if (slash == 0) return "/";
  return text.substr(0, slash);
}

void open_folder(const std::string& path, const FolderOpener& opener) {
  if (!exists(path)) throw make_app_error(ErrorCode::EXPORT_001, "Path does not exist: " + path);
  try {
    opener(folder_to_show(path));
  } catch (const std::system_error& e) {
    throw make_app_error(ErrorCode::EXPORT_001, "Failed to open folder: " + os_error_text(e.code().value()));
  }
}

// A directory is shown inside its parent: for "/data/dumps" the opener gets "/data", where
// open_folder would pass the directory itself.
void reveal_in_folder(const std::string& path, const FolderOpener& opener) {
  if (!exists(path)) throw make_app_error(ErrorCode::BACKUP_006, "Path does not exist: " + path);
  try {
    opener(containing_folder(path));
  } catch (const std::system_error& e) {
    throw make_app_error(ErrorCode::BACKUP_001, "Failed to show file in folder: " + os_error_text(e.code().value()));
  }
}

}  // namespace qv
