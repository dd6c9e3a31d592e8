// The lifecycle commands of the web interface: quit, hide, the two wakes, the background
// settings and the shortcut (each change under the settings lock, each wake under the wake
// lock), the pending wake, the runtime health snapshot and the assistant panel.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::desktop_lifecycle {

Status register_desktop_lifecycle_commands(invoke::CommandTable& table);

// The family "desktop_lifecycle"; its commands read the shell through the application, not a
// managed state of the wiring.
invoke::CommandFamily desktop_lifecycle_command_family();

}  // namespace nuvra::commands::desktop_lifecycle
