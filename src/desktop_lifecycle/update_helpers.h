// The helpers the desktop owns must not run while an application update installs: the stop
// right before the installer takes over, and the resume when the install call returns; the
// scheduled-task daemon among them.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::desktop_lifecycle {

std::atomic<bool>& scheduler_daemon_stopped_for_update();

// Sets `update_install_in_progress` (and leaves it set), stops the owned manager service and
// the work bar (without "quit"), and the scheduled-task daemon. Never fails.
void prepare_for_update_install();

// The updater's install: runs prepare_for_update_install as its before-exit hook, starts the
// installer and ends the program. Nothing when it ended the program (the program's end may
// come after the call, as a shell's event loop ends it), else the result of an install that
// came back.
using UpdaterInstall = std::function<std::optional<Status>()>;

// Runs the updater's install. When the call comes back, whatever its result: re-registers a
// daemon that was stopped for the update, clears the flag, and hands the result back. An
// install that ended the program leaves everything stopped for the installer.
Status finish_update_install(const UpdaterInstall& install);

}  // namespace nuvra::desktop_lifecycle
