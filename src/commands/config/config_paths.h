// Where the configuration files and folders live: pure path arithmetic over the data
// directory, the work root, the runtime payload and the user's profile folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "storage_plane/roots.h"

namespace nuvra::commands::config {

// <data>/state/runtime: the configuration document, its sidecars and the projection file.
using storage_plane::runtime_state_dir;
// <runtime root>/runtime: the installed gateway of the active runtime payload.
std::filesystem::path gateway_runtime_dir();

std::filesystem::path nuvra_runtime_config_file();  // runtime state + nuvra-runtime-config.json
std::filesystem::path runtime_config_file();        // runtime state + runtime-config.json
std::filesystem::path workspace_dir();              // <data>/workspace
// Beside the projects in the work root ("Backups"), or <data>/backups when portable.
std::filesystem::path backups_root();
std::filesystem::path openclaw_config_dir();            // <data>/openclaw-config
std::filesystem::path openclaw_config_workspace_dir();  // .../openclaw-config/workspace
// <profile>/.openclaw; "./.openclaw" when the profile folder cannot be found.
std::filesystem::path user_openclaw_dir();
std::filesystem::path user_openclaw_workspace_dir();
std::filesystem::path runtime_extensions_dir();  // gateway runtime + extensions
std::filesystem::path gateway_extensions_dir();  // gateway runtime + gateway-extensions
// gateway runtime + node_modules/openclaw/extensions: where older layouts kept plugins.
std::filesystem::path openclaw_package_extensions_dir();
std::filesystem::path skills_component_dir();  // <data>/components/skills

// Runtime extensions folder + name, and the older location of the same plugin.
std::filesystem::path runtime_extension_dir(std::string_view name);
std::filesystem::path legacy_runtime_plugin_dir(std::string_view name);

}  // namespace nuvra::commands::config
