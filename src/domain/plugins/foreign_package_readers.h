// Readers of plugin packages written for other agent products. Each recognises its package by
// its manifest, projects what it finds (documentation, assets, skills, commands, agents, hooks,
// MCP servers, app connections) into a compatibility projection with the target each would
// become here and a review state, and writes every observation to the validation report. A
// reader never opens a file on disk, follows a manifest path or starts a command.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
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

// What the readers share. The package part read from a manifest with an optional "interface"
// object (name, version, display name, descriptions, developer, category, website, brand
// colour, icons, capabilities, default prompts); an empty one (every member null or empty).
boost::json::object compat_package_projection(const boost::json::value& manifest);
boost::json::object compat_empty_package();
// A projection of the dialect with the package and every list empty.
boost::json::object compat_projection_shell(std::string_view dialect, boost::json::object package);
// The same with documentation, assets, commands, agents, app dependencies and hooks read from
// the files the Codex way (its app and hook findings included); skills and MCP servers are left
// empty for the caller's own rules.
boost::json::object compat_bundle_projection(std::string_view dialect, boost::json::object package,
                                             const std::vector<BundleFile>& files,
                                             PluginValidationReport& report);
// The value of a key in a leading "---" front matter block of a Markdown file.
std::optional<std::string> front_matter_value(std::string_view text, std::string_view key);

// An Agent Plugins bundle: a root "plugin.json" (or one under a single folder enclosing every
// file) whose "$schema" lies under the Agent Plugins schema prefix; none and no finding
// otherwise. Its manifest, skills and "mcp.json" servers are checked by their own rules.
// "unknown field '<key>'" for the first key, in byte order, that is not allowed.
std::optional<std::string> first_disallowed_field(const boost::json::object& object,
                                                  const std::vector<std::string_view>& allowed);
std::optional<boost::json::value> project_agent_plugins_package(std::vector<BundleFile> files,
                                                                PluginValidationReport& report);

}  // namespace nuvra::domain::plugins
