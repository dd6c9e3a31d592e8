// Desktop applications seen through the accessibility tree: open a program, read its window
// frame and element tree, type a value into an editable element. Here that is AT-SPI on the
// X display; without a display every call fails with "display_unavailable".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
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

// The summary an observation reports for an element's text: none for an empty one,
// "redacted" for a secret-looking one, the text itself up to 16 characters, else
// "text_length:N" (characters, not bytes).
std::optional<std::string> summarize_element_value(const std::string& value, bool secret_field);
// A value that names a password, token, key, secret or bearer credential.
bool value_looks_secret(const std::string& value);

}  // namespace nuvra::platform
