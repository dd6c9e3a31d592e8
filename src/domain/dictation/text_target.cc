// The text target and the display. Every failing call makes the search answer none and the
// focus check false; nothing is reported beyond that.
#include "domain/dictation/text_target.h"

#include <cmath>

#include "desktop_lifecycle/desktop_shell.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::dictation {
namespace {

// Finds the focused text field of the foreground window, types into it with synthetic key events,
// and places a small status window on a monitor. The search tries a native edit control first and
// accessibility second. Its result is a snapshot: later checks rerun the matching search and
// compare, and typing makes that check itself before sending. The display's state lives in a guard
// that show returns, emit reads, and hide or destruction empties.
constexpr std::uint32_t kPasswordStyle = 0x20;
constexpr std::uint32_t kReadOnlyStyle = 0x800;

// Matches case-insensitively on at most the first 256 characters. Plain "edit" must match whole,
// while the other families match by prefix because their class names carry varying suffixes, so
// "RichEdit20W" passes and "EditBox" does not.
bool is_edit_class(std::string_view class_name) {
  const std::string lower = ascii_lowercase(class_name.substr(0, 256));
  return lower == "edit" || lower.starts_with("richedit") ||
         lower.starts_with("windowsforms10.edit.") || lower.starts_with("windowsforms10.richedit");
}

bool is_foreground(platform::NativeWindowHandle window) {
  auto foreground = platform::dictation_desktop().foreground_window();
  return foreground && foreground->handle == window;
}

platform::NativeWindowHandle window_of(const DictationTarget& target) {
  return std::visit([](const auto& t) { return t.window; }, target);
}

// lround takes halves away from zero whatever the rounding mode: 22.5 becomes 23 and -22.5 becomes
// -23.
std::int32_t round_half_away(double value) { return static_cast<std::int32_t>(std::lround(value)); }

}  // namespace

std::optional<Win32EditTarget> find_win32_edit_target(platform::NativeWindowHandle window) {
  const auto& desktop = platform::dictation_desktop();
  auto gui = desktop.gui_thread_focus(window);
  if (!gui || gui->active != window || gui->focus == 0) return std::nullopt;
  auto top = desktop.window_info(window);
  auto control = desktop.control_info(gui->focus);
  // The focused control must belong to the same process as the top-level window.
  if (!top || !control || control->pid != top->pid || !control->enabled) return std::nullopt;
  if (!is_edit_class(control->class_name)) return std::nullopt;
  if (control->style & (kPasswordStyle | kReadOnlyStyle)) return std::nullopt;
  auto selection = desktop.edit_selection(gui->focus);
  // EM_GETSEL packs two 16-bit positions into 32 bits and answers all ones when a position does
  // not fit, so that value identifies no selection that could be compared later.
  if (!selection || *selection > 0xFFFFFFFFull || *selection == 0xFFFFFFFFull) return std::nullopt;
  return Win32EditTarget{window, gui->focus, *selection};
}

// The focused element is asked for desktop-wide, so the pid ties it to the wanted window's
// process. Exactly one selection range is required, as the target stores a single range to
// compare.
std::optional<UiaFocus> find_uia_text_target(std::uint32_t pid) {
  auto element = platform::dictation_desktop().uia_focused_element();
  if (!element || element->pid != pid || element->password || !element->enabled ||
      !element->keyboard_focus || !element->text_pattern || element->selection.size() != 1) {
    return std::nullopt;
  }
  // When the element reports a value read-only flag, that flag alone decides. Otherwise the text
  // range must say kFalse outright; any other attribute state counts as not writable.
  if (element->value_read_only) {
    if (*element->value_read_only) return std::nullopt;
  } else if (element->range_read_only != platform::TextAttribute::kFalse) {
    return std::nullopt;
  }
  return UiaFocus{element->element_id, element->selection.front()};
}

std::optional<DictationTarget> find_dictation_target(
    std::optional<platform::NativeWindowHandle> window) {
  if (!window || !is_foreground(*window)) return std::nullopt;
  // A control refused here still goes on to the accessibility search, which applies its own
  // password and read-only checks.
  if (auto edit = find_win32_edit_target(*window)) return DictationTarget(*edit);
  auto top = platform::dictation_desktop().window_info(*window);
  if (!top) return std::nullopt;
  auto focus = find_uia_text_target(top->pid);
  if (!focus) return std::nullopt;
  return DictationTarget(UiaTextTarget{*window, std::move(focus->element_id), focus->range});
}

// Repeats the search the target came from, so an edit target is never matched through
// accessibility. A moved caret changes the selection and fails the check even in the same field.
bool dictation_target_still_focused(const DictationTarget& target) {
  if (!is_foreground(window_of(target))) return false;
  if (const auto* edit = std::get_if<Win32EditTarget>(&target)) {
    auto now = find_win32_edit_target(edit->window);
    return now && now->focus == edit->focus && now->selection == edit->selection;
  }
  const auto& uia = std::get<UiaTextTarget>(target);
  auto top = platform::dictation_desktop().window_info(uia.window);
  if (!top) return false;
  auto now = find_uia_text_target(top->pid);
  return now && now->element_id == uia.element_id && now->range == uia.range;
}

bool type_into_dictation_target(const DictationTarget& target, std::string_view text) {
  // The limit counts UTF-16 units, so a character beyond U+FFFF uses two of the 8192.
  auto units = utf8_to_utf16(text);
  if (!units || units->size() > kMaxTypedUnits) return false;
  for (const char16_t unit : *units) {
    // Refuses C0 controls, DEL and C1 controls before any event is built; tab and newline are
    // among them, so multi-line text is rejected whole.
    if (unit < 32 || (unit >= 127 && unit <= 159)) return false;
  }
  std::vector<platform::KeyboardInput> inputs;
  inputs.reserve(units->size() * 2);
  // Each unit becomes a key-down and a key-up, and surrogate halves go out as separate pairs in
  // order. "ab" gives four events.
  for (const char16_t unit : *units) {
    inputs.push_back({0, static_cast<std::uint16_t>(unit), platform::kKeyEventUnicode});
    inputs.push_back({0, static_cast<std::uint16_t>(unit),
                      platform::kKeyEventUnicode | platform::kKeyEventKeyUp});
  }
  if (inputs.empty() || !dictation_target_still_focused(target)) return false;
  const auto& desktop = platform::dictation_desktop();
  // A modifier the user is physically holding would combine with the typed events.
  for (int key : {platform::kVkControl, platform::kVkMenu, platform::kVkShift, platform::kVkLeftWin,
                  platform::kVkRightWin}) {
    if (desktop.key_down(key)) return false;
  }
  // The focus search and key queries take time, so the foreground is checked once more right
  // before sending.
  if (!is_foreground(window_of(target))) return false;
  return desktop.send_input(inputs) == inputs.size();
}

// Works in physical pixels. At scale 1.5 the size is 237 by 72 and the margin 27; a monitor 1920
// wide at x 0 with a work area 1040 high at y 0 gives x = 841 and y = 1040 - 27 - 72 = 941.
HudPlacement dictation_hud_placement(const desktop_lifecycle::MonitorArea& monitor) {
  const double s = monitor.scale;
  const std::int32_t w = std::max(0, round_half_away(kHudWidth * s));
  const std::int32_t h = std::max(0, round_half_away(kHudHeight * s));
  const std::int32_t m = round_half_away(kHudMargin * s);
  // Centred on the whole monitor, above the bottom of its work area.
  const desktop_lifecycle::MonitorBounds whole = monitor.extent();
  const std::int32_t x = whole.x + (static_cast<std::int32_t>(whole.width) - w) / 2;
  const std::int32_t y = monitor.y + static_cast<std::int32_t>(monitor.height) - m - h;
  return {x, y, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

DictationHudGuard show_dictation_hud(std::shared_ptr<desktop_lifecycle::DesktopShell> shell,
                                     std::optional<platform::NativeWindowHandle> near) {
  if (!shell) return {};
  const std::string label(kHudLabel);
  // The window is created once, hidden and unfocused, and reused by later calls. Taking focus
  // would make the foreground check on the dictation target fail.
  if (!shell->window_state(label)) {
    desktop_lifecycle::WindowSpec spec;
    spec.label = label;
    spec.url = std::string(kHudUrl);
    spec.title = std::string(kHudTitle);
    spec.width = kHudWidth;
    spec.height = kHudHeight;
    spec.decorations = false;
    spec.resizable = false;
    spec.skip_taskbar = true;
    spec.always_on_top = true;
    spec.shadow = false;
    spec.visible = false;
    spec.focused = false;
    if (!shell->create_window(spec)) return {};
  }
  std::optional<desktop_lifecycle::MonitorArea> monitor;
  if (near) {
    if (auto info = platform::dictation_desktop().window_info(*near); info && info->rect) {
      const auto& r = *info->rect;
      // The centre of the window's rectangle picks the monitor, so a window spanning two gets one
      // answer. Any failure here falls through to the primary monitor.
      auto found = shell->monitor_at((r[0] + r[2]) / 2.0, (r[1] + r[3]) / 2.0);
      if (found && *found) monitor = **found;
    }
  }
  if (!monitor) {
    auto primary = shell->primary_monitor();
    if (!primary || !*primary) return {};
    monitor = **primary;
  }
  const HudPlacement place = dictation_hud_placement(*monitor);
  // Position is passed in physical pixels but size in logical ones, so the size is divided back:
  // 237 / 1.5 = 158. A scale of zero or less divides by 1 instead.
  const double scale = monitor->scale > 0 ? monitor->scale : 1.0;
  if (!shell->set_position_physical(label, place.x, place.y) ||
      !shell->set_size(label, place.width / scale, place.height / scale) ||
      !shell->set_ignore_cursor_events(label, true) || !shell->show_window(label, false)) {
    return {};
  }
  // The guard exists only once the window is shown, so the earlier failure returns send no state
  // and hide nothing.
  DictationHudGuard hud(std::move(shell));
  emit_dictation_hud_state(hud, "preparing", 0);
  return hud;
}

std::string dictation_hud_payload(std::string_view state, float level) {
  std::string out = "[";
  json::append_string(out, state);
  out += ",";
  json::append_float(out, level);
  return out + "]";
}

void emit_dictation_hud_state(const DictationHudGuard& hud, std::string_view state, float level) {
  if (!hud.shown()) return;
  (void)hud.shell()->emit_to(kHudLabel, kHudEvent, dictation_hud_payload(state, level));
}

void hide_dictation_hud(DictationHudGuard& hud) {
  if (!hud.shown()) return;
  emit_dictation_hud_state(hud, "idle", 0);
  (void)hud.shell()->hide_window(kHudLabel);
  // Emptying the guard makes a second hide, or the destructor after an explicit hide, do nothing.
  // The temporary's own destructor also calls this function and returns at the shown() test.
  hud = DictationHudGuard();
}

DictationHudGuard::~DictationHudGuard() { hide_dictation_hud(*this); }

}  // namespace nuvra::domain::dictation
