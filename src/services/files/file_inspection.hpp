#pragma once
// What the export, import and restore dialogs ask of the file system: which paths exist, the
// dump format a file has for a database kind (from its extension and metadata only, never its
// contents), and folders handed to the desktop's opener. Stateless; safe from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connections/database_type.hpp"
#include "support/json.hpp"

namespace qv {

// The paths whose metadata can be read (symbolic links followed), in the given order; duplicates
// stay, nothing is normalised.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths);

struct FileFormatInfo {
  std::string format;
  std::uint64_t size = 0;
  std::string extension;
};
Json to_json(const FileFormatInfo& info);

// The text after the last dot of the path's final component (trailing separators do not count);
// empty when the component has no dot, when its only dot leads it, and when the text is not
// valid UTF-8.
std::string path_extension(std::string_view path);
// The dump format of a file of the kind: compared exactly, so "SQL" is not "sql". `is_directory`
// decides for MongoDB alone.
std::string dump_format_for(DatabaseType type, std::string_view extension, bool is_directory);

// VALID_001 "Unknown database type: {text}" before the path is looked at; BACKUP_006 "File not
// found: {os error}" when the metadata cannot be read.
FileFormatInfo detect_file_format(const std::string& path, std::string_view database_type);

// Starts the opener on one folder without waiting for it. Throws std::system_error when the
// program cannot be started.
using FolderOpener = std::function<void(const std::string& folder)>;

// The opener found on the program search path as "xdg-open", started with the folder as its one
// argument and /dev/null as its standard streams (never this process's command streams). The
// opener runs detached in a session of its own: it is never waited for, never left behind as a
// zombie, and outlives the program.
void launch_desktop_opener(const std::string& folder);

// The folder a path is shown in: the path itself when it is a directory, else the folder that
// holds it; made absolute with symbolic links resolved, so the opener never receives a file to
// run or a text it could read as an option.
std::string folder_to_show(const std::string& path);
// The folder that holds the path (by its components; a trailing separator does not count), made
// absolute; the root stands for itself.
std::string containing_folder(const std::string& path);

// EXPORT_001 "Path does not exist: {path}" / "Failed to open folder: {os error}".
void open_folder(const std::string& path, const FolderOpener& opener);
// BACKUP_006 "Path does not exist: {path}" / BACKUP_001 "Failed to show file in folder: {os error}".
void reveal_in_folder(const std::string& path, const FolderOpener& opener);

}  // namespace qv
