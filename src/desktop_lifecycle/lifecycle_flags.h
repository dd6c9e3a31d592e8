// Process-wide lifecycle flags the helper supervisors read: the program is quitting (set once,
// never cleared) and an application update is being installed.
#pragma once

#include <atomic>

namespace nuvra::desktop_lifecycle {

std::atomic<bool>& app_quitting();
std::atomic<bool>& update_install_in_progress();
// Set by the relaunch command: the program starts itself again once it has ended.
std::atomic<bool>& app_relaunch_requested();

}  // namespace nuvra::desktop_lifecycle
