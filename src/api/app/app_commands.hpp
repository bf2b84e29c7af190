#pragma once
#include <optional>
#include <string>

#include "domain/events/host.hpp"
#include "support/json.hpp"

namespace qv {

enum class RevealTheme { Light, Dark };
Rgba reveal_theme_colour(RevealTheme theme);

// Shows the main window unless it is visible or minimised; true when it showed it.
bool reveal_main_window(WindowHandle& window, std::optional<RevealTheme> theme);

Json app_info_json();
// Valid text of APPIMAGE that is not only Unicode white space means no manual update is needed.
bool linux_needs_manual_update(const char* appimage);

}  // namespace qv
