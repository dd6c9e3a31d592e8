// What the computer-use service observes of the desktop's foreground, for the quick entry. Here
// it comes from the X server's focused window (foreground_window): its program and its title.
// The program is named by its executable's file name; there are no bundle ids and no file
// selection to report, and only window metadata is read, never the window's content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::platform {

struct DesktopSelectedFile {
  std::string display_name;
  std::string kind;
  std::uint32_t count = 0;
  std::optional<std::string> redacted_path_hint;
};

struct DesktopObservation {
  std::optional<std::string> foreground_app;
  std::optional<std::string> foreground_bundle_id;
  std::optional<std::string> foreground_window_title;
  // "browser", "editor", "terminal", "finder", "mail" or "unknown".
  std::string active_surface;
  std::vector<DesktopSelectedFile> selected_files;
  std::string captured_at;
  // "metadata_only": the observation holds the window's title and program, nothing of
  // what it shows.
  std::string evidence_policy;
};

// The surface a program serves, from its executable's file name (exact, case-sensitive).
std::string desktop_surface_of(std::string_view program);

// The current observation; "no foreground window" without a display or a focused window.
Result<DesktopObservation> query_desktop_observation();

}  // namespace nuvra::platform
