#pragma once
// The window-state file ".window-state.json" in the data directory: per window label, the
// normal size and position and the maximised and full-screen flags (never visibility or
// decorations).
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qv::shell {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  bool fullscreen = false;
};

// Every label's state; a missing or unreadable file gives none, a bad entry is skipped.
std::map<std::string, WindowState> read_window_states(const std::filesystem::path& file);
std::optional<WindowState> read_window_state(const std::filesystem::path& file, const std::string& label);

// Replaces one label's entry, keeping the others; written to a temporary file and renamed.
// Returns false when the file could not be written.
bool write_window_state(const std::filesystem::path& file, const std::string& label,
                        const WindowState& state);

// A size worth restoring (not degenerate, not absurd).
bool plausible_size(const WindowState& state);

}  // namespace qv::shell
