// Command-line tools on the host: whether a tool is there and where, its version, how a
// missing one could be installed (advice only), the command specifications system commands
// are started with, the search path their children get, and protected home folders as
// blocked-location records. Every probe starts a child and waits for it; nothing fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/process.h"

namespace nuvra::domain::computer_use {

enum class HostPlatform { kMacos, kLinux, kWindows, kUnsupported };
std::string_view host_platform_text(HostPlatform platform);
// The platform this program was built for.
HostPlatform host_platform();

// {"name","installed","pathLabel","version"}.
boost::json::object probe_system_tool(HostPlatform platform, std::string_view name);
// The child's trimmed standard output; none when it cannot start, fails or prints nothing.
std::optional<std::string> run_probe_command(HostPlatform platform, std::string_view program,
                                             std::string_view argument);
// Sets the command's PATH: the platform's leading folders, then the inherited entries, adjacent
// equal entries collapsed; left inherited when an entry cannot be joined.
void apply_tool_search_path(HostPlatform platform, platform::SpawnRequest& command);
// {"kind","label","policyId","reason"} and, on linux, "packageManagers".
boost::json::object tool_install_route(HostPlatform platform, std::string_view name,
                                       bool installed);

struct SystemCommandSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  friend bool operator==(const SystemCommandSpec&, const SystemCommandSpec&) = default;
};
SystemCommandSpec system_command_spec(HostPlatform platform, std::string_view program,
                                      const std::vector<std::string>& arguments);
// The desktop program with the one argument "nuvra-system-<verb>".
SystemCommandSpec desktop_system_verb_spec(HostPlatform platform, std::string_view verb);
// An empty command line is the verb "empty"; otherwise the first word is the program.
SystemCommandSpec system_command_for_argv(HostPlatform platform,
                                          const std::vector<std::string>& argv);

// One {"label","risk":"dangerous_blocked","reason","executionSupported":false} per pair.
boost::json::array protected_folder_records(
    const std::vector<std::pair<std::string, std::string>>& folders);

}  // namespace nuvra::domain::computer_use
