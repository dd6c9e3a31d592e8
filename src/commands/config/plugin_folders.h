// Gateway plugin folders: whether a folder holds a complete plugin, and the move of a plugin
// that an older layout kept inside the gateway's package into the plugin folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::config {

// Nothing when the folder holds "package.json" and "openclaw.plugin.json", else the text
// naming the missing file.
Status plugin_package_manifest_check(const std::filesystem::path& folder);

// The manifest check, a parsable "package.json", and every bundled dependency present under
// "node_modules".
Status check_plugin_directory_ready(const std::filesystem::path& folder);

// True when it moved the legacy plugin into the runtime extensions folder, false when there
// was nothing to move.
Result<bool> migrate_legacy_runtime_plugin(std::string_view name);

}  // namespace nuvra::commands::config
