// Gateway plugin folders: whether a folder holds a complete plugin, and the move of a plugin
// that an older layout kept inside the gateway's package into the plugin folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::config {

// The installer's folder check (tool_launch::verify_plugin_dir): both manifest files, a
// parsable "package.json", and every bundled dependency (listed as names or as an object's
// keys) present under "node_modules".
Status check_plugin_directory_ready(const std::filesystem::path& folder);

// True when it moved the legacy plugin into the runtime extensions folder, false when there
// was nothing to move.
Result<bool> migrate_legacy_runtime_plugin(std::string_view name);

struct ImportedPlugin {
  std::string name;
  std::filesystem::path folder;
};

// The plugin's folder among the application's resources (NUVRA_RESOURCE_DIR, else beside the
// program): runtime-plugins/<name>, else resources/runtime-plugins/<name>, else the source
// tree's resources/runtime-plugins/<name> of a development build.
Result<std::filesystem::path> locate_builtin_plugin_resource(const invoke::AppHandle* app,
                                                             std::string_view name);
// The folder that holds the built-in plugin's bundle among the application's resources (the
// bundle folder's parent, one sub-folder per plugin).
Result<std::filesystem::path> builtin_plugin_bundles_dir(const invoke::AppHandle* app,
                                                         std::string_view name);
// Installs the plugin `name` of the bundles folder `source` into the runtime extensions folder
// and records it in the runtime plugin lock.
Result<ImportedPlugin> import_plugin_dir(const invoke::AppHandle* app,
                                         const std::filesystem::path& source,
                                         std::string_view name);
// Imports the built-in plugin from the application's resources into the runtime extensions
// folder.
Result<ImportedPlugin> import_builtin_plugin(const invoke::AppHandle* app, std::string_view name);
// Before the gateway starts: each built-in channel plugin ("feishu", "openclaw-weixin",
// "openclaw-qqbot") that is missing or incomplete is imported again, and each ready one is
// registered in the configuration. Never fails: a plugin's problem is logged and the next one
// goes on.
void repair_builtin_channel_plugins(const invoke::AppHandle* app);

}  // namespace nuvra::commands::config
