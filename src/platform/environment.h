// Reading environment variables as text: absent, non-UTF-8 or blank values count as unset.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvra::platform {

// The variable's value with leading and trailing Unicode white space removed; nullopt when it
// is absent, not valid UTF-8, or empty after trimming. The value is not otherwise changed.
std::optional<std::string> env_text(const char* name);

// The value exactly as set, blank included; nullopt when absent or not valid UTF-8.
std::optional<std::string> env_raw_text(const char* name);

// The program of a media tool (ffmpeg, ffprobe): the variable's trimmed value when it is set
// and not blank, else the tool's plain name, found on PATH.
std::string media_tool_path(const char* variable, std::string_view tool);

// The folders put before the inherited search path of a child's tools: `usual` on this host,
// unless NUVRA_STANDIN_TOOL_FOLDERS is set; its ":"-separated folders stand in for them, so a
// test's stand-in of a system tool comes before the system's own.
std::vector<std::string> tool_search_folders(std::vector<std::string> usual);

// The names of this process's environment variables, in block order.
std::vector<std::string> environment_names();

// The variables set in this process that locate machine-wide state the stand-ins simulate (the
// stand-in root, the per-user runtime folder of pipes, the simulated VM's program, the token's
// elevation, how RAM file systems count as drives, the mount table and sysfs read): a child
// started with a cleared environment keeps them, as it would keep seeing that state on Windows.
std::vector<std::pair<std::string, std::string>> machine_state_environment();

// Held while this process's environment block is read whole or changed. setenv may move the
// block, so a spawn copying it on one thread must not overlap a change on another.
std::unique_lock<std::mutex> lock_environment();

}  // namespace nuvra::platform
