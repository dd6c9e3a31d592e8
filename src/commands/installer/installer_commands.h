// The installer's commands that this build answers: detect_system_proxy and the install
// settings (get_install_settings, save_install_settings) and the region profile
// (detect_install_region_profile, auto_configure_install_settings_by_region), and the
// private OpenClaw install (install_openclaw) with the reader of a failed install's report
// (read_install_openclaw_failure_report), the refusal to set up a gateway of its own
// (init_openclaw_config), the runtime directory check (repair_runtime_permissions) and the
// `nuvra` launcher install (cli_install.h).
#pragma once

#include "invoke/command_family.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::installer {

Status register_installer_commands(invoke::CommandTable& table);
invoke::CommandFamily installer_command_family();

}  // namespace nuvra::commands::installer
