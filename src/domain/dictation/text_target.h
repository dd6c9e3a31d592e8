// The other application's text field that dictation types into (an edit control or an
// accessibility element, found while it has keyboard focus and checked again while the user
// speaks), and the click-through heads-up display that shows the session's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/dictation_desktop.h"

namespace nuvra::desktop_lifecycle {
class DesktopShell;
struct MonitorArea;
}  // namespace nuvra::desktop_lifecycle

namespace nuvra::domain::dictation {

inline constexpr std::size_t kMaxTypedUnits = 8192;

struct Win32EditTarget {
  platform::NativeWindowHandle window = 0;
  platform::NativeWindowHandle focus = 0;
  std::uint64_t selection = 0;  // EM_GETSEL's packed start and end
};

struct UiaTextTarget {
  platform::NativeWindowHandle window = 0;
  std::string element_id;
  std::pair<std::int64_t, std::int64_t> range;
};

using DictationTarget = std::variant<Win32EditTarget, UiaTextTarget>;

struct UiaFocus {
  std::string element_id;
  std::pair<std::int64_t, std::int64_t> range;
};

std::optional<DictationTarget> find_dictation_target(
    std::optional<platform::NativeWindowHandle> window);
std::optional<Win32EditTarget> find_win32_edit_target(platform::NativeWindowHandle window);
std::optional<UiaFocus> find_uia_text_target(std::uint32_t pid);
// Same field, same selection, and its window still in the foreground.
bool dictation_target_still_focused(const DictationTarget& target);
// True when every key event went in; refuses long text, control characters, held modifiers
// and a target that lost focus.
bool type_into_dictation_target(const DictationTarget& target, std::string_view text);

inline constexpr std::string_view kHudLabel = "dictation-hud";
inline constexpr std::string_view kHudUrl = "index.html?standalone=dictation-hud";
inline constexpr std::string_view kHudTitle = "Nuvra Voice Input";
inline constexpr std::string_view kHudEvent = "nuvra-dictation-hud";
inline constexpr double kHudWidth = 158;
inline constexpr double kHudHeight = 48;
inline constexpr double kHudMargin = 18;

struct HudPlacement {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Centred on the monitor, 18 logical pixels above the bottom of its work area.
HudPlacement dictation_hud_placement(const desktop_lifecycle::MonitorArea& monitor);

// The shown display; hiding it sends "idle" first. Empty when it could not be shown.
class DictationHudGuard {
 public:
  DictationHudGuard() = default;
  explicit DictationHudGuard(std::shared_ptr<desktop_lifecycle::DesktopShell> shell)
      : shell_(std::move(shell)) {}
  DictationHudGuard(DictationHudGuard&&) = default;
  DictationHudGuard& operator=(DictationHudGuard&&) = default;
  ~DictationHudGuard();
  bool shown() const { return shell_ != nullptr; }
  desktop_lifecycle::DesktopShell* shell() const { return shell_.get(); }

 private:
  std::shared_ptr<desktop_lifecycle::DesktopShell> shell_;
};

DictationHudGuard show_dictation_hud(std::shared_ptr<desktop_lifecycle::DesktopShell> shell,
                                     std::optional<platform::NativeWindowHandle> near);
// The state word and level as a two-element array; a level that is not finite is null.
std::string dictation_hud_payload(std::string_view state, float level);
void emit_dictation_hud_state(const DictationHudGuard& hud, std::string_view state, float level);
void hide_dictation_hud(DictationHudGuard& hud);

}  // namespace nuvra::domain::dictation
