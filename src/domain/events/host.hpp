#pragma once
// What the back end needs from the program's host (the window shell, or the line-oriented IPC
// driver): event delivery to the window, ordered channels handed in by a command, and the main
// window for the reveal. Implementations must be callable from any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/json/json_input.hpp"

namespace qv {

// An ordered channel back to the interface. send() keeps the order of calls; it returns false
// once the receiving side is gone (the page reloaded or closed), and never blocks on a dead page.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual bool send(const Json& message) = 0;
  // The same for a message already written as compact JSON text (the bytes Json::dump writes),
  // so that large messages need no JSON tree. Hosts that carry text override it; by default the
  // text is read back and sent as a value.
  virtual bool send_text(std::string message) { return send(parse_json_checked(message, kMaxWrittenJsonDepth)); }
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The main window as the reveal routine sees it. Every call is carried out on the window's own
// thread; callers may be on any thread.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  // Restores only the saved full-screen flag from the window-state file.
  virtual void restore_fullscreen_state() = 0;
  virtual bool set_background(Rgba colour) = 0;
  virtual bool set_webview_background(Rgba colour) = 0;
  virtual void show() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Delivers a named event with its payload as compact JSON text. An empty target label means
  // every window. Returns false when the event could not be handed over.
  virtual bool deliver_event(std::string_view target_label, std::string_view name,
                             const std::string& payload_json) = 0;
  // Turns the `onEvent` member of a call into a channel; nullptr when it is not a channel.
  virtual std::shared_ptr<Channel> open_channel(const Json& reference) = 0;
  // The window with that label, or nullptr.
  virtual std::shared_ptr<WindowHandle> find_window(std::string_view label) = 0;
};

}  // namespace qv
