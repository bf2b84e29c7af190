// IPC commands of the files_ family: which paths exist, the dump format of a file, and folders
// shown in the desktop's file manager.
#include "api/commands.hpp"
#include "services/files/file_inspection.hpp"
#include "support/strict_json.hpp"

namespace qv {

template <>
struct JsonReader<std::vector<std::string>> {
  static std::vector<std::string> read(const Json& v) { return strict::read_value<std::vector<std::string>>(v); }
};

void register_file_commands(CommandTable& t) {
  t.add("files_exist", RunMode::Task, [](CallContext& c) -> Json {
    auto paths = c.arg<std::vector<std::string>>("paths");
    return existing_paths(paths);
  });
  t.add("files_detect_format", RunMode::Task, [](CallContext& c) -> Json {
    auto path = c.arg<std::string>("filePath");
    auto type = c.arg<std::string>("databaseType");
    return to_json(detect_file_format(path, type));
  });
  t.add("files_open_folder", RunMode::Task, [](CallContext& c) -> Json {
    auto path = c.arg<std::string>("path");
    open_folder(path, launch_desktop_opener);
    return nullptr;
  });
  t.add("files_reveal_in_folder", RunMode::Task, [](CallContext& c) -> Json {
    auto path = c.arg<std::string>("filePath");
    reveal_in_folder(path, launch_desktop_opener);
    return nullptr;
  });
}

}  // namespace qv
