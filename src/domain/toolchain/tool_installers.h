// Installing a missing Node.js, Git or Python with the system's package managers (winget and
// choco, or a generated PowerShell script, on Windows; a shell script elsewhere), and the visible
// install terminals for OpenClaw, Node.js and Git.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/install_settings/install_settings.h"
#include "domain/openclaw_install/install_failure_report.h"
#include "utils/error.h"

namespace nuvra::domain::toolchain {

// The PowerShell script of the Windows Node.js way: winget, then the MSI of Node.js 22 from the
// download roots (the npmmirror mirror first for networks in mainland China). `interactive`
// adds the closing prompt of a terminal window.
std::string build_node_install_script(const install_settings::InstallSettings& settings,
                                      bool interactive);

// `version` when present, else the Git of the two Program Files folders.
std::optional<std::string> find_git_in_default_locations(std::optional<std::string> version);

// The command bodies after the read-only guard, for the given OS name ("windows", "linux",
// "macos"; anything else is refused), with their log and audit lines.
openclaw_install::InstallResult install_git(std::string_view os);
openclaw_install::InstallResult install_nodejs(std::string_view os);
openclaw_install::InstallResult install_python(std::string_view os);

// "openclaw", "nodejs" or "git": opens the visible window and returns its confirmation.
Result<std::string> open_install_terminal(std::string_view install_type);

}  // namespace nuvra::domain::toolchain
