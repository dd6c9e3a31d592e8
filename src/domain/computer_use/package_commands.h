// The argument vectors of the package, Go and Cargo policies: the script chosen from the
// policy's allowed names and `package.json`, the package manager the lockfile names, the tools a
// script needs, and checked package selectors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "domain/computer_use/policy_arguments.h"
#include "domain/computer_use/system_tools.h"

namespace nuvra::domain::computer_use {

// "pnpm", "yarn", "bun" or "npm", by the first lockfile present.
std::string detect_package_manager(const std::filesystem::path& cwd);
PolicyCheck require_package_manifest(const std::filesystem::path& cwd);
// The requested "script" when the policy allows it and the manifest has it; else the first
// allowed name the manifest has.
PolicyArgument<std::string> select_package_script(const std::filesystem::path& cwd,
                                                  const boost::json::value& args,
                                                  const std::vector<std::string>& allowed);
// Only "build" running "next build".
PolicyCheck check_project_build_script(const std::filesystem::path& cwd, std::string_view script);
// The script's program, past leading NAME=value assignments, must be installed under
// node_modules/.bin unless it is a shell, a package manager or a path.
PolicyCheck check_script_dependencies(const std::filesystem::path& cwd, std::string_view script);

std::vector<std::string> run_script_command(std::string_view manager, std::string_view script,
                                            const std::optional<std::string>& selector,
                                            const std::optional<std::string>& extra = {});
std::vector<std::string> add_dependency_command(std::string_view manager, std::string_view package);
std::vector<std::string> install_dependencies_command(std::string_view manager,
                                                      const std::filesystem::path& cwd);

using PlatformCommand = SystemCommandSpec;
PolicyArgument<PlatformCommand> go_command(HostPlatform platform, const std::filesystem::path& cwd,
                                           const boost::json::value& args,
                                           std::string_view subcommand);
PolicyArgument<PlatformCommand> cargo_command(HostPlatform platform,
                                              const std::filesystem::path& cwd,
                                              const boost::json::value& args,
                                              std::string_view subcommand,
                                              const std::vector<std::string>& extra);

// For showing a command line: plain words stay, the rest single-quoted.
std::string shell_quote_argument(std::string_view text);

}  // namespace nuvra::domain::computer_use
