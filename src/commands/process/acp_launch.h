// ACP agent sources: the launch specification of a source id and the building blocks that turn
// one into a child process (window check, workspace check, program lookup, child environment).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/execution/agent_executor_sources.h"
#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::commands::process {

using AcpSourceLaunchSpec = domain::execution::ExecutorSourceLaunchSpec;

// The trimmed id resolved with the application's runtime payload in view; never fails: a
// source that cannot start says so inside the answer.
AcpSourceLaunchSpec build_acp_source_launch_spec(std::string_view source_id);

// The spec as the invoke commands answer it: the gateway token and password a child needs are
// masked, since the interface never hands them back (a spawn resolves its own spec).
AcpSourceLaunchSpec launch_spec_for_interface(AcpSourceLaunchSpec spec);

inline constexpr std::string_view kAcpWindowRefused = "当前窗口无权控制 ACP process";
Status check_acp_window(std::string_view window_label);
// The canonical working directory of a spawn: the temporary directory itself, the Projects
// folder or below it, or a bound run workspace.
Result<std::filesystem::path> resolve_acp_workspace(const std::optional<std::string>& requested);
// A bare program name searched on `path_value` and then in `extra_dir`, with ".exe", ".cmd",
// ".bat" and then nothing appended; other texts (paths, names with an extension) unchanged.
std::string resolve_windows_program(std::string_view program, std::string_view path_value,
                                    const std::filesystem::path& extra_dir);
// The child's environment from nothing: the pass-through names, the source's credential
// names, then the specification's env.
std::map<std::string, std::string> acp_child_env(std::string_view source_id,
                                                 const std::map<std::string, std::string>& env);
// The session's skill projection variables, or none.
std::optional<std::map<std::string, std::string>> load_acp_session_skill_projection(
    std::string_view source_id, std::string_view session_key);

}  // namespace nuvra::commands::process
