// The state of the QQ bot, Feishu and WeChat channel plugins of the agent gateway: what the
// OpenClaw plugin list says of each, whether its deployed folder is ready or damaged, and the
// built-in copy's manifest; and the install of the Feishu plugin.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::commands::config {

struct ChannelPluginStatus {
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> plugin_name;
  std::optional<bool> bundled_available;
  std::optional<std::string> bundled_version;
  std::optional<std::string> deployment_state;
  std::optional<std::string> deploy_path;
};
NUVRA_RECORD(ChannelPluginStatus, "ChannelPluginStatus", field("installed", &T::installed),
             field("version", &T::version), field("plugin_name", &T::plugin_name),
             field("bundled_available", &T::bundled_available),
             field("bundled_version", &T::bundled_version),
             field("deployment_state", &T::deployment_state), field("deploy_path", &T::deploy_path))

// The plugin-list output read for one name: a table row first, else the first plain line that
// names it (never a "duplicate plugin id" line).
ChannelPluginStatus parse_plugin_list(std::string_view output, std::string_view list_name);

struct BuiltinPluginManifest {
  std::string id;
  std::string version;
  std::string package_dir;
  std::optional<std::string> source;
};
NUVRA_RECORD(BuiltinPluginManifest, "BundledRuntimePluginManifest", field("id", &T::id),
             field("version", &T::version), field("packageDir", &T::package_dir),
             field("source", &T::source).defaulted())

// <folder>/<plugin id>/manifest.json, whose trimmed "id" must be the plugin id.
Result<BuiltinPluginManifest> read_builtin_plugin_manifest(const std::filesystem::path& folder,
                                                           std::string_view plugin_id);

Status register_channel_plugin_check_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::config
