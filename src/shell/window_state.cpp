/*
 * Reads and writes one JSON object that maps window labels to saved geometry and flags. Both
 * readers go through read_file_json, which turns a missing, malformed or non-object file into an
 * empty object, and from_json, which drops entries it can't use. Writing reads the whole file
 * again, changes one label and replaces the file through a staged copy.
 */
#include "shell/window_state.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "support/files/staged_file.hpp"
#include "support/json.hpp"
#include "support/json/json_input.hpp"

namespace qv::shell {
namespace {

Json read_file_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  Json j = parse_json_bounded(ss.str());
  if (j.is_discarded() || !j.is_object()) return Json::object();
  return j;
}

std::optional<WindowState> from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto int_of = [&](const char* key, int& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    auto v = it->get<long long>();
    if (v < -1000000 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
  };
  auto bool_of = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  WindowState s;
  // All four numbers must be present as JSON integers within a million either way; 1200.0 is a
  // float and rejects the entry. A missing or non-boolean flag just reads as false.
  if (!int_of("width", s.width) || !int_of("height", s.height) || !int_of("x", s.x) || !int_of("y", s.y)) {
    return std::nullopt;
  }
  s.maximized = bool_of("maximized");
  s.fullscreen = bool_of("fullscreen");
  return s;
}

}  // namespace

std::map<std::string, WindowState> read_window_states(const std::filesystem::path& file) {
  std::map<std::string, WindowState> out;
  Json j = read_file_json(file);
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (auto s = from_json(it.value())) out[it.key()] = *s;
  }
  return out;
}

std::optional<WindowState> read_window_state(const std::filesystem::path& file, const std::string& label) {
  auto all = read_window_states(file);
  auto it = all.find(label);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

bool write_window_state(const std::filesystem::path& file, const std::string& label,
                        const WindowState& state) {
  Json j = read_file_json(file);
  // Edits the raw JSON, so other labels survive even when from_json would reject their entries.
  j[label] = Json{{"width", state.width}, {"height", state.height}, {"x", state.x},
                  {"y", state.y},         {"maximized", state.maximized},
                  {"fullscreen", state.fullscreen}};
  try {
    StagedFile staged = StagedFile::beside_program_file(file.string(), ".tmp", 0666);
    staged.write(j.dump(2) + "\n");
    staged.commit(file.string());
  } catch (const StagedFileError&) {
    return false;
  }
  return true;
}

bool plausible_size(const WindowState& state) {
  // Both limits are inclusive: 200x150 passes, a default 0x0 state fails.
  return state.width >= 200 && state.height >= 150 && state.width <= 32768 && state.height <= 32768;
}

}  // namespace qv::shell
