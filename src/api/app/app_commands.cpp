/*
 * Answers the application's own commands: version and about data, the install location, a file's
 * size and the showing of the main window. register_app_commands puts one lambda per command into
 * the table, each run in main thread mode, and the lambdas lean on the small functions above them.
 * A theme argument is read by the JsonReader specialisation and passed to reveal_main_window,
 * which paints the backgrounds before the window appears. Failed system calls leave as app errors
 * that carry the text and number of errno.
 */
#include "api/app/app_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "api/commands.hpp"
#include "support/errors/errors.hpp"
#include "support/text/unicode.hpp"

namespace qv {

// Accepts a variant in two shapes, the plain string "dark" or an object with that single key and a
// null value, {"dark": null}. Other shapes are a type error; a right shape with another name, such
// as "Dark", is an unknown variant, since the match is case sensitive.
template <>
struct JsonReader<RevealTheme> {
  static RevealTheme read(const Json& v) {
    std::string s;
    if (v.is_string()) {
      s = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
      s = v.begin().key();
    } else {
      throw_invalid_type(v, "enum RevealTheme");
    }
    if (s == "light") return RevealTheme::Light;
    if (s == "dark") return RevealTheme::Dark;
    throw JsonReadError(fmt::format("unknown variant `{}`, expected `light` or `dark`", s));
  }
};

Rgba reveal_theme_colour(RevealTheme theme) {
  return theme == RevealTheme::Dark ? Rgba{30, 31, 33, 255} : Rgba{255, 255, 255, 255};
}

bool reveal_main_window(WindowHandle& window, std::optional<RevealTheme> theme) {
  if (window.is_visible()) return false;
  if (window.is_minimized()) return false;
  window.restore_fullscreen_state();
  if (theme) {
    // Colours are set before show(), so the window does not first appear in another colour. The
    // web view is painted only when the window itself took the colour.
    Rgba colour = reveal_theme_colour(*theme);
    if (window.set_background(colour)) window.set_webview_background(colour);
  }
  window.show();
  return true;
}

Json app_info_json() {
  Json j = Json::object();
  j["version"] = QV_VERSION;
  j["name"] = "app";
  j["description"] = "Quorvanta - A flexible database management desktop application";
  j["author"] = "The Quorvanta developers";
  return j;
}

bool linux_needs_manual_update(const char* appimage) {
  if (appimage == nullptr) return true;
  std::string_view path(appimage);
  return !is_valid_utf8(path) || is_white_space_only(path);
}

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

void register_app_commands(CommandTable& t) {
  t.add("app_get_version", RunMode::MainThread, [](CallContext&) -> Json { return QV_VERSION; });
  t.add("app_get_info", RunMode::MainThread, [](CallContext&) -> Json { return app_info_json(); });
  t.add("app_get_install_location", RunMode::MainThread, [](CallContext&) -> Json {
    std::vector<char> buf(4096);
    // readlink writes no terminating NUL, so the string below is built from the returned length n.
    // A path longer than 4095 bytes would arrive cut.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) {
      throw make_app_error(ErrorCode::SYS_009, "Failed to resolve executable path: " + os_error_text(errno));
    }
    Json j = Json::object();
    j["exePath"] = lossy_utf8(std::string(buf.data(), static_cast<size_t>(n)));
    j["isTranslocated"] = false;
    j["linuxNeedsManualUpdate"] = linux_needs_manual_update(std::getenv("APPIMAGE"));
    return j;
  });
  t.add("files_get_size", RunMode::MainThread, [](CallContext& c) -> Json {
    auto path = c.arg<std::string>("filePath");
    // stat reads a C string and would stop at an embedded NUL, giving the size of a different,
    // shorter path.
    if (path.find('\0') != std::string::npos) {
      throw make_app_error(ErrorCode::IMPORT_002,
                           "Failed to get file size: file name contained an unexpected NUL byte");
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      throw make_app_error(ErrorCode::IMPORT_002, "Failed to get file size: " + os_error_text(errno));
    }
    return static_cast<std::uint64_t>(st.st_size);
  });
  t.add("window_reveal", RunMode::MainThread, [](CallContext& c) -> Json {
    auto theme = c.arg<RevealTheme>("theme");
    if (auto window = c.host().find_window("main")) reveal_main_window(*window, theme);
    return nullptr;
  });
}

}  // namespace qv
