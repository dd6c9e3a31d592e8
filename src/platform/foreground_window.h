// The window that has the user's focus, as the X server's window manager names it
// (_NET_ACTIVE_WINDOW): its title, its process and that process's executable, and its frame on
// the screen. Nothing without a display or an active window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvra::platform {

struct ForegroundWindowRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct ForegroundWindow {
  std::optional<std::string> title;
  std::uint32_t pid = 0;
  // The full path of the process's executable, when it can be read.
  std::optional<std::string> image_path;
  std::optional<ForegroundWindowRect> rect;
};

class ForegroundWindows {
 public:
  virtual ~ForegroundWindows() = default;
  virtual std::optional<ForegroundWindow> foreground() const;
  // The frames of the managed top-level windows (_NET_CLIENT_LIST) whose _NET_WM_PID is `pid`;
  // none without a display or a window manager.
  virtual std::vector<ForegroundWindowRect> process_windows(std::uint32_t pid) const;
};

// The facility in use (a ScopedOverride<const ForegroundWindows> replaces it in tests).
const ForegroundWindows& foreground_windows();

}  // namespace nuvra::platform
