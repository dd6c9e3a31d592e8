// Readers of plugin packages written for other agent products. Each recognises its package by
// its manifest, projects what it finds (documentation, assets, skills, commands, agents, hooks,
// MCP servers, app connections) into a compatibility projection with the target each would
// become here and a review state, and writes every observation to the validation report. A
// reader never opens a file on disk, follows a manifest path or starts a command.
#pragma once

#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/plugins/package_validation.h"

namespace nuvra::domain::plugins {

// "lifecycle_hook_execution", "direct_command_execution", "mcp_server_auto_start",
// "app_connector_auto_grant", "native_host_execution".
boost::json::array blocked_runtime_rights();

// None (and no finding) when the files hold no ".codex-plugin/plugin.json", at the root or
// under one folder that encloses every file.
std::optional<boost::json::value> project_codex_plugin_package(std::vector<BundleFile> files,
                                                               PluginValidationReport& report);
// The same for ".claude-plugin/plugin.json": one folder level of skills, Markdown commands and
// agents only (a ".tmpl" beside its plain file left out), a flat MCP server map accepted, no
// app connections.
std::optional<boost::json::value> project_claude_plugin_package(std::vector<BundleFile> files,
                                                                PluginValidationReport& report);

}  // namespace nuvra::domain::plugins
