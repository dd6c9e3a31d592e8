// A new visible terminal window running one command (Windows' `cmd /c start cmd /k ...`).
// Here the command runs on its own in its own process group, its output appended to a log file
// under the stand-in root's "terminal-windows" folder, and is reaped when it ends.
#pragma once

#include <filesystem>

#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::platform {

// The log file the window's output goes to; fails only when the command cannot be started
// (or its log cannot be made), with the system's text.
Result<std::filesystem::path> open_terminal_window(SpawnRequest request);

}  // namespace nuvra::platform
