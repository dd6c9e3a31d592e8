// The interactive desktop's windows, foreground, pointer and synthetic input, and window
// pictures: on Windows user32 and GDI, here the X display (EWMH when a window manager runs,
// the root's children otherwise; XTest input; GetImage). The X window id is the handle.
// Without a display every query finds nothing and every action fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/image_codec/rgba_codec.h"

namespace nuvra::platform {

using WindowHandle = std::int64_t;

struct ScreenRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};
struct ScreenPoint {
  std::int32_t x = 0, y = 0;
};

// The name of the desktop receiving input: "Default" while the display answers.
std::optional<std::string> input_desktop_name();

// Top-level windows, topmost first.
std::vector<WindowHandle> top_level_windows();
std::optional<WindowHandle> foreground_window();
bool is_window(WindowHandle window);
bool is_window_visible(WindowHandle window);
// The top-level window that holds `window` (itself for a top-level one).
std::optional<WindowHandle> root_window_of(WindowHandle window);
std::uint32_t window_process_id(WindowHandle window);  // 0 when unknown
std::string window_title(WindowHandle window);
std::string window_class_name(WindowHandle window);
std::optional<ScreenRect> window_rect(WindowHandle window);
// Brings the window to the front and gives it the keyboard focus; false when refused.
bool set_foreground_window(WindowHandle window);
// The top-level window under a screen point.
std::optional<WindowHandle> window_from_point(ScreenPoint point);
std::optional<ScreenPoint> cursor_position();
bool set_cursor_position(ScreenPoint point);

// What can be learnt of a process: whether it could be opened, its image path and the
// integrity of its token.
struct ProcessFacts {
  bool opened = false;
  std::optional<std::string> image_path;
  // The mandatory label's relative identifier (0x2000 medium, 0x3000 high, 0x4000 system).
  std::optional<std::uint32_t> integrity_rid;
};
ProcessFacts query_process(std::uint32_t pid);

// Synthetic input in the shape of SendInput's records.
struct InputRecord {
  enum class Kind { kKeyDown, kKeyUp, kUnitDown, kUnitUp, kLeftDown, kLeftUp } kind;
  std::uint16_t code = 0;  // virtual key, or the UTF-16 unit for kUnit*
};
// How many records were injected (fewer than given when input is refused).
std::size_t send_input_records(const std::vector<InputRecord>& records);
// Whether a key of the virtual key is held now (GetAsyncKeyState): Shift (0x10), Ctrl (0x11)
// and Alt (0x12) on either side, the left (0x5B) and the right (0x5C) Windows key as Super;
// false for any other key and without a display.
bool key_is_down(std::uint16_t virtual_key);

// The window's outer rectangle as it shows on screen, whatever covers it.
std::optional<image_codec::RgbaImage> capture_screen_rect(const ScreenRect& rect);

}  // namespace nuvra::platform
