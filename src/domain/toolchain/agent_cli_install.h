// Coding-agent command-line tools installed with npm into the gateway runtime folder, from a
// fixed table of packages per agent, over the same registry chain as OpenClaw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/openclaw_install/install_failure_report.h"
#include "utils/error.h"

namespace nuvra::domain::toolchain {

// The packages of an agent id (trimmed, lower-cased), the main one first; none for others.
std::optional<std::vector<std::string>> agent_npm_packages(std::string_view agent_id);

// The blocking install of the packages; a failure is a failed result.
openclaw_install::InstallResult install_local_agent_packages(
    std::string_view agent_id, std::string_view package_spec,
    const std::vector<std::string>& packages);

// The command after the read-only guard: the table check, the refusal of another spec, the
// audit line and the one-time region configuration, then the install.
Result<openclaw_install::InstallResult> install_local_agent_cli(std::string_view agent_id,
                                                                std::string_view package_spec);

}  // namespace nuvra::domain::toolchain
