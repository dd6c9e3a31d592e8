// The invoke commands through which the user decides where the browser extension may act: its
// desktop settings, the blocked and download-blocked domains, the domain grants and the
// offline extension package, and the desktop overview of the extension.
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::browser_extension {

// The start-up update of an installed offline package from a newer shipped one, on the
// blocking pool; without a shipped package nothing starts. Its outcome is only logged.
Status start_offline_package_update();

Status register_browser_extension_commands(invoke::CommandTable& table);
// The family "browser_extension"; no managed state.
invoke::CommandFamily browser_extension_command_family();

}  // namespace nuvra::commands::browser_extension
