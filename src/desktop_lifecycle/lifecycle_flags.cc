// The lifecycle flags.
#include "desktop_lifecycle/lifecycle_flags.h"

namespace nuvra::desktop_lifecycle {

// A function-local static: every call gives the same atomic, false until something stores to it,
// whatever order the program's globals are initialised in.
std::atomic<bool>& app_quitting() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& update_install_in_progress() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& app_relaunch_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace nuvra::desktop_lifecycle
