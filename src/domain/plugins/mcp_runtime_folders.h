// The folders an activated plugin MCP server runs with: the plugin's package folder found from
// its record's source, a working folder that stays inside it, the plugin's data folder, the
// placeholders of its command and arguments, and the environment naming both folders.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "utils/error.h"

namespace nuvra::domain::plugins {

// By the record's "source": "codex-plugin://<key>" and "claude-plugin://<key>" the cached
// bundle of that key, a managed package reference its content folder (or its error); any
// other source "provider_package_unavailable".
Result<std::filesystem::path> resolve_plugin_package_root(const boost::json::object& record);

// The canonical working folder `cwd` ("." when absent) names inside the canonical package
// root: "plugin_mcp_working_directory_unavailable" when either has no canonical form,
// "plugin_mcp_working_directory_escape" for an absolute `cwd`, one outside the root or one
// that is not a folder.
Result<std::filesystem::path> resolve_plugin_mcp_working_directory(
    const std::filesystem::path& package_root, const std::optional<std::string>& cwd);

struct PluginMcpDirs {
  std::filesystem::path root;  // canonical
  std::filesystem::path data;
};
// The canonical root ("plugin_mcp_working_directory_unavailable") and the plugin's data folder
// (none when its id names none), created with its parents ("plugin_mcp_data_directory_failed").
Result<PluginMcpDirs> prepare_plugin_mcp_dirs(const std::filesystem::path& package_root,
                                              const std::optional<std::filesystem::path>& data);
// "${CLAUDE_PLUGIN_ROOT}" and "${PLUGIN_ROOT}" become the root, "${CLAUDE_PLUGIN_DATA}" and
// "${PLUGIN_DATA}" the data folder.
std::string expand_plugin_path_placeholders(std::string_view text, const PluginMcpDirs& dirs);
// The placeholders expanded; a "./" command is made absolute and must exist
// ("plugin_mcp_command_unavailable") inside the root ("plugin_mcp_command_escape").
Result<std::string> resolve_plugin_mcp_command(const PluginMcpDirs& dirs, std::string_view command);
// PLUGIN_ROOT and CLAUDE_PLUGIN_ROOT the root, PLUGIN_DATA and CLAUDE_PLUGIN_DATA the data folder.
std::map<std::string, std::string> plugin_mcp_env(const PluginMcpDirs& dirs);

}  // namespace nuvra::domain::plugins
