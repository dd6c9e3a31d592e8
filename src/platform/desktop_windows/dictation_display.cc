/*
 * Answers dictation's questions about the desktop from the X display's window layer, translating
 * handles, rectangles and input records between the two sets of types. Finding the focused element
 * takes three steps: the foreground window, the process that owns it, then the text element
 * holding the focus in that process. The adapter keeps no state, so one shared instance serves all
 * callers and each query asks the display afresh. Queries that exist only for Win32 controls
 * answer none.
 */
#include "platform/desktop_windows/dictation_display.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop_accessibility.h"
#include "platform/desktop_windows/desktop_windows.h"

namespace nuvra::platform {
namespace {

class DisplayDictationDesktop final : public DictationDesktop {
 public:
  std::optional<NativeWindowInfo> foreground_window() const override {
    const auto handle = platform::foreground_window();
    // Handles are signed in the window layer and unsigned in dictation's types, so zero and
    // negative ones are dropped before the cast, where -1 would become a huge handle.
    if (!handle || *handle <= 0) return std::nullopt;
    return window_info(static_cast<NativeWindowHandle>(*handle));
  }

  std::optional<NativeWindowInfo> window_info(NativeWindowHandle window) const override {
    const auto handle = static_cast<WindowHandle>(window);
    if (!is_window(handle)) return std::nullopt;
    NativeWindowInfo info;
    info.handle = window;
    info.pid = window_process_id(handle);
    if (const auto r = window_rect(handle)) {
      // Position and size become edges: x 100 with width 800 gives left 100 and right 900.
      info.rect = std::array<std::int32_t, 4>{r->x, r->y, r->x + r->width, r->y + r->height};
    }
    return info;
  }

  // Overridden to answer none, because the base class would answer from the simulated desktop's
  // file.
  std::optional<GuiThreadFocus> gui_thread_focus(NativeWindowHandle) const override {
    return std::nullopt;
  }
  std::optional<Win32ControlInfo> control_info(NativeWindowHandle) const override {
    return std::nullopt;
  }
  std::optional<std::uint64_t> edit_selection(NativeWindowHandle) const override {
    return std::nullopt;
  }

  std::optional<UiaFocusedElement> uia_focused_element() const override {
    const auto foreground = foreground_window();
    // A pid of 0 means the owner is unknown, which leaves no process to search for a focused
    // element.
    if (!foreground || foreground->pid == 0) return std::nullopt;
    const auto focused = focused_text_element(foreground->pid);
    if (!focused) return std::nullopt;
    UiaFocusedElement element;
    element.element_id = focused->element_id;
    element.pid = static_cast<std::uint32_t>(focused->pid);
    element.password = focused->password;
    element.enabled = focused->enabled;
    element.keyboard_focus = focused->focused;
    element.text_pattern = focused->has_text;
    element.selection = focused->selection;
    // Editable text is the value that may be written; text without it is read-only.
    element.value_read_only = !focused->editable;
    return element;
  }

  bool key_down(int virtual_key) const override {
    return virtual_key >= 0 && key_is_down(static_cast<std::uint16_t>(virtual_key));
  }

  std::uint32_t send_input(const std::vector<KeyboardInput>& inputs) const override {
    std::vector<InputRecord> records;
    records.reserve(inputs.size());
    for (const KeyboardInput& input : inputs) {
      const bool up = (input.flags & kKeyEventKeyUp) != 0;
      // The flag decides which field holds the payload: the UTF-16 unit in scan, or the virtual
      // key.
      if (input.flags & kKeyEventUnicode) {
        records.push_back(
            {up ? InputRecord::Kind::kUnitUp : InputRecord::Kind::kUnitDown, input.scan});
      } else {
        records.push_back(
            {up ? InputRecord::Kind::kKeyUp : InputRecord::Kind::kKeyDown, input.virtual_key});
      }
    }
    // Records map one to one to the inputs, so the injected count is also the count of inputs.
    return static_cast<std::uint32_t>(send_input_records(records));
  }
};

}  // namespace

const DictationDesktop& display_dictation_desktop() {
  static const DisplayDictationDesktop desktop;
  return desktop;
}

}  // namespace nuvra::platform
