// Desktop applications seen through the accessibility tree: open a program, read its window
// frame and element tree, type a value into an editable element. Here that is AT-SPI on the
// X display; without a display every call fails with "display_unavailable".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuvra::platform {

struct AccessibleFrame {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct AccessibleElement {
  std::string element_id;  // the child path from the window, stable while the tree stands
  std::string role;        // the toolkit's role name ("text", "push button", ...)
  std::optional<std::string> label;
  std::optional<std::string> identifier;
  // "redacted", the value when at most 16 characters, else "text_length:N"; none when empty.
  std::optional<std::string> value_summary;
  std::optional<AccessibleFrame> frame;
  std::vector<std::string> actions;  // editable text offers "set_value"
  bool enabled = false;
  bool focused = false;
  bool selected = false;
  std::vector<AccessibleElement> children;
};

struct AccessibleWindow {
  std::string app_name;
  std::int64_t pid = 0;
  std::optional<std::string> title;
  std::optional<AccessibleFrame> frame;
  std::vector<AccessibleElement> elements;
  std::size_t related_window_count = 0;  // the application's other windows
};

// Which application and window: a program name (or path) and/or an id, optionally a title
// and the process once known.
struct DesktopTarget {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> window_title;
  std::optional<std::int64_t> pid;
};

struct DesktopAccessError {
  std::string code;  // snake_case
  std::string message;
};

class DesktopAccessibility {
 public:
  virtual ~DesktopAccessibility() = default;
  // An application already showing a matching window is reused; otherwise the program is
  // started and waited for. Returns its process id.
  virtual std::expected<std::int64_t, DesktopAccessError> open_application(
      const DesktopTarget& target) const;
  virtual std::expected<AccessibleWindow, DesktopAccessError> read_window(
      const DesktopTarget& target) const;
  // Replaces the text of one editable element of the target's window.
  virtual std::expected<void, DesktopAccessError> set_element_text(const DesktopTarget& target,
                                                                   const std::string& element_id,
                                                                   const std::string& value) const;
};

// The facility in use (a ScopedOverride<const DesktopAccessibility> replaces it in tests).
const DesktopAccessibility& desktop_accessibility();

// The element of an application that has the keyboard focus, with its text's selections.
struct FocusedTextElement {
  // The child path from the application ("f" and the indices), stable while the tree stands.
  std::string element_id;
  std::int64_t pid = 0;
  bool password = false;
  bool enabled = false;
  bool focused = false;
  bool has_text = false;
  bool editable = false;
  // The selected ranges (start, end) in characters; the caret as one empty range when nothing
  // is selected.
  std::vector<std::pair<std::int64_t, std::int64_t>> selection;
};
// None without a display, an accessibility bus, the application or a focused element in it.
std::optional<FocusedTextElement> focused_text_element(std::int64_t pid);

// The summary an observation reports for an element's text: none for an empty one,
// "redacted" for a secret-looking one, the text itself up to 16 characters, else
// "text_length:N" (characters, not bytes).
std::optional<std::string> summarize_element_value(const std::string& value, bool secret_field);
// A value that names a password, token, key, secret or bearer credential.
bool value_looks_secret(const std::string& value);

// UI Automation elements of one window (the work bar's driver), as the accessibility tree
// shows them. A node holds a live element; every read asks the application afresh.
struct AutomationRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};
struct AutomationFacts {
  std::string name, automation_id, localized_control_type, class_name, framework_id;
  std::int32_t control_type = 0;  // UI Automation control type ids (50000 button, ...)
  std::int32_t process_id = 0;
  std::int64_t native_window = 0;  // the window's own handle for the window element, else 0
  std::optional<AutomationRect> rect;
  std::optional<bool> enabled, keyboard_focusable, has_keyboard_focus, offscreen;
  bool invoke = false, value = false, selection_item = false, scroll = false;
};
class AutomationNode {
 public:
  std::shared_ptr<void> object;   // the accessible
  std::shared_ptr<void> parent;   // its parent (for selection), may be empty
  int index_in_parent = -1;
  std::int64_t window = 0;
};
// Scroll amounts in UI Automation's terms.
enum class ScrollAmount { kLargeDecrement = 0, kSmallDecrement = 1, kNoAmount = 2,
                          kLargeIncrement = 3, kSmallIncrement = 4 };

// The element of the window `hwnd` of process `pid` titled `title`; the error detail otherwise.
std::expected<AutomationNode, std::string> automation_element_from_window(
    std::int64_t hwnd, std::uint32_t pid, const std::string& title);
// None when the child list cannot be fetched; a child that cannot be fetched is an empty node.
std::optional<std::vector<std::optional<AutomationNode>>> automation_children(
    const AutomationNode& node);
AutomationFacts automation_facts(const AutomationNode& node);
std::optional<std::string> automation_value_text(const AutomationNode& node);
std::optional<bool> automation_is_selected(const AutomationNode& node);
std::optional<bool> automation_value_read_only(const AutomationNode& node);
// Each: nothing, or the error detail.
std::optional<std::string> automation_invoke(const AutomationNode& node);
std::optional<std::string> automation_set_focus(const AutomationNode& node);
std::optional<std::string> automation_select(const AutomationNode& node);
std::optional<std::string> automation_set_value(const AutomationNode& node, const std::string& value);
std::optional<std::string> automation_scroll(const AutomationNode& node, ScrollAmount horizontal,
                                             ScrollAmount vertical);

}  // namespace nuvra::platform
