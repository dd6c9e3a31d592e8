// What a working directory and the machine offer for development, read without running the
// project: the project setup plan (ecosystem, installer, next approvable steps), developer
// tools on the search path with their versions, the software install plan and the redacted
// environment diagnostics.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nuvra::domain::command_runs {

boost::json::object plan_project_setup(const std::filesystem::path& cwd);
// "~" and the rest below the profile folder, else "project:" and the last component, else
// "project:selected"; never the full path.
std::string project_cwd_label(const std::filesystem::path& cwd);
boost::json::object discovery_required_action(std::string_view message);

bool is_known_developer_tool(std::string_view name);
std::vector<std::string> default_developer_tools(std::string_view platform);
// {"name", "installed", "pathLabel", "version"}: located as `where` would, then asked for
// "--version" (or "-v").
boost::json::object check_developer_tool(std::string_view platform, std::string_view name);
boost::json::object plan_tool_install_action(std::string_view platform, std::string_view name,
                                             bool installed);

boost::json::object check_developer_tools(const boost::json::value& input,
                                          std::string_view platform);
boost::json::object plan_software_install(const boost::json::value& input,
                                          std::string_view platform);
boost::json::object inspect_environment(const std::filesystem::path& cwd,
                                        std::string_view platform);

}  // namespace nuvra::domain::command_runs
